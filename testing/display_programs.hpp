// The one way a test starts an outside daemon: a program that serves a display (an X server, nested
// or not, a window manager, a compositing manager) or a bus (a private session bus, whose
// accessibility bus it starts on demand): a child that ends with the test's process however that
// ends.
// A test program killed by hand or by ctest's time limit runs no destructor, and such a server
// would outlive it: it keeps its display number and its sockets, and holds the output pipe of
// whoever ran the test (ctest, a shell), which then waits on a pipe nobody writes to any more.
// The kernel ends the child when the thread that forked it ends (PR_SET_PDEATHSIG), so the fork
// is made on the process's main thread, the one that lives as long as the process does; the child
// then looks whether the test was already gone before the request took hold, and ends itself if so.
// A bus ends what it started on demand with itself: the accessibility bus's launcher leaves once
// its session bus is gone, and ends its own bus and registry as it leaves.
// testing/display_programs_guard_test.cpp fails at a start of such a program made in any other way.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "testing/checked_signals.hpp"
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

// The child that execs an outside daemon.
inline pid_t fork_outside_daemon(std::source_location where = std::source_location::current()) {
  return fork_child_ending_with_test(where);
}

// Starts `program` (a path) with `args` as an outside daemon whose output goes nowhere: its id, or
// -1 when no child was made. A program that cannot be run leaves its child with exit code 127.
inline pid_t start_outside_daemon(const std::string& program, const std::vector<std::string>& args,
                                  std::source_location where = std::source_location::current()) {
  // Everything the child needs is made before the fork: it makes only system calls after it.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nowhere < 0) return -1;
  const pid_t pid = fork_outside_daemon(where);
  if (pid == 0) {
    for (int fd : {0, 1, 2}) ::dup2(nowhere, fd);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(nowhere);
  return pid;
}

// Ends an outside daemon of ours and reaps it: true when it ended on SIGTERM. An X server takes a
// SIGTERM that comes between its last look at the flag the signal sets and its sleep without
// waking, and sleeps on until its next timer (the screen saver's, ten minutes off), so the signal
// is sent again until the child ends; SIGKILL comes at the limit.
inline bool end_outside_daemon(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + limit;
  do {
    signal_own_child(pid, SIGTERM);
    const auto again = std::min(give_up, Clock::now() + std::chrono::milliseconds(200));
    do {
      const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < again);
  } while (Clock::now() < give_up);
  signal_own_child(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace quelby::testing
