#include "host/shell/opener.hpp"

#include <thread>

#include "platform/process.hpp"

namespace quelby::shell {
namespace {

constexpr const char* opener_program = "xdg-open";

}  // namespace

OpenStatus open_url_with_system(const manifest::CommandAccessTable& table,
                                const std::string& url) {
  if (auto allowed = manifest::check_opener_url(table, url); !allowed) return allowed;
  if (url.starts_with("-") || url.find('\0') != std::string::npos) {
    return std::unexpected("Not allowed to open url " + url);
  }
  auto program = platform::find_on_path(opener_program);
  if (!program) return std::unexpected(std::string("failed to open url: cannot start xdg-open: not found"));
  // Through the platform's start: the handler gets no descriptor of ours (the log, pipes,
  // sockets) and starts with default signal handling and nothing blocked, whatever the calling
  // thread had set up.
  platform::ProcessOptions options;
  options.program = *program;
  options.argv0 = opener_program;
  options.args = {url};
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::inherit();
  options.stderr_target = platform::StdioTarget::inherit();
  auto started = platform::start_process(options);
  if (!started) {
    return std::unexpected(std::string("failed to open url: cannot start xdg-open: ") + started.error().text());
  }
  // xdg-open returns once it handed the link on; reap it off the caller's thread.
  std::thread([process = std::move(*started)]() mutable { (void)process.wait(); }).detach();
  return {};
}

}  // namespace quelby::shell
