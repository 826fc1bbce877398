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

// Whether a line of code asks by number whether a process runs.
bool asks_by_number(const std::string& code) {
  static const std::regex asked(R"(\bruns_by_own_id\(|\bprocess_alive\(|\bkill\(\s*[^,();]+(\([^()]*\))?\s*,\s*0\s*\))");
  return std::regex_search(code, asked);
}

// Why a number is still its process's where it is asked.
const std::string own_child =
    "the test's own child (a Process it started, a fork), not reaped yet where it is asked: no other process can "
    "take its number meanwhile";
const std::string known_to_run =
    "asked while the process is known to run (before anything that ends it), so the number is still its own";
const std::string reader_itself = "the reader by number itself, asked of processes the case holds";
const std::string not_converted =
    "a number from outside asked after the process may have ended, moments after its end; not held yet (a "
    "KillsAtExit::told or a SeenProcess), so a number come round in those moments reads as running on";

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
    {{"testing/misbehaving_tool.hpp", "runs_by_own_id(pid)"}, not_converted},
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
    {{"platform/process_test.cpp", "return pid > 0 && runs_by_own_id(pid)"}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(program)"}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(pid)"}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(ids["}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(first.ids["}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(second.ids["}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(later.ids["}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(leaders["}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(leader)"}, not_converted},
    {{"platform/process_test.cpp", "runs_by_own_id(left["}, not_converted},
    {{"platform/process_attack_test.cpp", "runs_by_own_id(program->pid())"}, own_child},
    {{"platform/process_attack_test.cpp", "runs_by_own_id(ids[1])"},
     "the keeper, this process's own child not reaped yet (the case says so where it kills it)"},
    {{"platform/process_attack_test.cpp", "runs_by_own_id(ids[0])"}, not_converted},
    {{"platform/process_attack_test.cpp", "if (quelby::testing::eventually([&] { return !quelby::testing::runs_by_own_id(id); })) ++count;"},
     not_converted},
    {{"platform/process_attack_test.cpp", "process_alive(root)"}, reader_itself},
    {{"platform/process_attack_test.cpp", "process_alive(own)"}, reader_itself},
    {{"platform/process_attack_test.cpp", "process_alive(gone)"}, reader_itself},
        {{"platform/scheduled_tasks_test.cpp", "runs_by_own_id(escaped)"}, not_converted},
    {{"platform/scheduled_tasks_test.cpp", "EXPECT_FALSE(quelby::testing::runs_by_own_id(pid)) << pid"}, not_converted},
    {{"platform/scheduled_tasks_test.cpp", "EXPECT_FALSE(quelby::testing::runs_by_own_id(action))"}, not_converted},
    {{"platform/service_manager_test.cpp", "EXPECT_TRUE(quelby::testing::runs_by_own_id(host))"}, known_to_run},
    {{"platform/service_manager_test.cpp", "runs_by_own_id(running.process_id)"}, known_to_run},
    {{"platform/service_manager_test.cpp", "runs_by_own_id(service)"}, known_to_run},
    {{"platform/service_start_attack_test.cpp", "runs_by_own_id(own)"}, not_converted},
    {{"host/cell/cell_supervisor_process_test.cpp", "ASSERT_TRUE(quelby::testing::runs_by_own_id(cell))"},
     known_to_run},
    {{"host/cell/cell_supervisor_process_test.cpp", "return !quelby::testing::runs_by_own_id(cell)"}, not_converted},
    {{"host/cell/cell_supervisor_process_test.cpp", "runs_by_own_id(static_cast<pid_t>(*cell->child_pid))"},
     not_converted},
    {{"host/cell/supervisor_install_test.cpp", "EXPECT_TRUE(quelby::testing::runs_by_own_id(cell_pid))"},
     known_to_run},
    {{"host/cell/supervisor_install_test.cpp", "return !quelby::testing::runs_by_own_id(cell_pid)"}, not_converted},
    {{"host/cell/supervisor_install_test.cpp", "runs_by_own_id(static_cast<pid_t>(std::stol(pid)))"}, not_converted},
    {{"host/common/command_runner_test.cpp", "runs_by_own_id(escaped)"}, not_converted},
    {{"host/common/command_runner_test.cpp", "runs_by_own_id(leftover)"}, not_converted},
    {{"host/service/service_modes_test.cpp", "runs_by_own_id(static_cast<pid_t>(std::stol(pid)))"}, not_converted},
    {{"host/service/supervision_test.cpp", "runs_by_own_id(daemon)"}, not_converted},
    {{"host/service/supervision_test.cpp", "runs_by_own_id(first)"}, not_converted},
    {{"host/update/update_runner_test.cpp", "runs_by_own_id(setup)"}, not_converted},
    {{"host/update/update_runner_test.cpp", "runs_by_own_id(child)"}, not_converted},
    {{"host/update/update_runner_test.cpp", "runs_by_own_id(static_cast<pid_t>(std::stol(pid)))"}, not_converted},
    {{"it-helper/realsys_test.cpp", "runs_by_own_id(grandchild)"}, not_converted},
    {{"sorvaned/cmd/run_test.cpp", "runs_by_own_id(child)"}, not_converted},
    {{"sorvaned/cmd/run_test.cpp", "runs_by_own_id(silent)"}, not_converted},
    {{"sorvaned/internal/dataplane_test.cpp", "::kill(pid, 0)"}, not_converted},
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
      {"  EXPECT_TRUE(eventually([&] { return !seen.runs(); }));", false},
      {"  ::kill(pid, SIGKILL);", false},
      {"  (void)signal_own_child(child, 0);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_by_number(c.code), c.flagged) << c.code;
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
