#include "platform/runtime.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/test_fork.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <utility>

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Generous real-time limits that only matter when something is broken.
constexpr auto patience = quelby::testing::eventually_limit;

TEST(ThreadNames, AreShortenedToWhatTheSystemKeeps) {
  const struct {
    std::string name;
    std::string shortened;
  } cases[] = {
      {"", ""},
      {"worker", "worker"},
      {"exactly-15-char", "exactly-15-char"},
      {"quelby-coordinator-poll", "quelby-coordina"},
      // "é" is two bytes; a cut between them would leave a broken character.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shorten_thread_name(c.name), c.shortened) << c.name;
  }
}

TEST(ThreadNames, NamedThreadCarriesItsShortenedName) {
  std::string seen;
  auto thread = spawn_named_thread("quelby-signal-uploader", [&] { seen = current_thread_name(); });
  thread.join();
  EXPECT_EQ(seen, "quelby-signal-u");
}

TEST(Runtime, TasksRunOnTheTaskPoolAndBlockingWorkOnTheBlockingPool) {
  Runtime runtime(Runtime::Options{.task_threads = 2, .blocking_threads = 1,
                                   .thread_name_prefix = "rt"});
  auto task = runtime.spawn([] { return current_thread_name(); });
  auto blocking = runtime.spawn_blocking([] { return current_thread_name(); });
  EXPECT_EQ(quelby::testing::value_within(task, "the task").rfind("rt-task-", 0), 0u);
  EXPECT_EQ(quelby::testing::value_within(blocking, "the blocking work"), "rt-block-0");
}

TEST(Runtime, BlockingWorkDoesNotHoldUpTasks) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
  std::promise<void> release;
  auto blocked = runtime.spawn_blocking([gate = release.get_future()]() mutable {
    (void)quelby::testing::future_ready_within(gate, "the task to let the blocking work go");
  });
  // The only blocking thread is busy; a task still runs and can let it go.
  auto task = runtime.spawn([&] {
    release.set_value();
    return 7;
  });
  EXPECT_EQ(quelby::testing::value_within(task, "the task beside the busy blocking thread"), 7);
  quelby::testing::value_within(blocked, "the blocking work once let go");
}

TEST(Runtime, ExceptionsStayInTheirFuturesAndThePoolGoesOn) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
  auto failing = runtime.spawn([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(quelby::testing::value_within(failing, "the failing task"), std::runtime_error);
  EXPECT_EQ(quelby::testing::value_within(runtime.spawn([] { return 1; }), "a task after the failed one"), 1);
}

TEST(Runtime, ManyCoroutinesWaitConcurrently) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
  // One thread carries a hundred simultaneous waits: none of them holds the thread.
  auto waiter = [&](int i) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return i;
  };
  std::vector<std::future<int>> results;
  for (int i = 0; i < 100; ++i) results.push_back(runtime.spawn(waiter(i)));
  int sum = 0;
  for (auto& result : results) sum += quelby::testing::value_within(result, "each coroutine's wait");
  EXPECT_EQ(sum, 4950);
}

TEST(Runtime, OneShotTimerFiresOnce) {
  Runtime runtime(Runtime::Options{.task_threads = 2, .blocking_threads = 1});
  std::promise<std::string> fired;
  auto timer = runtime.run_after(5ms, [&] { fired.set_value(current_thread_name()); });
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(future.get().rfind("quelby-task-", 0), 0u);
  EXPECT_FALSE(timer.pending());
}

TEST(Runtime, RepeatingTimerRunsUntilCancelled) {
  Runtime runtime(Runtime::Options{.task_threads = 2, .blocking_threads = 1});
  std::atomic<int> runs{0};
  std::latch three(3);
  auto timer = runtime.run_every(1ms, [&] {
    if (runs.fetch_add(1) < 3) three.count_down();
  });
  ASSERT_TRUE(quelby::testing::latch_open_within(three, "three runs of the repeating timer"));
  EXPECT_TRUE(timer.pending());
  timer.cancel();
  EXPECT_FALSE(timer.pending());
  // After cancel no new run starts: a marker task queued behind any run in flight sees the
  // final count, and a later check sees the same.
  const int after_cancel =
      quelby::testing::value_within(runtime.spawn([&] { return runs.load(); }), "the marker task after the cancel");
  std::promise<void> later;
  auto probe = runtime.run_after(20ms, [&] { later.set_value(); });
  auto probed = later.get_future();
  ASSERT_TRUE(quelby::testing::future_ready_within(probed, "the probe timer queued after the cancel"));
  EXPECT_EQ(runs.load(), after_cancel);
}

