#include "host/update/update_window.hpp"

#include <time.h>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::update {
namespace {

using nlohmann::json;

TEST(UpdateWindowPolicy, DefaultsLimitsAndRefusals) {
  // With only a mode given, the zone becomes "UTC" and is not left empty, which would mean the
  // local zone.
  auto only_mode = parse_update_window(json{{"mode", "window"}});
  ASSERT_TRUE(only_mode);
  EXPECT_EQ(*only_mode, (UpdateWindow{.mode = UpdateMode::window, .start = 60, .end = 300, .tz = "UTC",
                                      .quiet_minutes = 10, .force_hours = 168}));

  auto night = parse_update_window(
      json{{"mode", "anytime"}, {"window", {{"start", "22:00"}, {"end", "02:00"}, {"tz", "Europe/Berlin"}}}});
  ASSERT_TRUE(night);
  EXPECT_EQ(night->mode, UpdateMode::anytime);
  EXPECT_EQ(night->tz, "Europe/Berlin");
  // The window crosses midnight: two hours before it and two after make 240 minutes.
  EXPECT_EQ(window_length_minutes(*night), 240u);

  struct Case {
    const char* name;
    json policy;
    bool valid;
  };
  // The last two rows are accepted: a null start and a window that is not an object both fall back
  // to the defaults, while a start of the wrong type is refused.
  const std::vector<Case> refusals = {
      {"no mode", json{{"window", json::object()}}, false},
      {"other mode", json{{"mode", "sometimes"}}, false},
      {"mode as number", json{{"mode", 1}}, false},
      {"not an object", json::array({"window"}), false},
      {"start 24:00", json{{"mode", "window"}, {"window", {{"start", "24:00"}}}}, false},
      {"start 07:60", json{{"mode", "window"}, {"window", {{"start", "07:60"}}}}, false},
      {"start 7:00", json{{"mode", "window"}, {"window", {{"start", "7:00"}}}}, false},
      {"start 07:00:00", json{{"mode", "window"}, {"window", {{"start", "07:00:00"}}}}, false},
      {"start as number", json{{"mode", "window"}, {"window", {{"start", 700}}}}, false},
      {"start equals end", json{{"mode", "window"}, {"window", {{"start", "03:00"}, {"end", "03:00"}}}}, false},
      {"start null", json{{"mode", "window"}, {"window", {{"start", nullptr}}}}, true},
      {"window as text", json{{"mode", "window"}, {"window", "22:00-02:00"}}, true},
  };
  for (const auto& c : refusals) EXPECT_EQ(parse_update_window(c.policy).has_value(), c.valid) << c.name;
  // The text is not read as a pair of times, so 22:00 and 02:00 leave no trace in the result.
  auto as_text = parse_update_window(json{{"mode", "window"}, {"window", "22:00-02:00"}});
  EXPECT_EQ(as_text->start, 60u);
  EXPECT_EQ(as_text->end, 300u);
  EXPECT_EQ(as_text->tz, "UTC");
}

TEST(UpdateWindowPolicy, ZoneNamesAndCounts) {
  // A leading slash, "..", "//", a non-ASCII letter, 65 characters and a number: each leaves the
  // policy valid and only turns the zone into "UTC".
  const std::vector<json> bad_zones = {"/Europe/Berlin", "Europe/../etc", "Europe//Berlin", "Europe/Z\u00fcrich",
                                       std::string(65, 'A'), 5};
  for (const auto& zone : bad_zones) {
    auto window = parse_update_window(json{{"mode", "window"}, {"window", {{"tz", zone}}}});
    ASSERT_TRUE(window) << zone;
    EXPECT_EQ(window->tz, "UTC") << zone;
  }
  // 64 characters is the longest accepted name. The check looks at form alone, so the zone need
  // not exist.
  EXPECT_TRUE(zone_name_is_valid(std::string(64, 'A')));
  EXPECT_TRUE(zone_name_is_valid("Etc/GMT+5"));

  struct Case {
    json value;
    std::uint64_t quiet;
    std::uint64_t force;
  };
  // Both members get the same value, which shows their separate limits: 1000 is cut to 240 and
  // 720, 0 is raised to 1, and 200 fits both. Negative, fractional and text values give the
  // defaults 10 and 168.
  const std::vector<Case> counts = {
      {0, 1, 1}, {1000, 240, 720}, {-5, 10, 168}, {2.5, 10, 168}, {"30", 10, 168}, {200, 200, 200}};
  for (const auto& c : counts) {
    auto window = parse_update_window(json{{"mode", "window"}, {"quiet_minutes", c.value}, {"force_hours", c.value}});
    ASSERT_TRUE(window);
    EXPECT_EQ(window->quiet_minutes, c.quiet) << c.value;
    EXPECT_EQ(window->force_hours, c.force) << c.value;
  }
}

TEST(ZoneOffset, NamedZonesThroughTheCalendar) {
  EXPECT_EQ(zone_offset_seconds(std::string("UTC")), 0);
  EXPECT_EQ(zone_offset_seconds(std::string("Etc/UTC")), 0);
  // Well formed, so it passes the name check and fails only in ICU's lookup.
  EXPECT_EQ(zone_offset_seconds(std::string("Mars/Olympus_Mons")), 0);
  // The colon already stops this name at zone_name_is_valid, before ICU is asked.
  EXPECT_EQ(zone_offset_seconds(std::string("GMT+05:00")), 0);  // not a system zone
  EXPECT_EQ(zone_offset_seconds(std::string("../etc/passwd")), 0);
  // Neither this zone nor the next observes daylight time, so the values hold all year: 5 h 30 min
  // is 19800 seconds and 5 h 45 min is 20700.
  EXPECT_EQ(zone_offset_seconds(std::string("Asia/Kolkata")), 19800);
  EXPECT_EQ(zone_offset_seconds(std::string("Asia/Kathmandu")), 20700);
  // One blocking thread is enough, since the test waits on its own thread, outside the pool.
  platform::Runtime runtime({.task_threads = 1, .blocking_threads = 1});
  EXPECT_EQ(current_zone_offset(runtime, std::string("Asia/Kolkata")), 19800);
  EXPECT_EQ(current_zone_offset(runtime, std::string("Nowhere/Special")), 0);
}

TEST(ZoneOffset, LocalZoneFromTheSystem) {
  {
    // Each change of TZ needs a tzset call before the C library is sure to use it. The inner block
    // ends both overrides before the last tzset, so that call reads TZ without them.
    testing::ScopedEnv zone("TZ", "Asia/Kolkata");
    ::tzset();
    EXPECT_EQ(zone_offset_seconds(std::nullopt), 19800);
    testing::ScopedEnv utc("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(zone_offset_seconds(std::nullopt), 0);
  }
  ::tzset();
}

TEST(WindowOpenings, StrictlyAfterAndAtOrBefore) {
  constexpr std::int64_t day = 1'700'006'400;  // a midnight UTC
  // The rows count from this midnight, so their sums are right only if it is a whole number of
  // days.
  static_assert(day % 86400 == 0);
  struct Case {
    std::int64_t now;
    std::int64_t offset;
    std::int64_t next;
    std::int64_t current;
  };
  // In the third row it is 03:00 local time, and 01:00 local is midnight UTC, so the current
  // opening is `day`. In the fifth it is still 19:00 the evening before, and 01:00 local falls at
  // 06:00 UTC, 21600 seconds on. In the first row before 1970, truncating division would pick the
  // following day and give a current opening later than `now`.
  const std::vector<Case> cases = {
      {day + 3599, 0, day + 3600, day - 86400 + 3600},
      {day + 3600, 0, day + 86400 + 3600, day + 3600},
      {day + 7200, 3600, day + 86400, day},
      {day - 1, 3600, day, day - 86400},
      {day, -18000, day + 21600, day - 86400 + 21600},
      {day + 21600, -18000, day + 86400 + 21600, day + 21600},
      // Before 1970: the local day is found by floor division.
      {-172800 + 1800, 0, -172800 + 3600, -259200 + 3600},
      {-172800 + 7200, 0, -86400 + 3600, -172800 + 3600},
      {-100, -3600, 7200, -86400 + 7200},
  };
  for (const auto& c : cases) {
    // Minute 60 is 01:00 local time in every row.
    EXPECT_EQ(next_window_opening(c.now, 60, c.offset), c.next) << c.now << " " << c.offset;
    EXPECT_EQ(current_window_opening(c.now, 60, c.offset), c.current) << c.now << " " << c.offset;
  }
}

class CellWindowTest : public testing::MachineRootTest {};

TEST_F(CellWindowTest, RuntimePolicyOrTheLocalDefault) {
  auto home = root() / "home";
  testing::ScopedEnv profile("USERPROFILE", home.string());
  UpdateWindow fallback{.start = 60, .end = 300, .tz = std::nullopt};
  // Set by the reader, to prove that it is not called while the cells directory is absent.
  bool asked = false;
  auto policy = [&](const std::filesystem::path&) -> std::optional<json> {
    asked = true;
    return json{{"mode", "window"}, {"window", {{"start", "23:00"}, {"end", "04:00"}, {"tz", "Asia/Kolkata"}}}};
  };
  UpdateWindow window = cell_update_window(policy);
  EXPECT_FALSE(asked) << "no cells root, no policy";
  EXPECT_EQ(window.start, fallback.start);
  EXPECT_EQ(window.end, fallback.end);
  EXPECT_EQ(window.tz, std::nullopt);

  // Once the directory exists the reader is asked, and its window replaces the default.
  std::filesystem::create_directories(home / ".k2k" / "cells");
  window = cell_update_window(policy);
  EXPECT_EQ(window.start, 23u * 60);
  EXPECT_EQ(window.tz, "Asia/Kolkata");
  // A policy that is read but refused gives the local default; the empty zone tells it apart from
  // a parsed policy, which would say "UTC".
  window = cell_update_window([](const std::filesystem::path&) -> std::optional<json> { return json{{"mode", 3}}; });
  EXPECT_EQ(window.start, 60u);
  EXPECT_EQ(window.tz, std::nullopt);
}

}  // namespace
}  // namespace quelby::update
