#include "host/care/copilot.hpp"

#include "host/care/care_fixture_for_tests.hpp"
#include "testing/forged_details.hpp"

namespace quelby::care::test {
namespace {

using nlohmann::json;
using quelby::testing::http_answer;

TEST_F(CareTest, LessonIdIsCheckedBeforeItEntersThePath) {
  answer("POST /apprentice/lessons/" + std::string(80, 'a') + "/discard", http_answer(200, R"({"ok":true})"));
  EXPECT_EQ(apprentice_discard_lesson(std::string(80, 'a')), R"({"ok":true})");

  const std::string refusal = "lesson id must be 1 to 80 letters, digits, ':', '_' or '-'";
  for (const std::string& bad : {std::string(81, 'a'), std::string(), std::string("a b"), std::string("a/b"),
                                 std::string(".."), std::string("a.b"), std::string("le\xc3\xa7on"),
                                 std::string("a%2Fb"), std::string("a\r\nb")}) {
    EXPECT_EQ(apprentice_discard_lesson(bad), std::unexpected(refusal)) << bad;
  }
  EXPECT_EQ(daemon->requests().size(), 1u);

  answer("POST /apprentice/lessons/Lesson:2024_01-a/discard", http_answer(200, R"({"z":[2,1],"a":"x"})"));
  EXPECT_EQ(apprentice_discard_lesson("Lesson:2024_01-a"), R"({"a":"x","z":[2,1]})");
  EXPECT_EQ(daemon->requests().back().body, "");

  answer("POST /apprentice/lessons/gone/discard", http_answer(404, R"({"error":"unknown_lesson"})", "Not Found"));
  auto missing = apprentice_discard_lesson("gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("daemon /apprentice/lessons/gone/discard -> 404")) << missing.error();
}

TEST_F(CareTest, LessonsAnswerNotConnectedOn503) {
  struct Case {
    std::string raw;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {http_answer(200, R"({"lessons":[{"id":"b","at":2}],"connected":true})"),
       R"({"connected":true,"lessons":[{"at":2,"id":"b"}]})"},
      {http_answer(503, R"({"error":"agent_restarting"})", "Service Unavailable"),
       R"({"connected":false,"error":"agent_restarting","ok":false})"},
      {http_answer(503, "", "Service Unavailable"), R"({"connected":false,"error":"agent_not_connected","ok":false})"},
      {http_answer(503, R"({"error":17})", "Service Unavailable"),
       R"({"connected":false,"error":"agent_not_connected","ok":false})"},
      {http_answer(503, R"(["agent_restarting"])", "Service Unavailable"),
       R"({"connected":false,"error":"agent_not_connected","ok":false})"},
      {http_answer(500, R"({"error_code":"apprentice_down"})", "Internal Server Error"),
       std::unexpected("daemon /apprentice/lessons -> 500: " + quelby::testing::answered_en("{'error_code':'apprentice_down'}") +
                       " [host_error:apprentice_down:500]")},
  };
  for (const auto& c : cases) {
    answer("GET /apprentice/lessons", c.raw);
    EXPECT_EQ(apprentice_lessons(), c.result) << c.raw;
  }
  answer("GET /apprentice/lessons", http_answer(200, "<html>"));
  EXPECT_FALSE(apprentice_lessons());
}

TEST_F(CareTest, RunCommandsUseTheirOwnMessages) {
  answer("POST /apprentice/run", http_answer(200, R"({"state":"running","run":"r-1"})"));
  EXPECT_EQ(apprentice_run_action("r-1", "rev\"7", "approve"), R"({"run":"r-1","state":"running"})");
  EXPECT_EQ(daemon->requests().back().body,
            R"({"action":"approve","implementations_reviewed":true,"revision":"rev\"7","run":"r-1"})");
  answer("POST /apprentice/run", http_answer(409, R"({"error":"stale"})", "Conflict"));
  EXPECT_EQ(apprentice_run_action("r-1", "7", "approve"), std::unexpected(std::string("Procedure changed or consent expired")));
  answer("POST /apprentice/run", http_answer(200, "ok"));
  EXPECT_EQ(apprentice_run_action("r-1", "7", "approve"), std::unexpected(std::string("Invalid procedure response")));

  answer("GET /apprentice/run", http_answer(200, R"({"run":null,"active":false})"));
  EXPECT_EQ(apprentice_run_status(), R"({"active":false,"run":null})");
  answer("GET /apprentice/run", http_answer(200, "running"));
  EXPECT_EQ(apprentice_run_status(), std::unexpected(std::string("Invalid procedure status")));
  answer("GET /apprentice/run", http_answer(502, R"({"error_code":"x"})", "Bad Gateway"));
  EXPECT_EQ(apprentice_run_status(), std::unexpected(std::string("Procedure controls unavailable")));

  answer("POST /apprentice/forget", http_answer(200, R"({"forgotten":3})"));
  EXPECT_EQ(apprentice_forget(), R"({"forgotten":3})");
  EXPECT_EQ(daemon->requests().back().body, "");
  answer("POST /apprentice/forget", http_answer(423, "", "Locked"));
  auto locked = apprentice_forget();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("daemon /apprentice/forget -> 423 [host_error:")) << locked.error();

  daemon->stop();
  for (const auto& failed : {apprentice_run_status(), apprentice_lessons(), apprentice_forget()}) {
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("[host_error:service_"), std::string::npos) << failed.error();
  }
}

TEST_F(CareTest, NarrationStartsAndStopsOnlyForTheExactWords) {
  answer("POST /apprentice/narration", http_answer(200, "{}"));
  for (auto action : {"start", "stop"}) {
    EXPECT_EQ(apprentice_narration("lesson 1", action), "null");
    json expected = {{"action", action}, {"lesson", "lesson 1"}, {"text", ""}};
    EXPECT_EQ(daemon->requests().back().body, expected.dump());
  }
  const std::size_t sent = daemon->requests().size();
  for (auto odd : {"Start", "STOP", " start", "stop ", "", "transcript"}) {
    EXPECT_EQ(apprentice_narration("lesson 1", odd), std::unexpected(std::string("Invalid narration action"))) << odd;
  }
  EXPECT_EQ(daemon->requests().size(), sent);
  answer("POST /apprentice/narration", http_answer(409, "{}", "Conflict"));
  EXPECT_EQ(apprentice_narration("lesson 1", "stop"),
            std::unexpected(std::string("Narration consent or active lesson unavailable")));
}

}  // namespace
}  // namespace quelby::care::test
