// The owner's sign-in to the coordinator: the session credential kept as the secret of one
// credential-store entry, and the sign-in methods the coordinator offers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

// Secret material: written only into the credential store, never into a log or an error text.
struct StoredCreds {
  std::optional<std::string> bearer_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  bool operator==(const StoredCreds&) const = default;
};

struct AuthProviders {
  bool google = false;
  bool apple = false;
  bool email = false;
  bool operator==(const AuthProviders&) const = default;
  // What the interface offers when the coordinator's list cannot be had.
  static AuthProviders fallback() { return {true, false, false}; }
};

const foundation::RecordSchema<StoredCreds>& json_schema(std::type_identity<StoredCreds>);
const foundation::RecordSchema<AuthProviders>& json_schema(std::type_identity<AuthProviders>);

// Whole texts: one JSON object, only white space after it.
std::expected<StoredCreds, std::string> read_stored_creds(std::string_view secret);
std::expected<AuthProviders, std::string> read_auth_providers(std::string_view body);

// Compact; members that are none are left out, so an empty credential is "{}".
std::string stored_creds_to_json(const StoredCreds& creds);
std::string auth_providers_to_json(const AuthProviders& providers);

}  // namespace quelby::records
