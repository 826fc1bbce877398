/*
 * Passes the application handle's calls on to a borrowed AppShell, which must outlive the handle;
 * only the resource folder is worked out here.
 */
#include "host/shell/shell_app_handle.hpp"

#include <system_error>

#include "host/shell/desktop_app.hpp"

namespace quelby::shell {

ShellAppHandle::ShellAppHandle(AppShell& shell, std::optional<std::filesystem::path> resources)
    : shell_(shell), resources_(std::move(resources)) {}

std::expected<void, std::string> ShellAppHandle::emit(std::string_view event, std::string payload) {
  return shell_.emit(std::string(event), payload);
}

// The qualified name is needed: a plain call would find this member, which takes no argument, and
// would not compile.
void ShellAppHandle::show_main_window() { shell::show_main_window(shell_); }

std::expected<void, std::string> ShellAppHandle::open_url(const std::string& url) { return shell_.open_url(url); }

std::optional<std::filesystem::path> ShellAppHandle::resource_dir() const {
  if (resources_) return resources_;
  std::error_code ec;
  // The link names the running program's file, so /opt/app/host gives /opt/app; a failed read
  // gives none.
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

std::optional<std::uint64_t> ShellAppHandle::main_window_handle() const {
  return shell_.native_window_handle("main");
}

bool ShellAppHandle::request_exit(int code) {
  shell_.exit(code);
  return true;
}

bool ShellAppHandle::restart() {
  shell_.restart();
  return true;
}

}  // namespace quelby::shell
