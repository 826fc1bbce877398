// A guard over the failures of the platform's process, job and control-group calls that shipped
// code drops with `(void)`: a start, wait, kill or end whose failure is cast away is one the caller
// can no longer tell, and a step that did not happen can then be answered as done (a host that could
// not leave its starter's job's group started its service there, to end with that job). Each place
// that drops one is listed with what it does and why the failure may go; a new one fails this guard
// until it is handled or listed so, and a listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

// The calls of platform/process.hpp (and the cell's wrappers over them) that answer an OsStatus or
// an OsResult.
const std::set<std::string>& process_calls() {
  static const std::set<std::string> names = {
      "kill",          "wait",          "wait_for",           "try_wait",       "terminate",
      "end",           "signal_all",    "open_group",         "read_stdout_to_end",
      "start_process", "start_detached_process",              "leave_job_control_groups",
      "list_processes", "read_to_end_bounded",                "terminate_job",  "wait_exit_code"};
  return names;
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether the code casts the answer of one of those calls away: `(void)` or `static_cast<void>(`
// before a name, a chain of members (`a.b->c`) or a qualified name whose last part is one of them,
// called there.
bool drops_a_process_failure(const std::string& code) {
  for (const std::string cast : {"(void)", "static_cast<void>("}) {
    for (std::size_t at = code.find(cast); at != std::string::npos; at = code.find(cast, at + 1)) {
      std::size_t cursor = at + cast.size();
      while (cursor < code.size() && (code[cursor] == ' ' || code[cursor] == '!')) ++cursor;
      std::string last;
      while (cursor < code.size()) {
        const std::size_t start = cursor;
        while (cursor < code.size() && identifier_char(code[cursor])) ++cursor;
        if (cursor == start) break;
        last = code.substr(start, cursor - start);
        if (code.compare(cursor, 1, ".") == 0) {
          cursor += 1;
        } else if (code.compare(cursor, 2, "->") == 0 || code.compare(cursor, 2, "::") == 0) {
          cursor += 2;
        } else {
          break;
        }
      }
      if (cursor < code.size() && code[cursor] == '(' && process_calls().contains(last)) return true;
    }
  }
  return false;
}

TEST(DroppedProcessFailures, EveryDroppedFailureOfAProcessOrJobCallIsListedWithWhyItMayGo) {
  // Job::terminate and Job::end answer a failure only where signalling a member fails, which they
  // never do now (a member gone meanwhile is no failure); what a job could not end shows in its
  // members(), which the callers that must know look at.
  const std::string job_ends = "Job::terminate answers no failure now; ";
  const quelby::testing::AllowedPlaces allowed = {
      {{"host/cell/cell_windows.cpp", "(void)terminate_job(*child);"},
       "stop_cell_child, the cell child's end on the way out: nothing is answered from it"},
      {{"host/cell/cell_windows.cpp", "(void)wait_exit_code(*child);"},
       "stop_cell_child: reaps what was just ended; a failed wait has nothing left to reap"},
      {{"host/clients/sign_in.cpp", "(void)child.wait();"},
       "the browser opener's reaper thread: the start was told already; a failed wait has nothing to reap"},
      {{"host/common/opener_commands.cpp", "(void)process.wait();"},
       "the BitLocker panel's reaper thread: the start was told already; a failed wait has nothing to reap"},
      {{"host/shell/opener.cpp", "(void)process.wait();"},
       "xdg-open's reaper thread: the start was told already; a failed wait has nothing to reap"},
      {{"host/common/command_runner.cpp", "(void)child.kill();"},
       "wait_after_terminate, after a step ran out of time (answered as such): a kill fails only for a process gone"},
      {{"host/common/command_runner.cpp", "(void)child.wait_for(terminated_wait_limit);"},
       "wait_after_terminate's bounded reap, on a path already answering the time limit"},
      {{"host/common/command_runner.cpp", "(void)job.terminate();"},
       "a step past its limit, answered as such: " + job_ends + "the wait after it is bounded"},
      {{"host/common/command_runner.cpp", "if (!finished || end_leftovers) (void)job.terminate();"},
       "a step past its limit (answered as such) or its leftovers after its end: " + job_ends},
      {{"host/computers/lume_vm.cpp", "(void)job.terminate();"},
       "a tool past its limit, answered as \"did not end within its time limit\": " + job_ends},
      {{"host/computers/lume_vm.cpp", "(void)child->wait_for(time_limit);"},
       "the bounded reap on that same path, which already answers the time limit"},
      {{"host/network/spare_threads.cpp", "(void)threads.work_arrived.wait_for(lock, spare_thread_idle_limit,"},
       "a condition variable's wait, no process call: its predicate is asked again below"},
      {{"host/service/host_service.cpp", "(void)attempt.job.terminate();"},
       "both: the daemon's leftovers after its own exit (its code is what is answered) and a daemon past its "
       "stop's 20 s, logged as ended: " + job_ends},
      {{"host/service/host_service.cpp", "(void)attempt.process->wait_for(daemon_kill_wait);"},
       "the bounded reap after that end, already logged"},
      {{"host/service/uninstall_service.cpp", "if (auto process = platform::start_process(options)) (void)process->wait();"},
       "delete_update_task: the uninstall goes on whether the update task's delete ran; a task left is not told "
       "(not yet mended)"},
      {{"host/update/update_runner.cpp", "(void)job.terminate();"},
       "an installer past its hour, logged and answered as no exit code: " + job_ends},
      {{"host/update/update_runner.cpp", "(void)started->wait_for("},
       "the bounded reap on that same path"},
      {{"it-helper/realsys.cpp", "(void)job.terminate();"},
       "what a tool that ended left, after its own exit code was taken: " + job_ends},
      {{"panestream-helper/activity_watcher.cpp", "(void)ready.wait_for(watcher_start_wait);"},
       "a future's wait, no process call: the watcher starts bounded either way"},
      {{"platform/process.cpp", "if (pid_ > 0 && !status_) (void)try_wait();"},
       "both: a Process destroyed or replaced reaps its child if it ended; nothing can be answered there"},
      {{"platform/process.cpp", "if (kill_on_close_ && group_) (void)terminate();"},
       "Job::let_go, from the destructor: " + job_ends + "nothing can be answered there"},
      {{"platform/scheduled_tasks.cpp", "(void)stopped->kill();"},
       "a stopped group's members killed by their pidfds; a kill fails only for a member gone"},
      {{"platform/scheduled_tasks.cpp", "(void)job.terminate();"},
       "end_instance_job: tried again until the job's members() are none, so nothing is answered on it"},
      {{"platform/scheduled_tasks.cpp", "(void)action->wait();"},
       "both: reaps the action once end_instance_job saw none of its job left; a failed wait has nothing to reap"},
      {{"platform/scheduled_tasks.cpp", "(void)host->kill();"},
       "both: a task host that did not answer in time, said by end_unanswered_run; fails only for a host gone"},
      {{"platform/scheduled_tasks.cpp", "(void)host->wait();"}, "both: the reap after that kill"},
      {{"platform/service_manager.cpp", "(void)host->kill();"},
       "a service host that did not answer in time, said by settle_unanswered_start; fails only for a host gone"},
      {{"platform/service_manager.cpp", "(void)host->wait();"}, "the reap after that kill"},
      {{"platform/service_manager.cpp", "(void)job_->terminate();"},
       "both: the service's program ended as asked or as its table went; " + job_ends +
           "what outlives it keeps the service stopping (end_what_the_program_left)"},
      {{"platform/service_manager.cpp", "if (job_) (void)job_->terminate();"},
       "end_what_the_program_left: " + job_ends + "its members() decide whether the service still stops"},
      {{"platform/service_manager.cpp", "(void)process_.wait_for("},
       "all three: the bounded reaps after those ends, and a bounded wait for a stopped service's process before a "
       "new start; check_exit reads what each found"},
      {{"platform/system_info.cpp", "(void)job.terminate();"},
       "the host name tool's end once read: " + job_ends + "the name is answered only from a whole exit"},
      {{"platform/system_info.cpp", "(void)process->wait_for(hostname_limit);"},
       "the bounded reap on the path that answers no name"},
      {{"publisher/helper_source.cpp", "if (process_) (void)process_->kill();"},
       "the helper's close: a kill fails only for a helper gone; nothing is answered from a close"},
      {{"publisher/helper_source.cpp", "if (process_) (void)process_->wait();"}, "the reap in that close"},
      {{"publisher/semantic_access.cpp", "(void)process_.kill();"},
       "the adapter's close: a kill fails only for an adapter gone; nothing is answered from a close"},
      {{"publisher/semantic_access.cpp", "(void)process_.wait();"}, "the reap in that close"},
      {{"publisher/semantic_access.cpp", "(void)job_.terminate();"}, "that close's end of what the adapter left: " + job_ends},
      {{"publisher/x11_source.cpp", "(void)process.kill();"},
       "the encoder's stop or restart: a kill fails only for an encoder gone"},
      {{"publisher/x11_source.cpp", "(void)encoder_job.terminate();"}, "the same stop: " + job_ends},
      {{"publisher/x11_source.cpp", "(void)process.wait();"}, "the reap in that stop"},
      {{"publisher/x11_tools.cpp", "(void)job.terminate();"},
       "both: a tool that timed out or said too much (answered so) and one that ended: " + job_ends},
      {{"publisher/x11_tools.cpp", "(void)process.wait_for(limit);"}, "both: bounded reaps on paths answering a time-out"},
      {{"sorvaned/internal/dataplane.cpp", "(void)job.terminate();"},
       "both: a tool ended at its limit (answered too_long) and what a tool that ended left: " + job_ends},
      {{"sorvaned/internal/dataplane.cpp", "(void)process->wait_for("}, "the bounded reap after a tool's end at its limit"},
      {{"sorvaned/internal/dataplane.cpp", "if (job_) (void)job_->end("},
       "the engine's end as the plane stops: " + job_ends + "nothing is answered from a stop"},
      {{"sorvaned/internal/dataplane.cpp", "(void)engine_.wait_for("}, "the bounded reap in that stop"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(
          [](const std::string& line) { return drops_a_process_failure(quelby::testing::code_of(line)); }),
      50, "a dropped failure of a process, job or control-group call: handle it (say it, or refuse), or list why it may go",
      quelby::testing::MatchIn::code);
}

// What the reading takes and leaves, so that a change to it cannot quietly take nothing.
TEST(DroppedProcessFailures, TheReadingTakesCastsOfProcessCallsAlone) {
  struct Row {
    const char* code;
    bool taken;
  };
  for (const Row row : {Row{"(void)leave_job_control_groups();", true}, Row{"  (void)job.terminate();", true},
                        Row{"if (x) (void)host->kill();", true}, Row{"(void)platform::start_process(options);", true},
                        Row{"static_cast<void>(child.wait_for(limit));", true}, Row{"(void) !process.wait();", true},
                        Row{"(void)h.send(viewer, std::string(record->begin(), record->end()), true);", false},
                        Row{"(void)nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &members);", false},
                        Row{"(void)service_process->signal(SIGKILL);", false}, Row{"auto left = job.terminate();", false},
                        Row{"(void)killed;", false}}) {
    EXPECT_EQ(drops_a_process_failure(row.code), row.taken) << row.code;
  }
}

}  // namespace
