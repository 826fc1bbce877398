/*
 * Keeps one secret text per account key in the platform's credential manager. Each of the three
 * operations first passes its key through open_entry, which checks the key and derives the target
 * and user names, and then makes a single platform read, write or delete on that target. An error
 * from open_entry is handed on unchanged with its entry prefix, while a failed platform call gets
 * the prefix of its own operation, so the text tells at which stage the work stopped.
 */
#include "host/foundation/credential_store.hpp"

#include <mutex>

#include "host/foundation/unicode.hpp"
#include "platform/accounts.hpp"
#include "platform/credentials.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::foundation {
namespace {

constexpr std::string_view entry_prefix = "keychain entry: ";
constexpr std::string_view load_prefix = "keychain load: ";
constexpr std::string_view save_prefix = "keychain save: ";
constexpr std::string_view forget_prefix = "keychain forget: ";

std::string failure(std::string_view prefix, std::string_view reason) {
  return std::string(prefix) + std::string(reason);
}

// The store is chosen once per process; every later operation reuses the choice.
const std::optional<std::string>& store_unavailable_reason() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  // Concurrent first callers wait here until the reason is settled. After that it is only read, so
  // handing out a reference to it needs no lock.
  std::call_once(once, [] {
    // The credential manager keeps one vault per account; without an account identity there is
    // no vault to use.
    if (platform::current_account_sid().empty()) reason = "no account identity for the credential manager";
  });
  return reason;
}

struct Entry {
  std::string target;
  std::string user;
};

// The entry handle: refused for keys the credential manager cannot name.
std::expected<Entry, std::string> open_entry(std::string_view account_key) {
  if (const auto& reason = store_unavailable_reason()) return std::unexpected(failure(entry_prefix, *reason));
  if (account_key.empty()) return std::unexpected(failure(entry_prefix, "the account key is empty"));
  if (!is_valid_utf8(account_key)) return std::unexpected(failure(entry_prefix, "the account key is not valid text"));
  Entry entry{credential_target_name(account_key), std::string(account_key)};
  // Both limits are compared in UTF-16 units, not in bytes: an "é" takes two bytes of the key but
  // one unit, and a character beyond the basic plane takes four bytes and two units. The
  // conversion is lossy, so the validity check has to come before it.
  if (utf8_to_utf16_lossy(entry.user).size() > platform::credential_max_user_name_chars) {
    return std::unexpected(failure(entry_prefix, "the account key is longer than the credential manager allows"));
  }
  if (utf8_to_utf16_lossy(entry.target).size() > platform::credential_max_target_chars) {
    return std::unexpected(failure(entry_prefix, "the target name is longer than the credential manager allows"));
  }
  return entry;
}

}  // namespace

std::string coordinator_session_key(std::string_view base_address) {
  return std::string(coordinator_session_key_prefix) + std::string(base_address);
}

std::string credential_target_name(std::string_view account_key) {
  return std::string(account_key) + "." + std::string(build::app_identifier);
}

std::expected<std::optional<std::string>, std::string> credential_get_text(std::string_view account_key) {
  auto entry = open_entry(account_key);
  if (!entry) return std::unexpected(entry.error());
  auto credential = platform::read_credential(entry->target);
  if (!credential) {
    // A missing entry is an answer, not a failure: the outer expected succeeds and holds an empty
    // optional, which lets a caller tell "nothing stored" from "the store could not be read".
    if (credential.error().code == platform::win_error::not_found) return std::optional<std::string>{};
    return std::unexpected(failure(load_prefix, credential.error().text()));
  }
  std::string secret(credential->secret.begin(), credential->secret.end());
  // The secret is stored as raw bytes and credential_set_text does not check them, so this is the
  // point where they are established as text.
  if (!is_valid_utf8(secret)) return std::unexpected(failure(load_prefix, "the stored secret is not UTF-8 text"));
  return std::optional<std::string>(std::move(secret));
}

std::expected<void, std::string> credential_set_text(std::string_view account_key, std::string_view secret) {
  auto entry = open_entry(account_key);
  if (!entry) return std::unexpected(entry.error());
  platform::GenericCredential credential{entry->target, entry->user, {secret.begin(), secret.end()}, {}};
  if (auto written = platform::write_credential(credential); !written) {
    return std::unexpected(failure(save_prefix, written.error().text()));
  }
  return {};
}

std::expected<void, std::string> credential_delete(std::string_view account_key) {
  auto entry = open_entry(account_key);
  if (!entry) return std::unexpected(entry.error());
  auto deleted = platform::delete_credential(entry->target);
  if (!deleted && deleted.error().code != platform::win_error::not_found) {
    return std::unexpected(failure(forget_prefix, deleted.error().text()));
  }
  return {};
}

}  // namespace quelby::foundation
