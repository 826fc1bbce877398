// The three long operations on the Linux guest image: installation (download, unpack, first boot,
// registration, or finishing an interrupted one), refresh (a newer release staged beside the
// installed one, prepared, adopted and switched to by the host service) and removal. Each holds
// the one setup permit for its whole run and reports its steps through the progress record.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/common/app_handle.hpp"
#include "host/computers/linux_image_progress.hpp"
#include "host/computers/linux_image_records.hpp"

namespace quelby::computers {

using TaskResult = std::expected<nlohmann::json, std::string>;

inline constexpr int adopt_attempts = 5;
inline constexpr auto adopt_pause = std::chrono::seconds(2);
inline constexpr auto activation_deadline = std::chrono::seconds(7200);
inline constexpr auto activation_pause = std::chrono::seconds(15);

std::string requires_apple_silicon_text();

// ---- installation ---------------------------------------------------------------------------

TaskResult linux_image_install_task(common::AppHandle& app, std::string base_url, std::optional<std::string> token,
                                    SetupPermit permit);
TaskResult resume_and_register(const std::filesystem::path& folder);

// ---- refresh --------------------------------------------------------------------------------

TaskResult linux_image_refresh_task(common::AppHandle& app, std::string base_url, std::optional<std::string> token,
                                    SetupPermit permit);
// A staged record, none when there is no update, or the failure.
std::expected<std::optional<InstallRecord>, std::string> download_staged_update(
    common::AppHandle& app, const std::string& base_url, const std::optional<std::string>& token,
    const nlohmann::json& profile, const std::filesystem::path& space_folder,
    const std::filesystem::path& staged_folder);
TaskResult activate_staged_image(const std::filesystem::path& folder, const InstallRecord& record);

// ---- removal --------------------------------------------------------------------------------

TaskResult linux_image_removal_task(SetupPermit permit);
std::expected<void, std::string> discard_staged_update();
std::expected<void, std::string> remove_staged_template(const std::filesystem::path& folder);
std::expected<void, std::string> remove_staged_folder_step(const std::filesystem::path& folder);

}  // namespace quelby::computers
