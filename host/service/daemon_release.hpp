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
// The same for a pointer an installation is about to replace: one whose content names no valid
// release counts as none (the installation repairs it); only a pointer the disk cannot give fails,
// since taken for none the release it names would be lost as the one to go back to.
std::expected<std::optional<std::string>, std::string> read_pointer_to_replace(const std::filesystem::path& daemon_root,
                                                                               std::string_view pointer);
std::expected<void, std::string> write_release_pointer(const std::filesystem::path& daemon_root,
                                                       std::string_view pointer, std::string_view name);
// The pointer to the release made current whose daemon has not answered yet.
inline constexpr std::string_view trial_pointer = "trial";

// Makes `name` current, on trial; answers the release that was current before. The release that
// was current becomes `previous` only when it is not itself on trial, so `previous` always names a
// release whose daemon answered.

std::expected<std::optional<std::string>, std::string> switch_current_release(const std::filesystem::path& daemon_root,
                                                                              std::string_view name);
// The current release's daemon answered: it is no longer on trial. A trial pointer that cannot be
// removed is answered: it would keep the release that answered from becoming the one to go back to
// at the next switch.
[[nodiscard]] std::expected<void, std::string> mark_release_answered(const std::filesystem::path& daemon_root);
// True when `current` now names the previous release (and nothing is on trial any more).
std::expected<bool, std::string> roll_back_release(const std::filesystem::path& daemon_root);
// Removes every release no pointer (current, previous, trial) names. Nothing is removed unless
// every pointer reads cleanly: the running release must never go because its pointer was
// unreadable for a moment.
std::expected<std::vector<std::string>, std::string> prune_other_releases(const std::filesystem::path& daemon_root);

}  // namespace quelby::service
