// A test that asks whether a process runs by its number alone (runs_by_own_id, process_alive, a
// signal 0) gets another process's answer once that process ended and was reaped: under the suite
// (32,768 numbers, thousands of starts a second across the tests run at once) a number comes round
// within a minute, and the newcomer "runs on". Only the test's own child, not reaped yet, keeps its
// number whatever happens; a number that came from outside (a script's $!, a pid file, a child of
// a child, one another process reaps) is asked through a hold of it (KillsAtExit::told, whose
// runs() asks its pidfd) or a SeenProcess (seen while it ran, or by a mark of the test's own). This
// test reads the tests' code and fails on an ask by number that is not listed here with why the
// number is still the process's own where it is asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether a line of code asks by number whether a process runs (the platform's reader called
// straight, too; its declaration asks nothing).
bool asks_by_number(const std::string& code) {
  static const std::regex asked(
      R"(\bruns_by_own_id\(|\bprocess_alive\(|\bkill\(\s*[^,();]+(\([^()]*\))?\s*,\s*0\s*\))");
  static const std::regex platform_reader(R"(\bprocess_runs_by_own_id\()");
  static const std::regex declared(R"(\bbool\s+process_runs_by_own_id\()");
  return std::regex_search(code, asked) ||
         (std::regex_search(code, platform_reader) && !std::regex_search(code, declared));
}

// Whether a line asks by number as a function of its own: a one-line definition that asks, or a
// function's answer (a return statement that starts the line, which a lambda's one-line body does
// not). Such a wrapper is listed once, by its own line, and its callers are not seen by this guard:
// one listed as safe for the callers it had passes every later caller too.
bool wraps_an_ask_by_number(const std::string& code) {
  static const std::regex defined(
      R"(^\s*(?:(?:static|inline|constexpr)\s+)*(?:bool|auto|int)\s+\w+\s*\([^()]*\)\s*(?:const\s*)?(?:->\s*\w+\s*)?\{)");
  static const std::regex answered(R"(^\s*return\b)");
  return asks_by_number(code) && (std::regex_search(code, defined) || std::regex_search(code, answered));
}

// Why a number is still its process's where it is asked.
const std::string own_child =
    "the test's own child (a Process it started, a fork), not reaped yet where it is asked: no other process can "
    "take its number meanwhile";
const std::string known_to_run =
    "asked while the process is known to run (before anything that ends it), so the number is still its own";
const std::string reader_itself = "the reader by number itself, asked of processes the case holds";

const quelby::testing::AllowedPlaces allowed = {
    {{"testing/kills_at_exit.hpp", "inline bool runs_by_own_id(pid_t own)"}, "the helper itself"},
    {{"testing/kills_at_exit.hpp", "!platform::process_alive(shown)"},
     "SeenProcess's look: its start is read before and after, and the mark, so the answer is the one seen"},
    {{"testing/kills_at_exit_test.cpp", "said(runs_by_own_id(first))"},
     "shows that the number alone is taken by the newcomer, in a PID namespace of the test's own"},
    {{"testing/kills_at_exit_test.cpp", "runs_by_own_id(left.pid)"},
     "a waiter left by a test killed outright, asked once its test's process is gone: the number is asked "
     "within moments, and a newcomer at it fails the test only the other way (it reads as running on)"},
    {{"testing/signalled_process.hpp", "platform::process_alive(held_->shown())"},
     "SignalledProcess::runs: the held process's state, found still the one held after"},
    {{"testing/test_fork_test.cpp", "::kill(pid, 0)"}, "asks that a reaped child is gone: a newcomer fails it"},
    {{"testing/machine_root_fixture.cpp", "platform::process_alive(process.pid)"},
     "a process found in /proc just now by its program's name, asked at once"},
    {{"testing/private_display.hpp", "::kill(std::stoi(holder), 0)"},
     "a display lock's holder, taken for gone only when no process has the number and the lock still names it"},
    {{"host/shell/test_page.hpp", "process_alive(process.pid)"}, own_child},
    {{"platform/process_test.cpp", "runs_by_own_id(process->pid())"}, own_child},
    {{"platform/process_test.cpp", "runs_by_own_id(sleeper->pid())"}, own_child},
    {{"platform/process_test.cpp", "runs_by_own_id(probed->pid())"}, own_child},
    {{"platform/process_test.cpp", "runs_by_own_id(shell->pid())"}, own_child},
    {{"platform/process_test.cpp", "runs_by_own_id(second_program->pid())"}, own_child},
    {{"platform/process_test.cpp", "runs_by_own_id(newcomer)"}, own_child},
    {{"platform/process_test.cpp", "runs_by_own_id(below)"}, own_child},
    {{"platform/process_test.cpp", "process_alive(test) ? 0 : 1) | (process_alive(ended)"}, reader_itself},
    {{"platform/process_test.cpp", "process_alive(entry.pid)"},
     "a process found in /proc just now, asked at once for a listing"},
    {{"platform/process_test.cpp", "::kill(gone, 0)"}, "asks that a reaped holder is gone: a newcomer fails it"},
    {{"platform/process_attack_test.cpp", "runs_by_own_id(program->pid())"}, own_child},
    {{"platform/process_attack_test.cpp", "runs_by_own_id(ids[1])"},
     "the keeper, this process's own child not reaped yet (the case says so where it kills it)"},
    {{"platform/process_attack_test.cpp", "process_alive(root)"}, reader_itself},
    {{"platform/process_attack_test.cpp", "process_alive(own)"}, reader_itself},
    {{"platform/process_attack_test.cpp", "process_alive(gone)"}, reader_itself},
    {{"platform/service_manager_test.cpp", "EXPECT_TRUE(quelby::testing::runs_by_own_id(host))"}, known_to_run},
    {{"platform/service_manager_test.cpp", "runs_by_own_id(running.process_id)"}, known_to_run},
    {{"platform/service_manager_test.cpp", "runs_by_own_id(service)"}, known_to_run},
    {{"platform/process_namespace_test.cpp", "process_runs_by_own_id(child) ? \"runs\""}, reader_itself},
    {{"platform/process_namespace_test.cpp", "process_runs_by_own_id(child) ? \", ended runs\""}, reader_itself},
    {{"platform/process_namespace_test.cpp", "process_runs_by_own_id(child) ? \", reaped runs\""},
     "asks that a reaped child is gone: a newcomer fails it"},
    {{"platform/process_namespace_test.cpp", "process_runs_by_own_id(ids[0])"},
     "the reader by number itself, asked of the children of the case's own child, which reaps them only once released"},
    {{"platform/process_namespace_test.cpp", "process_runs_by_own_id(ids[1])"},
     "the reader by number itself, asked of the children of the case's own child, which reaps them only once released"},
};

