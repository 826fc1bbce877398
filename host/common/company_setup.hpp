// Company computer setup: on this system the interface command refuses at once and touches
// nothing. The launch-agent branch (engine install, host service, pack synchronisation) is kept
// as plain functions whose outside steps are handed in, together with the small services the
// engine install and other commands use.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/records/host_controls.hpp"

namespace quelby::common {

// The only engine version that counts as installed.
inline constexpr std::string_view approved_lume_version = "0.7.0-quelby.1";

// Set while the system removes itself; state-changing commands read it first and refuse.
std::atomic<bool>& app_removing();
// The tagged refusal those commands answer with while the flag is set.
std::string being_removed_error();

// The body of `setup_company_computer` on this system; `requested` is not consulted.
std::expected<std::string, std::string> setup_company_computer(AppHandle& app, std::optional<bool> requested);

// True when a white-space separated token, leading "v"s removed, is exactly the approved version.
bool is_approved_lume_version(std::string_view text);
// "quelby-lume/lume.tar.gz" in the resource folder, when it is a regular file.
std::optional<std::filesystem::path> lume_archive_resource_path(const AppHandle& app);

// GET /controls over the host daemon's pipe.
using ControlsRequest = std::function<std::expected<records::HostControls, std::string>()>;
// The stored settings with the managed policy applied.
using StoredControls = std::function<std::expected<records::HostControls, std::string>()>;
// On this system exactly the daemon's answer; `stored` is what the launch-agent branch falls back
// to when the request fails, and is not consulted here.
std::expected<records::HostControls, std::string> current_host_controls(const ControlsRequest& request,
                                                                        const StoredControls& stored = nullptr);
// The launch-agent branch: the daemon's answer, else the stored settings.
std::expected<records::HostControls, std::string> current_host_controls_with_fallback(const ControlsRequest& request,
                                                                                      const StoredControls& stored);

// At most one engine installation at a time (shared with the engine install command).
std::mutex& engine_install_lock();

// The outside steps the engine installation uses.
struct EngineStepDeps {
  std::function<std::optional<std::filesystem::path>()> service_launcher_path;
  std::function<std::expected<std::string, std::string>()> deliver_sidecars;
  std::function<std::optional<std::filesystem::path>()> find_lume_binary;
  std::function<std::optional<std::filesystem::path>()> lume_plist_path;
  std::function<std::optional<std::filesystem::path>()> agent_source_root;
  // The launcher handed to the installer script, if any (none by default).
  std::optional<std::filesystem::path> installer_launcher;
};

// Installs or checks the engine; the success text names the engine and the approved version.
std::expected<std::string, std::string> install_lume_engine(AppHandle& app, const EngineStepDeps& deps);

struct CompanySetupDeps {
  EngineStepDeps engine;
  std::function<std::expected<std::string, std::string>(AppHandle&)> ensure_host_service;
  std::function<std::expected<void, std::string>()> sync_compute_packs;
};

// The launch-agent branch of `setup_company_computer`: the answer is the host service's text as a
// JSON string.
std::expected<std::string, std::string> setup_company_computer_launch_agent(AppHandle& app, const CompanySetupDeps& deps);

}  // namespace quelby::common
