// The one way a test starts a program that serves a display (an X server, nested or not, a window
// manager, a compositing manager): a child that ends with the test's process however that ends.
// A test program killed by hand or by ctest's time limit runs no destructor, and such a server
// would outlive it: it keeps its display number and its sockets, and holds the output pipe of
// whoever ran the test (ctest, a shell), which then waits on a pipe nobody writes to any more.
// The kernel ends the child when the thread that forked it ends (PR_SET_PDEATHSIG), so the fork
// is made on the process's main thread, the one that lives as long as the process does; the child
// then looks whether the test was already gone before the request took hold, and ends itself if so.
// testing/display_programs_guard_test.cpp fails at a start of such a program made in any other way.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <source_location>

#include "testing/test_fork.hpp"

namespace quelby::testing {

// The exit code of a child whose test was gone before the child could ask to end with it.
inline constexpr int display_program_orphaned = 127;

// Forks a child that makes only system calls (as ChildRuns::system_calls) until it execs or ends,
// and that the system kills once this process ends: a display's program, or any other child that
// must never outlive the test (a busy loop that loads the machine). Answers as fork(): 0 in the
// child, the child's id in the test, -1 when no child was made. Called on a thread other than the
// process's main one, the test fails: the child would end with that thread instead.
inline pid_t fork_child_ending_with_test(std::source_location where = std::source_location::current()) {
  const pid_t test = ::getpid();
  if (::gettid() != test) {
    ADD_FAILURE() << "a child that is to end with the test is forked on a thread of the test other than its main "
                     "one, and would be killed when that thread ends";
    return -1;
  }
  const pid_t pid = fork_test_child(ChildRuns::system_calls, where);
  if (pid == 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)) ::_exit(display_program_orphaned);
  return pid;
}

// The child that execs a display's program.
inline pid_t fork_display_program(std::source_location where = std::source_location::current()) {
  return fork_child_ending_with_test(where);
}

}  // namespace quelby::testing
