// A test that needs what its process can hold only once (a toolkit's default display with another
// screen than the one an earlier test of the program opened) runs again, alone, in a new process of
// its own program, and the test takes that run's verdict: so the program passes run whole as it
// does when each test runs alone.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/child_output.hpp"

namespace quelby::testing {

struct AloneRun {
  bool ran = false;  // false when the program could not be started or read
  int code = -1;
  std::string output;
  std::string why_not;  // when it did not run: why
};

inline AloneRun alone_run_not_had(std::string why) {
  AloneRun run;
  run.why_not = std::move(why);
  return run;
}

// Runs the calling test alone in a new process of this program, its output read whole within
// `limit` (a test that takes longer is ended and not read); `env_set` is set in that process's
// environment. The run has a process group of its own, ended whole at the limit: what it started
// (its displays, the programs it tests) goes with it, rather than running on with nobody to end it.
inline AloneRun run_this_test_alone(const platform::EnvironmentList& env_set = {},
                                    std::chrono::milliseconds limit = eventually_limit) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (test == nullptr || ec) return alone_run_not_had("this program's own file or its test was not found");
  platform::ProcessOptions options;
  options.program = program;
  options.args = {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()};
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::inherit();
  options.env_set = env_set;
  options.new_process_group = true;
  auto child = platform::start_process(options);
  if (!child) return alone_run_not_had("it could not be started");
  AloneRun run;
  auto output = stdout_of(*child, limit);
  if (!output) {
    (void)signal_own_childs_group(child->pid(), SIGKILL);
    (void)child->kill();
  }
  auto status = ended_within(*child, "the test run alone in its own process");
  if (!output) {
    return alone_run_not_had("it was not read within its " + std::to_string(sanitizer_scaled(limit).count() / 1000) +
                             " s, and was ended with all it started");
  }
  if (!status) return alone_run_not_had("its end could not be learnt");
  run.ran = true;
  run.code = status->exit_code();
  run.output = std::move(*output);
  return run;
}

}  // namespace quelby::testing
