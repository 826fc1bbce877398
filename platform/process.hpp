// Processes and jobs. A process starts from a program path and an argument list (no shell), with
// a fresh or inherited environment, a working folder, its standard streams taken from the null
// device, a file, a pipe or the parent, and exactly the descriptors the caller lists: everything
// else the parent holds is closed in the child, whatever its close-on-exec flag says.
//
// A job holds every process started in it and every descendant of those, however they detach
// (setsid, setpgid, a double fork, a parent that ended before anyone looked). Each process started
// in a job has a keeper: a small child of the holder that forks the program, is the child
// subreaper of everything below it (an orphan there comes to it, never to init), reports the
// program's end to its Process and ends once nothing is left below it. A job's processes are those
// descended from it, which no process can make itself: the job finds them below its keepers
// (through /proc/PID/task/*/children), among those it found before (by pid and start time), and,
// for those whose keeper was killed, by the mark its keepers give everything below them (in its
// control group where the machine lets this process make one, else among the orphans that come to
// the holder). Its process group counts nothing: any process of the session may join it. A keeper
// takes no signal but SIGKILL; if a process of the job kills its keeper anyway, what hung below it
// comes to the holder, which (in a job without a control group) is the child subreaper and counts
// the orphans carrying the job's mark that come to it as the job's from then on. A mark heads a
// range of limits carved from the holder's own slice, which the holder claims in the range it was
// given (the range of the job it belongs to, or the top) and keeps only while no other process
// carries a limit in it: the jobs a job's program runs keep everything below them inside that job's
// range, no later job of the holder takes it, and no other holder's jobs (one inside the same job,
// or one that got a dead holder's pid back) share it. When the holder ends however it ends, the keepers of a kill-on-close job end
// everything below them, and the job's leader what of the job was left in its group. The group is
// led by a small idle process of the job's own that is never reaped before the job lets the group
// go: while it is there no other process can take the group's id, so signalling the group never
// reaches a stranger, however long ago the job's own processes ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "platform/error.hpp"

namespace quelby::platform {

// Where one standard stream of a child comes from or goes to.
struct StdioTarget {
  enum class Kind {
    null_device,  // /dev/null
    inherit,      // the parent's own stream
    file,         // `path`, created if missing (mode 0600) and appended to
    descriptor,   // a copy of the caller's descriptor `fd` (the caller keeps its own)
    pipe,         // a new pipe whose other end the Process holds
  };
  Kind kind = Kind::null_device;
  std::filesystem::path path;
  int fd = -1;

