// A guard over the failures of the platform's process, job and control-group calls that shipped
// code drops with `(void)`: a start, wait, kill or end whose failure is cast away is one the caller
// can no longer tell, and a step that did not happen can then be answered as done (a host that could
// not leave its starter's job's group started its service there, to end with that job). Each place
// that drops one is listed with what it does and why the failure may go; a new one fails this guard
// until it is handled or listed so, and a listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

// The calls of platform/process.hpp (and the cell's wrappers over them) that answer an OsStatus or
// an OsResult, the helpers that run a tool to its end and answer its start, wait and exit code, and
// the steps that run a tool on the machine's tasks, services and firewall and answer whether it did
// (a task left enabled starts a program again at the next sign-in or system start, a rule left open
// lets in what only the removed program was to take, a service not stopped keeps running the release
// an installation was to replace).
const std::set<std::string>& process_calls() {
  static const std::set<std::string> names = {
      "kill",          "wait",          "wait_for",           "try_wait",       "terminate",
      "end",           "signal_all",    "open_group",         "read_stdout_to_end",
      "start_process", "start_detached_process",              "leave_job_control_groups",
      "list_processes", "read_to_end_bounded",                "terminate_job",  "wait_exit_code",
      "start_executable_image", "run_service_tool", "run_captured_tool", "run_task_tool", "run_schtasks",
      "run_captured",  "run_captured_process", "run_command", "run_program",
      "disable_supervisor_task", "delete_supervisor_task", "stop_supervisor_task",
      "create_and_run_supervisor_task", "reregister_supervisor_task", "register_supervisor_task",
      "register_boot_task", "delete_boot_task", "start_cell_task", "delete_update_task",
      "delete_firewall_rule", "delete_sorvane_firewall_rule", "factory_removal_script",
      "uninstall_sorvane_service", "stop_host_service"};
  return names;
}

// Of those, the ones that start a program (or run a tool to its end).
bool starts_a_program(const std::string& name) {
  return process_calls().contains(name) && (name.starts_with("start_") || name.starts_with("run_"));
}

