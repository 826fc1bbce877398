// A process a test started outside its own reach (a descendant that left its parent's session, say)
// that must not outlive the test, whatever the test found about it, and however the test ended.
//
// Two halves, because neither is enough alone: such a process runs `waits_until_the_test_ends()`,
// which ends by itself once the test's process is gone (killed outright by its runner, where no
// destructor runs); and the test holds it in a KillsAtExit, which ends it when the test's scope ends
// (passed or failed). A KillsAtExit holds the process itself (a pidfd taken while it is known to
// run), never its number: once it ended, its pid may be another program's, which is left alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.hpp"
#include "platform/process_facts.hpp"

namespace quelby::testing {

// The test program's own process, as it was when it started: a child forked for a case (to run as
// another account, say) ends long before the test does and may be the very thing under test.
inline const pid_t test_process = ::getpid();

// A shell command that waits, doing nothing, until it is ended or until the test's process (or
// `watched`) has ended, whichever comes first (it looks once a second). What a test leaves in a session or group
// of its own runs this rather than a long sleep. It keeps what it was given as its output open (as
// descriptor 3) without writing there: tail itself ends once the reader of its output is gone, and
// a test's leftover often stands for one that holds a pipe its reader has let go.
inline std::string waits_while_it_runs(pid_t watched) {
  return "tail -s 1 -f /dev/null --pid=" + std::to_string(watched) + " 3>&1 >/dev/null";
}
inline std::string waits_until_the_test_ends() { return waits_while_it_runs(test_process); }

// Whether the process this namespace's kernel calls name `own` (a child's id, a script's $! or $$)
// still runs, as /proc tells it: platform::process_alive takes /proc's ids, which under an outer
// namespace's /proc name other processes.
inline bool runs_by_own_id(pid_t own) {
  return own > 0 && platform::process_alive(platform::shown_id_of_own(own, platform::proc_table_view()));
}

// The test's process as a script finds it under /proc ("/proc/<id>"), for a script that watches for
// the test's end there: under an outer namespace's /proc, test_process names another process there,
// or none. Asked from the test's own process.
inline std::string test_process_in_proc() {
  return "/proc/" + std::to_string(platform::this_process_id_as_proc_shows_it());
}

struct KillsAtExit {
  // `target` must be known to run as the process meant (it just said its pid, say). With `program`
  // given, a process that is no longer that program (`/proc/PID/comm`) is not held: a pid read
  // after the process may have ended names whatever took it next.
  explicit KillsAtExit(pid_t target, std::string_view program = {}) : pid(target) {
    if (pid <= 0) return;
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    // One that ended already (a zombie no one reaped yet) is nothing to end.
    pollfd ended{pidfd, POLLIN, 0};
    if (::poll(&ended, 1, 0) == 1) {
      release();
      return;
    }
    if (program.empty()) return;
    // The pidfd names one process from now on; the name read after it is that process's while it
    // still runs (a process that ended meanwhile is left alone either way).
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    if (comm != program) release();
  }
  KillsAtExit(const KillsAtExit&) = delete;
  KillsAtExit& operator=(const KillsAtExit&) = delete;
  ~KillsAtExit() {
    kill_now();
    release();
  }
  // Ends the process now, if it still runs; a later call (and the destructor) do nothing more.
  void kill_now() {
    if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    release();
  }
  // Whether a process is held (it ran when the guard was made, and was the program asked for).
  bool holds() const { return pidfd >= 0; }
  pid_t pid;

 private:
  void release() {
    if (pidfd >= 0) ::close(std::exchange(pidfd, -1));
  }
  int pidfd = -1;
};

}  // namespace quelby::testing
