// A test that gives the code it checks a room much shorter than the program's or the suite's own (a
// time limit, a deadline, a grace, a stage's or a reader's limit set in its options, a time limit
// for the launcher or a TIMEOUT in a CTest file it writes) judges that code by how fast this machine
// ends work in it: beside a whole suite on a loaded machine the work runs out of the room while the
// code is right, and the test fails, or takes the wrong branch of what it checks. A short room
// belongs to a test of the timeout itself, where the work it races never ends in it (a silent
// server, a held reader, a helper that sends nothing) or a slower machine only gives it longer.
// This test reads every test source and fails on a short room given to the code under test unless
// it is listed below with why. A duration handed to a call as its argument is the tight-waits
// guard's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::code_of;
using quelby::testing::code_outside_texts;

// The short rooms that may stay, each with why. A place is a file and a text of its line.
const quelby::testing::AllowedPlaces allowed = {
    // The launcher's own tests: a test of its time limit gives a short one, and a loaded machine
    // that did not get the program to its point within it is given a longer one.
    {{"testing/test_launcher_test.cpp", "set_tests_properties(hung PROPERTIES TIMEOUT \" + std::to_string(limit)"},
     "CTest's own kill at a test's limit, tried from 5 s and doubled while the program had not said what it left"},
    {{"testing/test_launcher_test.cpp", "\"\\\" storm wait)\\nset_tests_properties(storm PROPERTIES TIMEOUT \" + std::to_string(limit)"},
     "the crowd's limit, from 50 s: the launcher keeps its whole room back before it (see the test)"},
    {{"testing/test_launcher_test.cpp", "\" ENVIRONMENT \\\"\" + mark + \";QUELBY_TEST_TIME_LIMIT=\" + std::to_string(limit)"},
     "the crowd's limit told to the launcher as the suite tells it, the same as CTest's"},
    {{"testing/test_launcher_test.cpp", "launch({\"child\", \"wait\"}, {}, {{\"QUELBY_TEST_TIME_LIMIT\", std::to_string(limit)}})"},
     "the keeper is stopped before the limit comes; a keeper that came to it first is given a longer one, and no "
     "runner kills the tree in the room kept back"},
    {{"testing/test_launcher_test.cpp", "{{\"QUELBY_TEST_TIME_LIMIT\", std::to_string(limit)}});"},
     "a test passing close to its limit: a launcher that came to the limit first is given a longer one"},
    {{"testing/test_launcher_test.cpp", "{\"--grace-ms=\" + std::to_string(grace_ms)}"},
     "a grace of ten minutes, longer than the limit it is cut to"},
    {{"testing/test_launcher_test.cpp", "options.env_set = {{\"QUELBY_TEST_TIME_LIMIT\", given}};"},
     "limits the launcher refuses before it starts anything"},
    {{"testing/test_launcher_test.cpp", "std::vector<std::string>{\"--grace-ms=100\"}"},
     "a leftover that never ends by itself: the grace only delays the launcher's end of it"},
    {{"testing/test_launcher_test.cpp", "options.args = {\"--grace-ms=100\", leaves_a_child.string(), \"orphan\""},
     "an orphan that never ends by itself: the grace only delays the launcher's end of it"},
    {{"testing/threads_left_test.cpp", "\"QUELBY_TEST_TIME_LIMIT=8 \""},
     "a thread that never ends: the check's wait for it, a quarter of the limit, is what must not come"},
    // Timeouts under test: what the room is given to never comes in it.
    {{"host/network/host_status_test.cpp", "s.limits = {std::chrono::milliseconds(400)"},
     "none of the sources answers until the test ends: the status is their limits' answer (its count of one "
     "request to the coordinator takes the first to have reached the fake within the 400 ms)"},
    {{"host/uninstall/windows_removal_test.cpp", "s.run_limit = 200ms;"}, "an elevated run that never ends"},
    {{"host/update/app_update_test.cpp", "if (std::string_view(c.name) == \"stalled\") config.download_total_limit"},
     "a download that never answers; every other row has the program's room"},
    {{"host/update/windows_update_test.cpp", "== \"stalled download\") limited.total_limit"},
     "a download that never answers; every other row has the program's room"},
    {{"host/update/update_runner_test.cpp", "p.health_limit = std::chrono::milliseconds(50);"},
     "a daemon that never answers healthy"},
    {{"host/shell/single_instance_test.cpp", "limits.hand_over = 1s;"}, "a listener that never reads the start"},
    {{"host/shell/single_instance_test.cpp", "serving.serve = 10s;"},
     "a client that trickles for a minute; the program's own room for an exchange is 2 s"},
    {{"host/cell/supervisor_pipe_test.cpp", "SupervisorClientLimits{.get = std::chrono::seconds(2)}"},
     "a read limit of 20 times the pause between the dripped bytes: a slower drip ends the request sooner, "
     "which is what is checked"},
    {{"publisher/helper_source_test.cpp", "c.stage_limit = std::chrono::milliseconds(300);"},
     "a helper that never answers its preflight"},
    {{"publisher/room_codecs_test.cpp", "if (c.name == \"the room is gone\") options.reconnect_limit = 2s;"},
     "a room that never comes back; every other row has the program's room"},
    {{"publisher/viewer_wiring_test.cpp", "deps_.held_input_silence = 300ms;"},
     "a relay that stays silent: the key is let go once the silence is over"},
    {{"publisher/x11_files_test.cpp", "limits.finish = 1500ms;"}, "a drop target that never finishes"},
    {{"testing/http_server_test.cpp", ".target = \"/hang\", .timeout = 200ms}"}, "a server that never answers"},
    {{"platform/process_test.cpp", "auto read = silent->read_stdout_to_end(4096, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));"},
     "one read of a child that never ends its output, asked again within the long bound"},
    {{"publisher/x11_clipboard_test.cpp", "auto silent = dial_x11(dir.string() + \"/silent:0\""},
     "a display server that never answers"},
    {{"panestream-helper/desktop_logic_test.cpp", "auto failed = capture_one_frame(context, **item, false,"},
     "a window that never delivers a frame"},
    {{"testing/display_programs.hpp", "const auto again = std::min(give_up, Clock::now() + std::chrono::milliseconds(200));"},
     "one round of a stop asked again until the whole limit it is given"},
    {{"platform/clock_test.cpp", "pause_until(std::chrono::steady_clock::now() + 1ms)"},
     "a pause whose end is all that is checked, however late it comes"},
    // A value computed and compared, given to nothing that works in it.
    {{"platform/socket_send_test.cpp", "deadline_after(200ms, now); }, now + 200ms}"},
     "the deadline's own arithmetic on a fixed time"},
};

