// A test of a check the shared test main installs runs this test program again as its sample: the
// check only judges a whole program's tests, so the sample's verdict is read from its output and
// its end.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace quelby::testing {

struct SampleRun {
  bool started = false;
  std::string output;  // standard output and error
  int status = 0;      // as pclose gives it, through the shell
};

// What `command` (through the shell) printed and how it ended.
inline SampleRun run_captured(const std::string& command) {
  SampleRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  run.started = true;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, got);
  run.status = ::pclose(pipe);
  return run;
}

// This program again with `variable` set to `value`, running the tests `filter` names.
inline SampleRun run_this_program_as_sample(const std::string& variable, const std::string& value,
                                            const std::string& filter) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return run_captured(variable + "='" + value + "' '" + self.string() + "' --gtest_filter='" + filter + "' 2>&1");
}

}  // namespace quelby::testing