// The functions that may ask by number for their callers: the helpers whose callers are each listed
// above by their own lines (a caller of runs_by_own_id is seen as an ask by number itself).
const quelby::testing::AllowedPlaces wrappers_allowed = {
    {{"testing/kills_at_exit.hpp", "inline bool runs_by_own_id(pid_t own)"},
     "the helper itself: each of its calls is an ask by number this guard reads"},
    {{"testing/signalled_process.hpp", "platform::process_alive(held_->shown())"},
     "SignalledProcess::runs: asks of its hold, the process's state found still the one held after"},
    {{"platform/process_attack_test.cpp", "return !quelby::testing::runs_by_own_id(program->pid())"},
     "a case's own lambda over the Process it started and has not reaped, called only of that process"},
};

TEST(ReusedNumbers, TheReadingFindsEveryAskByNumber) {
  struct Case {
    std::string code;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"  EXPECT_TRUE(eventually([&] { return !quelby::testing::runs_by_own_id(escaped); }));", true},
      {"  if (!runs_by_own_id(held.ids[2])) return 14;", true},
      {"  if (process_alive(shown)) alive.push_back(shown);", true},
      {"  EXPECT_TRUE(eventually([&] { return ::kill(running.process_id, 0) != 0; }));", true},
      {"  if (kill(static_cast<pid_t>(pid), 0) == 0) keep();", true},
      {"  bool process_runs_by_own_id(pid_t own);", false},
      {"  if (platform::process_runs_by_own_id(pid)) keep();", true},
      {"  EXPECT_TRUE(eventually([&] { return !seen.runs(); }));", false},
      {"  ::kill(pid, SIGKILL);", false},
      {"  (void)signal_own_child(child, 0);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_by_number(c.code), c.flagged) << c.code;
}

TEST(ReusedNumbers, TheReadingFindsEveryFunctionThatAsksByNumberForItsCallers) {
  struct Case {
    std::string code;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"bool process_runs(pid_t own) { return own > 0 && quelby::testing::runs_by_own_id(own); }", true},
      {"  bool runs() const { return pid > 0 && runs_by_own_id(pid); }", true},
      {"  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }", true},
      {"  return pid > 0 && platform::process_runs_by_own_id(pid);", true},
      {"  EXPECT_TRUE(eventually([&] { return !quelby::testing::runs_by_own_id(escaped); }));", false},
      {"  if (!wait_until([&] { return !runs_by_own_id(ids[0]); })) return 14;", false},
      {"  bool runs() const { return pidfd_ >= 0 && !has_ended(pidfd_); }", false},
      {"  bool process_runs_by_own_id(pid_t own);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wraps_an_ask_by_number(c.code), c.flagged) << c.code;
}

// A function that asks by number hides its callers: each new one would pass as the listed wrapper
// did, however it got its number.
TEST(ReusedNumbers, NoFunctionAsksByNumberForItsCallers) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), wrappers_allowed, quelby::testing::lines_taken_by(wraps_an_ask_by_number),
      "a function asks by number whether a process runs, for callers this guard does not see: give it a hold to ask "
      "instead (a KillsAtExit, SignalledProcess or SeenProcess taken where the number is still the process's, or "
      "the pidfd it holds), or call runs_by_own_id at each place that knows why its number is its own");
}

TEST(ReusedNumbers, EveryAskByNumberInTheTestsSaysWhyTheNumberIsStillItsProcesss) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), allowed, quelby::testing::lines_taken_by(asks_by_number),
      "a test asks by number whether a process runs where the number may name another process by then (it came "
      "from outside and the process may have ended): hold it when its number is told (KillsAtExit::told, and ask "
      "runs()), or see it while it runs or by a mark of the test's own (SeenProcess::seen, and ask runs()); or "
      "list the place here with why the number is still its own");
}

}  // namespace
