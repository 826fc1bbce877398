// The Vizavuru Dizo's seven secrets: making them, their completeness check, and their sealed byte
// form (compact JSON sealed for the current account). The file itself is kept by the supervisor.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::records {

// Each secret other than the backup root key is at least this long and at most kMaxSecretBytes.
inline constexpr std::size_t kMinSecretBytes = 32;
inline constexpr std::size_t kMaxSecretBytes = 16384;

// Object or array form; `federationPrivateKey` and `backupRootKey` default to "" (not null).
std::expected<CellSupervisorSecrets, std::string> read_cell_supervisor_secrets(std::string_view text);

// "native.cell_supervisor.secrets_incomplete" for the first of the six secrets (declaration order,
// backup root key not checked) that is too short, too long or holds a NUL byte.
std::expected<void, foundation::NativeError> check_cell_secrets_complete(const CellSupervisorSecrets& secrets);

// "native.cell_supervisor.invalid_identifier" unless the identifier has the Cell form; checked
// before any file is named after it.
std::expected<void, foundation::NativeError> check_cell_identifier(std::string_view cell_id);
// <cells root>/identities/<cell id>.dpapi, after the identifier check.
std::expected<std::filesystem::path, foundation::NativeError> cell_secrets_file(const std::filesystem::path& cells_root,
                                                                                std::string_view cell_id);

struct NewCellSecrets {
  CellSupervisorSecrets secrets;
  std::string cell_public_key;       // unpadded URL-safe base64 of the Ed25519 public key
  std::string migration_public_key;  // unpadded URL-safe base64 of the X25519 public key
};

enum class CellKeyType { ed25519, x25519 };
// The public key of a raw 32-byte secret: the Ed25519 point of a seed (RFC 8032 encoding) or the
// X25519 u-coordinate (RFC 7748).
std::expected<std::array<std::uint8_t, 32>, std::string> cell_public_key_from_secret(
    CellKeyType type, std::span<const std::uint8_t, 32> secret);

// Fresh secrets from the system's random generator; the backup root key is the one decoded from a
// recovery code when the Cell is restored, else random.
std::expected<NewCellSecrets, std::string> generate_cell_secrets(
    const std::optional<std::array<std::uint8_t, 32>>& backup_root_key = std::nullopt);
// "base64url:" and 32 fresh random bytes: a federation key for a record that has none.
std::expected<std::string, std::string> generate_federation_key();
// 32 fresh random bytes as unpadded URL-safe base64 (43 characters).
std::expected<std::string, std::string> generate_backup_root_key();

// Sealing for the current account with the program's fixed entropy; the cause is the system's text.
std::expected<std::vector<std::uint8_t>, std::string> protect_cell_secret(std::span<const std::uint8_t> plain);
std::expected<std::vector<std::uint8_t>, std::string> unprotect_cell_secret(std::span<const std::uint8_t> sealed);

// Completeness check, compact text, sealing ("seal Vizavuru Dizo credential: " + cause).
std::expected<std::vector<std::uint8_t>, foundation::NativeError> seal_cell_secrets(
    const CellSupervisorSecrets& secrets);

struct OpenedCellSecrets {
  CellSupervisorSecrets secrets;
  // Set when the record gained its federation key: these bytes replace the file at once.
  std::optional<std::vector<std::uint8_t>> resealed;
};

// The loading steps after the file was read: unseal, UTF-8, parse, the federation-key upgrade and
// the completeness check, with the texts the owner sees for each.
std::expected<OpenedCellSecrets, foundation::NativeError> open_cell_secrets(std::span<const std::uint8_t> sealed);

}  // namespace quelby::records
