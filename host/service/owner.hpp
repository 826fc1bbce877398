// The desktop owner recorded in the machine-wide host_daemon.json, and the `--set-owner` mode.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quelby::service {

enum class OwnerRecord { written, kept };

bool looks_like_sid(std::string_view text);
// Records `sid` under "desktop_owner_sid", keeping every other key; with `may_replace` false an
// owner already recorded stays.
std::expected<OwnerRecord, std::string> record_desktop_owner(const std::filesystem::path& config_path,
                                                             std::string_view sid, bool may_replace);
// `--set-owner <SID>` once the entry has checked for an administrator: 0 or 1.
int set_host_owner(const std::string& sid);

}  // namespace quelby::service
