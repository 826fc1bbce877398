/*
 * Exercises the decision code around a Cell runtime channel: reading the daemon's answer and a
 * package manifest from JSON, judging an offer against an OfferContext, comparing a package with
 * its offer, and bringing an update policy into normal form. offer_value() and package_value()
 * build valid JSON that agrees with each other; the tests copy one, alter a little and check the
 * outcome, so a refusal can be traced to that alteration. Results that can fail carry an error
 * text, which is compared whole for offer reasons and by substring for reading errors.
 */
#include "host/records/cell_runtime_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <openssl/evp.h>

#include "testing/machine_root_fixture.hpp"
#include "testing/minisign_tool.hpp"

namespace quelby::records {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Forty lower-case hex digits, because an offer with capitals in its revision is refused as
// malformed. Offer and package share this constant so that they agree.
constexpr const char* kChannelRevision = "0123456789abcdef0123456789abcdef01234567";

using testing::base64_standard;
using testing::MinisignTool;

// The baseline must pass check_offer_fields against the running context used below: its sequence
// 12 lies above the running 10, and its level 4 is not below its own minimum 2. A new value is
// built on each call, so a test may change its copy freely.
nlohmann::json offer_value() {
  return {{"artifact", "k2k-host-runtime-cell-windows"},
          {"release", "cell-2026.07.22"},
          {"sequence", 12},
          {"coordinator_revision", kChannelRevision},
          {"coordinator_schema_version", "2026-07-22.2"},
          {"release_level", 4},
          {"min_release_level", 2},
          {"pack_contract", 1},
          {"catalog", {{"platforms", nlohmann::json::object()}}}};
}

TEST(CellChannelAnswer, ReadsWhatTheDaemonSends) {
  // An empty object is already a full answer: absent members keep their defaults and are no error.
  auto empty = channel_answer_from_value(nlohmann::json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, ChannelAnswer{});

  // The floor's "comment" and the top-level "unknown" have no field to land in. They show that
  // surplus members are skipped, so a daemon may add members without breaking this reader.
  nlohmann::json answer = {{"mode", "follow"},
                           {"global_revision", "g1"},
                           {"reason", "new_release"},
                           {"offer", offer_value()},
                           {"floor", {{"body", "b"}, {"signature", "s"}, {"comment", "x"}}},
                           {"update_policy", {{"mode", "window"}}},
                           {"unknown", {1, 2}}};
  auto read = channel_answer_from_value(answer);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->mode, "follow");
  ASSERT_TRUE(read->offer);
  EXPECT_EQ(read->offer->sequence, 12u);
  EXPECT_EQ(read->offer->catalog, offer_value()["catalog"]);
  EXPECT_EQ(read->floor, (SignedFloor{"b", "s"}));
  EXPECT_EQ(read->update_policy, nlohmann::json({{"mode", "window"}}));

