// A test that needs what its process can hold only once (a toolkit's default display with another
// screen than the one an earlier test of the program opened) runs again, alone, in a new process of
// its own program, and the test takes that run's verdict: so the program passes run whole as it
// does when each test runs alone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/child_output.hpp"

namespace quelby::testing {

struct AloneRun {
  bool ran = false;  // false when the program could not be started or read
  int code = -1;
  std::string output;
};

// Runs the calling test alone in a new process of this program, its output read whole within
// `limit` (a test that takes longer is ended and not read); `env_set` is set in that process's
// environment.
inline AloneRun run_this_test_alone(const platform::EnvironmentList& env_set = {},
                                    std::chrono::milliseconds limit = eventually_limit) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (test == nullptr || ec) return {};
  platform::ProcessOptions options;
  options.program = program;
  options.args = {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()};
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::inherit();
  options.env_set = env_set;
  auto child = platform::start_process(options);
  if (!child) return {};
  AloneRun run;
  auto output = stdout_of(*child, limit);
  if (!output) (void)child->kill();
  auto status = ended_within(*child, "the test run alone in its own process");
  if (!output || !status) return {};
  run.ran = true;
  run.code = status->exit_code();
  run.output = std::move(*output);
  return run;
}

}  // namespace quelby::testing
