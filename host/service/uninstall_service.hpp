// `--uninstall-service [--purge]` and `--clear-private-network`: taking the machine-wide parts of
// the system away, and the private network's service and state.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/service/daemon_process.hpp"
#include "host/service/host_paths.hpp"
#include "host/service/removal_leftovers.hpp"

namespace quelby::service {

using Removal = std::expected<void, std::string>;

// The mode bodies once the entry has checked for an administrator: 0 or 1.
int uninstall_host_service(bool purge);
int clear_private_network();

// Takes the service and its folders away. The steps whose failure does not stop the rest (the
// guest network, the private network's service, a firewall rule, the updater folder, the update
// task) are each said in the log and, where `left` is given, added to it; the first is the
// removal's error where nothing after failed.
Removal remove_host_service(bool purge, std::FILE* log, Leftovers* left = nullptr);
// Deletes the boot task that finishes an interrupted update, within `time_limit`; a task that does
// not exist is no failure.
inline constexpr std::string_view update_finish_task = "Quelby Host update finish";
Removal delete_update_task(const HostPaths& paths, std::chrono::milliseconds time_limit = service_tool_limit);
// Removes the private network's service (its own removal first, the service manager where that
// did not take it); its firewall rule is the next step's.
Removal uninstall_sorvane_service(const HostPaths& paths, std::FILE* log);
// Deletes a firewall rule by its name through netsh, logging `done_line` once it went; a rule that
// is not there is gone already. A failure (netsh missing, refusing, or not ending within
// `time_limit`) is logged and answered.
inline constexpr std::string_view sorvane_firewall_rule = "Quelby Sorvane";
inline constexpr std::string_view screen_sharing_firewall_rule = "Quelby screen sharing";
Removal delete_firewall_rule(const HostPaths& paths, std::string_view rule, std::string_view done_line,
                             std::FILE* log, std::chrono::milliseconds time_limit = service_tool_limit);
Removal delete_sorvane_firewall_rule(const HostPaths& paths, std::FILE* log);
Removal empty_private_network_folder(const std::filesystem::path& state_dir, std::FILE* log);
// Runs a PowerShell script as one removal step, logging its output lines.
Removal factory_removal_script(const HostPaths& paths, std::string_view script, std::FILE* log);
// The script that removes the agent computers' guest network unless something still uses it.
std::string guest_network_script();
// The removal script's parts: the prelude every removal script starts with (errors stop it, the
// Hyper-V test and the marker of the system's Agent computers) and the guest-network section.
std::string removal_script_prelude();
std::string guest_network_section();

}  // namespace quelby::service
