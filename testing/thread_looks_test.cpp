#include "testing/thread_looks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/bounded_wait.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

// The look is read while its thread waits, and again once the thread got past and ended, as a
// test whose code under test lets the thread through reads it: the thread is then seen asleep in
// nothing (before, the look lived on the ended thread's stack and the reading was of freed memory).
TEST(ThreadLook, SeesTheThreadInItsWaitAndNothingOnceItEnded) {
  if (!ThreadLook::works_here()) GTEST_SKIP() << "a thread's system call cannot be read here";
  ThreadLook look;
  EXPECT_FALSE(look.sleeps_in({SYS_futex})) << "a look no thread took sees a wait";
  std::mutex held;
  held.lock();
  std::atomic<bool> through = false;
  std::thread waiter([&] {
    look.take();
    const std::lock_guard turn(held);
    through = true;
  });
  EXPECT_TRUE(eventually([&] { return look.sleeps_in({SYS_futex}); }));
  EXPECT_FALSE(look.sleeps_in({SYS_clock_nanosleep, SYS_nanosleep}));
  EXPECT_FALSE(through);
  held.unlock();
  waiter.join();
  EXPECT_TRUE(through);
  EXPECT_FALSE(look.sleeps_in({SYS_futex})) << "an ended thread is seen asleep";
}

}  // namespace
}  // namespace quelby::testing
