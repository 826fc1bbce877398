#include "testing/threads_left.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "testing/sample_run.hpp"

namespace QUELBY_FILE_SCOPE {

constexpr const char* sample_variable = "QUELBY_THREADS_LEFT_SAMPLE";

// A thread of the sample that waits on a pipe nobody writes: it runs until the process ends.
void start_thread_that_waits_for_ever(const char* name) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread([fds, name] {
    ::pthread_setname_np(::pthread_self(), name);
    char byte;
    (void)::read(fds[0], &byte, 1);
  }).detach();
}

// A thread of the sample that runs until the program rests it at its test's end, and then ends by
// itself, unjoined, a moment later: the check waits for it.
void start_thread_that_ends_once_rested() {
  static std::atomic<bool> rested = false;
  quelby::testing::ThreadsLeftCheck::rest_first([] { rested = true; });
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "ends-on-rest");
    while (!rested) std::this_thread::yield();
  }).detach();
}

// A test that leaves a thread of its own running fails, naming the thread and what started it, and
// the program goes on to its next test, which is not blamed for it; a thread that ends by itself soon
// after its test, and a thread kept for the process by name, fail nothing. The program runs these tests
// again as the sample, which starts the thread the variable says.
TEST(ThreadsLeft, ATestThatLeavesAThreadRunningFailsNamingItAndTheNextIsNotBlamed) {
  if (const char* sample = std::getenv(sample_variable)) {
    const std::string how = sample;
    if (how == "left") start_thread_that_waits_for_ever("left-behind");
    if (how == "kept") start_thread_that_waits_for_ever("gdbus");
    if (how == "ending") start_thread_that_ends_once_rested();
    return;
  }
  struct Case {
    const char* how;
    bool fails;
  };
  for (const auto& [how, fails] : {Case{"left", true}, Case{"ending", false}, Case{"kept", false}, Case{"none", false}}) {
    SCOPED_TRACE(how);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A thread that never ends is waited for as long as the check waits, a quarter of the test's
    // limit: a short limit makes that wait short, and a slow machine cannot end such a thread in it.
    // A thread that ends by itself is given the suite's own limit to do so, so that a loaded
    // machine's late end is not read as a thread left running.
    const std::string limit = std::string_view(how) == "left" ? "QUELBY_TEST_TIME_LIMIT=8 " : "";
    const auto run = quelby::testing::run_captured(
        limit + sample_variable + "='" + how + "' '" + self +
        "' --gtest_filter='ThreadsLeft.ATestThatLeavesAThreadRunningFailsNamingItAndTheNextIsNotBlamed:"
        "ThreadsLeft.TheNextTestRuns' 2>&1");
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status) != 0, fails) << run.output;
    const bool named = run.output.find("left 1 thread(s) running") != std::string::npos &&
                       run.output.find("'left-behind' (thread ") != std::string::npos &&
                       run.output.find("start_thread_that_waits_for_ever") != std::string::npos;
    EXPECT_EQ(named, fails) << run.output;
    EXPECT_NE(run.output.find("[       OK ] ThreadsLeft.TheNextTestRuns"), std::string::npos) << run.output;
  }
}

// The sample's second test: it starts nothing, and passes whatever the first left.
TEST(ThreadsLeft, TheNextTestRuns) { SUCCEED(); }

}  // namespace