  static StdioTarget null_device() { return {}; }
  static StdioTarget inherit() { return {Kind::inherit, {}, -1}; }
  static StdioTarget file(std::filesystem::path path) { return {Kind::file, std::move(path), -1}; }
  static StdioTarget descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
  static StdioTarget pipe() { return {Kind::pipe, {}, -1}; }
};

class Job;
namespace detail {
struct JobAccess;
struct JobLookBudget;
// A process of a job as a look found it: the id /proc shows it by, its start there, and the id this
// process's kernel calls take for it (0 when it cannot be told).
struct JobMember {
  pid_t shown = 0;
  unsigned long long start_time = 0;
  pid_t own = 0;
};
// What of a job still runs: its members, whether or not their ids here can be told, and its keepers
// that run on with what is below them unseen.
struct JobLeft {
  std::size_t members = 0;
  std::size_t unseen_keepers = 0;
  bool none() const { return members == 0 && unseen_keepers == 0; }
};
}  // namespace detail

// The entries a look at a job's processes reads at most (see Job::members with a deadline): a
// service's job runs a few processes of some dozens of threads each.
inline constexpr std::size_t job_member_look_cap = 4096;

// The account a program runs as: its user, group and supplementary groups.
struct AccountCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ProcessOptions {
  // Absolute or relative path of the executable; no search of PATH.
  std::filesystem::path program;
  // Arguments after argv[0].
  std::vector<std::string> args;
  // argv[0]; the program path when absent.
  std::optional<std::string> argv0;
  // A fresh environment holding exactly these variables; absent: the caller's environment with
  // `env_set` and `env_remove` applied. Either way the program's PATH is the trusted part of the
  // one it would get (trusted_search_path; set when it would get none): a program looks its own
  // helpers up there.
  std::optional<EnvironmentList> environment;
  EnvironmentList env_set;
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> working_dir;
  StdioTarget stdin_target = StdioTarget::null_device();
  StdioTarget stdout_target = StdioTarget::inherit();
  StdioTarget stderr_target = StdioTarget::inherit();
  // Descriptors (above 2) the child inherits under the same numbers; no other descriptor is.
  std::vector<int> inherited_fds;
  // Start the child in a process group of its own (ignored when `job` is given).
  bool new_process_group = false;
  // The job the child belongs to from its first instruction on.
  Job* job = nullptr;
  // The account the program runs as (only a caller that is root may ask): taken by the program
  // once it is in its job's group and control group, before it enters its working folder. The
  // job's keeper stays the caller's, so that the program cannot signal it.
  std::optional<AccountCredentials> run_as;
};

// How a process ended: by its code or by a signal, always one of them (an end that could not be
// learnt is a wait's error, not a status).
struct ExitStatus {
  // The code passed to exit, for a normal end.
  std::optional<int> code;
  // The signal that ended it, otherwise.
  std::optional<int> signal;

