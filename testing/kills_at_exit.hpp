// A process a test started outside its own reach (a descendant that left its parent's session, say)
// that must not outlive the test, whatever the test found about it, and however the test ended.
//
// Two halves, because neither is enough alone: such a process runs `waits_until_the_test_ends()`,
// which ends by itself once the test's process is gone (killed outright by its runner, where no
// destructor runs); and the test holds it in a KillsAtExit, which ends it when the test's scope ends
// (passed or failed). A KillsAtExit holds the process itself (a pidfd taken while its number is
// known to name it), never its number: once it ended, its pid may be another program's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/proc_files.hpp"
#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"

namespace quelby::testing {

// The test program's own process, as it was when it started: a child forked for a case (to run as
// another account, say) ends long before the test does and may be the very thing under test.
inline const pid_t test_process = ::getpid();
// The PID namespace the test's process is in, as it was told when the program started (0 where it
// could not be told).
inline const std::uint64_t test_process_pid_namespace = platform::this_process_key().pid_namespace;

// The process a waiter the calling process starts watches for the test's end, by the id the
// caller's calls to the kernel take: the test's process, where the caller is in its PID namespace.
// In a PID namespace the test (or a child of it) made, the test's process has no id at all, and its
// number names nobody there (the waiter ended at once, often before the test looked at it) or
// another process: there the waiter watches the namespace's first process, a descendant of the
// test's, with whose end the kernel ends every other process of its namespace. Told by the
// namespaces' numbers; where the caller's cannot be told, a caller whose id is 1 while the test's is
// not is the first of a namespace the test made (a namespace's first process is older than any
// other in it, the test's among them were it there); any other is taken for one of the test's.
inline pid_t watched_while_the_test_runs() {
  const std::uint64_t here = platform::this_process_key().pid_namespace;
  const bool both_told = here != 0 && test_process_pid_namespace != 0;
  const bool elsewhere = both_told ? here != test_process_pid_namespace : ::getpid() == 1 && test_process != 1;
  return elsewhere ? 1 : test_process;
}

// A shell command that waits, doing nothing, until it is ended or until the test's process (or
// `watched`) has ended, whichever comes first (it looks once a second). What a test leaves in a session or group
// of its own runs this rather than a long sleep. It keeps what it was given as its output open (as
// descriptor 3) without writing there: tail itself ends once the reader of its output is gone, and
// a test's leftover often stands for one that holds a pipe its reader has let go. `watched` is an
// id of the namespace the command runs in.
inline std::string waits_while_it_runs(pid_t watched) {
  return "tail -s 1 -f /dev/null --pid=" + std::to_string(watched) + " 3>&1 >/dev/null";
}
// Run where the caller runs (or by its children in its PID namespace).
inline std::string waits_until_the_test_ends() { return waits_while_it_runs(watched_while_the_test_runs()); }

// Whether the process this namespace's kernel calls name `own` (a child's id, a script's $! or $$)
// still runs, as /proc tells it: platform::process_alive takes /proc's ids, which under an outer
// namespace's /proc name other processes.
inline bool runs_by_own_id(pid_t own) { return platform::process_runs_by_own_id(own); }

// The id /proc shows for the process this namespace's kernel calls name `own`: through a pidfd,
// or, where none may be had under an outer namespace's /proc, the process of this very namespace a
// walk of /proc finds at that id (its start read the same before and after); 0 when it cannot be told.
inline pid_t shown_id_of_own_here(pid_t own, const platform::ProcTableView& view) {
  if (const pid_t shown = platform::shown_id_of_own(own, view); shown > 0 || view.depth <= 1 || own <= 0) return shown;
  const auto found = platform::shown_of_own_found_in_this_namespace(own, view, eventually_deadline());
  return found ? found->shown : 0;
}

// The clock ticks since boot, as /proc counts a process's start.
inline std::uint64_t boot_ticks_now() {
  const long per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * per_second +
         static_cast<std::uint64_t>(now.tv_nsec) * per_second / 1'000'000'000;
}

// A process whose number came from outside (a script's $!, a pid file, a child of a child, one that
// another process reaps), seen once and asked again later by what it was seen with, never by its
// number alone: once it ended and whoever reaps it did, the number soon names another test's
// process under the suite (32,768 numbers, thousands of starts a second), and a question by number
// finds that one "running on". Seen while its number is known to name it (right after it told it,
// before anything ends it), its start in ticks tells it from a later holder of the number; seen late
// (after it may have ended), only a `mark` of this test's own in its command line does, which no
// other test's process carries. A zombie has ended. It holds no descriptor, so a test may see
// thousands at once.
class SeenProcess {
 public:
  // The process this namespace's calls name `own`, seen now: nothing is seen when it is gone, or
  // when `mark` is given and its command line does not carry it.
  static SeenProcess seen(pid_t own, std::string_view mark = {}) {
    SeenProcess process;
    process.pid = own;
    process.mark_ = mark;
    process.start_ticks_ = look(own, mark);
    return process;
  }
  // The process `own` names now, seen only when it started within [from, until] (boot_ticks_now,
  // read before the step that started it and once it was known to have started): for a number read
  // once its process may have ended, where nothing of the test's own is in its command line. A
  // newcomer at the number started after the one meant had ended, so one started after `until` is
  // refused; one started between that end and `until` reads as it (only the other way: running on).
  static SeenProcess started_within(pid_t own, std::uint64_t from, std::uint64_t until, std::string_view mark = {}) {
    SeenProcess process = seen(own, mark);
    if (process.start_ticks_ && (*process.start_ticks_ < from || *process.start_ticks_ > until))
      process.start_ticks_.reset();
    return process;
  }
  // Whether something was seen (it ran, and carried the mark, when seen).
  bool was_seen() const { return start_ticks_.has_value(); }
  // Whether the one seen runs still: its number names a process that runs, with the start it was
  // seen with (and the mark). False once it ended, and when nothing was seen.
  bool runs() const { return start_ticks_ && look(pid, mark_) == start_ticks_; }
  // Whether the one seen has ended since: false when nothing was seen, so that a look taken too
  // late (the process already gone, or the number not its) fails a test waiting for the end
  // instead of passing it unseen. A test that looks late on purpose asks !runs() and says why.
  bool ended() const { return start_ticks_ && look(pid, mark_) != start_ticks_; }
  // The number it was seen by (for messages, and for a signal that checks again: signal_if_it_carries).
  pid_t pid = 0;

