// The per-user daemon install of the launch-agent branch: stage the daemon source into a new
// release folder, build its Python environment with uv, check the runtime, write the launch
// agent's property list, restart the agent and wait for the daemon, putting the previous agent
// back when the start fails. This system installs its daemon as a service, so the running program
// never reaches this; it is a plain function whose tools and answers the caller hands in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/app_handle.hpp"
#include "host/common/setup_report.hpp"
#include "host/foundation/native_error.hpp"
#include "host/service/launchd_control.hpp"

namespace quelby::service {

inline constexpr std::uint16_t daemon_lock_port = 41261;
inline constexpr std::string_view daemon_package_module = "k2k_host";
inline constexpr std::string_view windows_release_activation =
    "the Quelby Host installer switches the Host service's releases on Windows";

// At most one per-user install at a time; the setup command only tries it.
std::mutex& daemon_install_lock();

struct DaemonInstallTools {
  LaunchdTools launchd;
  std::filesystem::path home;
  // "gui/<uid>" of the signed-in user.
  std::string domain;
  std::filesystem::path cp = "/bin/cp";
  std::filesystem::path bash = "/bin/bash";
  std::filesystem::path xcode_select = "/usr/bin/xcode-select";
  std::filesystem::path system_launchd_log = "/private/var/log/com.apple.xpc.launchd/launchd.log";
  // Where uv may already be; empty means "~/.local/bin/uv", "/opt/homebrew/bin/uv", "/usr/local/bin/uv".
  std::vector<std::filesystem::path> uv_places;
  common::AppHandle* app = nullptr;
  std::function<std::uint64_t()> unix_millis;
  // The process's most recent setup report, which the diagnostics read.
  std::function<void(const common::SetupReport&)> store_report = [](const common::SetupReport& report) {
    common::store_setup_report(report);
  };
  std::function<void()> clear_report = [] { common::clear_setup_report(); };
  std::function<void()> clear_flagged_report = [] { common::clear_flagged_setup_report(); };
  // Helper delivery: a text answer or a failure text; it never stops the install.
  std::function<std::expected<std::string, std::string>()> deliver_helpers = [] {
    return std::expected<std::string, std::string>("Windows runs the sidecars from the install folder; nothing to deliver");
  };
  std::function<std::expected<void, std::string>()> write_provenance = [] { return std::expected<void, std::string>{}; };
  std::function<void(std::string_view)> record_error = [](std::string_view) {};
  // True when another process holds the daemon's lock port on 127.0.0.1; none when it could not be told.
  std::function<std::optional<bool>()> lock_port_taken;
  // Makes the new release the agent's current one.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> activate =
      [](const std::filesystem::path&) { return std::expected<void, std::string>(std::unexpected(std::string(windows_release_activation))); };
};

std::uint64_t file_size_or_zero(const std::filesystem::path& path);
std::string daemon_source_not_found();
// Whether the port of 127.0.0.1 is held (a bind or listen refused as in use); none when it could
// not be tried (no socket, or a refusal for another cause).
std::optional<bool> port_taken_on_loopback(std::uint16_t port);

std::expected<std::string, foundation::NativeError> install_daemon_release(const DaemonInstallTools& tools,
                                                                           const std::filesystem::path& source,
                                                                           std::string_view revision,
                                                                           bool skip_health_check);

}  // namespace quelby::service
