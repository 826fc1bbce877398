// What a removal of the system leaves behind, as the owner is told it: one catalog message per kind
// of thing left, its names, paths and causes apart as values (so each language writes its own
// sentence around them, and a right-to-left one isolates them), the list of them as one sentence,
// and the record through which the elevated removal hands its list to the desktop application.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/native_error.hpp"

namespace quelby::service {

using Leftovers = std::vector<foundation::NativeError>;

// ---- what the machine-wide removal leaves -------------------------------------------------------
foundation::NativeError left_guest_network(foundation::NativeError cause);
foundation::NativeError left_private_network_service(foundation::NativeError cause);
foundation::NativeError left_firewall_rule(std::string_view rule, foundation::NativeError cause);
foundation::NativeError left_updater_folder(const std::filesystem::path& folder, foundation::NativeError cause);
foundation::NativeError left_update_task(foundation::NativeError cause);
// A step that failed ended the removal there, after something was already left: what the later
// steps would have taken is still there too, and the cause is said with the rest.
foundation::NativeError left_removal_stopped(foundation::NativeError cause);

// ---- what the account's part of the removal leaves ----------------------------------------------
foundation::NativeError left_credential(std::string_view target_name);
foundation::NativeError left_credentials_unreadable(foundation::NativeError cause);
foundation::NativeError left_credential_file(const std::filesystem::path& file, foundation::NativeError cause);
foundation::NativeError left_open_at_login();
foundation::NativeError left_task_running(std::string_view task, foundation::NativeError cause);
foundation::NativeError left_task(std::string_view task, foundation::NativeError cause);
foundation::NativeError left_cleanup_not_started(foundation::NativeError cause);

// How many of the things left are named one by one; the rest are counted.
inline constexpr std::size_t leftovers_named = 3;
// The things left as one list: the first `leftovers_named` joined, then how many more. The list
// must not be empty.
foundation::NativeError leftovers_list(const Leftovers& left);
// The English of each, joined, for the log.
std::string leftovers_logged(const Leftovers& left);

// ---- the hand-over between the elevated removal and the application -----------------------------

// Where the elevated removal keeps its list: the installation folder, which only administrators
// write and the uninstaller takes away with the program.
std::filesystem::path removal_leftovers_file(const std::filesystem::path& install_dir);
inline constexpr std::size_t removal_leftovers_cap = 64 * 1024;
// Written whole (atomically); an empty list removes the file. The English cause when it failed.
std::expected<void, std::string> keep_removal_leftovers(const std::filesystem::path& install_dir,
                                                        const Leftovers& left);
// The list as the desktop application may show it: each message rebuilt from the catalog through
// shown_detail (another process wrote it). Nothing when there is no such file, it is not the
// service account's or root's, or it does not read as a list.
Leftovers read_removal_leftovers(const std::filesystem::path& install_dir);

}  // namespace quelby::service
