// The owner's automatic-update preference in the application's per-account configuration folder:
// "auto-update.json", `enabled` (true when absent) and the one version the owner declined.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/records/update_preference.hpp"

namespace quelby::update {

inline constexpr std::string_view auto_update_changed_event = "auto-update://changed";

// <roaming application data>/<application identifier>; the resolver's error text otherwise.
std::expected<std::filesystem::path, std::string> app_config_dir();

// The stored preference; enabled with nothing skipped when the file is missing or does not read.
records::Preference load_auto_update(const std::filesystem::path& folder);
// Creates the folder when missing and replaces the file whole through a temporary sibling that is
// flushed before the rename, so a crash never leaves a torn file that would read as "enabled".
std::expected<void, std::string> store_auto_update(const std::filesystem::path& folder,
                                                   const records::Preference& preference);
// Records `version` as the declined one (keeping `enabled`) and tells the interface; nothing when
// it is already the declined one. Failures are not reported.
void skip_update_version(common::AppHandle& app, const std::filesystem::path& folder, std::string_view version);
// The same in the application's configuration folder; nothing when it cannot be resolved.
void skip_update_version(common::AppHandle& app, std::string_view version);

}  // namespace quelby::update
