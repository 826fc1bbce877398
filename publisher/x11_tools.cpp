#include "publisher/x11_tools.hpp"

#include <algorithm>

#include "publisher/child_environment.hpp"

namespace quelby::publisher {

std::expected<platform::ProcessOptions, std::string> tool_options(const std::string& program,
                                                                  std::vector<std::string> args,
                                                                  const std::string& display) {
  auto path = platform::find_on_path(program);
  if (!path) return std::unexpected(program + ": not found on the search path");
  platform::ProcessOptions options = child_process_options(*path, {{"DISPLAY", display}});
  options.argv0 = program;
  options.args = std::move(args);
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  return options;
}

std::expected<ToolExit, std::string> run_tool_for_exit(const std::string& program, std::vector<std::string> args,
                                                       const std::string& display, std::chrono::milliseconds limit) {
  auto options = tool_options(program, std::move(args), display);
  if (!options) return std::unexpected(options.error());
  options->stdout_target = platform::StdioTarget::pipe();
  // In a kill-on-close job: what the tool starts ends with the read, whichever way the read ends.
  platform::Job job(/*kill_on_close=*/true);
  options->job = &job;
  auto started = platform::start_process(*options);
  if (!started) return std::unexpected(program + ": " + started.error().text());
  auto& process = *started;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The read ends with the tool, though something it left may still hold the pipe; a tool that
  // says more than the limit is ended there.
  auto read = platform::read_to_end_bounded(process.stdout_pipe(), tool_output_limit, deadline, process.wait_handle());
  if (!read || !read->finished()) {
    (void)job.terminate();
    (void)process.wait_for(limit);
    if (!read) return std::unexpected(program + ": " + read.error().text());
    if (read->end == platform::BoundedOutput::End::cap)
      return std::unexpected(program + ": said more than " + std::to_string(tool_output_limit) + " bytes");
    return std::unexpected(program + ": timed out");
  }
  auto status = process.wait_for(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now()),
                                          std::chrono::milliseconds(0)));
  (void)job.terminate();
  if (!status || !*status) {
    (void)process.wait_for(limit);
    return std::unexpected(program + ": timed out");
  }
  if (!(*status)->code) return std::unexpected(program + ": exit status " + std::to_string((*status)->exit_code()));
  return ToolExit{*(*status)->code, std::move(read->text)};
}

std::expected<std::string, std::string> run_tool(const std::string& program, std::vector<std::string> args,
                                                 const std::string& display, std::chrono::milliseconds limit) {
  auto ran = run_tool_for_exit(program, std::move(args), display, limit);
  if (!ran) return std::unexpected(ran.error());
  if (ran->code != 0) return std::unexpected(program + ": exit status " + std::to_string(ran->code));
  return std::move(ran->output);
}

}  // namespace quelby::publisher
