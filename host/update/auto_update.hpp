// The owner's automatic-update preference in the application's per-account configuration folder:
// "auto-update.json", `enabled` (true when absent) and the one version the owner declined.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/records/update_preference.hpp"

namespace quelby::update {

inline constexpr std::string_view auto_update_changed_event = "auto-update://changed";

// <roaming application data>/<application identifier>; the resolver's error text otherwise.
std::expected<std::filesystem::path, std::string> app_config_dir();

// Creates the folder when missing and replaces the file `name` in it whole through a temporary
// sibling that is flushed before the rename.
std::expected<void, std::string> write_config_file(const std::filesystem::path& folder, std::string_view name,
                                                   std::string_view text);
// The stored preference; enabled with nothing skipped when the file is missing or does not read.
records::Preference load_auto_update(const std::filesystem::path& folder);
// Creates the folder when missing and replaces the file whole through a temporary sibling that is
// flushed before the rename, so a crash never leaves a torn file that would read as "enabled".
std::expected<void, std::string> store_auto_update(const std::filesystem::path& folder,
                                                   const records::Preference& preference);
// The update report another program may have left in ".k2k/host-updater.json" of the home folder;
// this system only reads it. Nothing when there is no home folder or the file is missing, unreadable,
// too large or does not read as a report.
std::optional<records::Report> load_update_report();
// Records `version` as the declined one (keeping `enabled`) and tells the interface; nothing when
// it is already the declined one. A preference that cannot be read or stored is answered with its
// cause and left as it was.
std::expected<void, std::string> skip_update_version(common::AppHandle& app, const std::filesystem::path& folder,
                                                     std::string_view version);
// The same in the application's configuration folder.
std::expected<void, std::string> skip_update_version(common::AppHandle& app, std::string_view version);

// ---- automatic updates ----------------------------------------------------------------------

struct AutoUpdateStatus {
  bool enabled = true;
  bool supported = false;
  bool per_account = false;
  bool operator==(const AutoUpdateStatus&) const = default;
};

inline constexpr std::chrono::seconds update_now_ack_limit{30};
inline constexpr std::chrono::seconds update_now_poll{1};
inline constexpr std::uint64_t update_now_window_seconds = 1800;
inline constexpr std::chrono::seconds update_check_spacing{86400};

AutoUpdateStatus read_auto_update_state();
// Compact, keys enabled, supported, perAccount.
std::string serialize_auto_update_status(const AutoUpdateStatus& status);
// True on the first call of the process and then once a day on the monotonic clock.
bool update_check_due();
// The start-up step: forgets a declined version the running one has reached or passed.
void start_auto_update(common::AppHandle& app);
// One automatic check: the preference, the channel, the updater, then a booking for tonight.
void run_automatic_update_check(common::AppHandle& app);
// The same, once, as a task of its own.
void run_update_check_once(common::AppHandle& app);
// Books `version` unless a booking, the preference or the declined version says otherwise.
std::expected<bool, std::string> schedule_automatic_update(common::AppHandle& app, std::string_view version);

// Command bodies.
bool auto_update_offered(common::AppHandle& app, std::string_view version);
std::expected<std::string, std::string> set_auto_update(common::AppHandle& app, bool enabled);
std::expected<std::string, std::string> update_now_through_host_service(common::AppHandle& app,
                                                                        std::string_view version);
std::expected<std::string, std::string> schedule_update_tonight(common::AppHandle& app, std::string_view version);

}  // namespace quelby::update
