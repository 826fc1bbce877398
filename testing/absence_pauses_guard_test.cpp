// A test that pauses a fixed time and then checks that something has NOT happened (a call not made,
// a lock not entered, a file not yet removed) proves nothing on a loaded machine: the code under
// test may not even have reached the point where it would act, and the check passes whether the
// code waits or not. Such a test first waits for what shows the code is at that point (a stand-in
// that says it waits, a thread asleep in the lock, the request the fake saw) and checks the absence
// then. This test reads every test source and fails on a fixed pause followed within a few lines by
// a check of absence, unless the check is listed below with why the pause stays: a window in which
// what must not come stays away after the code was seen at its point (a slow machine makes such a
// test pass, never fail), or a pause that is itself what the test is about.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/own_waits.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::code_of;

// Each entry names the check of absence (a file and a text of its line) and why its pause stays.
const quelby::testing::AllowedPlaces allowed = {
    {{"publisher/room_client_test.cpp", "EXPECT_LT(received(), 100u);"},
     "the burst was seen arriving first; what the pacer kept goes out within its latency limit, so the count only "
     "grows in the window after it: a slow machine can make the check pass, never fail (the pacer says nothing of "
     "what it dropped, so no word marks the end of its decisions)"},
    {{"publisher/x11_clipboard_test.cpp", "EXPECT_EQ(changes.load(), 0);"},
     "a window for a notice of the watcher's own changes that must not come, after both sets were read back; a later "
     "one would show in the count of the next change too"},
    {{"publisher/x11_source_test.cpp", "EXPECT_EQ(samples_on(\"TR_1\"), parked);"},
     "the capture was seen parked first; a window in which no further sample may come"},
    {{"publisher/x11_source_test.cpp", "ASSERT_EQ(lossy.size(), 1u);"},
     "the first pointer message was seen first; a window in which a second one of a pointer that did not move "
     "must not come"},
    {{"panestream-helper/grant_test.cpp", "EXPECT_EQ(backend->pressed().size(), 1u);"},
     "the cancelled press already answered person_active; a window in which a press the answer left going "
     "must not land"},
    {{"host/shell/opener_test.cpp", "EXPECT_FALSE(fs::exists(record_));"},
     "every refusal already answered; a window for a handler started despite it, which must not come"},
    {{"host/clients/daemon_test.cpp", "EXPECT_TRUE((*daemon)->requests().empty());"},
     "the client already refused the foreign pipe; a window for bytes it may have sent before, which the foreign "
     "daemon's child reports only as it reads them"},
    {{"publisher/direct_hub_test.cpp", "ASSERT_EQ(closed.size(), 1u);"},
     "the pause lets the close reach the full queue before it is let go (the path the case is about); the check "
     "stands on the wait for the viewer's end before it, however long the close takes"},
    {{"consent-prompt/desktop_windows_x11_test.cpp", "EXPECT_LT(second - first, 10000u);"},
     "the pause is what is measured: the desktop's clock goes on across it"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "EXPECT_EQ(outcome(command), \"null\");"},
     "the question was seen shown first; a window in which the command must not run before the owner answers"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "EXPECT_EQ(outcome(\"plugin:opener|open_url\"), \"null\")"},
     "the made-up click was sent and the question seen shown; a window in which it must not answer"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "EXPECT_EQ(window_.dialogs().size(), 1u);"},
     "the pause is what is tested: the Cancel's quiet span ran out, and the question seen asked again is one"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "EXPECT_EQ(question.drawn(), 0) << \"the held question was drawn\""},
     "longer than the arming delay, the time passing is the behaviour under test: a held question is neither drawn "
     "nor armed however long it is held"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "EXPECT_FALSE(window_.shell().dialog_continue_armed())"},
     "longer than the arming delay, the time passing is the behaviour under test: a question the owner cannot see, "
     "or whose input another program holds, does not arm however long that lasts"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "EXPECT_FALSE(armed_while_painted_over)"},
     "the painter was seen painting over the question first; longer than the arming delay, the time passing is the "
     "behaviour under test"},
    {{"host/shell/desktop_app_test.cpp", "EXPECT_FALSE(visible());"},
     "the second start already ended (its exit code read); a window in which its word must not show the window"},
    {{"host/shell/gtk_shell_test.cpp", "EXPECT_FALSE(shell_->window_title(\"nowhere\"));"},
     "the pause lets the shown window settle for the title before it; a window never made has no title at any time"},
    {{"host/clients/sign_in_test.cpp", "EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);"},
     "a connection that sent nothing was closed; a window in which its close must not end the wait (the waiting "
     "server says nothing of a connection it gave up, so no word marks the point)"},
    {{"host/common/command_runner_test.cpp", "EXPECT_FALSE(slow->has_value());"},
     "a deliberately slow program (its sleep is the script's, not the test's): the check is that the runner's own "
     "limit ended it"},
};

