// The service-manager operations the administrative modes need: is this the installed program,
// register the host service, start it and wait for the daemon's pipe, stop, delete.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/service_state.hpp"
#include "host/service/host_paths.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace quelby::service {

inline constexpr std::string_view host_service_name = "QuelbyHostDaemon";
inline constexpr std::string_view sorvane_service_name = "QuelbySorvane";
inline constexpr std::string_view installed_exe_name = "Quelby Host.exe";
inline constexpr std::string_view trusted_installer_sid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

using Outcome = std::expected<void, std::string>;

// The running program's path as the system knows it.
std::expected<std::filesystem::path, std::string> running_program_path();
std::expected<std::filesystem::path, std::string> installed_host_exe(const HostPaths& paths);
// What every administrative mode does first: the host paths, the check that this is the installed
// program, and the secured state folders.
struct AdminModeStart {
  HostPaths paths;
  std::filesystem::path exe;
  std::vector<std::filesystem::path> asides;
};
// The failure's text; a securing failure reads "can't secure <state folder>: <error>" when
// `name_secured_folder` is set, otherwise its own text.
std::expected<AdminModeStart, std::string> start_admin_mode(bool name_secured_folder = true);

Outcome register_host_service(const std::filesystem::path& exe);
// How long starting the host service may take before its daemon answers.
inline constexpr std::chrono::milliseconds daemon_answer_limit{90'000};
// Starts the host service and waits until its daemon answers its health check while the service
// manager reports the service running, both before the check and after its answer: a service that
// stops meanwhile did not start, and the error gives why it stopped. Every check is bounded, and
// so is the whole wait, by `limit`.
Outcome wait_for_daemon_pipe(std::FILE* log, std::chrono::milliseconds limit = daemon_answer_limit);
// The same wait for a host service something else has started.
Outcome wait_for_started_service(std::FILE* log, std::chrono::milliseconds limit = daemon_answer_limit);
Outcome stop_host_service(std::string_view service_name);
// Whether the service existed; an error also when it is still listed after its deletion's wait.
// The wait's limit and pauses are told by `clock`.
std::expected<bool, std::string> delete_service(std::string_view service_name,
                                                platform::Clock& clock = platform::default_clock());
// Waits until the service manager says the service does not exist; a manager that cannot be asked
// says nothing of that, and a service still there at the wait's end is an error.
Outcome wait_until_service_gone(std::string_view service_name, platform::Clock& clock = platform::default_clock());
// The blocking task that reports the host service's state to the desktop's setup commands: its
// state, none when it is not installed, or why the service manager gave no answer.
platform::OsResult<std::optional<common::ServiceStatusSnapshot>> host_service_state_task();
std::vector<std::string> firewall_rule_delete_args(std::string_view rule_name);
std::string service_error_text(const platform::OsError& error);

}  // namespace quelby::service
