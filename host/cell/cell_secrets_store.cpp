#include "host/cell/cell_secrets_store.hpp"

#include <openssl/crypto.h>

#include <system_error>

#include "host/cell/cell_config_access.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "platform/files.hpp"

namespace quelby::cell {

using foundation::NativeError;
using records::CellSupervisorSecrets;

namespace {

// A sealed record is a few kilobytes at most (six secrets of up to 16 KiB each and JSON around).
constexpr std::size_t kSealedReadCap = 1u << 20;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The sealed bytes; none when there is no file.
std::expected<std::optional<std::string>, NativeError> read_sealed(const std::filesystem::path& path) {
  auto bytes = platform::read_file_capped(path, kSealedReadCap, platform::Links::refuse);
  if (!bytes) {
    if (bytes.error().code == platform::win_error::file_not_found ||
        bytes.error().code == platform::win_error::path_not_found)
      return std::nullopt;
    return std::unexpected(NativeError::plain("read Vizavuru Dizo credential: " + bytes.error().text()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Held while one process generates or upgrades a Cell's secrets; other processes wait for it.
std::expected<platform::FileLock, NativeError> lock_cell_secrets(const std::filesystem::path& secrets_path) {
  if (auto dir = records::ensure_private_dir(secrets_path.parent_path()); !dir) return std::unexpected(dir.error());
  auto lock_path = secrets_path.parent_path() / ("." + secrets_path.filename().string() + ".lock");
  auto lock = platform::FileLock::acquire(lock_path, platform::LockKind::exclusive);
  if (!lock) return std::unexpected(NativeError::plain("lock Vizavuru Dizo credential: " + lock.error().text()));
  return std::move(*lock);
}

std::expected<void, NativeError> write_sealed(const std::filesystem::path& path, std::span<const std::uint8_t> sealed) {
  return records::write_private_file(path, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

// Reads and opens the file; none when there is none. `resealed` is set when the record gained a
// federation key that is not stored yet.
std::expected<std::optional<records::OpenedCellSecrets>, NativeError> open_stored(const std::filesystem::path& path) {
  auto sealed = read_sealed(path);
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed) return std::nullopt;
  auto opened = records::open_cell_secrets(as_bytes(**sealed));
  if (!opened) return std::unexpected(opened.error());
  return std::optional<records::OpenedCellSecrets>(std::move(*opened));
}

NativeError identity_missing() {
  return NativeError::coded("native.cell_supervisor.identity_missing",
                            "Vizavuru Dizo identity is missing from local secure storage");
}

// Loads the secrets of the file; a record without a federation key gains one under the Cell's
// lock (taken here unless the caller holds it), read again there so that a key another process
// stored in the meantime is the one kept and returned.
std::expected<CellSupervisorSecrets, NativeError> load_secrets_at(const std::filesystem::path& path, bool locked) {
  auto opened = open_stored(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(identity_missing());
  if (!(*opened)->resealed) return std::move((*opened)->secrets);
  if (!locked) {
    auto lock = lock_cell_secrets(path);
    if (!lock) return std::unexpected(lock.error());
    return load_secrets_at(path, /*locked=*/true);
  }
  if (auto written = write_sealed(path, *(*opened)->resealed); !written) return std::unexpected(written.error());
  return std::move((*opened)->secrets);
}

}  // namespace

std::expected<std::filesystem::path, NativeError> cell_secrets_path(std::string_view cell_id) {
  if (auto valid = records::check_cell_identifier(cell_id); !valid) return std::unexpected(valid.error());
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return records::cell_secrets_file(*root, cell_id);
}

std::expected<std::optional<std::string>, NativeError> unlock_cell_secrets(std::string_view cell_id) {
  auto path = cell_secrets_path(cell_id);
  if (!path) return std::unexpected(path.error());
  auto sealed = read_sealed(*path);
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed) return std::nullopt;
  auto plain = records::unprotect_cell_secret(as_bytes(**sealed));
  if (!plain) return std::unexpected(NativeError::plain("unlock Vizavuru Dizo credential: " + plain.error()));
  std::string text(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!foundation::is_valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(NativeError::plain("Vizavuru Dizo credential is not UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<void, NativeError> seal_cell_secrets(std::string_view cell_id, std::string_view serialized) {
  auto sealed = records::protect_cell_secret(as_bytes(serialized));
  if (!sealed) return std::unexpected(NativeError::plain("seal Vizavuru Dizo credential: " + sealed.error()));
  auto path = cell_secrets_path(cell_id);
  if (!path) return std::unexpected(path.error());
  auto lock = lock_cell_secrets(*path);
  if (!lock) return std::unexpected(lock.error());
  return write_sealed(*path, *sealed);
}

std::expected<void, NativeError> remove_cell_secrets(std::string_view cell_id) {
  auto path = cell_secrets_path(cell_id);
  if (!path) return std::unexpected(path.error());
  // Nothing to remove without the folder; the lock below would create it. A look that fails is no
  // absence: the lock answers it.
  if (auto there = platform::name_present(path->parent_path()); there && !*there) return {};
  // Under the Cell's lock: a writer that read the record before the removal must not store it again after.
  auto lock = lock_cell_secrets(*path);
  if (!lock) return std::unexpected(lock.error());
  if (auto removed = platform::remove_own_file(*path); !removed)
    return std::unexpected(NativeError::plain("remove Vizavuru Dizo credential: " + removed.error().text()));
  return {};
}

std::expected<CellSupervisorSecrets, NativeError> load_cell_secrets(std::string_view cell_id) {
  auto path = cell_secrets_path(cell_id);
  if (!path) return std::unexpected(path.error());
  return load_secrets_at(*path, /*locked=*/false);
}

std::expected<void, NativeError> store_cell_secrets(std::string_view cell_id, const CellSupervisorSecrets& secrets) {
  auto path = cell_secrets_path(cell_id);
  if (!path) return std::unexpected(path.error());
  auto sealed = records::seal_cell_secrets(secrets);
  if (!sealed) return std::unexpected(sealed.error());
  auto lock = lock_cell_secrets(*path);
  if (!lock) return std::unexpected(lock.error());
  return write_sealed(*path, *sealed);
}

std::expected<std::string, NativeError> ensure_backup_root_key(std::string_view cell_id) {
  auto path = cell_secrets_path(cell_id);
  if (!path) return std::unexpected(path.error());
  auto secrets = load_secrets_at(*path, /*locked=*/false);
  if (!secrets) return std::unexpected(secrets.error());
  if (!secrets->backup_root_key.empty()) return secrets->backup_root_key;

  auto lock = lock_cell_secrets(*path);
  if (!lock) return std::unexpected(lock.error());
  // Another process may have made the key while this one waited: that key stays.
  auto current = load_secrets_at(*path, /*locked=*/true);
  if (!current) return std::unexpected(current.error());
  if (!current->backup_root_key.empty()) return current->backup_root_key;
  auto key = records::generate_backup_root_key();
  if (!key) return std::unexpected(NativeError::plain("serialize Vizavuru Dizo recovery key: " + key.error()));
  current->backup_root_key = *key;
  auto sealed = records::seal_cell_secrets(*current);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto written = write_sealed(*path, *sealed); !written) return std::unexpected(written.error());
  return *key;
}

std::expected<CellManagementAccess, NativeError> load_cell_config_and_secrets() {
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());
  auto secrets = load_cell_secrets(config->cell_id);
  if (!secrets) return std::unexpected(secrets.error());
  return CellManagementAccess{config->cell_id, config->bind_host, secrets->management_token, config->generation,
                              config->bind_port};
}

}  // namespace quelby::cell
