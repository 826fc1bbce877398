// Starting a program in a job the way the job tests do: its output on a pipe the test reads, its
// input on one where the test writes to it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace quelby::testing {

enum class JobProgramInput { none, pipe };

// `program` with `args`, started in `job`.
inline platform::OsResult<platform::Process> start_in_job(platform::Job& job, std::string program,
                                                          std::vector<std::string> args,
                                                          JobProgramInput input = JobProgramInput::none) {
  platform::ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  if (input == JobProgramInput::pipe) options.stdin_target = platform::StdioTarget::pipe();
  options.stdout_target = platform::StdioTarget::pipe();
  options.job = &job;
  return platform::start_process(options);
}

}  // namespace quelby::testing
