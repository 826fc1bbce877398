// The host daemon's releases under <install folder>\daemon: one folder per release in
// "releases", and the one-line pointer files "current" and "previous".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::service {

inline constexpr std::size_t max_release_name_bytes = 80;

bool is_valid_release_name(std::string_view name);
std::filesystem::path new_release_dir(const std::filesystem::path& daemon_root, std::string_view name);
std::filesystem::path release_python_path(const std::filesystem::path& release_dir);

// The name a pointer holds, none when the pointer file does not exist, or an error text.
std::expected<std::optional<std::string>, std::string> read_release_pointer(const std::filesystem::path& daemon_root,
                                                                            std::string_view pointer);
std::expected<void, std::string> write_release_pointer(const std::filesystem::path& daemon_root,
                                                       std::string_view pointer, std::string_view name);
// Makes `name` current; answers the release that was current before.
std::expected<std::optional<std::string>, std::string> switch_current_release(const std::filesystem::path& daemon_root,
                                                                              std::string_view name);
// True when `current` now names the previous release.
std::expected<bool, std::string> roll_back_release(const std::filesystem::path& daemon_root);
// Removes every release no pointer names. Nothing is removed unless `current` reads cleanly: the
// running release must never go because its pointer was unreadable for a moment.
std::expected<std::vector<std::string>, std::string> prune_other_releases(const std::filesystem::path& daemon_root);

}  // namespace quelby::service
