// The Windows Task Scheduler and its command-line tool `schtasks.exe`.
//
// Tasks are recorded state: one JSON file per task, written atomically, named after the task's
// name folded to lower case (task names are not case sensitive) with every other character than
// letters, digits, "-" and "." percent-encoded; a name whose encoded form would make one of its
// files' names longer than a disk holds (255 bytes) is kept under a shortened form instead: the
// encoded form's start, "~" and the SHA-256 of the whole encoded form. A task is registered from its XML definition
// (UTF-16 with a byte-order mark, as Windows writes it, or UTF-8); the stand-in keeps what it acts
// on: the principal, the Exec action's command and arguments, whether the task is enabled, and
// the multiple-instances policy.
//
// Each principal's tasks live in a folder of its own inside "<stand-in state>/tasks" (which every
// account may create names in, like /tmp), owned by the principal and private to it, made and
// checked like every per-account folder (find_account_folder): no other account can plant a
// task, a lock or an instance record there, and the folder, not the record inside, says whom a
// task runs as. An account sees, registers, runs, ends, changes and deletes the tasks whose
// principal is itself; the service account (and root, standing for Administrators) sees every
// account's tasks and registers tasks for any account. Names are kept apart per account, so one
// account's task never hides or blocks another's of the same name (where Windows names tasks
// machine-wide); a caller acting for every account that finds a name in several other accounts'
// folders is refused with 5 rather than left to pick one. A name that carries an account's SID as
// one of its words ("Quelby Vizavuru Dizo S-1-5-21-…") is that account's: it is looked for in
// that account's folder alone, and no other principal's task is registered under it (5).
//
// Running a task starts a small task host (the stand-in program in its task-host mode), which
// detaches from the caller and leaves every job the caller is in (a task runs under the task
// scheduler, so it outlives an installer's job that ran it), runs the action in a job and holds the lock "<task file>.instance"
// while it runs: that is how callers know an instance runs. The action runs with the principal's
// identity (supplementary groups, group, then user; refused unless the caller is the principal or
// root). A host that root started for another account stays root and holds the job from there
// (its keepers, its group's leader, its control group), where the action can neither signal it
// nor leave the job by ending what holds it; callers ask such a host to end the instance through
// the FIFO "<task file>.end" it makes in the principal's folder. A host started by the principal
// itself is the principal. A run
// is reported only once its instance is recorded (the job it runs in), so an end asked for right
// after the run finds what to end; an action whose record cannot be written is ended at once. A
// second run while one runs starts nothing (IgnoreNew, the only policy the stand-in honours). The
// action that another account runs gets its principal's environment, never the caller's (one the
// principal runs itself gets the environment of the process that ran it): the machine's own
// variables (the stand-in's machine root and tools, the sanitizers' options), the account's HOME,
// USER and LOGNAME, a PATH of trusted folders, and `SystemRoot` and `windir` in the drive form every
// Windows process sees ("C:\Windows" unless the caller's own value already has that form), the
// local System32 folder as its working folder and its output in "<task file>.log"; the action
// acts as the account it runs as (QUELBY_ACCOUNT_UID is not passed on). Ending a task ends every
// process of the instance's job at once, as TerminateProcess does (only when every process of the
// job runs as the principal), and, as Windows closes the handles of an ended process, removes the
// socket files in the pipe folder that its processes bound and still listened on. Logon triggers,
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

#include <chrono>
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
// The stand-in program's first argument in its task-host mode (then the principal's SID, the task).
inline constexpr std::string_view task_host_mode_flag = "--task-host";

