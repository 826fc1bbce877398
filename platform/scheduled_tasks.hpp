// The Windows Task Scheduler and its command-line tool `schtasks.exe`.
//
// Tasks are recorded state: one JSON file per task in "<stand-in state>/tasks", written
// atomically, named after the task's name folded to lower case (task names are not case
// sensitive) with every other character than letters, digits, "-" and "." percent-encoded. A
// task is registered from its XML definition (UTF-16 with a byte-order mark, as Windows writes
// it, or UTF-8); the stand-in keeps what it acts on: the principal, the Exec action's command
// and arguments, whether the task is enabled, and the multiple-instances policy.
//
// Running a task starts a small task host (the stand-in program in its task-host mode), detached
// from the caller, which runs the action in a job and holds the lock "<task file>.instance"
// while it runs: that is how callers know an instance runs. A second run while one runs starts
// nothing (IgnoreNew, the only policy the stand-in honours). The action gets the caller's
// environment with `SystemRoot` and `windir` in the drive form every Windows process sees
// ("C:\Windows" unless the caller's own value already has that form), the local System32 folder
// as its working folder and its output in "<task file>.log". Ending a task ends every process of
// the instance's job at once, as TerminateProcess does, and, as Windows closes the handles of an
// ended process, removes the pipes its processes left without a server. Logon triggers,
// repetition and restart on failure are not simulated: a task runs when it is asked to.
//
// `schtasks_program_main` is the tool: /Create /TN name /XML file [/F], /Create /TN name /RU
// user /SC ONSTART|ONCE /RL level /TR command [/F], /Run /TN name,
// /End /TN name, /Change /TN name /ENABLE|/DISABLE, /Delete /TN name /F; options are not case
// sensitive. It answers "SUCCESS: ..." on standard output with exit code 0, or "ERROR: ..." on
// standard error with exit code 1. The machine's copy lives at "<Windows>\System32\schtasks.exe"
// (a small script that hands over to the built stand-in program, laid down when the machine root
// is seeded).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

inline constexpr std::string_view task_schema_namespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";
inline constexpr std::string_view default_system_root = R"(C:\Windows)";

struct TaskDefinition {
  std::string uri;
  std::string user_id;
  std::string command;
  std::string arguments;
  bool enabled = true;
  std::string multiple_instances_policy = "IgnoreNew";
  // A BootTrigger: the task runs at every system start.
  bool at_startup = false;
  bool operator==(const TaskDefinition&) const = default;
};

struct ScheduledTask {
  std::string name;
  TaskDefinition definition;
  bool enabled = true;
  bool operator==(const ScheduledTask&) const = default;
};

// Reads a task definition document: a `Task` element of the task schema with one Exec action.
// The failure is a short English reason.
std::expected<TaskDefinition, std::string> parse_task_definition(std::string_view bytes);

// Folder of the task records.
std::filesystem::path scheduled_tasks_dir();
// The registered task; 2 when there is none.
OsResult<ScheduledTask> query_task(std::string_view name);
// Registers the definition under the name; 183 when a task of that name exists and `replace` is
// false, 5 when its principal is another account and the caller is no administrator, and a
// refused definition as 87 (invalid parameter) with the reason as message.
OsStatus create_task(std::string_view name, std::string_view definition_bytes, bool replace);
// Starts the action unless an instance runs; 2 without the task, 1058 (disabled) when disabled.
OsStatus run_task(std::string_view name);
// Ends the running instance and waits (bounded) for it to be gone; 2 without the task, 1062 (not
// active) when no instance runs.
OsStatus end_task(std::string_view name);
OsStatus set_task_enabled(std::string_view name, bool enabled);
// Removes the task; a running instance goes on running, as on Windows.
OsStatus delete_task(std::string_view name);
bool task_instance_running(std::string_view name);

// The local path of a path of the Windows folders in drive form ("C:\Windows\System32\x.exe" →
// "<machine root>/Windows/System32/x.exe"); a local absolute path stays as it is; none otherwise.
std::optional<std::filesystem::path> local_system_path(std::string_view windows_path);
// The built stand-in of schtasks.exe (QUELBY_SCHTASKS moves it).
std::filesystem::path schtasks_stand_in_program();
// Lays down "<Windows>\System32\schtasks.exe" of the machine root, handing over to the stand-in
// program; an existing file there stays.
OsStatus install_schtasks_stand_in();

// A system start: runs every enabled task with a boot trigger (as its principal; the stand-in
// runs it as the caller, which is SYSTEM at boot).
void simulate_system_start();

// The definition document of a task that runs `command_line` (a quoted program and its
// arguments) as `user_id`, at every system start when `at_startup`; what "schtasks /Create /SC
// ONSTART /RU SYSTEM /TR ..." registers.
std::string simple_task_definition(std::string_view user_id, std::string_view command_line, bool at_startup);

// The tool's body; its exit code.
int schtasks_program_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quelby::platform
