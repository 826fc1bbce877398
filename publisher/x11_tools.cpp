#include "publisher/x11_tools.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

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

std::expected<std::string, std::string> run_tool(const std::string& program, std::vector<std::string> args,
                                                 const std::string& display, std::chrono::milliseconds limit) {
  auto options = tool_options(program, std::move(args), display);
  if (!options) return std::unexpected(options.error());
  options->stdout_target = platform::StdioTarget::pipe();
  auto started = platform::start_process(*options);
  if (!started) return std::unexpected(program + ": " + started.error().text());
  auto& process = *started;
  const int fd = process.stdout_pipe();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  char chunk[8192];
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < tool_output_limit) output.append(chunk, static_cast<std::size_t>(got));
  }
  if (timed_out) {
    (void)process.kill();
    (void)process.wait();
    return std::unexpected(program + ": timed out");
  }
  auto status = process.wait_for(limit);
  if (!status || !*status) {
    (void)process.kill();
    (void)process.wait();
    return std::unexpected(program + ": timed out");
  }
  if (!(*status)->success()) return std::unexpected(program + ": exit status " + std::to_string((*status)->exit_code()));
  return output;
}

}  // namespace quelby::publisher
