/*
 * Checks what the take-turns readers accept and refuse, how the records are written back, and what
 * the switching request contains. The reading tests are tables of input and expected text, run
 * through the shared JSON toolkit. The request test parses the body to look at single members,
 * then searches the raw text, because the parsed value would no longer show the order in which
 * keys were written.
 */
#include "host/records/take_turns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/records/host_controls.hpp"

namespace quelby::records {
namespace {

using foundation::read_json_text;
using foundation::write_json_text;
using ::testing::HasSubstr;

struct PassCase {
  const char* input;
  const char* written;
};

TEST(TakeTurnsStatus, ReadsAndWritesBackEveryKey) {
  // An empty object gives all defaults. Unknown members are dropped, but unknown step ids and
  // states are kept, and two steps with the same id both stay, in order. Both the status and a
  // step may be arrays: ["sleep"] fills id alone, while the last row fills all five status members
  // by position.
  const PassCase cases[] = {
      {R"({})", R"({"enabled":false,"effective":false,"reason":"","steps":[],"key":""})"},
      {R"({"enabled":true,"effective":true,"reason":"r","steps":[{}],"key":"on_disk","extra":{"a":[1]}})",
       R"({"enabled":true,"effective":true,"reason":"r","steps":[{"id":"","state":"","reason":""}],"key":"on_disk"})"},
      {R"({"steps":[["sleep"]]})",
       R"({"enabled":false,"effective":false,"reason":"","steps":[{"id":"sleep","state":"","reason":""}],"key":""})"},
      {R"({"steps":[{"id":"warp","state":"sideways","reason":"x"},{"id":"warp","state":"working"}]})",
       R"({"enabled":false,"effective":false,"reason":"","steps":[{"id":"warp","state":"sideways","reason":"x"},)"
       R"({"id":"warp","state":"working","reason":""}],"key":""})"},
      {R"([true,false,"why",[],"k"])", R"({"enabled":true,"effective":false,"reason":"why","steps":[],"key":"k"})"},
  };
  for (const auto& c : cases) {
    auto status = read_json_text<TakeTurnsStatus>(c.input);
    ASSERT_TRUE(status) << c.input << ": " << status.error();
    EXPECT_EQ(write_json_text(*status), c.written) << c.input;
  }
}

TEST(TakeTurnsStatus, RefusesWhatTheRulesRefuse) {
  // A missing member is fine, but null is not. An array may be shorter than the record, never
  // longer: four values for a three-member step are refused. In the row with three empty strings
  // the fourth position belongs to steps, so a string there fails. A bare "sleep" is refused too,
  // although ["sleep"] would be read.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"steps":null})", "null"},
      {R"({"reason":null})", "null"},
      {R"({"key":null})", "null"},
      {R"({"enabled":null})", "null"},
      {R"({"steps":[{"id":1}]})", "expected a string"},
      {R"({"steps":[["a","b","c","d"]]})", "invalid length 4, expected struct TakeTurnsStep with 3 elements"},
      {R"([false,false,"","",""])", "expected a sequence"},
      {R"([false,false,"",[],"",1])", "invalid length 6, expected struct TakeTurnsStatus with 5 elements"},
      {R"({"key":"a","key":"a"})", "duplicate field `key`"},
      {R"("on")", "expected struct TakeTurnsStatus"},
      {R"({"steps":["sleep"]})", "expected struct TakeTurnsStep"},
  };
  for (const auto& [input, message] : cases) {
    auto status = read_json_text<TakeTurnsStatus>(input);
    ASSERT_FALSE(status) << input;
    EXPECT_THAT(status.error(), HasSubstr(message)) << input;
  }
}

TEST(TakeTurnsStatus, AStepErrorFailsTheWholeControls) {
  // The valid slotCapacity does not save the record: one wrong type inside a nested step makes the
  // whole read fail, with the inner error passed up.
  auto controls = host_controls_from_json(R"({"slotCapacity":4,"takeTurns":{"steps":[{"state":false}]}})");
  ASSERT_FALSE(controls);
  EXPECT_THAT(controls.error(), HasSubstr("expected a string"));
}

TEST(HostTakeTurnsState, WritesEveryMemberInOrder) {
  // Filled by position: 3 free places, 1 running place and no placed_agents, which has to be
  // written as null and read back as none.
  HostTakeTurnsState on{"on", true, std::nullopt, true, false, 3, 1, std::nullopt};
  EXPECT_EQ(write_json_text(on),
            R"({"state":"on","available":true,"unavailableReason":null,"canChange":true,"waitingForHost":false,)"
            R"("freePlaces":3,"runningPlaces":1,"placedAgents":null})");
  auto back = read_json_text<HostTakeTurnsState>(write_json_text(on));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, on);
}

TEST(TakeTurnsRequestBody, SwitchesTakingTurnsWithoutTouchingExpectedControls) {
  HostControls current;
  current.host_profile = "dedicated";
  // take_turns, running_at_once and managed are set so that the checks below can show that none of
  // them leaks from current into the body.
  current.take_turns.emplace().enabled = true;
  current.running_at_once = 3;
  current.managed = true;

  auto with_count = take_turns_request_body(current, true, 8);
  ASSERT_TRUE(with_count) << with_count.error();
  auto body = nlohmann::json::parse(*with_count);
  EXPECT_EQ(body["takeTurns"], true);
  // The count asked for, 8, is sent and not the 3 that current holds.
  EXPECT_EQ(body["runningAtOnce"], 8);
  EXPECT_EQ(body["hostProfile"], "dedicated");
  EXPECT_FALSE(body.contains("managed"));
  // The nested object must stay without both members, which shows that the edits reach the top
  // level only.
  EXPECT_FALSE(body["expectedControls"].contains("takeTurns"));
  EXPECT_FALSE(body["expectedControls"].contains("runningAtOnce"));
  EXPECT_EQ(body["expectedControls"]["hostProfile"], "dedicated");

  auto without_count = take_turns_request_body(current, false, std::nullopt);
  ASSERT_TRUE(without_count) << without_count.error();
  body = nlohmann::json::parse(*without_count);
  EXPECT_EQ(body["takeTurns"], false);
  // current still holds 3, but with no count given the body must not mention one.
  EXPECT_FALSE(body.contains("runningAtOnce"));
  // Keys in byte order, as the host daemon's request bodies are written.
  EXPECT_LT(without_count->find("\"apprenticeExcludedApps\""), without_count->find("\"expectedControls\""));
  // In byte order takeTurns comes before trainingWindow within one object. The first
  // trainingWindow found must therefore be the one inside expectedControls, which as a whole
  // precedes the top-level takeTurns.
  EXPECT_LT(without_count->find("\"trainingWindow\""), without_count->rfind("\"takeTurns\":false"));
}

}  // namespace
}  // namespace quelby::records
