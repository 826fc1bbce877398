// The owner's coordinator session lives in the operating system's credential store, never in a
// file of the host's own. One generic credential per account key: its target name is the key, a
// full stop and the application identifier (the per-user removal finds every credential of the
// application by that suffix), its user name is the key, and its secret is the compact JSON text
// of the stored-credentials record.
//
// The record type is the caller's (the sign-in records live above this library): any record with
// a json_schema works with credential_get / credential_set; the text forms carry the secret as is.
//
// Failures are texts: "keychain entry: ", "keychain load: ", "keychain save: " or
// "keychain forget: " followed by the store's reason, or the JSON reader's own description of an
// unreadable secret (no prefix). Nothing is retried or logged here, and no text carries the secret.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::foundation {

inline constexpr std::string_view coordinator_session_key_prefix = "coordinator-session:";

// "coordinator-session:<base address>".
std::string coordinator_session_key(std::string_view base_address);
// The credential's target name for an account key: "<key>.<application identifier>".
std::string credential_target_name(std::string_view account_key);

// The secret text of the entry; none when no entry exists.
std::expected<std::optional<std::string>, std::string> credential_get_text(std::string_view account_key);
// Creates the entry or replaces its secret.
std::expected<void, std::string> credential_set_text(std::string_view account_key, std::string_view secret);
// Deleting an entry that does not exist succeeds.
std::expected<void, std::string> credential_delete(std::string_view account_key);

// The entry's record; none when no entry exists. Only white space may follow the JSON object.
template <JsonCodable T>
std::expected<std::optional<T>, std::string> credential_get(std::string_view account_key) {
  auto text = credential_get_text(account_key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<T>{};
  // Every entry holds a secret: a reading error names members and places, never the values.
  JsonLimits limits;
  limits.redact_values = true;
  auto record = read_json_text<T>(**text, limits);
  if (!record) return std::unexpected(record.error());
  return std::optional<T>(std::move(*record));
}

template <JsonCodable T>
std::expected<void, std::string> credential_set(std::string_view account_key, const T& credentials) {
  return credential_set_text(account_key, write_json_text(credentials));
}

}  // namespace quelby::foundation