// Of those, the ones whose name no condition variable, future or iterator shares: a statement of
// one alone drops its answer. (A statement `x.wait(lock)` or `it.end()` is another library's.)
bool only_a_process_call(const std::string& name) {
  return process_calls().contains(name) && name != "wait" && name != "wait_for" && name != "end";
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The last part of a name, a chain of members (`a.b->c`) or a qualified name starting at `cursor`,
// where it is called there; empty otherwise.
std::string called_at(const std::string& code, std::size_t cursor) {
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
  return cursor < code.size() && code[cursor] == '(' ? last : std::string();
}

std::size_t skip_blanks(const std::string& code, std::size_t cursor) {
  while (cursor < code.size() && (code[cursor] == ' ' || code[cursor] == '\t')) ++cursor;
  return cursor;
}

// Whether the code casts the answer of one of those calls away (`(void)` or `static_cast<void>(`
// before the call), keeps it in a name marked as unused, or calls one of the calls that answer
// nothing else as a statement of its own. `continued` says the line goes on the one before it (that
// one ends in `=`, `(`, `,` or an operator), where a call at its start is no statement.
bool drops_a_process_failure(const std::string& code, bool continued = false) {
  for (const std::string cast : {"(void)", "static_cast<void>("}) {
    for (std::size_t at = code.find(cast); at != std::string::npos; at = code.find(cast, at + 1)) {
      std::size_t cursor = at + cast.size();
      while (cursor < code.size() && (code[cursor] == ' ' || code[cursor] == '!')) ++cursor;
      if (process_calls().contains(called_at(code, cursor))) return true;
    }
  }
  if (const std::size_t marked = code.find("[[maybe_unused]]"); marked != std::string::npos) {
    if (const std::size_t equals = code.find('=', marked); equals != std::string::npos &&
                                                          code.compare(equals, 2, "==") != 0 &&
                                                          process_calls().contains(called_at(code, skip_blanks(code, equals + 1))))
      return true;
  }
  // The body of an unbraced `if`, `for` or `while` on the condition's line is a statement too:
  // `if (registered) delete_boot_task(log);` drops the answer as a line of its own would.
  for (const std::string word : {"if", "for", "while"}) {
    for (std::size_t at = code.find(word + " ("); at != std::string::npos; at = code.find(word + " (", at + 1)) {
      if (at > 0 && identifier_char(code[at - 1])) continue;
      std::size_t cursor = at + word.size() + 1;
      int depth = 0;
      for (; cursor < code.size(); ++cursor) {
        if (code[cursor] == '(') ++depth;
        if (code[cursor] == ')' && --depth == 0) break;
      }
      if (cursor >= code.size()) continue;
      // The standard library's own calls (`std::terminate()`) are no process calls.
      const std::size_t body = skip_blanks(code, cursor + 1);
      if (code.compare(body, 5, "std::") != 0 && only_a_process_call(called_at(code, body))) return true;
    }
  }
  if (continued) return false;
  std::size_t cursor = skip_blanks(code, 0);
  if (code.compare(cursor, 1, "}") == 0) cursor = skip_blanks(code, cursor + 1);
  if (code.compare(cursor, 5, "else ") == 0) cursor = skip_blanks(code, cursor + 5);
  return only_a_process_call(called_at(code, cursor));
}

// Whether the line starts a program (or runs a tool) inside an `if` that takes only its success:
// `if (auto x = start_process(…))` with no `; !x` in the condition, so that a failed start goes by
// unsaid unless an else says it. The condition is read over this line and the three after it.
bool branches_on_a_start_alone(const std::vector<std::string>& lines, std::size_t index) {
  const std::string code = quelby::testing::code_of(lines[index]);
  for (std::size_t at = code.find("if ("); at != std::string::npos; at = code.find("if (", at + 1)) {
    std::size_t cursor = skip_blanks(code, at + 4);
    for (const std::string word : {"const ", "auto", "&"}) {
      if (code.compare(cursor, word.size(), word) == 0) cursor = skip_blanks(code, cursor + word.size());
    }
    const std::size_t name_start = cursor;
    while (cursor < code.size() && identifier_char(code[cursor])) ++cursor;
    if (cursor == name_start) continue;
    const std::string name = code.substr(name_start, cursor - name_start);
    cursor = skip_blanks(code, cursor);
    if (code.compare(cursor, 1, "=") != 0 || code.compare(cursor, 2, "==") == 0) continue;
    if (!starts_a_program(called_at(code, skip_blanks(code, cursor + 1)))) continue;
    std::string condition = code.substr(cursor);
    for (std::size_t next = index + 1; next < lines.size() && next <= index + 3; ++next)
      condition += " " + quelby::testing::code_of(lines[next]);
    bool failure_asked = false;
    for (std::size_t semicolon = condition.find(';'); semicolon != std::string::npos && !failure_asked;
         semicolon = condition.find(';', semicolon + 1)) {
      const std::size_t asked = condition.find_first_not_of(" \t", semicolon + 1);
      failure_asked = asked != std::string::npos && condition.compare(asked, name.size() + 1, "!" + name) == 0;
    }
    if (!failure_asked) return true;
  }
  return false;
}

std::vector<std::size_t> dropped_process_failure_lines(const std::filesystem::path&, const std::vector<std::string>& lines) {
  std::vector<std::size_t> numbers;
  char last_end = ';';
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_of(lines[n]);
    const bool continued = std::string_view("=(,&|?:+").find(last_end) != std::string_view::npos;
    if (drops_a_process_failure(code, continued) || branches_on_a_start_alone(lines, n)) numbers.push_back(n + 1);
    if (const std::size_t end = code.find_last_not_of(" \t\r"); end != std::string::npos) last_end = code[end];
  }
  return numbers;
}