TEST(Runtime, CancelledOrDroppedTimersNeverFire) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
  std::atomic<bool> fired{false};
  auto cancelled = runtime.run_after(10ms, [&] { fired = true; });
  cancelled.cancel();
  { auto dropped = runtime.run_after(10ms, [&] { fired = true; }); }

  std::promise<void> later;
  auto probe = runtime.run_after(50ms, [&] { later.set_value(); });
  auto probed = later.get_future();
  ASSERT_TRUE(quelby::testing::future_ready_within(probed, "the probe timer due after the dropped ones"));
  EXPECT_FALSE(fired.load());
}

TEST(Runtime, DetachedTimerStillFires) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
  std::promise<void> fired;
  runtime.run_after(1ms, [&] { fired.set_value(); }).detach();
  EXPECT_EQ(fired.get_future().wait_for(patience), std::future_status::ready);
}

TEST(Runtime, ShutdownLetsRunningWorkEndAndDropsQueuedWork) {
  auto runtime = std::make_unique<Runtime>(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
  std::promise<void> release;
  std::latch started(1);
  auto busy = runtime->spawn([&started, gate = release.get_future()]() mutable {
    started.count_down();
    (void)quelby::testing::future_ready_within(gate, "the test to let the busy task go");
    return 5;
  });
  ASSERT_TRUE(quelby::testing::latch_open_within(started, "the busy task to start"));
  auto queued = runtime->spawn([] { return 1; });
  std::thread stopper([&] { runtime->shutdown(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(quelby::testing::value_within(busy, "the running task through the shutdown"), 5);
  runtime->shutdown();
  runtime.reset();
  // The queued task either ran before the stop took effect or was dropped; it never hangs.
  try {
    EXPECT_EQ(quelby::testing::value_within(queued, "the queued task to run or be dropped"), 1);
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::broken_promise);
  }
}

// The threads of this process whose name starts with `prefix`.
std::size_t threads_named(const std::string& prefix) {
  std::size_t found = 0;
  for (const auto& thread : quelby::testing::other_threads_of_this_process())
    if (thread.name.starts_with(prefix)) ++found;
  return found;
}

TEST(Runtime, ARestEndsThePoolsThreadsOnceTheirWorkIsDoneAndTheNextUseStartsThemAgain) {
  Runtime runtime(Runtime::Options{.task_threads = 2, .blocking_threads = 1, .thread_name_prefix = "restprobe"});
  std::promise<void> release;
  // A task that waits for blocking work it hands over, and a timer: the rest waits for both.
  auto task = runtime.spawn([&] {
    return runtime.spawn_blocking([&] {
      auto released = release.get_future();
      (void)quelby::testing::future_ready_within(released, "the test to let the blocking work go");
      return 7;
    }).get();
  });
  std::atomic<bool> fired = false;
  auto timer = runtime.run_after(50ms, [&] { fired = true; });
  std::thread releaser([&] { release.set_value(); });
  EXPECT_EQ(runtime.rest_when_idle(60s), Runtime::RestOutcome::rested);
  releaser.join();
  EXPECT_EQ(quelby::testing::value_within(task, "the task that waits for its blocking work"), 7);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(runtime.running());
  EXPECT_TRUE(quelby::testing::eventually([] { return threads_named("restprobe") == 0; }));
  // A second rest finds nothing to end; a spawn starts the threads again.
  EXPECT_EQ(runtime.rest_when_idle(60s), Runtime::RestOutcome::rested);
  EXPECT_EQ(quelby::testing::value_within(runtime.spawn([] { return 3; }), "a task after the rest"), 3);
  EXPECT_TRUE(runtime.running());
  // Each new thread takes its name as it starts.
  EXPECT_TRUE(quelby::testing::eventually([] { return threads_named("restprobe") == 3; }));
  EXPECT_EQ(quelby::testing::value_within(runtime.spawn_blocking([] { return 4; }), "blocking work after the rest"), 4);
}

TEST(Runtime, WorkUnfinishedAtTheRestsLimitIsKeptAndRunsOnceTheThreadsStartAgain) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1, .thread_name_prefix = "restkeep"});
  std::atomic<int> runs = 0;
  // A repeating timer keeps the pool's work from ever running out.
  auto timer = runtime.run_every(10ms, [&] { ++runs; });
  EXPECT_TRUE(quelby::testing::eventually([&] { return runs > 0; }));
  EXPECT_EQ(runtime.rest_when_idle(200ms), Runtime::RestOutcome::work_kept);
  EXPECT_FALSE(runtime.running());
  EXPECT_TRUE(quelby::testing::eventually([] { return threads_named("restkeep") == 0; }));
  const int before = runs;
  auto queued = runtime.spawn([] { return 5; });
  EXPECT_EQ(quelby::testing::value_within(queued, "the task queued after the rest"), 5);
  EXPECT_TRUE(quelby::testing::eventually([&] { return runs > before; }));
  timer.cancel();
}