// The names of the tests' helpers that do nothing but pause ("void settle(std::chrono::milliseconds
// span) { std::this_thread::sleep_for(span); }"): a call of one with its span is a fixed pause too.
// Read once over the tree.
const std::set<std::string>& pausing_helpers() {
  static const std::set<std::string> names = [] {
    static const quelby::testing::WordedPattern defined{
        std::regex(R"(^\s*(?:[\w:<>]+\s+)+(\w+)\s*\([^)]*\)\s*(?:const\s*)?\{\s*(?:std::this_thread::)?sleep_for\s*\([^;]*\);\s*\})"),
        {"sleep_for"}};
    std::set<std::string> found;
    quelby::testing::for_each_source(QUELBY_TREE, quelby::testing::is_test_source,
                                     [&](const std::filesystem::path&, const std::vector<std::string>& lines) {
                                       std::smatch m;
                                       for (const auto& line : lines) {
                                         const std::string code = code_of(line);
                                         if (defined.in(code, m)) found.insert(m[1].str());
                                       }
                                     });
    return found;
  }();
  return names;
}

// Whether a line's code calls one of the pausing helpers with a span.
bool calls_a_pausing_helper(const std::string& code, const std::set<std::string>& helpers) {
  for (const auto& name : helpers) {
    for (auto at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
      if (!quelby::testing::word_at(code, at, name.size())) continue;
      std::size_t open = at + name.size();
      while (open < code.size() && code[open] == ' ') ++open;
      if (open >= code.size() || code[open] != '(') continue;
      std::size_t next = open + 1;
      while (next < code.size() && code[next] == ' ') ++next;
      if (next < code.size() && code[next] != ')') return true;
    }
  }
  return false;
}

// Whether a line's code is a fixed pause of the test: a sleep of the thread, or a shell's sleep in
// a script the test runs, that is not the wait of a loop on that line.
bool is_a_fixed_pause(const std::string& line, const std::set<std::string>& helpers = pausing_helpers()) {
  if (calls_a_pausing_helper(code_of(line), helpers) &&
      !std::regex_search(code_of(line), std::regex(R"(\b(while|for|until|do)\b|\{)")))
    return true;
  static const quelby::testing::WordedPattern cpp{std::regex(R"((\bsleep_for|\busleep|\bsleep)\s*\()"), {"sleep"}};
  // A span of the main loop pumped (the desktop shell's tests) is a fixed pause as much.
  static const quelby::testing::WordedPattern pumped{std::regex(R"(\bpump_for\s*\()"), {"pump_for"}};
  static const quelby::testing::WordedPattern shell{
      std::regex(R"((^|[;&|(\s"])sleep\s+[0-9.]+\s*(;|&&|\\n|"|$))"), {"sleep "}};
  const std::string code = code_of(line);
  std::smatch m;
  if (pumped.in(code, m)) return !std::regex_search(code, std::regex(R"(\b(while|for)\b)"));
  if (code.find("sleep") == std::string::npos) return false;
  if (std::regex_search(code, std::regex(R"(\b(while|for|until|do)\b)"))) return false;
  if (code.find("exec sleep") != std::string::npos || code.find("clock.sleep") != std::string::npos) return false;
  return cpp.in(code, m) || shell.in(code, m);
}

// Whether a line's code checks that something is absent or did not grow: a check of false, of a
// negation or an empty text or list, of a count against zero, one or an earlier count, of at most.
bool checks_an_absence(const std::string& line) {
  static const std::regex absence(
      R"(^\s*(EXPECT|ASSERT)_(FALSE\s*\(|TRUE\s*\(\s*!|TRUE\s*\(.*\.empty\(\)|LT\s*\(|LE\s*\(|THAT\s*\(.*\bNot\s*\())");
  // A test script's check of a negation ("check \"…\" test ! -e …", "check \"…\" ! grep …").
  static const std::regex script_absence(R"(^\s*check\s.*\s!\s)");
  const std::string code = code_of(line);
  if (code.find("EXPECT_") == std::string::npos && code.find("ASSERT_") == std::string::npos)
    return code.find("check") != std::string::npos && std::regex_search(code, script_absence);
  if (std::regex_search(code, absence)) return true;
  // An equality whose own side is nothing, no answer or the count before: its arguments as written.
  static const std::regex equal(R"(^\s*(EXPECT|ASSERT)_EQ\s*\()");
  std::smatch m;
  if (!std::regex_search(code, m, equal)) return false;
  const auto arguments = quelby::testing::call_arguments(code, static_cast<std::size_t>(m.length(0) - 1));
  if (arguments.size() != 2) return false;
  static const std::set<std::string> nothing = {"0", "0u", "false", "std::nullopt", "\"\"", "\"null\"",
                                                "std::future_status::timeout", "parked", "before", "earlier"};
  const std::string first = quelby::testing::trimmed(arguments[0]), second = quelby::testing::trimmed(arguments[1]);
  return nothing.contains(first) || nothing.contains(second) ||
         (first.ends_with(".size()") && (second == "1u" || second == "1"));
}

// How far after a pause a check still stands on it.
constexpr std::size_t close_lines = 4;

