#include "testing/bounded_wait.hpp"
#include "testing/test_fork.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

// A thread that waits until it is let go, as a listener or a fixture's server waits for work.
class WaitingThread {
 public:
  WaitingThread()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return stop_; });
        }) {}
  ~WaitingThread() { end(); }
  void end() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

// The exit code of a child that ended, or -1.
int exit_code_of(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The fork's answer and its errno.
std::pair<pid_t, int> forked_with_failure_checked(ChildRuns runs, bool failure_expected) {
  pid_t child = -2;
  errno = 0;
  if (failure_expected) {
    EXPECT_NONFATAL_FAILURE(child = fork_test_child(runs), "1 other thread(s) of the process ran");
  } else {
    child = fork_test_child(runs);
  }
  if (child == 0) ::_exit(7);
  return {child, errno};
}

TEST(TestFork, AChildOfTheTestsCodeIsForkedOnlyWhileNoOtherThreadRuns) {
  struct Case {
    const char* name;
    ChildRuns runs;
    bool thread_running;
    bool refused;
  };
  for (const Case& c : {
           Case{"the test's code, alone", ChildRuns::test_code, false, false},
           Case{"the test's code beside a waiting thread", ChildRuns::test_code, true, true},
           Case{"system calls only, beside a waiting thread", ChildRuns::system_calls, true, false},
           Case{"system calls only, alone", ChildRuns::system_calls, false, false},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<WaitingThread> other;
    if (c.thread_running) other.emplace();
    const auto [child, error] = forked_with_failure_checked(c.runs, c.refused);
    other.reset();
    if (c.refused) {
      EXPECT_EQ(child, -1);
      EXPECT_EQ(error, EDEADLK);
    } else {
      ASSERT_GT(child, 0);
      EXPECT_EQ(exit_code_of(child), 7);
    }
  }
}

TEST(TestFork, AThreadJoinedJustBeforeTheForkIsNoOtherThread) {
  // Many rounds, so that a fork right after a join meets the moment the joined thread's task
  // has not yet left the process.
  for (int round = 0; round < 200; ++round) {
    std::thread([] {}).join();
    const pid_t child = fork_test_child(ChildRuns::test_code);
    if (child == 0) ::_exit(7);
    ASSERT_GT(child, 0) << "round " << round;
    ASSERT_EQ(exit_code_of(child), 7) << "round " << round;
  }
}

TEST(TestFork, TheRefusalNamesTheThreadsThatRan) {
  WaitingThread first, second;
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(fork_test_child(ChildRuns::test_code), -1), "2 other thread(s)");
}

TEST(TestFork, AHeldChildRunsItsWorkOnlyOnceLetGo) {
  struct Case {
    const char* name;
    bool released;
  };
  for (const Case& c : {Case{"let go", true}, Case{"never let go", false}}) {
    SCOPED_TRACE(c.name);
    int ran[2];
    ASSERT_EQ(::pipe2(ran, O_CLOEXEC), 0);
    std::optional<HeldChild> held;
    held.emplace([&] {
      (void)!::write(ran[1], "r", 1);
      return 5;
    });
    ASSERT_TRUE(held->forked());
    ::close(ran[1]);
    // Threads may run once the child is forked: it waits in a read alone.
    WaitingThread other;
    if (c.released) {
      EXPECT_TRUE(held->release());
      EXPECT_EQ(ended_within(*held, "the released child"), 5);
    } else {
      held.reset();  // as a test that returned early: the child ends without its work
    }
    char byte = 0;
    EXPECT_EQ(::read(ran[0], &byte, 1), c.released ? 1 : 0) << "whether the work ran";
    ::close(ran[0]);
  }
}

// What the test learns after the fork (a port, a name) reaches the child whole, also when it is
// more than a pipe holds at once.
TEST(TestFork, AHeldChildIsHandedWhatTheTestToldItAtTheRelease) {
  for (const std::string& told : {std::string(), std::string("127.0.0.1:43117"), std::string(300000, 'p') + "end"}) {
    SCOPED_TRACE(told.size());
    HeldChild held([&](const std::string& given) { return given == told ? 0 : 1; });
    ASSERT_TRUE(held.forked());
    WaitingThread other;
    EXPECT_TRUE(held.release(told));
    EXPECT_EQ(ended_within(held, "the told child"), 0) << "the child was handed another text";
  }
}

TEST(TestFork, AHeldChildTheTestNeverWaitedForGoesWithItsHolder) {
  pid_t pid = -1;
  {
    HeldChild held([] {
      ::pause();
      return 0;
    });
    ASSERT_TRUE(held.forked());
    pid = held.pid();
    ASSERT_TRUE(held.release());
  }
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << "the child still runs, or was never reaped";
  EXPECT_EQ(errno, ESRCH);
}


// Two children held at once, as a test that needs a second start and a client of another account
// forks both before its threads: the second was forked while the first's release pipe was open, so
// it holds that pipe's end too. The first, released, must go on to its work (and end) while the
// second still waits for its own release; it waited for an end of its release that the second's
// copy kept from coming.
TEST(TestFork, AHeldChildLetGoRunsWhileAnotherHeldChildStillWaits) {
  HeldChild first([] { return 0; });
  HeldChild second([] { return 0; });
  ASSERT_TRUE(first.forked());
  ASSERT_TRUE(second.forked());
  ASSERT_TRUE(first.release());
  const bool first_ended = eventually([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(first.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == first.pid();
  });
  ASSERT_TRUE(second.release());
  EXPECT_TRUE(first_ended) << "the first child, let go, did not end while the second was held";
  EXPECT_EQ(ended_within(first, "the first child"), 0);
  EXPECT_EQ(ended_within(second, "the second child"), 0);

}

}  // namespace
}  // namespace quelby::testing
