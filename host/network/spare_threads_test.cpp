#include "host/network/spare_threads.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/threads_left.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quelby::network::test {
namespace {

using namespace std::chrono_literals;
constexpr auto generous = quelby::testing::eventually_limit;

// The spare threads a test's host status readers leave idle end at its end, not at their idle limit.
[[maybe_unused]] const bool spare_threads_rest_installed = [] {
  quelby::testing::ThreadsLeftCheck::rest_first(end_idle_spare_threads);
  return true;
}();

// An idle spare thread ends when the idle threads are ended, and the next job gets a thread again.
TEST(SpareThreads, AnIdleThreadEndsWhenTheIdleThreadsAreEndedAndTheNextJobStillRuns) {
  auto first = on_spare_thread([] { return ::gettid(); });
  ASSERT_EQ(first.wait_for(generous), std::future_status::ready);
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(first.get());
  end_idle_spare_threads();
  EXPECT_TRUE(quelby::testing::eventually([&] { return !std::filesystem::exists(task); }))
      << "the idle spare thread was still running";
  auto next = on_spare_thread([] { return 2; });
  ASSERT_EQ(next.wait_for(generous), std::future_status::ready);
  EXPECT_EQ(next.get(), 2);
}

TEST(SpareThreads, AJobThatHangsHoldsUpNoLaterJob) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto hanging = on_spare_thread([released] {
    (void)quelby::testing::future_ready_within(released, "the test to let the held job go");
    return 1;
  });
  // Many at once, each on a thread of its own, all done while the first still hangs.
  std::vector<std::future<std::thread::id>> later;
  for (int i = 0; i < 8; ++i) later.push_back(on_spare_thread([] { return std::this_thread::get_id(); }));
  for (auto& job : later) {
    ASSERT_EQ(job.wait_for(generous), std::future_status::ready);
    EXPECT_NE(job.get(), std::this_thread::get_id());
  }
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(hanging.wait_for(generous), std::future_status::ready);
  EXPECT_EQ(hanging.get(), 1);
}

TEST(SpareThreads, AThrowingJobReportsThroughItsFutureAndTheThreadCarriesOn) {
  auto failing = on_spare_thread([]() -> int { throw std::runtime_error("reader broke"); });
  ASSERT_EQ(failing.wait_for(generous), std::future_status::ready);
  EXPECT_THROW(failing.get(), std::runtime_error);
  auto next = on_spare_thread([] { return 7; });
  ASSERT_EQ(next.wait_for(generous), std::future_status::ready);
  EXPECT_EQ(next.get(), 7);
}

}  // namespace
}  // namespace quelby::network::test
