// How the host tells what state its background service is in, and the log line of the
// service-side command-line modes.
//
// On this system the host daemon runs under the service `QuelbyHostDaemon`; its state comes from
// the service manager as a snapshot that the classifications below read. On the launch-agent
// branch the daemon runs as a per-user job whose state is read from "launchctl print".
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/security.hpp"

namespace quelby::common {

// One service's state as the service manager reports it.
struct ServiceStatusSnapshot {
  static constexpr std::uint32_t exit_kind_win32 = 0;
  static constexpr std::uint32_t exit_kind_service_specific = 1;

  std::uint32_t exit_kind = exit_kind_win32;
  // The Win32 exit code for kind 0, the service-specific one for kind 1.
  std::uint32_t exit_code = 0;
  bool has_process_id = false;
  std::uint32_t process_id = 0;
  // One of the seven words of service_state_word.
  std::string_view state = "stopped";
  // As the service manager gives it (1066 for a service-specific exit).
  std::uint32_t win32_exit_code = 0;
};

// The service manager's extended status of one service, as it reports it.
struct ServiceStatusProcess {
  std::uint32_t current_state = 1;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t process_id = 0;
};

// The Win32 exit code that says the service reported a service-specific one instead.
inline constexpr std::uint32_t error_service_specific_error = 1066;

// The snapshot of a status: a service-specific exit when the Win32 code is 1066, a process id only
// while running. A current state outside 1 to 7 gets the word "unknown".
ServiceStatusSnapshot snapshot_from_status(const ServiceStatusProcess& status);

// What the service manager answers about one service: its state, none when the service is not
// installed (1060), or the failure that kept it from answering (the manager or the service could not
// be opened for another cause, the query failed), which says nothing of whether it is installed.
// Blocking.
platform::OsResult<std::optional<ServiceStatusSnapshot>> ask_service_status(std::string_view service_name);

// The descriptor an SDDL text describes (revision 1), or the system's error code for it.
platform::OsResult<platform::SecurityDescriptor> sddl_to_security_descriptor(std::string_view sddl);

// The word of a service manager current-state value 1 to 7 ("stopped" … "paused"); none for
// anything else.
std::optional<std::string_view> service_state_word(std::uint32_t current_state);

// Service state codes: one vocabulary for why the host daemon's service is not serving, carried
// in messages, logs and error tags.
namespace service_code {
inline constexpr std::string_view not_loaded = "service_not_loaded";
inline constexpr std::string_view paused = "service_paused";
inline constexpr std::string_view stopping = "service_stopping";
inline constexpr std::string_view starting = "service_starting";
inline constexpr std::string_view unresponsive = "service_unresponsive";
inline constexpr std::string_view stopped = "service_stopped";
inline constexpr std::string_view crashed = "service_crashed";
inline constexpr std::string_view never_started = "service_never_started";
inline constexpr std::string_view another_instance = "another_instance";
inline constexpr std::string_view unknown = "service_unknown";
inline constexpr std::string_view api_error = "service_api_error";
inline constexpr std::string_view not_enrolled = "not_enrolled";
inline constexpr std::string_view platform_refused = "platform_refused";
inline constexpr std::string_view launcher_refused = "launcher_refused";
inline constexpr std::string_view background_not_allowed = "background_not_allowed";
inline constexpr std::string_view log_path_unwritable = "log_path_unwritable";
inline constexpr std::string_view program_missing = "service_program_missing";
inline constexpr std::string_view spawn_failed = "service_spawn_failed";
}  // namespace service_code

// "running (pid 4242)", "stopped (exit 1066, service exit 231)" or the bare state word.
std::string describe_service_exit(const ServiceStatusSnapshot& snapshot);
// A stable code for the snapshot; an absent snapshot (no such service) is "service_not_loaded".
std::string_view classify_service_state(const std::optional<ServiceStatusSnapshot>& snapshot);

// The longest message a log line keeps; the rest is left out, saying how much.
inline constexpr std::size_t service_log_message_cap = 4096;
// One timestamped line ("2026-12-17T09:31:24Z <message>") to standard error and, when given, to
// the mode's open log file, the message escaped so that it stays one line and capped. Never fails.
void service_log(std::FILE* log_file, std::string_view message);
// The same line for a given time (seconds since 1970, UTC).
std::string service_log_line(std::int64_t unix_seconds, std::string_view message);

// The folder "logs" in the host service's state folder; none when the folder is unknown.
std::optional<std::filesystem::path> host_service_logs_dir(const std::optional<std::filesystem::path>& state_dir);

// ---- the launch-agent branch ----------------------------------------------------------------------

// What "launchctl print" says of a job; every member absent until a line gives it.
struct LaunchdJobState {
  std::optional<std::uint64_t> runs;
  std::optional<std::int64_t> last_exit_code;
  std::optional<std::uint64_t> pid;
  std::optional<std::string> state;
  bool operator==(const LaunchdJobState&) const = default;
};

LaunchdJobState parse_launchctl_print(std::string_view output);

// The system's permission to run the job in the background.
enum class BackgroundPermission { unknown, allowed, refused };

struct DaemonStartFacts {
  std::optional<LaunchdJobState> launchd_job;
  std::string log_text;
  bool api_error = false;
  bool lock_port_taken = false;
  bool program_missing = false;
  bool log_path_unwritable = false;
  BackgroundPermission background_permission = BackgroundPermission::unknown;
};

std::string_view classify_daemon_failure(const DaemonStartFacts& facts);
// "[daemon_start:<code>]", refined for some codes by " [host_error:disk_full]" or
// " [host_error:runtime_mismatch]" when the log shows one.
std::string classify_daemon_log(std::string_view code, std::string_view log_text);
// "[daemon_start:<code>]".
std::string daemon_start_marker(std::string_view code);
// True when the text holds "[quelby:<code>]" exactly.
bool has_failure_marker(std::string_view text, std::string_view code);

}  // namespace quelby::common