// The lines (from 1) of the checks of absence that follow a fixed pause closely, in the pause's own
// block: a "}" between them ends the block the pause paces (a loop's round, a thread's, a lambda's).
std::vector<std::size_t> absence_after_pauses(const std::vector<std::string>& lines,
                                              const std::set<std::string>& helpers = pausing_helpers()) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_a_fixed_pause(lines[i], helpers)) continue;
    for (std::size_t j = i + 1; j < lines.size() && j <= i + close_lines; ++j) {
      const std::string code = quelby::testing::trimmed(code_of(lines[j]));
      if (code.starts_with("}")) break;
      if (checks_an_absence(lines[j])) {
        found.push_back(j + 1);
        break;
      }
    }
  }
  return found;
}

TEST(AbsencePauses, TheReadingFindsAFixedPauseBeforeACheckOfAbsence) {
  // Put together, so that the guard of the scripts' pauses does not read these samples as pauses.
  const std::string& script_pause = quelby::testing::script_pause_word();
  struct Case {
    std::vector<std::string> lines;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {{"  std::this_thread::sleep_for(1s);", "  EXPECT_FALSE(fs::exists(records_ / \"tool-calls\"));"}, true},
      {{"  std::this_thread::sleep_for(std::chrono::milliseconds(50));", "  EXPECT_FALSE(entered);"}, true},
      {{"  usleep(200000);", "", "  EXPECT_TRUE(!done);"}, true},
      {{"  ::sleep(1);", "  EXPECT_TRUE(calls.empty());"}, true},
      {{"  std::this_thread::sleep_for(3s);", "  EXPECT_LT(received(), 100u);"}, true},
      {{"  std::this_thread::sleep_for(3s);", "  EXPECT_EQ(count(), 0u);"}, true},
      {{"  std::this_thread::sleep_for(3s);", "  ASSERT_EQ(seen.size(), 1u);"}, true},
      {{"  std::this_thread::sleep_for(3s);", "  EXPECT_THAT(log(), Not(HasSubstr(\"x\")));"}, true},
      {{"  run(\"sh\", \"-c\", \"" + script_pause + " 1; true\");", "  EXPECT_FALSE(fs::exists(marker));"}, true},
      {{"  test_support::pump_for(std::chrono::milliseconds(500));", "  EXPECT_EQ(outcome(\"open\"), \"null\");"}, true},
      {{"  std::this_thread::sleep_for(400ms);", "  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);"}, true},
      {{"  settle(std::chrono::milliseconds(300));", "  EXPECT_EQ(run.output_so_far(), \"\");"}, true},
      // A check of what came, not of what did not.
      {{"  std::this_thread::sleep_for(50ms);", "  EXPECT_EQ(call(\"cancel\"), Result(true, \"null\"));"}, false},
      {{"  std::this_thread::sleep_for(1s);", "  EXPECT_TRUE(fs::exists(marker));"}, false},
      {{"  std::this_thread::sleep_for(1s);", "  EXPECT_EQ(count(), 3u);"}, false},
      // The pause of a loop's round, a thread's or a lambda's: the block ends before the check.
      {{"    std::this_thread::sleep_for(20ms);", "  }", "  EXPECT_LE(seen, since_moved());"}, false},
      {{"  while (!ready()) std::this_thread::sleep_for(10ms);", "  EXPECT_FALSE(failed);"}, false},
      // A deliberately slow stand-in, not a pause of the test; a virtual clock's sleep.
      {{"  write_helper(\"exec /bin/sleep 600\");", "  EXPECT_FALSE(version);"}, false},
      {{"  result = clock.sleep_for(5min);", "  EXPECT_FALSE(woke);"}, false},
      {{"  tries.settle();", "  EXPECT_FALSE(x);"}, false},
      {{script_pause + " 2", "check \"no call came\" test ! -e \"$work/called\""}, true},
      // Too far from the pause to stand on it.
      {{"  std::this_thread::sleep_for(1s);", "  a();", "  b();", "  c();", "  d();", "  EXPECT_FALSE(x);"}, false},
      // A comment that names a pause.
      {{"  // std::this_thread::sleep_for(1s);", "  EXPECT_FALSE(x);"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& line : c.lines) shown += line + "\n";
    EXPECT_EQ(!absence_after_pauses(c.lines, {"settle"}).empty(), c.flagged) << shown;
  }
}

// The tests' sources (but the guards', whose samples show the forms) and the test scripts.
bool is_test_code_or_script(const std::filesystem::path& relative) {
  if (quelby::testing::is_test_source_but_a_guard(relative)) return true;
  const auto parts = relative.begin();
  return relative.extension() == ".sh" && parts != relative.end() && *parts == "scripts";
}

TEST(AbsencePauses, NoTestChecksAnAbsenceAfterAFixedPauseUnlisted) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, is_test_code_or_script, allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) { return absence_after_pauses(lines); },
      100,
      "a fixed pause before a check that something did not happen proves nothing on a loaded machine: wait first for "
      "what shows the code reached its point (quelby::testing::eventually over a stand-in's word, a thread asleep in "
      "the wait: testing/thread_looks.hpp), then check the absence; or list the check here with why the pause stays");
}

}  // namespace
