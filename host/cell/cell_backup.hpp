// The backups folder of the cells root, the hosted-backup status as the interface reads it, and
// the owner's recovery code: shown from the Cell's backup root key, and turned back into that key
// when the owner types it to restore the Cell. Failures are one text in the owner's language.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/records/cell_hosted_backup.hpp"

namespace quelby::cell {

inline constexpr std::string_view recovery_code_prefix = "QUELBY1-";

// <cells root>/backups, created and made private to the owner on every call.
std::expected<std::filesystem::path, std::string> backups_dir();
// The backups folder joined with "hosted-backup-status.json".
std::expected<std::filesystem::path, std::string> hosted_backup_status_path();
// Replaces the status file whole; the previous file stays on failure.
std::expected<void, std::string> write_hosted_backup_status(const records::HostedBackupStatus& status);
// The compact answer of the backup status command: all seven keys, null for absent values.
std::string backup_status_json(const records::HostedBackupStatus& status);
// The status command's whole answer; a missing or unreadable file is the not-configured status.
std::string cell_backup_status();

// "QUELBY1-" and the installed Cell's backup root key, made and stored first when it has none.
std::expected<std::string, std::string> recovery_code();
// The 32 bytes of a Cell's backup root key, made and stored first when it has none.
std::expected<std::array<std::uint8_t, 32>, std::string> load_recovery_key(std::string_view cell_id);
// The 32 bytes a typed recovery code stands for. Only the one canonical spelling is accepted.
std::expected<std::array<std::uint8_t, 32>, std::string> parse_recovery_code(std::string_view typed);

}  // namespace quelby::cell
