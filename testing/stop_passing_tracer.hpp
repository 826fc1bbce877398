// Tracers for tests of ending a group or a tree whose member another process traces.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/checked_signals.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {

// What a tracer of the tests does once it traces its member.
enum class TracerDoes {
  // Takes each stop sent to the member and lets it go on; anything else reaches the member. It ends
  // once the member has, taking that end.
  let_stops_go_on,
  // Never waits: once the member ends, it stays a zombie its parent cannot reap until the tracer
  // ends (or takes that end).
  hold_its_end,
};

// A process of the account outside the member's group and tree that traces `member` (a child of the
// test, or one it holds), and does as `does` says. Its id once it traces; 0 (ended and reaped) when
// the member cannot be traced here, -1 when it could not start.
inline pid_t tracer_of(pid_t member, TracerDoes does) {
  int from_tracer[2];
  if (::pipe(from_tracer) != 0) return -1;
  const pid_t tracer = fork_test_child(ChildRuns::test_code);
  if (tracer == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::setpgid(0, 0) != 0) ::_exit(2);
    const char seized = ::ptrace(PTRACE_SEIZE, member, nullptr, nullptr) == 0 ? 'a' : 'n';
    (void)!::write(from_tracer[1], &seized, 1);
    if (seized != 'a') ::_exit(1);
    if (does == TracerDoes::hold_its_end) {
      for (;;) ::pause();
    }
    for (;;) {
      int status = 0;
      if (::waitpid(member, &status, __WALL) != member || WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
      const int number = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
      (void)::ptrace(PTRACE_CONT, member, nullptr, number == SIGSTOP ? 0 : number);
    }
  }
  ::close(from_tracer[1]);
  char seized = 0;
  const bool traces = tracer > 0 && ::read(from_tracer[0], &seized, 1) == 1 && seized == 'a';
  ::close(from_tracer[0]);
  if (tracer > 0 && !traces) {
    quelby::testing::signal_own_child(tracer, SIGKILL);
    (void)::waitpid(tracer, nullptr, 0);
    return 0;
  }
  return tracer;
}

// A tracer that takes each stop sent to `member` and lets it go on (see tracer_of).
inline pid_t tracer_letting_go_on(pid_t member) { return tracer_of(member, TracerDoes::let_stops_go_on); }

}  // namespace quelby::testing