TEST(DroppedProcessFailures, EveryDroppedFailureOfAProcessOrJobCallIsListedWithWhyItMayGo) {
  // Job::terminate and Job::end fail where members outlive the kill's wait (the job still runs);
  // each listed end below is on a path that answers or logs something true whatever is left (a
  // time-out, a close), or that asks the job's members() itself.
  const std::string job_ends = "an end that fails leaves members running, and this path calls nothing ended; ";
  const quelby::testing::AllowedPlaces allowed = {
      {{"host/cell/cell_windows.cpp", "(void)wait_exit_code(*child);"},
       "stop_cell_child: reaps what its job's end just ended; a failed wait has nothing left to reap"},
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
      {{"host/computers/lume_vm.cpp", "(void)child->wait_for(time_limit);"},
       "the bounded reap on that same path, which already answers the time limit"},
      {{"host/network/spare_threads.cpp", "(void)threads.work_arrived.wait_for(lock, spare_thread_idle_limit,"},
       "a condition variable's wait, no process call: its predicate is asked again below"},
      {{"host/service/host_service.cpp", "(void)attempt.process->wait_for(daemon_kill_wait);"},
       "the bounded reap after that end, already logged"},
      {{"host/update/update_runner.cpp", "(void)started->wait_for("},
       "the bounded reap on that same path"},
      {{"it-helper/realsys.cpp", "(void)job.terminate();"},
       "both: what a tool that ended left, after its own exit code was taken, and a tool past its limit, answered "
       "as timed out: " + job_ends + "the job ends again at the helper's exit"},
      {{"it-helper/realsys.cpp", "(void)child.kill();"},
       "the same time-out: a kill fails only for a child gone; answered as timed out"},
      {{"it-helper/realsys.cpp", "(void)child.wait_for(killed_child_wait);"}, "the bounded reap on that path"},
      {{"host/cell/cell_windows.cpp", "(void)child->process.wait_for(unended_child_wait);"},
       "stop_cell_child where the job's end failed: a bounded reap, nothing answered from a stop"},
      {{"panestream-helper/activity_watcher.cpp", "(void)ready.wait_for(watcher_start_wait);"},
       "a future's wait, no process call: the watcher starts bounded either way"},
      {{"platform/process.cpp", "if (pid_ > 0 && !status_ && !unlearnt_) (void)try_wait();"},
       "both: a Process destroyed or replaced reaps its child if it ended; nothing can be answered there"},
      {{"platform/process.cpp", "if (kill_on_close_ && group_) (void)terminate();"},
       "Job::let_go, from the destructor: " + job_ends + "nothing can be answered there"},
      {{"host/common/command_runner.cpp", "if (!finished || end_leftovers) (void)job.terminate();"},
       "run_captured_process: a program past its limit (answered as a time-out) or, asked, what one that ended "
       "left (its exit is what is answered; the kill-on-close job ends it again as it goes): " + job_ends},
      {{"platform/scheduled_tasks.cpp", "(void)stopped->kill();"},
       "a stopped group's members killed by their pidfds; a kill fails only for a member gone"},
      {{"platform/scheduled_tasks.cpp", "(void)job.terminate();"},
       "end_instance_job: tried again until the job's members() are none, so its failure is the loop's to see"},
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
           "a program that outlives it keeps running_ and the service stopping; what else outlives it is found by "
           "end_what_the_program_left"},
      {{"platform/service_manager.cpp", "if (job_) (void)job_->terminate();"},
       "end_what_the_program_left: its members() asked next decide whether the service still stops"},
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
      {{"host/cell/supervisor_refresh.cpp", "(void)delete_supervisor_task();"},
       "reset_cancelled_target past its point of no return (its configuration gone, it cannot be asked again): its "
       "stop refused the reset unless the task was disabled, so a task its delete leaves starts nothing, and the next "
       "installation's creation replaces it; said in the app log by the delete"},
      {{"host/cell/supervisor_refresh.cpp", "if (auto name = supervisor_task_name()) (void)stop_supervisor_task(*name);"},
       "remove_local_cell, where the disable failed and so never asked the run to end: a run its end leaves is said "
       "in the app log by the stop, and whether the removal goes on is decided by the task's delete next"},
      {{"host/cell/supervisor_install.cpp", "(void)stop_supervisor_task(*name);"},
       "register_supervisor_task before the task is created again and run: a run the end left going is said in the "
       "app log by the stop, and the new run's readiness, waited for next, judges the installation"},
      {{"host/update/update_runner.cpp", "delete_boot_task(log);"},
       "all: the boot task of a run that ends here (refused as no longer in flight, waiting, failing its check, or "
       "installed or rolled back with its result stored next); a task its delete leaves is said in the update log by "
       "delete_boot_task, and the runner it starts at the next system start finds no run in flight of it, installs "
       "nothing and deletes it again; the run's own result is the owner's answer"},
      {{"host/update/windows_update.cpp", "delete_boot_task(log);"},
       "all: the boot task of a run the host gives up or tells as interrupted; said in the update log by "
       "delete_boot_task, and the runner a task left starts finds no run in flight of it (or no plan) and installs "
       "nothing"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, allowed,
      dropped_process_failure_lines,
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
                        Row{"(void)killed;", false}, Row{"(void)service::run_captured_tool(tool, {}, {}, dir, limit);", true},
                        Row{"(void)run_task_tool({\"/Delete\"});", true},
                        Row{"  (void)run_schtasks({\"/End\", \"/TN\", std::string(name)});", true},
                        Row{"  if (!earlier) (void)run_schtasks({\"/Delete\", \"/TN\", *name, \"/F\"});", true},
                        Row{"    (void)service::run_captured_tool(schtasks, {\"/End\", \"/TN\", task}, {}, dir,", true},
                        Row{"  (void)disable_supervisor_task();", true},
                        Row{"    (void)stop_host_service(host_service_name);", true},
                        Row{"  if (!earlier) (void)delete_supervisor_task();", true},
                        Row{"  delete_firewall_rule(paths, rule, line, log);", true},
                        Row{"  const auto disabled = disable_supervisor_task();", false},
                        Row{"[[maybe_unused]] auto ended = child.wait();", true},
                        Row{"[[maybe_unused]] auto written = ::write(fd, \"1\", 1);", false},
                        Row{"    job.terminate();", true}, Row{"  } else child.kill();", true},
                        Row{"  cv.wait(lock, [&] { return done; });", false}, Row{"  it.end();", false},
                        Row{"  return job.terminate();", false}, Row{"  OsStatus terminate();", false},
                        Row{"    if (registered) delete_boot_task(log);", true},
                        Row{"  } else if (started && !ended(*started)) child.kill();", true},
                        Row{"  for (auto& job : jobs) job.terminate();", true},
                        Row{"  if (auto name = supervisor_task_name(); name && wanted(*name)) stop_supervisor_task(*name);", true},
                        Row{"  while (running()) terminate_job(job);", true},
                        Row{"  if (registered) log(\"deleted\");", false},
                        Row{"  if (!started) return run_schtasks(args);", false},
                        Row{"  if (x) ended = child.wait();", false},
                        Row{"  if (auto left = delete_boot_task(log)) tell(*left);", false},
                        Row{"  if (x) cv.wait(lock);", false}, Row{"  if (!ok) std::terminate();", false}}) {
    EXPECT_EQ(drops_a_process_failure(row.code), row.taken) << row.code;
  }
  // A call that opens a line going on the one before is no statement of its own.
  EXPECT_TRUE(dropped_process_failure_lines({}, {"  const auto ran =", "      run_service_tool(paths, tool, args);"}).empty());
  EXPECT_EQ(dropped_process_failure_lines({}, {"  log(x);", "  run_service_tool(paths, tool, args);"}),
            std::vector<std::size_t>{2});
  // The body of an unbraced `if` on the line after its condition is a statement of its own.
  EXPECT_EQ(dropped_process_failure_lines({}, {"  if (registered)", "    delete_boot_task(log);"}),
            std::vector<std::size_t>{2});
  struct Branch {
    std::vector<std::string> lines;
    bool taken;
  };
  for (const Branch& row :
       {Branch{{"  if (auto process = platform::start_process(options)) (void)process->wait();"}, true},
        Branch{{"  if (auto ran = run_service_tool(paths, tool, args)) log(ran->standard_output);"}, true},
        Branch{{"  if (auto started = platform::start_detached_process(options); !started) {"}, false},
        Branch{{"  if (auto installed = run_command(&app, \"lume\", \"bash\", {script},", "      \"install\", env);",
                "      !installed) {"},
               false},
        Branch{{"  if (auto name = platform::process_name(pid)) use(*name);"}, false},
        Branch{{"  if (auto value = awaited.wait(key, until)) return std::move(*value);"}, false}}) {
    EXPECT_EQ(branches_on_a_start_alone(row.lines, 0), row.taken) << row.lines.front();
  }
}

}  // namespace