TEST(Runtime, WorkHandedInWhileARestEndsTheThreadsStillRuns) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1, .thread_name_prefix = "resthand"});
  std::promise<std::future<int>> handed;
  // Blocking work that outlives the task pool's threads in the rest, then hands the task pool a
  // task: nobody else touches the runtime, so only the rest itself can see that it runs.
  auto blocking = runtime.spawn_blocking([&] {
    const bool task_threads_ended =
        quelby::testing::eventually([] { return threads_named("resthand-task") == 0; });
    handed.set_value(runtime.spawn([] { return 9; }));
    return task_threads_ended;
  });
  runtime.rest_when_idle(patience);
  EXPECT_TRUE(quelby::testing::value_within(blocking, "the blocking work outliving the rest"));
  auto task = quelby::testing::value_within(handed.get_future(), "the task the blocking work hands in");
  ASSERT_EQ(task.wait_for(patience), std::future_status::ready) << "the task handed in during the rest never ran";
  EXPECT_EQ(task.get(), 9);
}

TEST(Runtime, ARestAskedFromInsideThePoolsRefusesAtOnce) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1, .thread_name_prefix = "restself"});
  // The limit is far beyond the test's patience: a rest that waited for its own thread to end
  // would still be waiting when the test gives up.
  constexpr auto long_limit = std::chrono::hours(24);
  auto from_task = runtime.spawn([&] { return runtime.rest_when_idle(long_limit); });
  ASSERT_EQ(from_task.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(from_task.get(), Runtime::RestOutcome::refused);
  auto from_blocking = runtime.spawn_blocking([&] { return runtime.rest_when_idle(long_limit); });
  ASSERT_EQ(from_blocking.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(from_blocking.get(), Runtime::RestOutcome::refused);
  EXPECT_TRUE(runtime.running());
  EXPECT_EQ(quelby::testing::value_within(runtime.spawn([] { return 2; }), "a task after the refused rests"), 2);
}

TEST(Runtime, SpawnsFromAnotherThreadDuringRestsAllRun) {
  Runtime runtime(Runtime::Options{.task_threads = 2, .blocking_threads = 1, .thread_name_prefix = "restrace"});
  std::atomic<bool> done = false;
  std::atomic<int> stuck = 0;
  std::thread spawner([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      auto task = i % 2 == 0 ? runtime.spawn([i] { return i; }) : runtime.spawn_blocking([i] { return i; });
      if (task.wait_for(patience) != std::future_status::ready) {
        ++stuck;
        break;
      }
    }
    done = true;
  });
  while (!done) runtime.rest_when_idle(patience);
  spawner.join();
  EXPECT_EQ(stuck, 0) << "a spawn made while the runtime rested never ran";
}

// A handler that never returns, in the task pool or the blocking pool.
struct StuckPool {
  const char* name;
  bool blocking;
};

class RuntimeStuckHandler : public ::testing::TestWithParam<StuckPool> {};

