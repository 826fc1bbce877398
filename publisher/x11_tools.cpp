#include "publisher/x11_tools.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "publisher/child_environment.hpp"
#include "platform/deadline.hpp"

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
                                                       const std::string& display, std::chrono::milliseconds limit,
                                                       ToolErrors errors) {
  auto options = tool_options(program, std::move(args), display);
  if (!options) return std::unexpected(options.error());
  // Both streams of a tool whose errors are read go to one line, read as its output is.
  platform::FileHandle shared_read;
  platform::FileHandle shared_write;
  if (errors == ToolErrors::with_output) {
    int ends[2] = {-1, -1};
    if (!platform::open_process_line(ends)) return std::unexpected(program + ": " + platform::last_os_error().text());
    shared_read = platform::FileHandle(ends[0]);
    shared_write = platform::FileHandle(ends[1]);
    options->stdout_target = platform::StdioTarget::descriptor(shared_write.get());
    options->stderr_target = platform::StdioTarget::descriptor(shared_write.get());
  } else {
    options->stdout_target = platform::StdioTarget::pipe();
  }
  // In a kill-on-close job: what the tool starts ends with the read, whichever way the read ends.
  platform::Job job(/*kill_on_close=*/true);
  options->job = &job;
  auto started = platform::start_process(*options);
  // The tool holds its own copy: the read ends once the tool and what it started let go of theirs.
  shared_write = platform::FileHandle();
  if (!started) return std::unexpected(program + ": " + started.error().text());
  auto& process = *started;
  const auto deadline = platform::deadline_after(limit);
  // The read ends with the tool, though something it left may still hold the pipe; a tool that
  // says more than the limit is ended there.
  const int output = errors == ToolErrors::with_output ? shared_read.get() : process.stdout_pipe();
  auto read = platform::read_to_end_bounded(output, tool_output_limit, deadline, process.wait_handle());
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
  // A tool whose end could not be learnt is said so, never taken for one that timed out.
  if (!status) return std::unexpected(program + ": " + status.error().text());
  if (!*status) {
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