  // The code, or 128 + the signal as a shell reports it.
  int exit_code() const { return code ? *code : 128 + signal.value_or(0); }
  bool success() const { return code && *code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// What a bounded read of a child's output got, and why it stopped.
struct BoundedOutput {
  enum class End {
    finished,    // the output's end: every writer closed it
    cap,         // there was more than the cap; `text` holds the first `max_bytes`
    time_passed  // the deadline came first; `text` holds what arrived before it
  };
  std::string text;
  End end = End::finished;
  bool finished() const { return end == End::finished; }
};

// Reads `fd` (the read end of a pipe or socket another program writes) until its end, at most
// `max_bytes` and not past `deadline`, as Process::read_stdout_to_end does. `ended`, when given
// (a Process's wait_handle), becomes readable once the writer has ended: then what `fd` holds is
// taken and the read is finished, though something the writer started may still hold the pipe.
OsResult<BoundedOutput> read_to_end_bounded(int fd, std::size_t max_bytes,
                                            std::chrono::steady_clock::time_point deadline, int ended = -1);

// A line between two processes of this program that a decision about processes rests on (a pid,
// a keeper's word, a start's answer code): a pair of connected stream sockets (`packets`: datagrams
// kept whole), both ends closed on exec. Not a pipe: a pipe's end is opened again through
// /proc/PID/fd by any process of the account that may read the holder's descriptors, which could
// then write a word of its own on it, read from it or hold it open; a socket cannot be opened
// there. Read to its end as a pipe is: it ends once every holder of the other end closed it.
// False with errno set when the system gives none.
[[nodiscard]] bool open_process_line(int ends[2], bool packets = false);

// A started child process. Wait for it (or let a job end it and then wait) so that it does not
// stay a zombie; destroying the object does not end the process.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the process ends; none when `timeout` passes first. A process of a job that ended
  // but whose end could not be learnt (its keeper was killed before it reported it) answers an error
  // saying so, never a status: every status has its code or its signal.
  OsResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  OsResult<ExitStatus> wait();
  // The status when the process has ended. It does not wait, but for a job's program that has died
  // and whose keeper has yet to report: then it waits for that report while the keeper can give it
  // (it runs and is not kept from reaping the program).
  OsResult<std::optional<ExitStatus>> try_wait();
  // A descriptor that becomes readable once the process has ended (then try_wait answers), to
  // poll beside others; -1 when there is none (then poll try_wait).
  int wait_handle() const { return status_ || unlearnt_ ? -1 : keeper_channel_ >= 0 ? keeper_channel_ : pidfd_; }
  // A pidfd of the process, taken while it was known to be the one started (this process's child not
  // yet reaped, or a job's program its keeper had not reaped); -1 when the kernel gave none. It names
  // that process alone, also once it ended and its id went to another. The Process owns it.
  int pidfd() const { return pidfd_; }
  // Sends `signal` (SIGKILL by default) unless the process has already been reaped.
  OsStatus kill(int signal = 9);

  // Parent ends of the pipes asked for with StdioTarget::pipe(); -1 otherwise. The Process owns
  // them; take_* hands one over to the caller.
  int stdin_pipe() const { return stdin_pipe_; }
  int stdout_pipe() const { return stdout_pipe_; }
  int stderr_pipe() const { return stderr_pipe_; }
  int take_stdin_pipe() { return std::exchange(stdin_pipe_, -1); }
  int take_stdout_pipe() { return std::exchange(stdout_pipe_, -1); }
  int take_stderr_pipe() { return std::exchange(stderr_pipe_, -1); }
  // Closes the parent's end of the child's standard input, so the child reads its end.
  void close_stdin();
  // Reads the child's standard output pipe until its end (every holder of its write end exited or
  // closed it), but never more than `max_bytes` nor past `deadline`: at either bound it stops and
  // says which, and the caller ends what it started (a child may hand the pipe to its own children,
  // or keep writing for ever).
  OsResult<BoundedOutput> read_stdout_to_end(std::size_t max_bytes, std::chrono::steady_clock::time_point deadline);

 private:
  friend OsResult<Process> start_process(const ProcessOptions& options);
  void close_all();

  // Takes the end that the keeper of a job's process reported, when it has.
  bool take_keeper_report();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  // Where no pidfd could be had for a job's program: its start in clock ticks as /proc showed it
  // while its keeper had not reaped it, so that its id, once the keeper is gone, is never taken for
  // it after a newcomer took that id; 0 when none was read.
  unsigned long long start_ = 0;
  // A process of a job is its keeper's child, not ours: the keeper reports its end here.
  int keeper_channel_ = -1;
  pid_t keeper_pid_ = -1;
  bool kept_ = false;
  std::optional<ExitStatus> status_;
  // Set once the process has ended but how could not be learnt: what every later wait answers.
  std::optional<OsError> unlearnt_;
  int stdin_pipe_ = -1;
  int stdout_pipe_ = -1;
  int stderr_pipe_ = -1;
};

OsResult<Process> start_process(const ProcessOptions& options);

// Starts the program detached, as DETACHED_PROCESS with a new process group does on Windows: in a
// session of its own, with no controlling terminal, not a child of the caller (nothing is left to
// reap; a process that holds a job without a control group adopts it like any orphan below it, and
// reaps it), holding only the listed descriptors. `job` is ignored. Returns once the program runs, and
// fails with the reason when it cannot be started (missing, not executable, no working folder).
OsStatus start_detached_process(const ProcessOptions& options);

// The program file of `name` on the search path (PATH, else "/usr/bin:/bin"), as a shell would
// find it: the first regular, executable file; empty and relative entries (the working folder) are
// passed over.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// A group of processes ended as one. Starting the first process sets up the group (led by the
// job's idle leader); every process started in the job joins it, and so does everything they
// start. With `kill_on_close`, destroying the job ends its processes.
// A pipe goes with its server; a socket's name here outlives it. So each start notes the pipe
// folder of the account the program runs as (once per account), and once nothing of the job runs
// (ended by terminate or end, or by itself when the job is let go) the socket names of those
// accounts made since that nothing holds go (remove_unheld_pipes_new_since). A job let go while
// its programs run on sweeps nothing: what they bind stays theirs.
class Job {
 public:
  explicit Job(bool kill_on_close = true);
  ~Job();
  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The process group id; none before the first process started and after the job ended its
  // processes.
  std::optional<pid_t> group() const { return group_; }
  // Processes of the job that are still running: its programs and their descendants, wherever
  // they went (zombies and the job's idle leader do not count); never a process that only joined
  // its group. By the ids this process's kernel calls take, as a started Process's pid is.
  // Walks every process of the job however many there are: what ends the job must miss none.
  std::vector<pid_t> members() const;
  // The same as a look another check asks first (is the service's listener held by the job?):
  // within `cap` entries (each process, each thread of one whose children are read) and
  // `deadline`. None when cut short by either: what was not read may hold the very member looked
  // for, so a caller answers "not known", never "not a member".
  std::optional<std::vector<pid_t>> members(std::chrono::steady_clock::time_point deadline,
                                            std::size_t cap = job_member_look_cap) const;
  // Sends `signal` to every process of the job.
  OsStatus signal_all(int signal);
  // Ends every process at once (SIGKILL), again until none is left. Fails (1460, naming how many)
  // where members still run once the kill's wait is out: the job has not ended, and the group stays.
  OsStatus terminate();
  // Asks the processes to end (SIGTERM), gives them `grace`, then ends the rest (SIGKILL); fails
  // as terminate does.
  OsStatus end(std::chrono::milliseconds grace);

