// The host's machine-wide layout (install folder, state folder, Windows folder) and the securing
// of the state folders: each must be a real folder owned by SYSTEM or Administrators with a
// protected list that grants only those two; anything else found there is moved aside, never
// deleted, so an administrator can look at it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quelby::service {

struct HostPaths {
  std::filesystem::path install_dir;
  std::filesystem::path state_dir;
  std::filesystem::path windows_dir;
};

// A failure with the OS error code behind it (0 when it carries none).
struct HostError {
  std::string text;
  uint32_t os_code = 0;

  static HostError from(const platform::OsError& error) { return {error.text(), error.code}; }
};

inline constexpr const char* protected_folder_sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::uintmax_t service_log_rotate_bytes = 10 * 1024 * 1024;
// How far past the rotation size a log may grow while it waits for its line to end.
inline constexpr std::uintmax_t service_log_line_allowance_bytes = 1024 * 1024;

std::expected<HostPaths, HostError> resolve_host_paths();
// Secures <ProgramData>\Quelby, the state folder, its logs and tmp, in that order; the aside
// paths created, or the first failure.
std::expected<std::vector<std::filesystem::path>, HostError> prepare_state_folders(const HostPaths& paths);
std::expected<std::vector<std::filesystem::path>, HostError> secure_system_dir(const std::filesystem::path& folder);
platform::OsStatus create_protected_dir(const std::filesystem::path& folder);
// "<name>.untrusted-<YYYYMMDDTHHMMSSZ>-<6 hex>" beside the path.
std::filesystem::path aside_path(const std::filesystem::path& path);
std::vector<std::filesystem::path> foreign_owned_entries(const std::vector<std::filesystem::path>& entries);
// Turns a log past the bound over to its one older copy ("<name>.1").
void rotate_service_log(const std::filesystem::path& log_path);
// Copies what comes through `pipe_fd` (which it takes over) to the log at `log_path` until the pipe
// ends, or until `stop` is asked and what the pipe already holds is written, through the bounded
// log writer: turned over where a line ends, so a program writing without end keeps the log and its
// one older copy within the bound and the allowance while it runs; never opened through a link; a
// write that fails loses that output, never the reading (a writer must not stall on a full pipe).
void pump_service_log(int pipe_fd, const std::filesystem::path& log_path, std::stop_token stop = {});
// Opens the log for appending (never through a link), readable by its owner only, as a stream held
// within the bound while it is written; null when it cannot be opened or closed to others.
std::FILE* open_service_log(const std::filesystem::path& log_path);
// The desktop application's console-event line is foundation::log_console_event (app_log.hpp).

}  // namespace quelby::service
