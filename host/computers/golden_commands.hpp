// The golden image work is the host daemon's; these commands relay the owner's requests to it and
// answer its JSON unchanged, adding only the progress of the restore image download it is doing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelby::computers {

using JsonAnswer = std::expected<std::string, std::string>;

JsonAnswer setup_build_golden();
JsonAnswer setup_golden_status(const std::optional<std::filesystem::path>& resource_dir);
JsonAnswer setup_golden_permissions();
JsonAnswer setup_golden_open_permission(std::string_view pane);
JsonAnswer setup_golden_credential();
JsonAnswer setup_golden_finalize();
JsonAnswer setup_golden_requalify();
JsonAnswer setup_golden_reset();
JsonAnswer setup_environments();

// Adds "download_progress" to a status that shows the restore image download, when it can be
// measured; every gap leaves the status as it was.
void merge_download_progress(nlohmann::json& status, const std::optional<std::filesystem::path>& resource_dir,
                             const std::optional<std::filesystem::path>& home_dir);

}  // namespace quelby::computers
