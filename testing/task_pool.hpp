// The process-wide task pool is made at its first use and runs for the rest of its process: a test
// whose code under test spawned into it leaves its threads running into every later test of the
// same program, and a later test that forks a child to run its own code finds them there (see
// testing/test_fork.hpp), and fails when the program runs whole though it passes alone. Every test
// program's main installs this check: at each test's end the pool is rested once the work the test
// handed it has ended, so the next test starts with none of its threads, and the pool's next use
// starts them again. Work the test left that never ends (a timer never cancelled, a read on a
// socket still open) fails the test that left it; it stays queued and runs once the pool runs again.
// A task that never returns fails it too, and the pool then runs on unrested rather than wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime.hpp"
#include "testing/eventually.hpp"

namespace quelby::testing {

// How long a test's last work in the pool may take to end after the test: the suite's long bound,
// as the rest returns as soon as the work has ended.
inline constexpr std::chrono::milliseconds task_pool_rest_limit = eventually_limit;

// Whether the work handed to the process-wide task pool so far (a timer a call under test left, and
// what it runs) has ended, waited for within the pool's rest limit: for a test that must know no
// such work runs beside what it does next. The pool rests, and its next use starts it again.
inline bool task_pool_work_ended() {
  return platform::Runtime::rest_global_when_idle(task_pool_rest_limit) == platform::Runtime::RestOutcome::rested;
}

class TaskPoolRest : public ::testing::EmptyTestEventListener {
 public:
  // Runs before the printer of results hears of the test's end (see install), so a failure added
  // here is the test's own and printed with it.
  void OnTestEnd(const ::testing::TestInfo&) override {
    using Outcome = platform::Runtime::RestOutcome;
    const Outcome outcome = platform::Runtime::rest_global_when_idle(task_pool_rest_limit);
    if (outcome == Outcome::rested) return;
    if (outcome == Outcome::handler_stuck) {
      ADD_FAILURE() << "this test left a task in the process-wide task pool that was still running "
                    << task_pool_rest_limit.count() / 1000
                    << " s after the test (one that waits for ever holds its thread): the pool was not rested "
                       "and runs on beside it; end what the test started before it ends";
      return;
    }
    ADD_FAILURE() << "this test left work in the process-wide task pool that had not ended "
                  << task_pool_rest_limit.count() / 1000
                  << " s after the test (a timer not cancelled, a socket still read): end what the test started "
                     "before it ends";
  }

  // Appended after the checks already installed, so that it hears of a test's end before them (ends
  // are told in the reverse order): work that ends here may still remove what the test made.
  static void install() { ::testing::UnitTest::GetInstance()->listeners().Append(new TaskPoolRest); }
};

}  // namespace quelby::testing
