// The launch-agent control steps of the per-user daemon install: running a helper program, running
// uv, stopping and starting the daemon's launch agent with launchctl until launchd has really
// unloaded or loaded it, waiting until the daemon answers, the background-item state, the setup
// reports of what launchd saw, and putting the previous agent back after a failed start. This
// system runs its daemon as a service and never reaches these from the running program; they are
// plain functions. Every wait is bounded and every pause goes through the given clock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/setup_report.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace quelby::service {

inline constexpr int launchd_unload_prints = 850;
inline constexpr int launchd_bootstrap_attempts = 40;
inline constexpr int launchd_load_prints = 120;
inline constexpr int daemon_ready_attempts = 120;
inline constexpr int daemon_ready_longer_attempts = 240;
inline constexpr std::string_view service_did_not_answer = "the service did not answer";

// What the steps run and ask; tests give fake programs and answers.
struct LaunchdTools {
  std::filesystem::path launchctl = "/bin/launchctl";
  platform::Clock* clock = &platform::default_clock();
  // How often a bootout asks whether the job is gone, a pause apart, before it gives up.
  int unload_prints = launchd_unload_prints;
  // The daemon's health request: true when it answered healthy.
  std::function<bool()> daemon_healthy = [] { return false; };
  // The desktop-permissions read: its error text when it failed.
  std::function<std::expected<void, std::string>()> desktop_permissions = [] {
    return std::expected<void, std::string>{};
  };
  // The background-item check of a property list: a small code, or none when undetermined.
  std::function<std::optional<std::uint8_t>(const std::filesystem::path&)> background_item =
      [](const std::filesystem::path&) { return std::optional<std::uint8_t>{}; };
  // The restart intent written before a start and removed when the start failed.
  std::function<void()> write_restart_intent;
  std::function<void()> clear_restart_intent;
};

// "<label>: failed to spawn <program>: <cause>" or "<label> failed: <last 400 characters of
// standard error>" (tagged when the failure is classified).
std::expected<void, std::string> run_checked(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, std::string_view label);

// The PATH uv runs with: the bare system folders when the developer tools are missing (the
// "xcode-select -p" probe fails or cannot run), none otherwise.
platform::EnvironmentList uv_environment(const std::filesystem::path& xcode_select);
std::expected<void, std::string> run_uv(std::string_view step, const std::filesystem::path& uv,
                                        const std::vector<std::string>& args, std::string_view label,
                                        const std::filesystem::path& xcode_select = "/usr/bin/xcode-select");

std::expected<void, std::string> bootout_launch_agent(const LaunchdTools& tools, std::string_view target,
                                                      std::string_view label);
std::expected<void, std::string> bootstrap_launch_agent(const LaunchdTools& tools, std::string_view domain,
                                                        const std::filesystem::path& plist,
                                                        std::string_view target, std::string_view label);

struct DaemonReadiness {
  bool ready = false;
  std::string text;
  // Set when the daemon answered its health request but an interface request failed.
  bool request_failed = false;
  bool operator==(const DaemonReadiness&) const = default;
};

DaemonReadiness wait_for_daemon_ready(const LaunchdTools& tools, int attempts);

std::optional<std::uint8_t> background_item_state(const LaunchdTools& tools, const std::filesystem::path& plist);

// The launchd facts the setup diagnostics show; `print_text` is "launchctl print" of the target.
common::SetupReport launch_agent_report(const LaunchdTools& tools, std::string code, std::string_view target,
                                        const std::filesystem::path& plist, std::string rendered_plist,
                                        const std::filesystem::path& release);
common::SetupReport flagged_launch_agent_report(const LaunchdTools& tools, std::string code,
                                                std::string_view target, const std::filesystem::path& plist,
                                                std::string rendered_plist, const std::filesystem::path& release);

std::expected<void, std::string> rollback_host_service(const LaunchdTools& tools,
                                                       const std::optional<std::string>& previous_plist,
                                                       const std::filesystem::path& plist, std::string_view domain,
                                                       std::string_view target);

}  // namespace quelby::service
