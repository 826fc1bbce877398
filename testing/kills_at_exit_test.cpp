#include "testing/kills_at_exit.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "testing/eventually.hpp"

namespace quelby::testing {
namespace {

// What a shell started for the case left in a session of its own, as it printed it; its output is
// a pipe the leftover holds.
struct Left {
  platform::Process shell;
  pid_t pid = 0;
};
Left leave_in_a_session(const std::string& command) {
  platform::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "setsid " + command + " & echo $!"};
  options.stdout_target = platform::StdioTarget::pipe();
  auto shell = platform::start_process(options);
  EXPECT_TRUE(shell) << shell.error().text();
  Left left{std::move(*shell)};
  std::string line;
  for (char c = 0; ::read(left.shell.stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  left.pid = static_cast<pid_t>(std::atoi(line.c_str()));
  EXPECT_TRUE(left.shell.wait());
  return left;
}

// Whether the pipe's other end is still held by someone (no end of file yet).
bool still_held(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

// A test killed outright runs no destructor: what it left ends by itself once it is gone, and held
// the test's pipe until then.
TEST(KillsAtExit, WhatATestLeftEndsOnceTheTestIsKilledOutright) {
  platform::ProcessOptions stands_for_the_test;
  stands_for_the_test.program = "/bin/sleep";
  stands_for_the_test.args = {"600"};
  auto test = platform::start_process(stands_for_the_test);
  ASSERT_TRUE(test) << test.error().text();
  Left left = leave_in_a_session(waits_while_it_runs(test->pid()));
  ASSERT_GT(left.pid, 0);
  const KillsAtExit ends_it{left.pid};
  ASSERT_TRUE(eventually([&] { return ::getsid(left.pid) == left.pid; }));
  EXPECT_TRUE(still_held(left.shell.stdout_pipe())) << "the leftover let the test's pipe go";
  ASSERT_TRUE(test->kill(SIGKILL));
  ASSERT_TRUE(test->wait());
  EXPECT_TRUE(eventually([&] { return !platform::process_alive(left.pid); })) << "it outlived the test";
  EXPECT_TRUE(eventually([&] { return !still_held(left.shell.stdout_pipe()); }));
}

// The guard ends what it holds at its scope's end, or at once when asked; a pid that names another
// program than the one asked for is not held, and nothing is sent to it.
TEST(KillsAtExit, ItEndsTheProcessItHoldsAndNoOtherProgram) {
  Left left = leave_in_a_session(waits_until_the_test_ends());
  ASSERT_GT(left.pid, 0);
  ASSERT_TRUE(eventually([&] {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(left.pid) + "/comm"), comm);
    return comm == "tail";
  }));
  {
    KillsAtExit not_it{left.pid, "sleep"};
    EXPECT_FALSE(not_it.holds());
  }
  EXPECT_TRUE(platform::process_alive(left.pid));
  {
    const KillsAtExit ends_it{left.pid, "tail"};
    EXPECT_TRUE(ends_it.holds());
  }
  EXPECT_TRUE(eventually([&] { return !platform::process_alive(left.pid); }));
  // Ended, its pid may be another's by now: a guard made then holds nothing that kill_now reaches.
  KillsAtExit late{left.pid, "tail"};
  EXPECT_FALSE(late.holds());
  late.kill_now();
}

}  // namespace
}  // namespace quelby::testing
