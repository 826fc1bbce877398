/*
 * Checks the driving and input marks, the order of controller callbacks and the choice of state
 * folder. Times and environment values are passed in, so the tests need neither waiting nor
 * changes to the process environment.
 */
#include "publisher/human_driving.hpp"

#include <gtest/gtest.h>

#include "publisher/test_support_for_tests.hpp"

namespace quelby::publisher {
namespace {

using Clock = HumanDriving::Clock;

TEST(HumanDriving, OwnerAndInputMarks) {
  HumanDriving driving;
  auto t = Clock::time_point{} + std::chrono::seconds(10);
  driving.set("viewer-a", true, t);
  // A second declaration takes over without the first viewer switching off.
  driving.set("viewer-b", true, t);
  EXPECT_FALSE(driving.on("viewer-a"));
  EXPECT_TRUE(driving.on("viewer-b"));

  struct Case {
    const char* kind;
    const char* action;
    bool counted;
  } inputs[] = {{"mouse", "up", false}, {"mouse", "down", true}, {"key", "down", true}, {"key", "up", false},
                {"scroll", "", true},   {"paste", "", true},     {"select", "", false}};
  for (const auto& c : inputs) {
    // A new object for each case, so that a mark left by a counted input can't make a later
    // uncounted one appear to count.
    HumanDriving fresh;
    fresh.input("viewer-a", c.kind, c.action, t);
    EXPECT_EQ(fresh.last_input().has_value(), c.counted) << c.kind << " " << c.action;
  }
  // Turning off from a viewer that is not the owner clears only its own input mark.
  driving.input("viewer-a", "scroll", "", t);
  driving.set("viewer-a", false, t);
  EXPECT_TRUE(driving.on("viewer-b"));
  EXPECT_FALSE(driving.last_input());
  driving.input("viewer-b", "paste", "", t);
  // viewer-b holds both marks here and is not the exception, so both must go.
  driving.end_except("viewer-c");
  EXPECT_FALSE(driving.on("viewer-b"));
  EXPECT_FALSE(driving.last_input());
}

TEST(ControllerTracker, NewControllersAndEnds) {
  std::vector<std::string> calls;
  ControllerTracker tracker([&](const std::string& id) { calls.push_back("new " + id); },
                            [&](const std::string& id) { calls.push_back("end " + id); });
  tracker.admit("viewer-a");
  tracker.admit("viewer-a");
  tracker.end("viewer-b");
  tracker.admit("viewer-b");
  // The repeated admit of viewer-a adds no call. Ending viewer-b is reported while viewer-a is
  // still current, and viewer-b then counts as new.
  EXPECT_EQ(calls, (std::vector<std::string>{"new viewer-a", "end viewer-b", "new viewer-b"}));
  EXPECT_EQ(tracker.current(), "viewer-b");
  tracker.end("viewer-b");
  EXPECT_EQ(tracker.current(), "");
}

TEST(AgentStateDir, AbsoluteSettingOrHomeFolder) {
  // Covers a doubled slash, a dot component and a trailing slash in one value.
  EXPECT_EQ(agent_state_dir(testing::environment_of({{"K2K_PUBLISHER_STATE_DIR", "/var//lib/./k2k/"}})),
            std::filesystem::path("/var/lib/k2k"));
  auto relative = agent_state_dir(testing::environment_of({{"K2K_PUBLISHER_STATE_DIR", "rel/dir"}}));
  // Only the last component is compared, because the home folder depends on the account running
  // the test.
  EXPECT_EQ(relative.filename(), ".k2k");
  EXPECT_EQ(default_driving_path(testing::environment_of({{"K2K_PUBLISHER_STATE_DIR", "/s"}})),
            std::filesystem::path("/s/human-driving.sock"));
  // The JSON library sorts object keys, so "on" comes before "type" although the code lists them
  // the other way round.
  EXPECT_EQ(driving_status_payload(true), R"({"on":true,"type":"driving_status"})");
}

}  // namespace
}  // namespace quelby::publisher
