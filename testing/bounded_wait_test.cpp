/*
 * Runs each bounded wait both ways: on something that arrives, checking the value, state or exit
 * status handed back, and on something that never does, checking the failure it reports. The
 * second kind is wrapped in EXPECT_NONFATAL_FAILURE, which takes in the expected failure and wants
 * exactly one holding the given text, so a wrong return value inside it, a second failure, fails
 * the test too. For processes, waitpid then confirms that the child is gone.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/test_fork.hpp"

namespace QUELBY_FILE_SCOPE {
using namespace std::chrono_literals;
using quelby::testing::WaitRanOut;

// Short limits: each wait below is one that never ends, whose run-out is what is checked.
constexpr auto never_comes = 100ms;

// Whether `pid` is no child of this process left to reap (it ended and was waited for).
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(BoundedWait, AReadyFutureGivesItsValueOrWhatItThrowsAndOneNeverReadyFailsSayingWhatItWaitedFor) {
  std::promise<int> given;
  auto value = given.get_future();
  given.set_value(7);
  EXPECT_EQ(quelby::testing::value_within(value, "the value"), 7);
  // The temporary future lives until the full expression ends, so value_within can wait on it and
  // move the 8 out.
  EXPECT_EQ(quelby::testing::value_within(std::async(std::launch::async, [] { return 8; }), "a made future"), 8);
  std::promise<int> failing;
  auto thrown = failing.get_future();
  failing.set_exception(std::make_exception_ptr(std::logic_error("its own")));
  // WaitRanOut derives from runtime_error, not logic_error, so a wait that ran out could not pass
  // for the stored exception.
  EXPECT_THROW(quelby::testing::value_within(thrown, "the failing value"), std::logic_error);

  // Stays in scope without a value: destroying the promise would make the future ready with a
  // broken_promise error, and nothing would run out.
  std::promise<int> kept;
  auto never = kept.get_future();
  // The expected text leaves out the milliseconds, since the sanitizers may lengthen the 100 ms
  // limit.
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW(quelby::testing::value_within(never, "the kept answer", never_comes), WaitRanOut),
                          "for the kept answer, which never came");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(quelby::testing::future_ready_within(never, "the kept answer", never_comes)),
                          "for the kept answer, which never came");
}

TEST(BoundedWait, AnOpenLatchIsSeenAndAClosedOneFailsSayingWhatItWaitedFor) {
  std::latch open(1);
  open.count_down();
  EXPECT_TRUE(quelby::testing::latch_open_within(open, "the open latch"));
  std::latch closed(1);
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(quelby::testing::latch_open_within(closed, "the closed latch", never_comes)),
                          "for the closed latch, which never came");
  closed.count_down();
}

// A started process that ends gives its status; one that does not is failed, then killed and
// reaped, so that the test goes on and nothing is left behind.
TEST(BoundedWait, AProcessThatEndsGivesItsStatusAndOneThatDoesNotIsFailedKilledAndReaped) {
  quelby::platform::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exit 3"};
  auto ending = quelby::platform::start_process(options);
  ASSERT_TRUE(ending) << ending.error().text();
  const auto status = quelby::testing::ended_within(*ending, "the ending shell");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, std::optional<int>(3));

  // With exec the sleep takes over the shell's pid, so the kill reaches it directly and no
  // grandchild outlives the test.
  options.args = {"-c", "exec sleep 600"};
  auto staying = quelby::platform::start_process(options);
  ASSERT_TRUE(staying) << staying.error().text();
  // Noted before the wait, which reaps the child, so that reaped() can ask about it afterwards.
  const pid_t pid = staying->pid();
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(quelby::testing::ended_within(*staying, "the sleeping shell", never_comes)),
                          "for the sleeping shell to end, which it did not: killed");
  EXPECT_TRUE(reaped(pid)) << "the process that did not end was left running or unreaped";
}

TEST(BoundedWait, AHeldChildLetGoGivesItsCodeAndOneNeverLetGoIsFailedKilledAndReaped) {
  quelby::testing::HeldChild released([] { return 4; });
  quelby::testing::HeldChild held([] { return 5; });
  ASSERT_TRUE(released.forked() && held.forked());
  // Only this child is let go; the other stays held until ended_within kills it.
  ASSERT_TRUE(released.release());
  // The optional compares equal to 4 only when it holds 4, so a wait without a status fails here
  // as well.
  EXPECT_EQ(quelby::testing::ended_within(released, "the released child"), 4);
  const pid_t pid = held.pid();
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(quelby::testing::ended_within(held, "the held child", never_comes)),
                          "for the held child to end, which it did not: killed");
  EXPECT_TRUE(reaped(pid)) << "the child that did not end was left running or unreaped";
  EXPECT_EQ(held.wait(), -1) << "a child reaped by the bounded wait was waited for again";
}

}  // namespace QUELBY_FILE_SCOPE
