// The small set of security tests and changes on files and folders that the host's machine-wide
// state, secrets and pipe peers rely on. Every test reads the path itself (a link is never
// followed) and answers "no" when it cannot read what it needs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/security.hpp"

namespace quelby::service {

using platform::AccessEntry;
using platform::FileIdentity;
using platform::OsError;
using platform::OsResult;
using platform::OsStatus;
using platform::PathSecurity;

inline constexpr std::string_view system_sid = "S-1-5-18";
inline constexpr std::string_view administrators_sid = "S-1-5-32-544";

// SID of the account the process runs as; computed once, a failure kept for good.
OsResult<std::string> current_user_sid();
OsResult<PathSecurity> read_path_security(const std::filesystem::path& path, uint32_t parts);
// The owner's SID text, the OS error's text, or "no owner".
std::expected<std::string, std::string> path_owner_sid(const std::filesystem::path& path);
bool owned_by_system_or_admins(const std::filesystem::path& path);
// Whether every entry is a deny entry or an allow entry for one of the three SIDs. The non-strict
// form skips inherit-only entries (they grant nothing on the object itself).
bool acl_grants_only(const std::vector<AccessEntry>& dacl, const std::array<std::string, 3>& sids, bool strict);
bool is_private_to_current_user(const std::filesystem::path& path);
// The same for an opened file, whose bytes are then read from this descriptor.
bool is_private_to_current_user(int fd);
// The private-path access list for an account.
std::string private_path_sddl(std::string_view account_sid, bool is_folder);
// Makes the path private to the current account unless it already is (protected, strict). A link
// is refused (4395) rather than followed: the list would land on whatever the link points to.
OsStatus restrict_to_current_user(const std::filesystem::path& path, bool is_folder);
OsStatus set_protected_dacl(const std::filesystem::path& path, std::string_view sddl);
OsResult<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace quelby::service
