// Google Test's run, ending as the project's programs end, so that a thread a test left running (a
// reader that hangs, a peer's queue) never meets static objects being destroyed under it. Each test
// is checked for what it left in the temporary folder, and for a write into a pipe or socket whose
// reader had gone, which would otherwise end the program there; the threads the program's libraries
// started before any test ran are noted for the check of a test's forks, the process-wide task pool
// is rested after each test, so that no test meets the threads an earlier one had it start, and a
// test that leaves a thread of its own running fails.
#include "testing/test_main/checked_run.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process_exit.hpp"
#include "testing/broken_pipes.hpp"
#include "testing/sanitizer/thread_sanitizer.hpp"
#include "testing/task_pool.hpp"
#include "testing/test_fork.hpp"
#include "testing/threads_left.hpp"
#include "testing/tmp_entries.hpp"

namespace quelby::testing {

void run_checked_tests(int& argc, char** argv) {
  // The thread sanitizer starts its own background thread at the process's first thread, by a
  // clone of its own; started here, it is one of the threads before the tests, not one the first
  // threaded test seems to have left running or to fork beside.
  if (under_thread_sanitizer) std::thread([] {}).join();
  note_threads_before_the_tests();
  ::testing::InitGoogleTest(&argc, argv);
  ThreadsLeftCheck::install();
  TmpEntriesCheck::install();
  BrokenPipeCheck::install();
  TaskPoolRest::install();
  platform::end_process(RUN_ALL_TESTS());
}

}  // namespace quelby::testing
