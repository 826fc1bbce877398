#include "platform/credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/accounts.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "platform/machine_root.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view file_extension = ".cred";
constexpr size_t stem_size = 64;  // hexadecimal SHA-256
// A sealed record is at most a few kilobytes of fields plus the blob's frame.
constexpr size_t max_file_bytes = 256 * 1024;
constexpr std::string_view entropy_prefix = "quelby generic credential v1:";

OsError not_found() { return os_error_from_code(win_error::not_found); }

// Each account's vault is a folder of its own inside the shared "credentials" folder (see
// find_account_folder), so no other account can plant a file in it or keep it from being made.
AccountFolderPlace vault_place() {
  return {stand_in_state_dir() / "credentials", current_account_sid(), current_account_uid()};
}

std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t utf8_chars(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The file stem of a target: a digest, so the target (outside input) never reaches a path.
std::string stem_for(std::string_view target) {
  std::string folded = fold(target);
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), digest.data());
  return to_hex(digest);
}

fs::path file_for_stem(const fs::path& vault, const std::string& stem) {
  return vault / (stem + std::string(file_extension));
}

// Binds a sealed record to its file name.
std::vector<uint8_t> entropy_for(const std::string& stem) {
  std::string text = std::string(entropy_prefix) + stem;
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The account's vault: a real folder that belongs to the account and lets nobody else in; none
// when it does not exist yet.
OsResult<std::optional<fs::path>> vault_present() { return find_account_folder(vault_place(), false); }

OsResult<fs::path> ensure_vault() {
  auto vault = find_account_folder(vault_place(), true);
  if (!vault) return std::unexpected(vault.error());
  return **vault;
}

OsStatus check_fields(const GenericCredential& credential) {
  bool valid = !credential.target_name.empty() && utf8_chars(credential.target_name) <= credential_max_target_chars &&
               utf8_chars(credential.user_name) <= credential_max_user_name_chars &&
               utf8_chars(credential.comment) <= credential_max_comment_chars &&
               credential.secret.size() <= credential_max_secret_bytes;
  if (!valid) return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  return {};
}

// Opens one vault file; any fault of the file itself reads as invalid data. Only a file of the
// vault's account (or root, which writes for it) is one: a file another account owns, or one a group,
// another account or every account may write, is refused (access denied) before its seal is tried.
OsResult<GenericCredential> open_file(const fs::path& vault, const std::string& stem) {
  auto blob = read_file_capped(file_for_stem(vault, stem), max_file_bytes, Links::refuse,
                               Owners::account_or_root(vault_place().account));
  if (!blob) {
    if (blob.error().code == win_error::file_not_found) return std::unexpected(not_found());
    return std::unexpected(blob.error());
  }
  auto plain = unprotect_data(std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size()),
                              entropy_for(stem));
  if (!plain) return std::unexpected(plain.error());
  GenericCredential credential;
  std::optional<std::vector<uint8_t>> secret;
  try {
    auto json = nlohmann::json::parse(plain->begin(), plain->end());
    credential.target_name = json.at("targetName").get<std::string>();
    credential.user_name = json.at("userName").get<std::string>();
    credential.comment = json.at("comment").get<std::string>();
    secret = from_hex(json.at("secret").get_ref<const std::string&>());
  } catch (const nlohmann::json::exception&) {
  }
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!secret || stem_for(credential.target_name) != stem) {
    return std::unexpected(os_error_from_code(protect_error::invalid_data));
  }
  credential.secret = std::move(*secret);
  return credential;
}

bool matches(std::string_view target, std::optional<std::string_view> filter) {
  if (!filter) return true;
  if (filter->ends_with('*')) return fold(target).starts_with(fold(filter->substr(0, filter->size() - 1)));
  return fold(target) == fold(*filter);
}

}  // namespace

OsStatus write_credential(const GenericCredential& credential) {
  if (auto checked = check_fields(credential); !checked) return checked;
  auto vault = ensure_vault();
  if (!vault) return std::unexpected(vault.error());
  std::string stem = stem_for(credential.target_name);
  std::string plain = nlohmann::json{{"targetName", credential.target_name},
                                     {"userName", credential.user_name},
                                     {"comment", credential.comment},
                                     {"secret", to_hex(credential.secret)}}
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto blob = protect_data(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), entropy_for(stem));
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!blob) return std::unexpected(blob.error());
  return write_file_durable(file_for_stem(*vault, stem),
                            std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()), true);
}

OsResult<GenericCredential> read_credential(std::string_view target_name) {
  auto present = vault_present();
  if (!present) return std::unexpected(present.error());
  if (!*present || target_name.empty()) return std::unexpected(not_found());
  return open_file(**present, stem_for(target_name));
}

OsStatus delete_credential(std::string_view target_name) {
  auto present = vault_present();
  if (!present) return std::unexpected(present.error());
  if (!*present || target_name.empty()) return std::unexpected(not_found());
  fs::path file = file_for_stem(**present, stem_for(target_name));
  PathLock lock(file);
  // No credential there is answered as such; what stands at the name and is no file of the vault's
  // (a device, a FIFO, a socket) stays, refused.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(not_found());
    return std::unexpected(last_os_error());
  }
  return remove_own_file(file);
}

OsResult<std::vector<GenericCredential>> enumerate_credentials(std::optional<std::string_view> filter) {
  auto present = vault_present();
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(not_found());
  std::vector<GenericCredential> found;
  std::error_code ec;
  // Stepped with a code: a step that fails is answered below rather than thrown.
  for (fs::directory_iterator it(**present, ec), end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.size() != stem_size + file_extension.size() || !name.ends_with(file_extension)) continue;
    // A file that does not open (damaged, or copied in from another account's vault) is not a
    // credential of this account.
    auto credential = open_file(**present, name.substr(0, stem_size));
    if (credential && matches(credential->target_name, filter)) found.push_back(std::move(*credential));
  }
  if (ec) return std::unexpected(os_error_from_errno(ec.value()));
  if (found.empty()) return std::unexpected(not_found());
  std::sort(found.begin(), found.end(), [](const GenericCredential& a, const GenericCredential& b) {
    return fold(a.target_name) < fold(b.target_name);
  });
  return found;
}

OsResult<std::vector<UnreadableCredentialFile>> unreadable_credential_files() {
  auto present = vault_present();
  if (!present) return std::unexpected(present.error());
  std::vector<UnreadableCredentialFile> unreadable;
  if (!*present) return unreadable;
  std::error_code ec;
  // Stepped with a code: a step that fails is answered below rather than thrown.
  for (fs::directory_iterator it(**present, ec), end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.size() != stem_size + file_extension.size() || !name.ends_with(file_extension)) continue;
    auto credential = open_file(**present, name.substr(0, stem_size));
    if (!credential) unreadable.push_back({entry.path(), credential.error()});
  }
  if (ec) return std::unexpected(os_error_from_errno(ec.value()));
  std::sort(unreadable.begin(), unreadable.end(),
            [](const UnreadableCredentialFile& a, const UnreadableCredentialFile& b) { return a.path < b.path; });
  return unreadable;
}

}  // namespace quelby::platform
