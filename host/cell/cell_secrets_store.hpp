// The Cell's seven secrets on disk: <cells root>/identities/<cellId>.dpapi, sealed for this
// account. Key generation and upgrades of one Cell's file take turns across processes through a
// lock file beside it, and re-read the file under the lock, so a key handed out stays stored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::cell {

// What a caller needs to reach the Cell's local management interface.
struct CellManagementAccess {
  std::string cell_id;
  std::string bind_host;
  std::string management_token;
  std::uint64_t generation = 0;
  std::uint16_t bind_port = 0;
};

std::expected<std::filesystem::path, foundation::NativeError> cell_secrets_path(std::string_view cell_id);
// The unsealed text; none when the Cell has no secrets file.
std::expected<std::optional<std::string>, foundation::NativeError> unlock_cell_secrets(std::string_view cell_id);
// Seals the serialised secrets and replaces the file whole.
std::expected<void, foundation::NativeError> seal_cell_secrets(std::string_view cell_id, std::string_view serialized);
// A missing file is success.
std::expected<void, foundation::NativeError> remove_cell_secrets(std::string_view cell_id);
// Complete secrets; a record without a federation key gains one, stored before it is returned.
std::expected<records::CellSupervisorSecrets, foundation::NativeError> load_cell_secrets(std::string_view cell_id);
std::expected<void, foundation::NativeError> store_cell_secrets(std::string_view cell_id,
                                                                const records::CellSupervisorSecrets& secrets);
// The Cell's backup root key, made and stored first when there is none.
std::expected<std::string, foundation::NativeError> ensure_backup_root_key(std::string_view cell_id);
std::expected<CellManagementAccess, foundation::NativeError> load_cell_config_and_secrets();

}  // namespace quelby::cell
