// The credential manager of the stand-in Windows: generic credentials of the account the process
// acts as (CredWrite / CredRead / CredDelete / CredEnumerate with CRED_TYPE_GENERIC).
//
// Each credential is one file in the account's private folder
//   <state>/credentials/<SID>/<SHA-256 of the lower-cased target name>.cred
// (folder 0700 and files 0600, owned by the account), so a target name never becomes part of a
// path. The whole record — target, user name, comment and secret — is sealed with the account's
// data protection (data_protection.hpp), bound to the file name, so nothing of it is on disk in
// clear and a file moved to another name does not open. A folder that is not private to its
// account is refused (access denied, 5); a name another account took first in the shared
// "credentials" folder is passed over (files.hpp, find_account_folder).
//
// Target names match without regard to ASCII case and keep the case of the last write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

// Windows limits of a generic credential.
inline constexpr size_t credential_max_secret_bytes = 5 * 512;
inline constexpr size_t credential_max_target_chars = 32767;
inline constexpr size_t credential_max_user_name_chars = 513;
inline constexpr size_t credential_max_comment_chars = 256;

struct GenericCredential {
  std::string target_name;  // UTF-8, not empty
  std::string user_name;
  std::vector<uint8_t> secret;
  std::string comment;
  bool operator==(const GenericCredential&) const = default;
};

// Creates the credential or replaces the one with the same target name. invalid_parameter (87)
// for an empty target or a field over its Windows limit.
OsStatus write_credential(const GenericCredential& credential);
// not_found (1168) when no credential has this target name.
OsResult<GenericCredential> read_credential(std::string_view target_name);
// not_found (1168) when no credential has this target name.
OsStatus delete_credential(std::string_view target_name);
// The account's credentials, sorted by target name without regard to case. A filter ending in
// "*" keeps the targets that start with the text before it ("*" alone keeps all); any other
// filter keeps the target equal to it. As on Windows, no match at all is not_found (1168).
OsResult<std::vector<GenericCredential>> enumerate_credentials(std::optional<std::string_view> filter = std::nullopt);

// A file of the account's vault that is there and does not open as one of its credentials (damaged,
// another account's, one copied in from another vault), with why. enumerate_credentials passes such
// files over; a caller that must know nothing is left saved (the uninstall) asks for them.
struct UnreadableCredentialFile {
  std::filesystem::path path;
  OsError error;
};
// The vault's files that do not open, by name; none when the account has no vault.
OsResult<std::vector<UnreadableCredentialFile>> unreadable_credential_files();

}  // namespace quelby::platform
