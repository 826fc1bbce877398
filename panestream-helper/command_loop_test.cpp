// Drives the built helper program over pipes, as its driver does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "panestream-helper/helper_program_for_tests.hpp"
#include "platform/process.hpp"
#include "testing/eventually.hpp"

namespace quelby::panestream {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view pong = R"({"type":"pong"})";
constexpr std::string_view bad_request = R"({"error":"bad request","type":"error"})";

TEST(HelperProgramTest, FixedAnswersAreByteExact) {
  struct Case {
    std::string command;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"ping"})", std::string(pong)},
      {R"({"cmd":"capabilities","extra":[1,2]})",
       R"({"clipboard":2,"codecs":["h264"],"observation_during_cast":true,"original_pixels":1,"platform":"windows","pointer":1,"type":"capabilities"})"},
      {R"({"cmd":"control","ok":true})", R"({"ok":false,"refused":true,"type":"control"})"},
      {R"({"cmd":"control_context"})", R"({"focus":null,"type":"control_context"})"},
      {R"({"cmd":"semantic_snapshot"})",
       R"({"granted":false,"protocol":1,"reason":"unsupported_platform","request_id":"","type":"semantic_status"})"},
      {R"({"cmd":"semantic_action","request_id":42})",
       R"({"granted":false,"protocol":1,"reason":"unsupported_platform","request_id":"42","type":"semantic_status"})"},
      {R"({"cmd":"semantic_action","request_id":{"a":[1,null]}})",
       R"({"granted":false,"protocol":1,"reason":"unsupported_platform","request_id":"{\"a\":[1,null]}","type":"semantic_status"})"},
      {R"({"cmd":"guarded_semantic_action","action":"x"})", R"({"ok":false,"refused":true,"type":"guarded_semantic_result"})"},
      {R"({"cmd":"file_drop","request_id":"f1","paths":["/x"],"nx":0.5})",
       R"({"ok":false,"reason":"unsupported","request_id":"f1","type":"file_drop_result"})"},
      {R"({"cmd":"drag_probe","request_id":"a\u0000b"})", R"({"paths":[],"request_id":"ab","type":"drag_probe_result"})"},
      {R"({"cmd":"drag_probe","request_id":null})", R"({"paths":[],"request_id":"","type":"drag_probe_result"})"},
      {R"({"cmd":"start_watch"})", R"({"error":"start_watch: unsupported on Windows","type":"error"})"},
      {R"({"cmd":"stop_watch"})", R"({"reason":"not_running","type":"watch_stopped"})"},
  };
  HelperProgram helper;
  for (const auto& c : cases) EXPECT_EQ(helper.ask(c.command), c.answer) << c.command;
}

TEST(HelperProgramTest, RequestIdIsCutTo256Characters) {
  HelperProgram helper;
  const std::string long_id(300, 'z');
  EXPECT_EQ(helper.ask(R"({"cmd":"semantic_action","request_id":")" + long_id + "\"}"),
            R"({"granted":false,"protocol":1,"reason":"unsupported_platform","request_id":")" + std::string(256, 'z') +
                R"(","type":"semantic_status"})");
}

TEST(HelperProgramTest, BadRequestsAreAnsweredAndTheLoopGoesOn) {
  const std::string deep_ok = R"({"cmd":"ping","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string too_deep = R"({"cmd":"ping","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  const std::vector<std::string> bad = {
      "{not json",
      R"({"cmd":"ping"} {"cmd":"ping"})",
      R"({"cmd":"ping"} x)",
      R"({"cmd":5})",
      R"(["ping"])",
      R"("ping")",
      R"({"command":"ping"})",
      R"({"cmd":null})",
      too_deep,
  };
  HelperProgram helper;
  for (const auto& line : bad) {
    EXPECT_EQ(helper.ask(line), bad_request) << line;
    EXPECT_EQ(helper.ask(R"({"cmd":"ping"})"), pong) << "after " << line;
  }
  EXPECT_EQ(helper.ask(deep_ok), pong);
  // White space the JSON grammar allows, and Unicode white space around the line.
  EXPECT_EQ(helper.ask("\xC2\xA0 {\"cmd\" : \"ping\"}\t\r"), pong);
}