// The milliseconds of each duration written as a literal in a text ("300ms", "2s", "1'500ms",
// "std::chrono::seconds(3)", "milliseconds{700}").
std::vector<long> literal_durations(const std::string& text) {
  static const std::regex suffixed(R"((?:^|[^\w.'-])(\d[\d']*)(ms|s|min)\b)");
  static const std::regex made(R"(\b(milliseconds|seconds|minutes)\s*[({]\s*(\d[\d']*)\s*[)}])");
  auto number = [](std::string digits) {
    std::erase(digits, '\'');
    return std::stol(digits);
  };
  auto scale = [](const std::string& unit) { return unit == "ms" || unit == "milliseconds" ? 1L : unit == "s" || unit == "seconds" ? 1000L : 60'000L; };
  std::vector<long> found;
  if (text.find_first_of("0123456789") == std::string::npos) return found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), suffixed); it != std::sregex_iterator(); ++it)
    found.push_back(number((*it)[1].str()) * scale((*it)[2].str()));
  for (auto it = std::sregex_iterator(text.begin(), text.end(), made); it != std::sregex_iterator(); ++it)
    found.push_back(number((*it)[2].str()) * scale((*it)[1].str()));
  return found;
}

constexpr long long_room_ms = std::chrono::milliseconds(quelby::testing::eventually_limit).count();

bool any_short(const std::vector<long>& durations) {
  for (long ms : durations)
    if (ms > 0 && ms < long_room_ms) return true;
  return false;
}

