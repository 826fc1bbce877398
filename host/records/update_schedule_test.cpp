#include "host/records/update_schedule.hpp"

#include <limits>

#include "host/records/record_test_cases.hpp"

namespace quelby::records {
namespace {

using testing_support::expect_reads;

Schedule fresh_schedule() {
  Schedule s;
  s.version = "0.2.560";
  s.scheduled_at = 1700000000;
  s.install_at = 1700010000;
  s.window_end_at = 1700017200;
  s.window_start = "02:00";
  s.window_end = "04:00";
  return s;
}

TEST(Schedule, WrittenFormsLeaveOutWhatIsUnset) {
  Schedule s = fresh_schedule();
  EXPECT_EQ(serialize_update_schedule(s),
            R"({"version":"0.2.560","scheduledAt":1700000000,"installAt":1700010000,"windowEndAt":1700017200,)"
            R"("windowStart":"02:00","windowEnd":"04:00","tz":null,"retryAt":0})");
  s.tz = "Europe/Berlin";
  s.busy = "Waiting for “the agent”";
  s.auto_update = true;
  s.busy_nights = 3;
  s.agent_held = true;
  s.busy_agent = "helper";
  EXPECT_EQ(serialize_update_schedule(s),
            R"({"version":"0.2.560","scheduledAt":1700000000,"installAt":1700010000,"windowEndAt":1700017200,)"
            R"("windowStart":"02:00","windowEnd":"04:00","tz":"Europe/Berlin","retryAt":0,)"
            R"("busy":"Waiting for “the agent”","auto":true,"busyNights":3,"agentHeld":true,"busyAgent":"helper"})");
  EXPECT_EQ(update_schedule_file_text(fresh_schedule()),
            "{\n  \"version\": \"0.2.560\",\n  \"scheduledAt\": 1700000000,\n  \"installAt\": 1700010000,\n"
            "  \"windowEndAt\": 1700017200,\n  \"windowStart\": \"02:00\",\n  \"windowEnd\": \"04:00\",\n"
            "  \"tz\": null,\n  \"retryAt\": 0\n}");
  auto back = parse_update_schedule(update_schedule_file_text(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(Schedule, ReadingFollowsTheRules) {
  const std::string base = serialize_update_schedule(fresh_schedule());
  auto with = [&](const std::string& extra) { return base.substr(0, base.size() - 1) + "," + extra + "}"; };
  expect_reads(parse_update_schedule,
               {
                   {with(R"("note":{"a":[1]})"), ""},
                   {with(R"("busy":null,"busyAgent":null)"), ""},
                   {with(R"("failedNights":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
                   {with(R"("retryAt":-1)"), "duplicate field `retryAt`"},
                   {with(R"("auto":null)"), "invalid type: null, expected a boolean for field `auto`"},
                   {R"({"version":"v","scheduledAt":1,"installAt":2,"windowEndAt":3,"windowStart":"02:00"})",
                    "missing field `windowEnd`"},
                   {R"({"version":"v","scheduledAt":1.0,"installAt":2,"windowEndAt":3,"windowStart":"a","windowEnd":"b"})",
                    "invalid type: floating point `1.0`, expected u64"},
                   {base + " x", "trailing characters"},
               });
}

TEST(Schedule, ValueRules) {
  struct Case {
    const char* what;
    void (*change)(Schedule&);
    bool valid;
  };
  const Case cases[] = {
      {"fresh", [](Schedule&) {}, true},
      {"pre-release version", [](Schedule& s) { s.version = "1.4.0-beta+1"; }, true},
      {"empty version", [](Schedule& s) { s.version = ""; }, false},
      {"version of 64 bytes", [](Schedule& s) { s.version = std::string(64, '1'); }, true},
      {"version of 65 bytes", [](Schedule& s) { s.version = std::string(65, '1'); }, false},
      {"version with a space", [](Schedule& s) { s.version = "1.0 "; }, false},
      {"single hour digit", [](Schedule& s) { s.window_start = "9:30"; }, false},
      {"hour 24", [](Schedule& s) { s.window_start = "24:00"; }, false},
      {"minute 60", [](Schedule& s) { s.window_end = "04:60"; }, false},
      {"same minute", [](Schedule& s) { s.window_start = s.window_end = "00:00"; }, false},
      {"over midnight", [](Schedule& s) { s.window_start = "23:30", s.window_end = "01:30"; }, true},
      {"time zone", [](Schedule& s) { s.tz = "America/Argentina/Buenos_Aires"; }, true},
      {"offset zone", [](Schedule& s) { s.tz = "Etc/GMT+5"; }, true},
      {"leading slash", [](Schedule& s) { s.tz = "/Europe/Berlin"; }, false},
      {"two dots", [](Schedule& s) { s.tz = "Europe/../x"; }, false},
      {"two slashes", [](Schedule& s) { s.tz = "Europe//Berlin"; }, false},
      {"space in zone", [](Schedule& s) { s.tz = "Europe/Berlin x"; }, false},
      {"empty zone", [](Schedule& s) { s.tz = ""; }, false},
      {"zone of 64 bytes", [](Schedule& s) { s.tz = std::string(64, 'a'); }, true},
      {"zone of 65 bytes", [](Schedule& s) { s.tz = std::string(65, 'a'); }, false},
      {"install at the end", [](Schedule& s) { s.install_at = s.window_end_at; }, false},
      {"window of a day", [](Schedule& s) { s.window_end_at = s.install_at + 86400; }, true},
      {"window a second longer", [](Schedule& s) { s.window_end_at = s.install_at + 86401; }, false},
      {"nine days ahead", [](Schedule& s) { s.install_at = s.scheduled_at + 777600, s.window_end_at = s.install_at + 60; }, true},
      {"past nine days", [](Schedule& s) { s.install_at = s.scheduled_at + 777601, s.window_end_at = s.install_at + 60; }, false},
      {"made at the end of time",
       [](Schedule& s) {
         s.scheduled_at = std::numeric_limits<std::uint64_t>::max() - 10;
         s.install_at = std::numeric_limits<std::uint64_t>::max() - 5;
         s.window_end_at = std::numeric_limits<std::uint64_t>::max();
       },
       true},
      {"wrapping would admit", [](Schedule& s) { s.scheduled_at = std::numeric_limits<std::uint64_t>::max() - 10; }, true},
      {"busy of 1024 bytes", [](Schedule& s) { s.busy = std::string(1024, 'b'); }, true},
      {"busy of 1025 bytes", [](Schedule& s) { s.busy = std::string(1025, 'b'); }, false},
  };
  for (const auto& c : cases) {
    Schedule s = fresh_schedule();
    c.change(s);
    EXPECT_EQ(schedule_is_valid(s), c.valid) << c.what;
  }
}

update_schedule::Request request(std::string version) {
  return update_schedule::Request{1, 0, std::move(version), 1700000000, 1700010000, 1700017200, false};
}

TEST(UpdateRequest, CompactFormAndStrictReading) {
  auto r = request("1.4.10");
  EXPECT_EQ(update_request_to_json(r),
            R"({"schema":1,"uid":0,"version":"1.4.10","scheduledAt":1700000000,"installAt":1700010000,"windowEndAt":1700017200})");
  r.drain = true;
  const std::string with_drain = update_request_to_json(r);
  EXPECT_EQ(with_drain.substr(with_drain.size() - 14), R"(,"drain":true})");
  auto back = parse_update_request(with_drain);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  const std::string plain = update_request_to_json(request("1.4.10"));
  expect_reads(parse_update_request,
               {
                   {plain, ""},
                   {plain.substr(0, plain.size() - 1) + R"(,"extra":1})", "unknown field `extra`"},
                   {plain.substr(0, plain.size() - 1) + R"(,"Drain":true})", "unknown field `Drain`"},
                   {R"({"schema":1,"version":"1.0.0","scheduledAt":1,"installAt":2,"windowEndAt":3})", "missing field `uid`"},
                   {R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32"},
                   {R"([1,0,"1.0.0",1,2,3])", ""},
                   {R"([1,0,"1.0.0",1,2,3,true,0])", "invalid length 8, expected struct Request with 7 elements"},
                   {plain + "\n", ""},
                   {plain + "\n0", "trailing characters"},
               });
}

TEST(UpdateRequest, ValueRules) {
  struct Case {
    std::string version;
    bool valid;
  };
  const Case cases[] = {{"1.4.10", true},  {"01.004.000", true}, {"999999.0.1", true}, {"1.4", false},
                        {"1.4.0.1", false}, {"1.4.0-beta", false}, {"1000000.0.0", false}, {"v1.4.0", false},
                        {"1..0", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(request_is_valid(request(c.version)), c.valid) << c.version;
  auto wrong_schema = request("1.0.0");
  wrong_schema.schema = 2;
  EXPECT_FALSE(request_is_valid(wrong_schema));
  auto long_window = request("1.0.0");
  long_window.window_end_at = long_window.install_at + 86401;
  EXPECT_FALSE(request_is_valid(long_window));
  long_window.window_end_at = long_window.install_at + 86400;
  EXPECT_TRUE(request_is_valid(long_window));
  long_window.window_end_at = long_window.install_at;
  EXPECT_FALSE(request_is_valid(long_window));
}

TEST(TimerResult, PrettyFormWithoutGaveUp) {
  TimerResult result{1700000000, "waiting", "deferred", "vm_busy", "", 1700020000, true};
  EXPECT_EQ(timer_result_to_json(result),
            "{\n  \"request\": 1700000000,\n  \"outcome\": \"waiting\",\n  \"state\": \"deferred\",\n"
            "  \"reason\": \"vm_busy\",\n  \"installed_version\": \"\",\n  \"opening_end\": 1700020000\n}");
  auto read = parse_timer_result(R"({"request":5,"outcome":"failed","gave_up":true,"extra":[1]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->gave_up);
  expect_reads(parse_timer_result, {
                                       {R"({"outcome":"failed"})", "missing field `request`"},
                                       {R"({"request":5})", "missing field `outcome`"},
                                       {R"({"request":5,"outcome":"x","opening_end":-1})", "invalid value"},
                                       {R"({"request":5,"outcome":"x","gave_up":1})", "expected a boolean for field `gave_up`"},
                                   });
}

}  // namespace
}  // namespace quelby::records