struct TaskDefinition {
  std::string uri;
  std::string user_id;
  // As the definition writes them: environment variables ("%SystemRoot%") are expanded and the
  // quotes around a command are taken off when the action starts, as the task scheduler does.
  std::string command;
  std::string arguments;
  std::string working_directory;
  bool enabled = true;
  std::string multiple_instances_policy = "IgnoreNew";
  // An enabled BootTrigger: the task runs at every system start.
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
// A document type (and with it any entity) or elements nested far deeper than a task's are
// refused, and so is a principal the stand-in cannot run as (a group, given as `GroupId`, or more
// than one principal). Booleans are the schema's ("true", "false", "1", "0", white space around
// them allowed); any other text is refused. The failure is a short English reason.
std::expected<TaskDefinition, std::string> parse_task_definition(std::string_view bytes);

// Folder of the task records.
std::filesystem::path scheduled_tasks_dir();
// Every call on a task by name answers 123 for a name no task may have (empty, holding "/" or
// NUL, or no UTF-8 text) and 206 (the file name is too long) for one of more than 238 characters,
// counted as Windows counts them (UTF-16 units: a character outside the Basic Multilingual Plane
// counts two). A task an earlier build kept under the whole encoded form of a name now shortened
// is still found there.
// The registered task; 2 when there is none.
OsResult<ScheduledTask> query_task(std::string_view name);
// Registers the definition under the name; 183 when a task of that name that the caller sees exists
// and `replace` is false, 5 when its principal is another account and the caller does not act for
// every account, 1337 when the principal is no account of this machine, and a refused definition
// as 87 (invalid parameter) with the reason as message. A definition without a principal runs as
// the caller.
OsStatus create_task(std::string_view name, std::string_view definition_bytes, bool replace);
// How long a start waits for the task host's answer (a code, once the instance is recorded).
inline constexpr std::chrono::milliseconds task_host_answer_limit{30000};
// Starts the action, as the task's principal, unless an instance runs, and returns once the
// instance is recorded; 2 without the task (or one the caller may not see), 1058 (disabled) when
// disabled, 1460 (time-out) when the task host has not answered within `answer_limit` (it is then
// ended; an instance it started goes on as a task's does).
OsStatus run_task(std::string_view name, std::chrono::milliseconds answer_limit = task_host_answer_limit);
// Ends the running instance and waits (bounded) for it to be gone; 2 without the task, 1062 (not
// active) when no instance runs.
OsStatus end_task(std::string_view name);
OsStatus set_task_enabled(std::string_view name, bool enabled);
// Removes the task; a running instance goes on running, as on Windows.
OsStatus delete_task(std::string_view name);
// The same, answering where a record that did not read as a task's was kept aside (none when the
// record read and was removed), for the caller to say it.
OsResult<std::optional<std::filesystem::path>> delete_task_keeping_torn(std::string_view name);
// Whether an instance of the task runs: false only when no task has the name or its instance lock
// is free (or has no way to be); a lock that could not be tried reads as running, never as free.
bool task_instance_running(std::string_view name);

// Whether a Windows path is in drive form ("C:\..."), the only form that names the machine's
// Windows folders (a path of this machine would let whoever sets it choose the program).
bool is_drive_form(std::string_view text);
// The local path of a path of the Windows folders in drive form ("C:\Windows\System32\x.exe" →
// "<machine root>/Windows/System32/x.exe"); a local absolute path stays as it is; none otherwise.
std::optional<std::filesystem::path> local_system_path(std::string_view windows_path);
// The built stand-in of schtasks.exe (QUELBY_SCHTASKS moves it).
std::filesystem::path schtasks_stand_in_program();
// Lays down "<Windows>\System32\schtasks.exe" of the machine root, handing over to the stand-in
// program; an existing file there stays.
OsStatus install_schtasks_stand_in();

// A system start: runs every enabled task with a boot trigger that the caller sees, each as its
// principal (the caller is SYSTEM at boot).
void simulate_system_start();

// The definition document of a task that runs `command_line` (a quoted program and its
// arguments) as `user_id`, at every system start when `at_startup`; what "schtasks /Create /SC
// ONSTART /RU SYSTEM /TR ..." registers.
std::string simple_task_definition(std::string_view user_id, std::string_view command_line, bool at_startup);

// The tool's body; its exit code.
int schtasks_program_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quelby::platform