// Whether a line sets a member of the options the code under test reads (".limit = 300ms",
// "s.limits = {400ms, ...}", "Limits{.get = 2s}") to a short duration written there. A pause
// between looks (a poll, an interval, a delay) is no room the work must end in.
bool sets_a_short_member(const std::string& line) {
  static const quelby::testing::WordedPattern member{std::regex(R"((?:\.|->)\s*(\w+)\s*=(?!=)([^;]*))"), {"="}};
  static const std::regex pause(R"(poll|pause|interval|delay|backoff|retry_wait)");
  // A member set holds "=", and a duration a digit: a line without them is
  // passed over before the expressions, which over every line of the tests took most of the
  // guard's limit under the sanitizers.
  if (line.find('=') == std::string::npos || line.find_first_of("0123456789") == std::string::npos) return false;
  const std::string code = code_outside_texts(line);
  if (!member.may_match(code)) return false;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), member.pattern); it != std::sregex_iterator(); ++it) {
    if (std::regex_search((*it)[1].str(), pause)) continue;
    if (any_short(literal_durations((*it)[2].str()))) return true;
  }
  return false;
}

// Whether a line gives the launcher or CTest a room (a time limit in the launcher's variable, a
// grace, a TIMEOUT in a CTest file) that is not written there as the long one: a number below it, or
// one the line computes.
bool gives_a_short_runner_room(const std::string& line) {
  static const std::regex limit(R"re(QUELBY_TEST_TIME_LIMIT(?:=|"\s*,\s*)("?)(\d*))re");
  static const std::regex grace(R"(--grace-ms=(\d*))");
  static const std::regex timeout(R"re(\bTIMEOUT\s+(\d*)("?))re");
  if (line.find("QUELBY_TEST_TIME_LIMIT") == std::string::npos && line.find("--grace-ms=") == std::string::npos &&
      line.find("TIMEOUT") == std::string::npos)
    return false;
  const std::string code = code_of(line);
  const long long_seconds = long_room_ms / 1000;
  std::smatch m;
  if (std::regex_search(code, m, limit) && (m[2].str().empty() || std::stol(m[2].str()) < long_seconds)) return true;
  if (std::regex_search(code, m, grace) && (m[1].str().empty() || std::stol(m[1].str()) < long_room_ms)) return true;
  if (std::regex_search(code, m, timeout) && (m[1].matched && !m[1].str().empty() ? std::stol(m[1].str()) < long_seconds
                                                                                  : m[2].str() == "\""))
    return true;
  return false;
}

// Whether a line makes a deadline less than a second from now ("deadline_after(300ms)", "now() +
// std::chrono::milliseconds(300)"): a deadline of a second or more, handed to a call, is the
// tight-waits guard's.
bool makes_a_short_deadline(const std::string& line) {
  static const quelby::testing::WordedPattern deadline{
      std::regex(R"(\bdeadline_after\s*\(([^,)]*)|\bnow\(\)\s*\+\s*((?:std::chrono::)?(?:\d[\d']*ms\b|milliseconds\s*[({]\s*\d[\d']*\s*[)}])))"),
      {"deadline_after", "now()"}};
  const std::string code = code_outside_texts(line);
  if (!deadline.may_match(code)) return false;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), deadline.pattern); it != std::sregex_iterator(); ++it) {
    for (long ms : literal_durations((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()))
      if (ms > 0 && ms < 1000) return true;
  }
  return false;
}

// The numbers (from 1) of the lines that give the code under test a short room.
std::vector<std::size_t> short_rooms(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (sets_a_short_member(lines[i]) || gives_a_short_runner_room(lines[i]) || makes_a_short_deadline(lines[i]))
      found.push_back(i + 1);
  }
  return found;
}

// The test sources but the guards' own samples and the launcher's, which is the code the runner
// rooms are given to.
bool read_here(const fs::path& relative) {
  return quelby::testing::is_test_source_but_a_guard(relative) && !relative.generic_string().starts_with("testing/test_launcher/");
}

