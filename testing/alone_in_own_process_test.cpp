#include "testing/alone_in_own_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/private_display.hpp"
#include "testing/process_environment.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

// Set in the run alone: the test's own process, which the leftover outlives no longer than.
constexpr const char* leftover_of = "QUELBY_ALONE_RUN_LEFTOVER_OF";
// Set in the leftover alone, to tell it from the run that started it.
constexpr const char* leftover_mark = "QUELBY_ALONE_RUN_LEFTOVER";

// What a run alone starts (a display, the program it tests) is ended with it when the run is ended
// at its limit: a run again of a test that took longer than its reader waited left its nested
// displays running, busy, with nobody to end them.
TEST(AloneInOwnProcess, ARunEndedAtItsLimitEndsWhatItStarted) {
  if (const char* outer = std::getenv(leftover_of)) {
    // The run alone: a process of its own that would wait until the outer test ends, then nothing
    // more, so that only its reader's limit ends the run.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    entries.push_back(std::string(leftover_mark) + "=" + outer);
    std::vector<char*> environment;
    for (auto& entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    const std::string command = waits_while_it_runs(static_cast<pid_t>(std::atoi(outer)));
    const pid_t left = fork_test_child(ChildRuns::system_calls);
    if (left == 0) {
      execle("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr), environment.data());
      _exit(127);
    }
    ASSERT_GT(left, 0);
    eventually([] { return false; }, 4 * eventually_limit);
    return;
  }
  const std::string mark = std::string(leftover_mark) + "=" + std::to_string(::getpid());
  auto leftovers = [&] { return PrivateDisplay::processes_whose_environment_holds(mark); };
  std::atomic<bool> read{false};
  std::optional<AloneRun> run;
  std::thread reader([&] {
    run = run_this_test_alone({{leftover_of, std::to_string(::getpid())}}, std::chrono::seconds(10));
    read = true;
  });
  bool started = false;
  eventually([&] {
    started = started || !leftovers().empty();
    return started || read;
  });
  reader.join();
  // A leftover that outlived the run ends once this test's process has; asked to end here too.
  const bool ended = eventually([&] { return leftovers().empty(); });
  for (const pid_t shown : leftovers()) {
    (void)signal_if_still(
        shown, [&](const platform::HeldProcess& held) { return environment_holds(held.shown(), mark); }, SIGKILL);
  }
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->ran) << run->output;
  if (!started) GTEST_SKIP() << "the run in a new process did not start its leftover within its reader's 10 s here";
  EXPECT_NE(run->why_not.find("was not read within its 10 s"), std::string::npos) << run->why_not;
  EXPECT_TRUE(ended) << "what the run alone started outlived it";
}

}  // namespace QUELBY_FILE_SCOPE
}  // namespace quelby::testing
