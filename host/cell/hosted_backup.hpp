// Encrypted hosted backups of the Vizavuru Dizo: the Cell encrypts its own export with the backup
// root key, the host stages the ciphertext in the backups folder while it counts and hashes it, the
// coordinator prepares a slot, the file goes to the object store, the coordinator verifies it and
// the host records the verified backup. Also the two interface commands that make and list them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "host/cell/cell_secrets_store.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/cell_hosted_backup.hpp"
#include "host/records/cell_hosting_calls.hpp"

namespace quelby::cell {

inline constexpr std::string_view kBackupExportPath = "/v1/cell/management/backups/export";

// Serialises hosted backups within the process: held from loading the Cell's configuration until
// the staged file is gone. The factory uninstall takes the same lock around its own backup.
std::mutex& cell_backup_lock();

struct HostedBackupRun {
  CellManagementAccess cell;
  std::string coordinator_base;
  std::string session_token;
  std::array<std::uint8_t, 32> backup_key{};
  std::filesystem::path staged_path;
  // Open for writing, empty; the run closes it on every way out but never removes the file.
  int staged_fd = -1;
};

// One backup: export, stage, prepare, upload, verify, record. Answers the verified status, which is
// also the new status file; when that file cannot be written the backup still counts (it exists),
// and the answer's detail says the status was not saved.
std::expected<records::HostedBackupStatus, foundation::NativeError> create_hosted_backup(HostedBackupRun run);

// ".backup-<process id>-<unix seconds>.ciphertext" in the backups folder.
std::filesystem::path staged_backup_path(const std::filesystem::path& backups_folder);

// Removes the staged files that no backup run stages any more: those of a process that is gone,
// and this process's own (only ever called under `cell_backup_lock`, while this process stages
// nothing). A run killed outright leaves its encrypted copy of the Cell behind otherwise. Answers
// how many went.
std::size_t remove_abandoned_staged_backups(const std::filesystem::path& backups_folder);

// The interface commands against the coordinator at `base`: the verified status as compact JSON,
// and the coordinator's verified backups as a compact JSON array. Failures are one text in the
// owner's language.
std::expected<std::string, std::string> cell_backup_create_hosted(std::string_view base);
std::expected<std::string, std::string> cell_backup_list_hosted(std::string_view base);

}  // namespace quelby::cell
