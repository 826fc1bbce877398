// What the desktop application does for the host service when the owner's setup flow asks: on
// this platform the installer installs, repairs and updates the service, so the desktop only
// checks the running daemon and explains what Windows says about the service.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quelby::service {

inline constexpr std::string_view installer_manages_updates_text =
    "Windows background service updates are managed by the Host installer";

struct HostServiceProbe {
  std::function<bool()> daemon_healthy;
  std::function<void(std::string_view line)> log_line;
};

// "daemon already running", or the tagged "service_down" failure naming the service's state.
std::expected<std::string, std::string> ensure_host_service(bool skip_health_check, const HostServiceProbe& probe);
std::expected<std::string, std::string> ensure_host_service(bool skip_health_check);

// The installer keeps the service's daemon current here; nothing to do.
std::expected<std::string, std::string> update_host_service(bool final_attempt);

}  // namespace quelby::service