 private:
  // Its start in ticks, read before and after whatever else is read of it, so that all was of one
  // process; none when it is gone, a zombie, or does not carry `mark`.
  static std::optional<std::uint64_t> look(pid_t own, std::string_view mark) {
    if (own <= 0) return std::nullopt;
    const pid_t shown = shown_id_of_own_here(own, platform::proc_table_view());
    if (shown <= 0) return std::nullopt;
    const auto start = platform::process_start_ticks(shown);
    if (!start || !platform::process_alive(shown)) return std::nullopt;
    if (!mark.empty() && command_line_of(shown).find(mark) == std::string::npos) return std::nullopt;
    if (platform::process_start_ticks(shown) != start) return std::nullopt;
    return start;
  }
  std::string mark_;
  std::optional<std::uint64_t> start_ticks_;
};

// The other way: this namespace's id for the process /proc shows as `shown`, through a pidfd, or,
// where none may be had under an outer namespace's /proc, by its NSpid line read between two reads
// of its parent and start; 0 when it cannot be told.
inline pid_t own_id_of_shown_here(pid_t shown, const platform::ProcTableView& view) {
  if (const pid_t own = platform::own_id_of_shown(shown, view); own > 0 || view.depth <= 1 || shown <= 0) return own;
  platform::StatBrief brief;
  return platform::read_stat_brief(shown, brief) ? platform::own_id_of_shown_below(shown, brief.parent, view) : 0;
}

// The folder /proc shows the process this namespace's kernel calls name `own` (a started
// process's id, a fork's) in: "/proc/<the id /proc shows>", "/proc/0" (no process) when it cannot be told.
inline std::string proc_folder_of_own(pid_t own) {
  return "/proc/" + std::to_string(shown_id_of_own_here(own, platform::proc_table_view()));
}

// The parent of the process this namespace's kernel calls name `own`, by the id those calls take
// for it, as /proc tells it; 0 once it is gone, or when the parent has no id here.
inline pid_t parent_by_own_id(pid_t own) {
  const auto view = platform::proc_table_view();
  const pid_t shown = shown_id_of_own_here(own, view);
  platform::StatBrief brief;
  if (shown <= 0 || !platform::read_stat_brief(shown, brief) || brief.parent <= 0) return 0;
  return own_id_of_shown_here(brief.parent, view);
}

// The test's process as a script finds it under /proc ("/proc/<id>"), for a script that watches for
// the test's end there: under an outer namespace's /proc, test_process names another process there,
// or none. Asked from the test's own process.
inline std::string test_process_in_proc() {
  return "/proc/" + std::to_string(platform::this_process_id_as_proc_shows_it());
}

// A process held by a pidfd, killed through it (SIGKILL) at the scope's end or at kill_now(). A pidfd
// names one process for good: once that one ended, the signal reaches nothing, whatever took its
// number. So the pidfd is taken only where the number still names the process meant:
// - this process's own child, by the number fork() (or a start) returned: that number is the
//   child's until this process reaps it (a zombie keeps it), and the pidfd taken is checked to be of
//   a child not reaped yet. A number that names no such child is not held and fails the test: a
//   number read from outside goes through `told`.
// - a started Process, through the pidfd it took when it started.
// - a process that told its number (printed it, wrote it to a file), by `told` at the read: the
//   pidfd is taken at once, and held only once the process it names is found to run `program`
//   (and to have `mark` in its command line), read while that pidfd's process still had the
//   number. A number kept and held later (after a wait, a kill, a test's end) may be another's.
class KillsAtExit {
 public:
  explicit KillsAtExit(pid_t own_child) : pid(own_child) {
    if (pid <= 0) return;
    pidfd_ = open_pidfd(pid);
    if (pidfd_ < 0) {
      if (names_a_thread(errno)) ADD_FAILURE() << thread_id_held(pid);
      return;
    }
    if (!pidfd_is_of_unreaped_child(pidfd_)) {
      release();
      ADD_FAILURE() << "process " << pid << " is not a child of this process that is not reaped yet: its number "
                    << "may name another process by now; hold it by a pidfd taken when it was known (a Process, "
                    << "or KillsAtExit::told at the read of its number)";
    }
  }
  explicit KillsAtExit(const platform::Process& started) : pid(started.pid()) {
    if (started.pidfd() >= 0) pidfd_ = ::fcntl(started.pidfd(), F_DUPFD_CLOEXEC, 0);
  }
  // `number` as the process told it, read just now; see above. Waits (within the suite's bound)
  // for the process to become `program` (a shell's `$!` is told before its child runs the program);
  // one that ended first is nothing to end.
  static KillsAtExit told(pid_t number, std::string_view program, std::string_view mark = {}) {
    return take(number, program, mark, /*wait=*/true);
  }
  // A process left waiting while this test's process runs (waits_until_the_test_ends), as told.
  static KillsAtExit told_waiter(pid_t number) { return told(number, "tail", waiter_mark()); }
  // A number read late (after its process may have ended, as a check that it did): held only if it
  // names, now, a process that waits while this very test's process runs, which no other test's
  // process does. Nothing is waited for.
  static KillsAtExit found_waiter(pid_t number) { return found(number, "tail", waiter_mark()); }
  // The same for another program, whose `mark` (a path of this test's own, say) no other test's
  // process has in its command line.
  static KillsAtExit found(pid_t number, std::string_view program, std::string_view mark) {
    return take(number, program, mark, /*wait=*/false);
  }
  // What the command line of a process that waits while this test's process runs holds, as the
  // caller's waiters are made (watched_while_the_test_runs).
  static std::string waiter_mark() { return "--pid=" + std::to_string(watched_while_the_test_runs()) + " "; }
  // The name /proc gives this program: what a fork of it that runs no other program is called.
  static std::string this_program() {
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    return comm;
  }
  KillsAtExit(KillsAtExit&& other) noexcept : pid(other.pid), pidfd_(std::exchange(other.pidfd_, -1)) {}
  KillsAtExit& operator=(KillsAtExit&& other) noexcept {
    if (this != &other) {
      kill_now();
      pid = other.pid;
      pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
  }
  KillsAtExit(const KillsAtExit&) = delete;
  KillsAtExit& operator=(const KillsAtExit&) = delete;
  ~KillsAtExit() { kill_now(); }
  // Ends the process now, if it still runs; a later call (and the destructor) do nothing more.
  // Whether the signal went (false once the held process had ended, or none was held).
  bool kill_now() {
    const bool sent = pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
    release();
    return sent;
  }
  // Whether a process is held (it had not ended when the hold was taken, and was the one meant).
  bool holds() const { return pidfd_ >= 0; }
  // Whether the process held runs still (false once it ended, or when none is held).
  bool runs() const { return pidfd_ >= 0 && !has_ended(pidfd_); }
  // The number it was held by (for the test's own looks while it runs).
  pid_t pid = 0;

 private:
  KillsAtExit() = default;
  static KillsAtExit take(pid_t number, std::string_view program, std::string_view mark, bool wait) {
    KillsAtExit held;
    held.pid = number;
    if (number <= 0) return held;
    held.pidfd_ = open_pidfd(number);
    if (held.pidfd_ < 0) {
      if (names_a_thread(errno)) ADD_FAILURE() << thread_id_held(number);
      return held;
    }
    bool ended = false;
    const auto found_it = [&] {
      ended = has_ended(held.pidfd_);
      return ended || runs(held.pidfd_, program, mark);
    };
    const bool found = wait ? eventually(found_it) : found_it();
    if (!found || ended) {
      held.release();
      if (!found && wait)
        ADD_FAILURE() << "process " << number << " did not become " << program << (mark.empty() ? "" : " with ")
                      << mark << ": not held";
    }
    return held;
  }
  static int open_pidfd(pid_t number) { return static_cast<int>(::syscall(SYS_pidfd_open, number, 0)); }
  // A pidfd refused for a number that is no process's leader names a thread (EINVAL, ENOENT from
  // kernels that give threads pidfds of their own): the test took a thread's id for a process's,
  // and what it meant to end is held by nothing. ESRCH is a number nothing has: one that ended.
  static bool names_a_thread(int error) { return error == EINVAL || error == ENOENT; }
  static std::string thread_id_held(pid_t number) {
    return "number " + std::to_string(number) + " is a thread's id, not a process's: nothing is held; hold the "
           "process (its leader's id, or a Process)";
  }
  static bool has_ended(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1;
  }
  // Whether the pidfd's process runs `program` with `mark` in its command line: read of /proc by the
  // number /proc shows for it, then that number found still its (not reaped meanwhile).
  static bool runs(int pidfd, std::string_view program, std::string_view mark) {
    const pid_t shown = platform::shown_id_of_pidfd(pidfd);
    if (shown <= 0) return false;
    const std::string folder = "/proc/" + std::to_string(shown) + "/";
    std::string comm;
    std::getline(std::ifstream(folder + "comm"), comm);
    std::string command;
    std::getline(std::ifstream(folder + "cmdline"), command, '\x7f');
    std::ranges::replace(command, '\0', ' ');
    return comm == program && (mark.empty() || command.find(mark) != std::string::npos) &&
           platform::shown_id_of_pidfd(pidfd) == shown;
  }
  void release() {
    if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  }
  int pidfd_ = -1;
};

}  // namespace quelby::testing
