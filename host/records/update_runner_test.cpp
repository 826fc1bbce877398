#include "host/records/update_runner.hpp"

#include "host/records/record_test_cases.hpp"

namespace quelby::records {
namespace {

using testing_support::expect_reads;

const std::string digest(64, 'a');

Plan sane_plan() {
  return Plan{1, "0123456789abcdef0123456789abcdef", 1700000000, 1700003600, "S-1-5-21-1-2-3-1001",
              "1.2.3", "1.10.0", digest, std::string(64, 'B'), false};
}

TEST(UpdatePlan, WrittenFormAndReadBack) {
  Plan plan = sane_plan();
  const std::string written =
      "{\n  \"schema\": 1,\n  \"run\": \"0123456789abcdef0123456789abcdef\",\n  \"request\": 1700000000,\n"
      "  \"window_end_at\": 1700003600,\n  \"owner_sid\": \"S-1-5-21-1-2-3-1001\",\n  \"previous\": \"1.2.3\",\n"
      "  \"target\": \"1.10.0\",\n  \"setup_sha256\": \"" +
      digest + "\",\n  \"rollback_sha256\": \"" + std::string(64, 'B') + "\"\n}";
  EXPECT_EQ(update_plan_to_json(plan), written);
  plan.drain = true;
  EXPECT_EQ(update_plan_to_json(plan), written.substr(0, written.size() - 2) + ",\n  \"drain\": true\n}");
  auto back = parse_update_plan(update_plan_to_json(plan));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plan);
  EXPECT_FALSE(parse_update_plan(written)->drain);
}

TEST(UpdatePlan, UnknownKeysAreRefused) {
  std::string written = update_plan_to_json(sane_plan());
  std::string with_extra = written;
  with_extra.insert(1, "\"note\":1,");
  expect_reads(parse_update_plan,
               {
                   {written, ""},
                   {with_extra, "unknown field `note`, expected one of `schema`, `run`, `request`"},
                   {R"({"schema":1})", "missing field `run`"},
                   {R"([1,"r",2,3,"S-1-5-18","1.0.0","1.0.1","a","b"])", ""},
                   {R"([1,"r",2,3,"S-1-5-18","1.0.0","1.0.1","a"])", "invalid length 8, expected struct Plan with 10 elements"},
                   {R"([1,"r",2,3,"S-1-5-18","1.0.0","1.0.1","a","b",false,0])", "invalid length 11"},
                   {written + ",", "trailing characters"},
                   {written + "\n{}", "trailing characters"},
               });
}

TEST(UpdatePlan, SanityRules) {
  struct Case {
    const char* what;
    void (*change)(Plan&);
    bool sane;
  };
  const Case cases[] = {
      {"as made", [](Plan&) {}, true},
      {"schema 2", [](Plan& p) { p.schema = 2; }, false},
      {"upper-case run", [](Plan& p) { p.run[0] = 'A'; }, false},
      {"short run", [](Plan& p) { p.run.pop_back(); }, false},
      {"service account", [](Plan& p) { p.owner_sid = "S-1-5-18"; }, true},
      {"not a SID", [](Plan& p) { p.owner_sid = "S-1-5"; }, false},
      {"same version", [](Plan& p) { p.target = p.previous; }, false},
      {"older target", [](Plan& p) { p.target = "1.2.2"; }, false},
      {"two parts", [](Plan& p) { p.previous = "1.2"; }, false},
      {"four parts", [](Plan& p) { p.target = "1.2.3.4"; }, false},
      {"seven digits", [](Plan& p) { p.target = "1000000.0.0"; }, false},
      {"six digits", [](Plan& p) { p.target = "999999.0.0"; }, true},
      {"empty part", [](Plan& p) { p.target = "2..0"; }, false},
      {"suffix", [](Plan& p) { p.target = "2.0.0-beta"; }, false},
      {"short digest", [](Plan& p) { p.setup_sha256.pop_back(); }, false},
      {"digest not hex", [](Plan& p) { p.rollback_sha256[10] = 'g'; }, false},
  };
  for (const auto& c : cases) {
    Plan plan = sane_plan();
    c.change(plan);
    EXPECT_EQ(plan_is_sane(plan), c.sane) << c.what;
  }
}

TEST(LooksLikeSid, Shapes) {
  for (const char* sid : {"S-1-5-18", "S-1-5-21-100-200-300-1001", "S-1-12-1-4"}) EXPECT_TRUE(looks_like_sid(sid)) << sid;
  for (const char* sid : {"S-1-5", "s-1-5-18", "S-1-5-", "S-1-5-x1", "S-2-5-18", "", "S--5-18", "S-1-5-18 "})
    EXPECT_FALSE(looks_like_sid(sid)) << sid;
}

TEST(UpdateState, ReadsWithDefaultsAndWritesThePrettyForm) {
  EXPECT_EQ(update_state_to_json(State{"starting", "0123456789abcdef0123456789abcdef", 1700000000, 2}),
            "{\n  \"phase\": \"starting\",\n  \"run\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"updated_at\": 1700000000,\n  \"resumes\": 2\n}");
  EXPECT_EQ(*parse_update_state(R"({"phase":"idle","x":[1]})"), (State{"idle", "", 0, 0}));
  expect_reads(parse_update_state,
               {
                   {R"({"run":"r"})", "missing field `phase`"},
                   {R"({"phase":"idle","resumes":4294967295})", ""},
                   {R"({"phase":"idle","resumes":4294967296})", "invalid value: integer `4294967296`, expected u32"},
                   {R"({"phase":"idle","updated_at":-1})", "invalid value: integer `-1`, expected u64"},
                   {R"({"phase":"idle","updated_at":1.5})", "invalid type: floating point `1.5`"},
                   {R"({"phase":"idle","phase":"idle"})", "duplicate field `phase`"},
               });
}

TEST(UpdateInhibitor, FreshnessWindow) {
  const std::uint64_t now = 1700000000;
  auto marker = [](std::uint64_t at) {
    return R"({"updated_at":)" + std::to_string(at) + R"(,"reasons":["agent_recent","vm_busy"],"by":"daemon"})";
  };
  struct Case {
    std::uint64_t written_at;
    bool fresh;
  };
  const Case cases[] = {{now, true},       {now + 60, true},  {now + 61, false},
                        {now - 599, true}, {now - 600, false}, {0, false}};
  for (const auto& c : cases) {
    auto reasons = fresh_update_inhibitor(marker(c.written_at), now);
    EXPECT_EQ(reasons.has_value(), c.fresh) << c.written_at;
    if (reasons) {
      EXPECT_EQ(*reasons, (std::vector<std::string>{"agent_recent", "vm_busy"}));
    }
  }
  // Near the end of time the upper bound saturates instead of wrapping.
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(fresh_update_inhibitor(marker(last), last - 10));
  EXPECT_FALSE(fresh_update_inhibitor(R"({"reasons":[]})", now));
  EXPECT_FALSE(fresh_update_inhibitor(R"({"updated_at":1700000000,"reasons":null})", now));
  EXPECT_FALSE(fresh_update_inhibitor(marker(now) + "x", now));
}

TEST(Said, TakesTwoKeysAndSkipsTheRest) {
  auto said = parse_said(
      "{\n  \"request\": 5,\n  \"outcome\": \"waiting\",\n  \"state\": \"deferred\",\n  \"reason\": \"vm_busy\",\n"
      "  \"installed_version\": \"\",\n  \"opening_end\": 9\n}");
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, (Said{5, "waiting"}));
  expect_reads(parse_said, {
                               {R"({"request":5})", "missing field `outcome`"},
                               {R"({"outcome":"failed"})", "missing field `request`"},
                               {R"({"request":"5","outcome":"failed"})", "invalid type: string \"5\", expected u64"},
                           });
}

}  // namespace
}  // namespace quelby::records
