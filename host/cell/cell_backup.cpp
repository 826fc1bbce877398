/*
 * Turns a Cell's stored backup root key into a code the owner can keep, and a typed code back into
 * the 32 bytes of the key. Stored keys and typed codes pass through one strict decoder and differ
 * there only in their error texts. The status functions hand over to the records layer and turn
 * its errors into a single localized string. The key text read from the store and the decoder's
 * own buffer are wiped once they have been used.
 */
#include "host/cell/cell_backup.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "host/cell/cell_secrets_store.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"

namespace quelby::cell {

using foundation::NativeError;

namespace {

constexpr std::string_view kBackupsFolder = "backups";
constexpr std::string_view kStatusFile = "hosted-backup-status.json";
constexpr std::size_t kRootKeyBytes = 32;

std::string localized(const NativeError& error) { return foundation::localize_message(error); }

std::string coded_text(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

struct KeyTexts {
  std::string_view invalid_key, invalid_english, length_key, length_english;
};

// Strict unpadded base64url of exactly 32 bytes. The decoded bytes are wiped on every way out
// but success, since they are the key itself.
std::expected<std::array<std::uint8_t, 32>, std::string> decode_root_key(std::string_view text, const KeyTexts& texts) {
  auto bytes = records::base64url_decode(text);
  if (!bytes) return std::unexpected(coded_text(texts.invalid_key, texts.invalid_english));
  // The copy below writes into a fixed array of 32, so a longer result would run past its end and
  // a shorter one would leave zeros in the key.
  if (bytes->size() != kRootKeyBytes) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::unexpected(coded_text(texts.length_key, texts.length_english));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> backups_dir() {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(localized(root.error()));
  auto folder = *root / kBackupsFolder;
  // This error is already finished text and goes on as it is, unlike the one from the cells root,
  // which still has to be localized.
  if (auto made = records::make_private_folder(folder, "Vizavuru Dizo backup directory"); !made)
    return std::unexpected(made.error());
  return folder;
}

std::expected<std::filesystem::path, std::string> hosted_backup_status_path() {
  // Asking for the path makes the folder as a side effect, so the answer can be an error about the
  // folder even when nothing is to be read or written.
  auto folder = backups_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kStatusFile;
}

std::expected<void, std::string> write_hosted_backup_status(const records::HostedBackupStatus& status) {
  auto stored = records::store_hosted_backup_status(status);
  if (!stored) return std::unexpected(localized(stored.error()));
  return {};
}

std::string backup_status_json(const records::HostedBackupStatus& status) {
  return records::hosted_backup_status_to_json(status);
}

std::string cell_backup_status() { return backup_status_json(records::load_hosted_backup_status()); }

std::expected<std::string, std::string> recovery_code() {
  auto access = load_cell_config_and_secrets();
  if (!access) return std::unexpected(localized(access.error()));
  // Only the Cell's id is needed from here on, so the management token that came with it is wiped
  // before anything below can return early.
  OPENSSL_cleanse(access->management_token.data(), access->management_token.size());
  auto key = ensure_backup_root_key(access->cell_id);
  if (!key) return std::unexpected(localized(key.error()));
  std::string code = std::string(recovery_code_prefix) + *key;
  OPENSSL_cleanse(key->data(), key->size());
  return code;
}

std::expected<std::array<std::uint8_t, 32>, std::string> load_recovery_key(std::string_view cell_id) {
  auto key = ensure_backup_root_key(cell_id);
  if (!key) return std::unexpected(localized(key.error()));
  auto bytes = decode_root_key(*key, {"native.cell_backup.recovery_key_invalid", "Vizavuru Dizo recovery key is invalid",
                                      "native.cell_backup.recovery_key_length",
                                      "Vizavuru Dizo recovery key has the wrong length"});
  // The decoder reads the key through a view, so the wipe has to wait until it is done. It covers
  // a refused key as well as an accepted one.
  OPENSSL_cleanse(key->data(), key->size());
  return bytes;
}

std::expected<std::array<std::uint8_t, 32>, std::string> parse_recovery_code(std::string_view typed) {
  const std::string_view code = foundation::trim_unicode_white_space(typed);
  if (code.size() < recovery_code_prefix.size() || !code.starts_with(recovery_code_prefix))
    return std::unexpected(
        coded_text("native.cell_backup.recovery_code_prefix", "Recovery code must start with QUELBY1-"));
  // A bare prefix leaves an empty rest, which decodes to no bytes and is refused for its length,
  // not for its spelling.
  const std::string_view rest = code.substr(recovery_code_prefix.size());
  auto bytes = decode_root_key(rest, {"native.cell_backup.recovery_code_invalid",
                                      "Vizavuru Dizo recovery code is invalid",
                                      "native.cell_backup.recovery_code_length",
                                      "Vizavuru Dizo recovery code has the wrong length"});
  if (!bytes) return bytes;
  // The strict decoder already refuses every other spelling of the same bytes; this keeps the
  // promise even if the decoder were ever relaxed.
  std::string again = records::base64url_encode(*bytes);
  // 43 characters carry 258 bits for the 256 bits of a key, so four different last characters
  // could stand for the same bytes. Only the one with both spare bits at zero survives being
  // encoded again.
  const bool canonical = again == rest;
  OPENSSL_cleanse(again.data(), again.size());
  if (!canonical) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::unexpected(
        coded_text("native.cell_backup.recovery_code_not_canonical", "Vizavuru Dizo recovery code is not canonical"));
  }
  return bytes;
}

}  // namespace quelby::cell