  // A missing catalog reads as JSON null, which differs from the empty object a daemon might send.
  auto without_catalog = offer_value();
  without_catalog.erase("catalog");
  EXPECT_TRUE(offer_from_value(without_catalog).value().catalog.is_null());
  // For these three optional members null means absent. The refusal table below shows that "mode"
  // and an offer's "release" do not allow it.
  auto nulls = channel_answer_from_value({{"offer", nullptr}, {"floor", nullptr}, {"update_policy", nullptr}});
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->offer || nulls->floor || nulls->update_policy);
  // In array form position replaces the name: mode, global_revision, reason, with the rest left
  // off. Field order is therefore part of the format, and moving a field would change what an
  // existing array means.
  auto array = channel_answer_from_value(nlohmann::json::parse(R"(["paused","g","r"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->reason, "r");
  // Eight values end at pack_contract, leaving out the catalog that comes last.
  auto offer_array = offer_from_value(nlohmann::json::parse(
      R"(["k2k-host-runtime-cell-windows","cell-1.0",1,"r","s",1,1,1])"));
  ASSERT_TRUE(offer_array) << offer_array.error();
  EXPECT_TRUE(signed_floor_from_value(nlohmann::json::parse(R"(["b","s"])")));

  // Puts the altered offer inside an answer, so the inner reader's error has to come through the
  // outer reader.
  auto change = [](const char* key, nlohmann::json value) {
    auto offer = offer_value();
    offer[key] = std::move(value);
    return nlohmann::json{{"offer", offer}};
  };
  // Each text is a part of the expected message. In the last row the answer has six fields, so a
  // seventh element is refused by length instead of being ignored like an unknown object member.
  const std::pair<nlohmann::json, const char*> refusals[] = {
      {{{"mode", nullptr}}, "null"},
      {{{"reason", 5}}, "string"},
      {change("sequence", -1), "u64"},
      {change("sequence", 2.5), "u64"},
      {change("release", nullptr), "null"},
      {{{"floor", {{"body", "b"}}}}, "missing field `signature`"},
      {nlohmann::json::parse(R"(["a","b","c",null,null,null,7])"), "invalid length 7"},
  };
  for (const auto& [value, message] : refusals) {
    auto refused = channel_answer_from_value(value);
    // This must stop the test on failure, since reading error() from an expected that holds a
    // value is undefined.
    ASSERT_FALSE(refused) << value.dump();
    EXPECT_THAT(refused.error(), HasSubstr(message)) << value.dump();
  }
}

TEST(CellChannelAnswer, OnlyAnObjectInAnOkReplyIsAnAnswer) {
  // The request states the schema version and contract this host understands, the same two values
  // an offer must carry to avoid "host_update_required".
  EXPECT_EQ(cell_runtime_offer_target(), "/cell-runtime/offer?schema=2026-07-22.2&contract=1");
  // With a repeated key the later value wins, so "paused" replaces "follow". The manifest reader
  // differs and refuses a repeated field.
  EXPECT_TRUE(channel_answer_from_reply(200, R"({"mode":"follow","mode":"paused"})"));
  EXPECT_EQ(channel_answer_from_reply(200, R"({"mode":"follow","mode":"paused"})")->mode, "paused");
  // The array form that channel_answer_from_value accepts is refused in a reply, and a good body
  // does not make up for a status of 503.
  EXPECT_FALSE(channel_answer_from_reply(200, R"(["follow"])"));
  EXPECT_FALSE(channel_answer_from_reply(503, R"({"mode":"follow"})"));
  EXPECT_FALSE(channel_answer_from_reply(200, "not json"));
  EXPECT_FALSE(channel_answer_from_reply(200, R"({"mode":null})"));
}

// The revision, schema version, sequence, both levels and contract must equal those in
// offer_value(), or the agreement test fails on its unchanged package.
nlohmann::json package_value() {
  return {{"release", "cell-2026.07.22"},
          {"archive", "cell-runtime.zip"},
          {"archive_sha256", std::string(64, 'a')},
          {"manifest_sha256", std::string(64, 'b')},
          {"python_sha256", std::string(64, 'c')},
          {"coordinator_revision", kChannelRevision},
          {"coordinator_schema_version", "2026-07-22.2"},
          {"code_signing", "minisign"},
          {"team_id", ""},
          {"platform", "windows-x86_64"},
          {"sequence", 12},
          {"pack_contract", 1},
          {"release_level", 4},
          {"min_release_level", 2},
          {"archive_bytes", 1234}};
}

TEST(CellPackageManifest, Reads) {
  auto package = cell_package_manifest_from_value(package_value());
  ASSERT_TRUE(package) << package.error();
  auto upper = package_value();
  // The digest keeps the letter case it came with; the reader checks it but does not lower it.
  upper["manifest_sha256"] = std::string(64, 'B');
  EXPECT_EQ(cell_package_manifest_from_value(upper).value().manifest_sha256, std::string(64, 'B'));

  // The array form needs the nine leading fields. Those after them may be left off: platform then
  // reads as an empty text and sequence as none, while eight values are too few.
  nlohmann::json nine = nlohmann::json::array();
  for (const char* key : {"release", "archive", "archive_sha256", "manifest_sha256", "python_sha256",
                          "coordinator_revision", "coordinator_schema_version", "code_signing", "team_id"})
    nine.push_back(package_value()[key]);
  auto short_form = cell_package_manifest_from_value(nine);
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->platform, "");
  EXPECT_FALSE(short_form->sequence);
  nine.erase(nine.end() - 1);
  EXPECT_FALSE(cell_package_manifest_from_value(nine));

  // An optional field may be absent but not of the wrong kind: platform can be left out, yet null
  // is refused. 1e3 equals 1000 but is a floating-point number in JSON, so it is no level.
  const std::pair<const char*, nlohmann::json> refusals[] = {
      {"team_id", nullptr}, {"release", nullptr}, {"sequence", -1}, {"release_level", 1e3}, {"platform", nullptr}};
  for (const auto& [key, value] : refusals) {
    auto bad = package_value();
    bad[key] = value;
    EXPECT_FALSE(cell_package_manifest_from_value(bad)) << key;
  }
}