 private:
  friend struct detail::JobAccess;
  struct Tracking;
  // Starts the idle leader that holds the group's id; the group is its pid. Makes the job's
  // control group where it can.
  OsStatus open_group();
  // Lets the group go: ends and reaps the idle leader.
  void close_group();
  // The running processes of the job, each by the id /proc shows it by, with its start time there
  // and its id here. Within `budget` when one is given (see members with a deadline).
  std::vector<detail::JobMember> collect_members(detail::JobLookBudget* budget = nullptr) const;
  // What a whole look finds still running of the job (see detail::JobLeft).
  detail::JobLeft left_running() const;
  // Gives the job's mark back for later jobs, unless processes the job lets run on (`none_run`
  // false) still carry it.
  void keep_or_release_mark(bool none_run);
  // Notes `account`'s pipe folder before a program of that account starts in the job, unless it
  // was noted since the last sweep.
  void note_pipes_of(uid_t account);
  // Once nothing of the job runs: removes the names its programs bound and left in the noted
  // folders, and forgets the notes.
  void sweep_pipes_left();
  // What the job's destruction does: ends what runs when it kills on close, sweeps what nothing
  // runs any more left, and lets the group go.
  void let_go();

  std::optional<pid_t> group_;
  bool kill_on_close_ = true;
  std::unique_ptr<Tracking> tracking_;
};

// Moves the calling process up out of every job's control group it is in, to the first control
// group that is no job's. The service host and the task host do, as a service runs under the
// service manager and a task under the task scheduler, never in the job of whoever asked for its
// start; no job counts these hosts among its own, and this takes a host out of the group a job
// would end whole.
OsStatus leave_job_control_groups();

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent_pid = 0;
  // The file name of the executable ("python3.11"), or the kernel's short name when the
  // executable cannot be read.
  std::string exe_name;
};

// A snapshot of the running processes.
OsResult<std::vector<ProcessEntry>> list_processes();
// True while the process /proc shows as `pid` exists and has not ended (a zombie has ended); also
// when /proc cannot be read and the kernel still knows the id.
bool process_alive(pid_t pid);
// The same for the process this namespace's kernel calls name `own` (a fork's id, a child's, a
// script's $! or $$): /proc is read by the id it shows for that process (under an outer namespace's
// /proc `own` names another process there, or none). Where that id cannot be told (an outer /proc
// and no pidfds), a child of this process that ended has ended; another's is asked of the kernel,
// which counts a zombie as running.
bool process_runs_by_own_id(pid_t own);
pid_t current_process_id();

}  // namespace quelby::platform
