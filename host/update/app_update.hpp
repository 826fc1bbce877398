// Updating the desktop application from the interface: the update check through the signed
// self-updater, the install that downloads with progress, waits for the agent's turn, stages the
// Windows installer privately, proves the staged bytes and starts them elevated, then ends the
// application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/common/app_handle.hpp"
#include "host/records/answers.hpp"
#include "host/records/update_preference.hpp"
#include "host/update/app_updater.hpp"
#include "host/update/update_hold.hpp"
#include "host/update/update_window.hpp"
#include "platform/clock.hpp"

namespace quelby::update {

inline constexpr std::string_view update_progress_event = "update://progress";
inline constexpr std::string_view installer_parameters = "/P /UPDATE /R";
inline constexpr std::size_t installer_min_size = 1024;

// Where the self-updater looks and what it trusts: the build settings, unless a test put fakes in
// place.
struct AppUpdateConfig {
  std::string service_url;
  std::string pubkey;
  std::optional<std::filesystem::path> ca_file;
  std::string running_version;
  std::function<std::optional<std::uint32_t>()> windows_build;
  std::chrono::milliseconds download_connect_limit{30'000};
  std::chrono::milliseconds download_total_limit{1'800'000};
  std::uint64_t download_limit = download_size_limit;
  // The clock and activity reader of the turn wait, the schedule and its tick.
  platform::Clock* clock = nullptr;
  HoldActivityReader read_activity;
  // The Cell runtime's update policy, for the update window.
  TargetPolicyReader read_policy;
};
AppUpdateConfig default_app_update_config();
// The process-wide configuration (the defaults until replaced).
AppUpdateConfig app_update_config();
void set_app_update_config(AppUpdateConfig config);
// The configured clock (the process-wide one by default) and its wall-clock reading in whole
// seconds since 1970 (0 before then).
platform::Clock& desktop_update_clock();
std::uint64_t desktop_unix_now();

// ---- the check ------------------------------------------------------------------------------

std::expected<AppUpdater, std::string> build_app_updater(common::AppHandle& app);
records::UpdateCheckResult up_to_date_result(std::string_view running_version);
// Only an HTTP status failure or the no-release kind whose text, in lower case, holds "404",
// "no release" or "not found" (a TLS failure that says "not found" stays a failure). The address
// the text quotes does not count: its host or port may hold "404".
bool is_no_release_error(const UpdaterError& error);
enum class UpdatePhase { check, install };
nlohmann::json classify_updater_error(const UpdaterError& error, UpdatePhase phase);
void log_update_event(std::string_view code, std::string_view severity, const nlohmann::json& details);
std::string update_cancelled_error();

// The body of `check_for_update`.
std::expected<records::UpdateCheckResult, std::string> check_app_update(common::AppHandle& app);

// ---- the update report ----------------------------------------------------------------------

// The process-wide report of the last update check and the last failed step. It starts from the
// report another program may have left (`load_update_report`, read once, before the first note)
// and is never written back.
records::Report update_report();
// A check that found nothing, offered `offered_version`, or withheld a release for an older
// operating system ("macos_too_old", never the case on Windows).
void note_update_check(const std::optional<std::string>& offered_version, bool withheld = false);
// A failed step: `error` becomes the kind ("check" or "install"), "_" and the stage, kept to at most
// 48 of a-z, 0-9 and "_"; a failed check is also the last check's outcome ("failed").
void note_update_failure(UpdatePhase phase, std::string_view stage);

// ---- the install ----------------------------------------------------------------------------

std::atomic<bool>& update_installing();

struct AppInstallResult {
  enum class Kind { installed, no_update, error };
  Kind kind = Kind::error;
  std::string error;
};

AppInstallResult install_app_update(common::AppHandle& app);
// The body of `install_update`: JSON null, or the error text.
std::expected<std::string, std::string> install_update(common::AppHandle& app);

// ---- the staged installer -------------------------------------------------------------------

// "Quelby-Host-<version part>-setup.exe".
std::string staged_installer_name(std::string_view version);
std::string installer_failed_message(std::string_view error);
std::optional<std::uint64_t> main_window_handle(common::AppHandle& app);
// Writes the installer into the private staging folder, proves the staged bytes through a
// read-only descriptor and starts exactly those bytes elevated with the update switches.
std::expected<void, std::string> check_staged_installer(std::string_view version, const std::string& installer,
                                                        std::optional<std::uint64_t> parent_window);

}  // namespace quelby::update