TEST_P(RuntimeStuckHandler, ARestGivesUpOnAHandlerThatNeverReturnsAndThePoolsRunOn) {
  Runtime runtime(Runtime::Options{.task_threads = 2, .blocking_threads = 2, .thread_name_prefix = "reststuck"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(1);
  auto hold = [&] {
    started.count_down();
    (void)quelby::testing::future_ready_within(released, "the test to let the stuck handler go");
    return 1;
  };
  auto stuck = GetParam().blocking ? runtime.spawn_blocking(hold) : runtime.spawn(hold);
  ASSERT_TRUE(quelby::testing::latch_open_within(started, "the stuck handler to start"));
  auto rest = std::async(std::launch::async, [&] { return runtime.rest_when_idle(200ms); });
  // However the test ends, the handler is let go before anything it holds is destroyed.
  bool let_go = false;
  auto let_it_go = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  struct AtEnd {
    decltype(let_it_go)& fn;
    ~AtEnd() { fn(); }
  } at_end{let_it_go};

  ASSERT_EQ(rest.wait_for(patience), std::future_status::ready) << "the rest waited for a handler that never returns";
  EXPECT_EQ(rest.get(), Runtime::RestOutcome::handler_stuck);
  EXPECT_TRUE(runtime.running());
  // Both pools still take work beside the held thread.
  auto task = runtime.spawn([] { return 3; });
  auto blocking = runtime.spawn_blocking([] { return 4; });
  ASSERT_EQ(task.wait_for(patience), std::future_status::ready);
  ASSERT_EQ(blocking.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(task.get(), 3);
  EXPECT_EQ(blocking.get(), 4);

  // Once the handler returns, its thread serves on and the next rest ends every thread.
  let_it_go();
  EXPECT_EQ(quelby::testing::value_within(stuck, "the handler once let go"), 1);
  EXPECT_EQ(runtime.rest_when_idle(patience), Runtime::RestOutcome::rested);
  EXPECT_FALSE(runtime.running());
  EXPECT_TRUE(quelby::testing::eventually([] { return threads_named("reststuck") == 0; }));
  EXPECT_EQ(quelby::testing::value_within(runtime.spawn_blocking([] { return 5; }), "blocking work after the rest"), 5);
}

// The stuck handler returns the moment the rest that gave up on it restarts its context, before the
// pool's guard is back: its thread must serve on (or be made again), never leave a pool with no
// thread while the runtime says it runs.
TEST_P(RuntimeStuckHandler, AHandlerReturningAsTheRestRestartsItsContextLeavesThePoolServing) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1, .thread_name_prefix = "restturn"});
  boost::asio::io_context& context = GetParam().blocking ? runtime.blocking_context() : runtime.context();
  for (int round = 0; round < 3; ++round) {
    std::latch started(1);
    auto hold = [&] {
      started.count_down();
      while (!context.stopped()) std::this_thread::yield();
      while (context.stopped()) std::this_thread::yield();
      return 1;
    };
    auto stuck = GetParam().blocking ? runtime.spawn_blocking(hold) : runtime.spawn(hold);
    ASSERT_TRUE(quelby::testing::latch_open_within(started, "the returning handler to start"));
    ASSERT_EQ(runtime.rest_when_idle(100ms), Runtime::RestOutcome::handler_stuck);
    ASSERT_EQ(stuck.wait_for(patience), std::future_status::ready);
    auto task = runtime.spawn([] { return 3; });
    auto blocking = runtime.spawn_blocking([] { return 4; });
    ASSERT_EQ(task.wait_for(patience), std::future_status::ready) << "round " << round << ": the task pool has no thread";
    ASSERT_EQ(blocking.wait_for(patience), std::future_status::ready)
        << "round " << round << ": the blocking pool has no thread";
  }
}

INSTANTIATE_TEST_SUITE_P(Pools, RuntimeStuckHandler,
                         ::testing::Values(StuckPool{"TaskPool", false}, StuckPool{"BlockingPool", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Runtime, AShutDownRuntimeStaysDownAfterARest) {
  Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1, .thread_name_prefix = "restdown"});
  runtime.shutdown();
  EXPECT_EQ(runtime.rest_when_idle(60s), Runtime::RestOutcome::rested);
  auto never = runtime.spawn([] { return 1; });
  EXPECT_FALSE(runtime.running());
  EXPECT_EQ(threads_named("restdown"), 0u);
}

TEST(Runtime, GlobalRuntimeIsSharedAndWorks) {
  EXPECT_EQ(&Runtime::global(), &Runtime::global());
  EXPECT_EQ(quelby::testing::value_within(Runtime::global().spawn([] { return 42; }), "a task of the global runtime"), 42);

}

TEST(CurrentThreadRuntime, BlockOnReturnsValuesOnTheCallingThread) {
  CurrentThreadRuntime runtime;
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(runtime.block_on([&] { return std::this_thread::get_id(); }), caller);
  EXPECT_EQ(runtime.block_on([] { return std::string("done"); }), "done");
  runtime.block_on([] {});
}

TEST(CurrentThreadRuntime, BlockOnRunsCoroutinesToTheirEnd) {
  CurrentThreadRuntime runtime;
  auto healthy = [](int code) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return code == 200;
  };
  EXPECT_TRUE(runtime.block_on(healthy(200)));
  // A callable that gives a coroutine is run through, and the runtime can be used again.
  EXPECT_FALSE(runtime.block_on([&] { return healthy(500); }));
}

TEST(CurrentThreadRuntime, BlockOnWaitsForWorkFinishedElsewhere) {
  // The pool's thread still holds work for this runtime as the timer's handler finishes, so this
  // runtime must outlive the pool: declared first, it is destroyed after the pool's threads end.
  CurrentThreadRuntime runtime;
  Runtime pool(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
  // The coroutine runs here but its timer lives on another runtime's context.
  auto waits_elsewhere = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(pool.context(), 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 3;
  };
  EXPECT_EQ(runtime.block_on(waits_elsewhere()), 3);
}

TEST(CurrentThreadRuntime, ExceptionsComeOutOfBlockOn) {
  CurrentThreadRuntime runtime;
  EXPECT_THROW(runtime.block_on([]() -> int { throw std::logic_error("broken"); }),
               std::logic_error);
}

}  // namespace
}  // namespace quelby::platform