TEST(HelperProgramTest, OverlongLineIsRefusedWithoutKeepingIt) {
  HelperProgram helper;
  std::string huge = R"({"cmd":"ping","pad":")" + std::string(1100 * 1024, 'a') + "\"}\n";
  helper.send(huge);
  EXPECT_EQ(helper.answer(), bad_request);
  EXPECT_EQ(helper.ask(R"({"cmd":"ping","pad":")" + std::string(512 * 1024, 'b') + "\"}"), pong);
}

TEST(HelperProgramTest, BlankLinesGiveNoOutput) {
  HelperProgram helper;
  helper.send("\n   \n\t\r\n\xE2\x80\x83\n");
  EXPECT_TRUE(helper.reader().silent_for(300ms));
  EXPECT_EQ(helper.ask(R"({"cmd":"ping"})"), pong);
}

TEST(HelperProgramTest, CommandNamesMatchExactly) {
  HelperProgram helper;
  const std::vector<std::string> names = {"PING", "Ping", "ping ", " ping", "pin", "", "x",
                                          "guarded_semantic_action_", "nonexistent"};
  for (const auto& name : names) {
    EXPECT_EQ(helper.ask(R"({"cmd":")" + name + "\"}"),
              R"({"error":"unknown cmd: )" + name + R"(","type":"error"})");
  }
}

TEST(HelperProgramTest, RepeatedMembersKeepTheLastOccurrence) {
  HelperProgram helper;
  EXPECT_EQ(helper.ask(R"({"cmd":"nope","cmd":"ping"})"), pong);
  EXPECT_EQ(helper.ask(R"({"cmd":"ping","cmd":"nope"})"), R"({"error":"unknown cmd: nope","type":"error"})");
  EXPECT_EQ(helper.ask(R"({"cmd":"drag_probe","request_id":"a","request_id":"b"})"),
            R"({"paths":[],"request_id":"b","type":"drag_probe_result"})");
}

TEST(HelperProgramTest, InvalidUtf8InsideAStringIsReplaced) {
  HelperProgram helper;
  EXPECT_EQ(helper.ask("{\"cmd\":\"drag_probe\",\"request_id\":\"a\xFF\xC3z\"}"),
            "{\"paths\":[],\"request_id\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\",\"type\":\"drag_probe_result\"}");
  EXPECT_EQ(helper.ask("{\"cmd\":\"pi\xFFng\"}"), "{\"error\":\"unknown cmd: pi\xEF\xBF\xBDng\",\"type\":\"error\"}");
}

TEST(HelperProgramTest, EndOfInputEndsWithCodeZero) {
  HelperProgram helper;
  helper.send(R"({"cmd":"ping"})");  // a last line without a line feed is still answered
  helper.process().close_stdin();
  EXPECT_EQ(helper.answer(), pong);
  auto status = helper.process().wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->exit_code();
}

TEST(HelperProgramTest, KeepsServingAfterItsReaderHasGone) {
  HelperProgram helper;
  EXPECT_EQ(helper.ask(R"({"cmd":"ping"})"), pong);
  ::close(helper.process().take_stdout_pipe());
  for (int i = 0; i < 50; ++i) helper.send("{\"cmd\":\"capabilities\"}\n");
  EXPECT_FALSE(helper.process().wait_for(300ms).value_or(std::nullopt));
  helper.process().close_stdin();
  auto status = helper.process().wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->exit_code();
}

}  // namespace
}  // namespace quelby::panestream

namespace quelby::panestream {
namespace {

TEST(HelperProgramTest, InputCommandsCheckTheirMembers) {
  HelperProgram helper;
  EXPECT_EQ(helper.ask(R"({"cmd":"input","event":"x","id":1})"), R"({"error":"input: missing id/event","type":"error"})");
  EXPECT_EQ(helper.ask(R"({"cmd":"input","event":{"kind":"key"}})"),
            R"({"error":"input: missing id/event","type":"error"})");
  EXPECT_EQ(helper.ask(R"({"cmd":"input_display"})"), R"({"error":"input_display: missing event","type":"error"})");
  EXPECT_EQ(helper.ask(R"({"cmd":"activate"})"), R"({"error":"activate: missing id","type":"error"})");
  // Nothing to cancel: silent.
  EXPECT_EQ(helper.ask(R"({"cmd":"cancel_paste"})" "\n" R"({"cmd":"ping"})"), R"({"type":"pong"})");
}

}  // namespace
}  // namespace quelby::panestream