TEST(CellOffer, RefusesWithTheFirstReasonInOrder) {
  auto base = offer_from_value(offer_value()).value();
  // Returns a new context each time, so a case can change the running release without touching the
  // next case.
  auto running_context = [] {
    OfferContext context;
    context.mode = "follow";
    context.running = RunningCellRelease{"cell-2026.07.01", 10, 3, 1};
    return context;
  };
  using Change = std::function<void(Offer&, OfferContext&)>;
  // An offer's form, its fit to this host and its place against the running release give different
  // reasons. "2026 07" breaks the form and is malformed, while "2026-08-01.1" is well formed but
  // unknown here and asks for a host update. The reason strings are compared whole, so renaming
  // one breaks its row.
  const std::tuple<const char*, Change, const char*> cases[] = {
      {"release too short", [](auto& o, auto&) { o.release = "cell"; }, "offer_malformed"},
      {"release with two dots", [](auto& o, auto&) { o.release = "cell-1..2"; }, "offer_malformed"},
      {"release with slash", [](auto& o, auto&) { o.release = "cell-1/2"; }, "offer_malformed"},
      {"upper-case revision", [](auto& o, auto&) { o.coordinator_revision = std::string(40, 'A'); },
       "offer_malformed"},
      {"schema version with space", [](auto& o, auto&) { o.coordinator_schema_version = "2026 07"; },
       "offer_malformed"},
      {"other schema version", [](auto& o, auto&) { o.coordinator_schema_version = "2026-08-01.1"; },
       "host_update_required"},
      {"contract 2", [](auto& o, auto&) { o.pack_contract = 2; }, "host_update_required"},
      {"other pack", [](auto& o, auto&) { o.artifact = "k2k-host-runtime-cell-macos"; }, "wrong_platform"},
      {"below the floor", [](auto&, auto& c) { c.floor_sequence = 13; }, "below_floor"},
      {"level below its minimum", [](auto& o, auto&) { o.min_release_level = 5; }, "offer_malformed"},
      {"crosses the running level", [](auto& o, auto& c) {
         // The offer needs at least level 4 and the host runs level 3. Its own level 4 still meets
         // that minimum, so it is not malformed and the crossing is what gets reported.
         o.min_release_level = 4;
         c.running->release_level = 3;
       }, "floor_crossing"},
      {"below the running minimum", [](auto&, auto& c) { c.running->min_release_level = 5; }, "level_guard"},
      {"older under follow", [](auto&, auto& c) { c.running->sequence = 13; }, "not_monotonic"},
      {"below the disk level", [](auto&, auto& c) { c.disk_min_level = 5; }, "level_guard"},
      {"refused before", [](auto& o, auto& c) { c.refused_releases = {"cell-x", o.release}; },
       "previously_rejected"},
      {"too soon after a switch", [](auto&, auto& c) {
         // The spacing after a switch is 1800 seconds: 1799 is refused here, and exactly 1800
         // passes in the next test.
         c.follow_loop = true;
         c.last_switch_at = 1000;
         c.now = 1000 + 1799;
       }, "rate_limited"},
      {"inside the back-off", [](auto&, auto& c) {
         // Adding 60 to this time would wrap round to 58, which looks long past and would let the
         // offer through. The back-off has to be worked out without that overflow.
         c.follow_loop = true;
         c.last_attempt_at = UINT64_MAX - 1;
         c.attempt_backoff_seconds = 60;
         c.now = UINT64_MAX - 1;
       }, "rate_limited"},
  };
  for (const auto& [name, change, reason] : cases) {
    auto offer = base;
    auto context = running_context();
    change(offer, context);
    auto checked = check_offer_fields(offer, context);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error(), reason) << name;
  }
  auto context = running_context();
  EXPECT_TRUE(check_offer_fields(base, context));
  // Sequence 13 is running and 12 is offered. That is "not_monotonic" under follow but accepted
  // when pinned, so a pin can go back to an older release. The steps below keep adding to this
  // same context, so their order matters.
  context.mode = "pinned";
  context.running->sequence = 13;
  EXPECT_TRUE(check_offer_fields(base, context));
  context.follow_loop = true;
  context.last_switch_at = 1000;
  context.now = 2800;
  EXPECT_TRUE(check_offer_fields(base, context));
  // With no running release, no floor and no loop there is nothing to compare against, and a
  // well-formed offer passes.
  EXPECT_TRUE(check_offer_fields(base, OfferContext{}));

  auto package = package_value();
  EXPECT_TRUE(package_agrees_with_offer(package, base));
  // 99 is the wrong type for the two text fields and the wrong value for the numbers. The same key
  // is then removed, because a missing field must not count as agreement.
  for (const char* key : {"coordinator_revision", "coordinator_schema_version", "sequence", "release_level",
                          "min_release_level", "pack_contract"}) {
    auto changed = package;
    changed[key] = 99;
    EXPECT_FALSE(package_agrees_with_offer(changed, base)) << key;
    changed.erase(key);
    EXPECT_FALSE(package_agrees_with_offer(changed, base)) << key;
  }
  EXPECT_FALSE(package_agrees_with_offer(nullptr, base));
}