TEST(ShortRooms, TheClassifierFindsAShortRoomGivenToTheCodeUnderTest) {
  struct Case {
    std::string line;
    bool flagged;
  };
  const std::vector<Case> cases = {
      // Members of the options set short.
      {"    config.download_total_limit = 1500ms;", true},
      {"  s.limits.reader = std::chrono::milliseconds(200);", true},
      {"  c.stage_limit = std::chrono::milliseconds(5'000);", true},
      {"  auto answer = request(\"GET\", \"/status\", Limits{.get = std::chrono::seconds(2)});", true},
      {"  s.limits = {std::chrono::milliseconds(400), std::chrono::milliseconds(400)};", true},
      {"  limits->finish = 2s;", true},
      // Long, a pause between looks, a comparison, a value in a text or a comment.
      {"  config.download_total_limit = 60s;", false},
      {"  config.download_total_limit = std::chrono::minutes(30);", false},
      {"  probe.installer_poll = std::chrono::milliseconds(20);", false},
      {"  context_.quiet_poll = 100ms;", false},
      {"  settings_.download_retry_waits = {std::chrono::milliseconds(10)};", false},
      {"  {\"less than none\", [&] { return deadline_after(-5ms, now); }, now},", false},
      {"  EXPECT_TRUE(config.limit == 300ms);", false},
      {"  config.limit = quelby::testing::eventually_limit;", false},
      {"  config.name = \"a 5s wait\";", false},
      {"  // config.limit = 300ms;", false},
      {"  config.count = 5;", false},
      // The runner's rooms.
      {"  run(\"QUELBY_TEST_TIME_LIMIT=8 \" + self);", true},
      {"  launch({}, {}, {{\"QUELBY_TEST_TIME_LIMIT\", std::to_string(limit)}});", true},
      {"  launch({\"--grace-ms=100\"});", true},
      {"  \"set_tests_properties(t PROPERTIES TIMEOUT 10)\\n\"", true},
      {"  \"set_tests_properties(t PROPERTIES TIMEOUT \" + std::to_string(limit) + \")\\n\"", true},
      {"  run(\"QUELBY_TEST_TIME_LIMIT=300 \" + self);", false},
      {"  launch({\"--grace-ms=600000\"});", false},
      {"  \"set_tests_properties(t PROPERTIES TIMEOUT 300)\\n\"", false},
      {"  EXPECT_NE(said.find(\"QUELBY_TEST_TIME_LIMIT is no number of seconds: \"), npos);", false},
      {"  const char* given = std::getenv(\"QUELBY_TEST_TIME_LIMIT\");", false},
      {"  EXPECT_EQ(status, \"Timeout\");", false},
      // Deadlines.
      {"  const auto until = platform::deadline_after(300ms);", true},
      {"  const auto until = platform::deadline_after(std::chrono::seconds(90));", false},
      {"  auto read = silent->read_stdout_to_end(4096, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));", true},
      {"  auto read = process.read_stdout_to_end(4096, std::chrono::steady_clock::now() + 300ms);", true},
      {"  auto read = process.read_stdout_to_end(4096, std::chrono::steady_clock::now() + eventually_limit);", false},
      {"  const auto until = platform::deadline_after(limit);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!short_rooms({c.line}).empty(), c.flagged) << c.line;
  EXPECT_EQ(short_rooms({"x();", "  c.stage_limit = 400ms;", "  c.fps = 30;"}), std::vector<std::size_t>{2});
}

TEST(ShortRooms, NoTestGivesTheCodeItChecksAShortRoomUnlisted) {
  ASSERT_TRUE(fs::is_directory(fs::path(QUELBY_TREE) / "testing"));
  const auto reading = quelby::testing::read_sources(
      QUELBY_TREE, read_here, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return short_rooms(lines); });
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty())
      << "a test gives the code it checks the program's room, or the suite's long bound "
         "(testing::eventually_limit), unless the room running out is what it checks; these give a shorter one "
         "(list each here with why, if the work it races never ends in it):\n"
      << listing.str();
  for (const auto& [place, why] : allowed) {
    EXPECT_GT(reading.allowed_hits.contains(place) ? reading.allowed_hits.at(place) : 0, 0)
        << place.first << " \"" << place.second << "\" (" << why << ") needs no entry";
  }
}

}  // namespace
