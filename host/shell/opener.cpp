#include "host/shell/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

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
  std::string program = opener_program;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener_program, nullptr, nullptr, argv, environ);
  if (rc != 0) {
    return std::unexpected(std::string("failed to open url: cannot start xdg-open: ") +
                           std::strerror(rc));
  }
  // xdg-open returns once it handed the link on; reap it off the caller's thread.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quelby::shell