// A time stored while the clock ran ahead counts as now, and a running release below the floor is
// left for a valid offer whatever the spacing says.
TEST(CellOffer, TheSpacingRunsFromNowAndNeverHoldsBackARunningReleaseBelowTheFloor) {
  const auto base = offer_from_value(offer_value()).value();
  const std::uint64_t now = 1'800'000'000;
  // The running sequence is fixed at 10 in the loop, so a floor of 11 puts the running release
  // below it and a floor of 10 does not.
  struct Case {
    const char* name;
    std::uint64_t floor;
    std::optional<std::uint64_t> switched, attempted;
    std::uint64_t backoff;
    std::uint64_t at;
    bool rate_limited;
  };
  const std::uint64_t hour = 3600, day = 86400, year = 365 * day;
  // A switch stored a year ahead is still ahead half an hour later, so it counts as just made and
  // the limit holds. Stored as now, 1800 seconds have passed and the offer goes through. In the
  // last row 10 is not below 10, so the usual spacing applies.
  const Case cases[] = {
      {"switch an hour ahead", 0, now + hour, {}, 0, now, true},
      {"switch a year ahead, half an hour on", 0, now + year, {}, 0, now + 1800, true},
      {"switch a year ahead, stored as now, half an hour on", 0, now, {}, 0, now + 1800, false},
      {"attempt a day ahead", 0, {}, now + day, 21600, now + 21599, true},
      {"below the floor, switch an hour ahead", 11, now + hour, {}, 0, now, false},
      {"below the floor, switch a year ahead", 11, now + year, {}, 0, now, false},
      {"below the floor, attempt a day ahead", 11, {}, now + day, 21600, now, false},
      {"below the floor, switched a minute ago", 11, now - 60, now - 60, 21600, now, false},
      {"at the floor, switched a minute ago", 10, now - 60, {}, 0, now, true},
  };
  for (const Case& c : cases) {
    OfferContext context;
    context.mode = "follow";
    context.running = RunningCellRelease{"cell-2026.07.01", 10, 3, 1};
    context.floor_sequence = c.floor;
    context.follow_loop = true;
    context.last_switch_at = c.switched;
    context.last_attempt_at = c.attempted;
    context.attempt_backoff_seconds = c.backoff;
    context.now = c.at;
    auto checked = check_offer_fields(base, context);
    if (c.rate_limited) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), "rate_limited") << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error());
    }
  }
}

TEST(CellUpdatePolicy, KeepsTheNormalForm) {
  // A mode alone is enough; window, quiet minutes and force hours come from defaults. The dumped
  // text can be compared because nlohmann::json sorts object keys.
  auto window = parse_update_window({{"mode", "window"}});
  ASSERT_TRUE(window);
  EXPECT_EQ(update_policy_to_value(*window).dump(),
            R"({"force_hours":168,"mode":"window","quiet_minutes":10,"window":{"end":"05:00","start":"01:00","tz":"UTC"}})");

  // Numbers outside their range are moved to the nearest limit, 0 quiet minutes to 1 and 1000
  // force hours to 720, and the surplus member is dropped. A window that ends before it starts is
  // kept, as it runs past midnight.
  auto full = parse_update_window(nlohmann::json::parse(
      R"({"mode":"quiet_or_window","window":{"start":"23:30","end":"00:15","tz":"Europe/Berlin"},)"
      R"("quiet_minutes":0,"force_hours":1000,"other":true})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(update_policy_to_value(*full),
            nlohmann::json::parse(R"({"force_hours":720,"mode":"quiet_or_window","quiet_minutes":1,)"
                                  R"("window":{"end":"00:15","start":"23:30","tz":"Europe/Berlin"}})"));
  // 500 quiet minutes become 240, and a time zone that is not accepted falls back to UTC without
  // failing the policy.
  EXPECT_EQ(update_policy_to_value(*parse_update_window(nlohmann::json::parse(
                                       R"({"mode":"anytime","quiet_minutes":500,"window":{"tz":"../etc"}})")))
                .dump(),
            R"({"force_hours":168,"mode":"anytime","quiet_minutes":240,"window":{"end":"05:00","start":"01:00","tz":"UTC"}})");

  // Mode and window times are not repaired like the numbers. The mode is required and
  // case-sensitive, a time needs two-digit hours below 24, and equal start and end are refused.
  const char* refused[] = {
      R"({"mode":"Window"})",
      R"({"window":{}})",
      R"({"mode":"window","window":{"start":"02:00","end":"02:00"}})",
      R"({"mode":"window","window":{"start":"2:00"}})",
      R"({"mode":"window","window":{"end":"24:00"}})",
      R"({"mode":"window","window":{"start":60}})",
      R"("window")",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_update_window(nlohmann::json::parse(text))) << text;

  UpdateWindow odd;
  // Minutes count from midnight and wrap by the day when written: 1500 less 1440 leaves 60, or
  // "01:00".
  odd.start_minutes = 60 + 1440;
  odd.end_minutes = 300;
  EXPECT_EQ(update_policy_to_value(odd)["window"]["start"], "01:00");
}

}  // namespace
}  // namespace quelby::records
