#include "platform/abandoned_files.hpp"
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/machine_root.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::array<uint8_t, 4> blob_magic = {'Q', 'D', 'P', 'B'};
constexpr uint8_t blob_version = 1;
constexpr uint8_t scope_account = 0;
constexpr uint8_t scope_machine = 1;
constexpr size_t owner_hash_size = 32;
constexpr size_t nonce_size = 12;
constexpr size_t tag_size = 16;
constexpr size_t header_size = blob_magic.size() + 2 + owner_hash_size + nonce_size;
constexpr size_t key_size = 32;
constexpr std::string_view machine_owner = "machine";
// A key is made in a moment; a holder stuck for longer than this fails the seal rather than hold
// every other sealer of the scope for ever.
constexpr std::chrono::seconds key_lock_wait{60};

// A key that wipes itself when it goes out of scope.
struct Key {
  std::array<uint8_t, key_size> bytes{};
  Key() = default;
  Key(const Key& other) = default;
  Key& operator=(const Key&) = default;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

OsError invalid_data() { return os_error_from_code(protect_error::invalid_data); }

fs::path key_dir() { return stand_in_state_dir() / "data-protection"; }

std::array<uint8_t, owner_hash_size> owner_hash(ProtectionScope scope) {
  std::string owner = scope == ProtectionScope::local_machine ? std::string(machine_owner) : current_account_sid();
  std::array<uint8_t, owner_hash_size> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(owner.data()), owner.size(), hash.data());
  return hash;
}

// Each scope keeps its key in a folder of its own inside the shared key folder, owned by the
// account (or, for the machine, by the service account or root) and closed to everyone else, so
// no other account can plant or block a key.
AccountFolderPlace key_folder_place(ProtectionScope scope) {
  if (scope == ProtectionScope::local_machine) return {key_dir(), std::string(machine_owner), service_account_uid()};
  return {key_dir(), current_account_sid(), current_account_uid()};
}

std::string_view key_file_name(ProtectionScope scope) {
  return scope == ProtectionScope::local_machine ? "machine.key" : "account.key";
}

bool owner_may_hold(ProtectionScope scope, uid_t owner) {
  if (owner == ::geteuid()) return true;
  if (scope == ProtectionScope::local_machine) return owner == 0 || owner == service_account_uid();
  return owner == current_account_uid();
}

// The scope's key in `path`, none when it was never created.
OsResult<std::optional<Key>> load_key(ProtectionScope scope, const fs::path& path) {
  auto opened = open_no_follow(path, FileAccess::read);
  if (!opened && opened.error().code == win_error::access_denied) {
    // This account's own key, which a chmod made unreadable to the account itself: it is still the
    // key every earlier blob was sealed with. Nobody else may change names in the scope's own folder,
    // so the file is given back to its owner and opened again rather than taken for a foreign one.
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_uid == ::geteuid() &&
        ::chmod(path.c_str(), 0600) == 0) {
      opened = open_no_follow(path, FileAccess::read);
    }
  }
  if (!opened) {
    if (opened.error().code == win_error::file_not_found) return std::optional<Key>{};
    return std::unexpected(opened.error());
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode) || !owner_may_hold(scope, st.st_uid)) {
    return std::unexpected(refusal_naming(path, S_ISREG(st.st_mode) ? "is another account's" : "is no plain file"));
  }
  if (static_cast<size_t>(st.st_size) != key_size) return std::unexpected(invalid_data());
  if ((st.st_mode & 077) != 0) {
    // The key sits in the scope's own folder, closed to every other account, so bits a restore or
    // a careless chmod opened on the file itself gave nobody a way in: the file is closed again
    // and the key kept, as every blob sealed with it depends on it. A holder that may not change
    // the bits (the machine key of root read by the service) still uses the key, for the same
    // reason.
    (void)::fchmod(opened->get(), st.st_mode & 0700);
  }
  Key key;
  size_t got = 0;
  while (got < key_size) {
    ssize_t n = ::read(opened->get(), key.bytes.data() + got, key_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? last_os_error() : invalid_data());
    got += static_cast<size_t>(n);
  }
  return std::optional<Key>(key);
}

// The key of an existing scope, for opening blobs: none when there is none to open them with.
OsResult<std::optional<Key>> existing_key(ProtectionScope scope) {
  auto folder = find_account_folder(key_folder_place(scope), false);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::optional<Key>{};
  return load_key(scope, **folder / key_file_name(scope));
}

// A machine key belongs to whoever runs as the machine (root or the service), never to the
// account the process acts for, so it is created without handing it over.
OsResult<FileHandle> create_machine_key_file(const fs::path& path) {
  int fd = open_with_mode(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  return FileHandle(fd);
}

OsResult<Key> load_or_create_key(ProtectionScope scope) {
  auto folder = find_account_folder(key_folder_place(scope), true);
  if (!folder) return std::unexpected(folder.error());
  const fs::path dir = **folder;
  const fs::path path = dir / key_file_name(scope);
  PathLock lock(path);
  // Every process that may make the key, or set an unusable one aside, does so holding the scope's
  // folder locked: without it, one that judged a torn key a moment before another put a new key in
  // its place would move that new key aside, and what the other sealed with it would open no more.
  // The folder is the scope's own, closed to every other account, so nobody else can hold it.
  auto opened = open_folder_no_follow(dir);
  if (!opened) return std::unexpected(opened.error());
  auto held = FileLock::acquire_opened_folder(std::move(*opened), key_lock_wait);
  if (!held) return std::unexpected(held.error());
  auto existing = load_key(scope, path);
  if (existing && *existing) return **existing;
  if (!existing) {
    // Something that is not a usable key sits in the scope's own folder (another account's file,
    // one of the wrong size, a folder, a link). It is never trusted, and never deleted either:
    // it may be the key that earlier blobs were sealed with (a restore that got the owner wrong),
    // so it is renamed aside, kept for whoever puts it right, and a new key takes its name.
    if (existing.error().code != win_error::access_denied && existing.error().code != protect_error::invalid_data) {
      return std::unexpected(existing.error());
    }
    // Never over an earlier copy: a second unusable key set aside by this process within the same
    // second takes the next number.
    const std::string stem = path.string() + ".unusable-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    for (int n = 1;; ++n) {
      const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) break;
      if (errno != EEXIST || n == 1000) return std::unexpected(last_os_error());
    }
  }

  Key key;
  if (RAND_priv_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return std::unexpected(os_error_from_code(win_error::not_enough_memory));
  }
  fs::path temp = path;
  temp += ".new-" + temporary_writer_tag();
  // Left by a killed creator: one of this process (the same id and start), or one whose writer is
  // gone. The key folder may be the machine's, where only this account's entries are judged.
  ::unlink(temp.c_str());
  remove_abandoned_temporaries(temp.parent_path(), path.filename().string() + ".new-", "", OwnTemporaries::removed,
                               TemporaryOwners::this_account);
  auto file = scope == ProtectionScope::local_machine ? create_machine_key_file(temp) : create_private_file(temp);
  if (!file) return std::unexpected(file.error());
  auto written = [&]() -> OsStatus {
    std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    while (!bytes.empty()) {
      ssize_t n = ::write(file->get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_os_error());
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(file->get()) != 0) return std::unexpected(last_os_error());
    return file->close();
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  // link() never replaces: when another process put its key in place first, use that one.
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno != EEXIST) return std::unexpected(os_error_from_errno(link_errno));
    auto winner = load_key(scope, path);
    if (!winner) return std::unexpected(winner.error());
    if (!*winner) return std::unexpected(invalid_data());
    return **winner;
  }
  // A key whose name never reached the disk would be lost with the next power cut, and with it
  // every blob sealed from now on: a folder that cannot be flushed fails the write.
  if (auto flushed = sync_folder(dir); !flushed) return std::unexpected(flushed.error());
  return key;
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

bool add_associated_data(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> header, std::span<const uint8_t> entropy,
                         bool encrypt) {
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int len = 0;
  if (update(ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) != 1) return false;
  if (!entropy.empty() && update(ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) != 1) {
    return false;
  }
  return true;
}

}  // namespace

fs::path data_protection_key_file(ProtectionScope scope) {
  AccountFolderPlace place = key_folder_place(scope);
  auto folder = find_account_folder(place, false);
  fs::path dir = folder && *folder ? **folder : place.shared / place.name;
  return dir / key_file_name(scope);
}

OsResult<std::vector<uint8_t>> protect_data(std::span<const uint8_t> plain, std::span<const uint8_t> entropy,
                                            ProtectionScope scope) {
  if (plain.size() > INT_MAX - header_size - tag_size || entropy.size() > INT_MAX) {
    return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  }
  auto key = load_or_create_key(scope);
  if (!key) return std::unexpected(key.error());

  std::vector<uint8_t> blob(header_size + plain.size() + tag_size);
  std::copy(blob_magic.begin(), blob_magic.end(), blob.begin());
  blob[4] = blob_version;
  blob[5] = scope == ProtectionScope::local_machine ? scope_machine : scope_account;
  auto owner = owner_hash(scope);
  std::copy(owner.begin(), owner.end(), blob.begin() + 6);
  uint8_t* nonce = blob.data() + 6 + owner_hash_size;
  if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) {
    return std::unexpected(os_error_from_code(win_error::not_enough_memory));
  }

  CipherContext cipher;
  int len = 0;
  bool ok = cipher.ctx != nullptr &&
            EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, key->bytes.data(), nonce) == 1 &&
            add_associated_data(cipher.ctx, std::span(blob).first(header_size), entropy, true) &&
            (plain.empty() || EVP_EncryptUpdate(cipher.ctx, blob.data() + header_size, &len, plain.data(),
                                                static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(cipher.ctx, blob.data() + header_size + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                                blob.data() + header_size + plain.size()) == 1;
  if (!ok) return std::unexpected(os_error_from_code(win_error::not_enough_memory));
  return blob;
}

OsResult<std::vector<uint8_t>> unprotect_data(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) {
  if (blob.size() < header_size + tag_size || blob.size() > INT_MAX || entropy.size() > INT_MAX ||
      !std::equal(blob_magic.begin(), blob_magic.end(), blob.begin()) || blob[4] != blob_version ||
      (blob[5] != scope_account && blob[5] != scope_machine)) {
    return std::unexpected(invalid_data());
  }
  ProtectionScope scope = blob[5] == scope_machine ? ProtectionScope::local_machine : ProtectionScope::current_account;
  auto owner = owner_hash(scope);
  if (!std::equal(owner.begin(), owner.end(), blob.begin() + 6)) return std::unexpected(invalid_data());

  // Opening never creates a key: a blob whose key does not exist cannot open.
  auto key = existing_key(scope);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(invalid_data());

  const uint8_t* nonce = blob.data() + 6 + owner_hash_size;
  size_t cipher_size = blob.size() - header_size - tag_size;
  std::vector<uint8_t> tag(blob.end() - tag_size, blob.end());
  std::vector<uint8_t> plain(cipher_size);
  CipherContext cipher;
  int len = 0;
  bool ok = cipher.ctx != nullptr &&
            EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, (*key)->bytes.data(), nonce) == 1 &&
            add_associated_data(cipher.ctx, blob.first(header_size), entropy, false) &&
            (cipher_size == 0 || EVP_DecryptUpdate(cipher.ctx, plain.data(), &len, blob.data() + header_size,
                                                   static_cast<int>(cipher_size)) == 1) &&
            EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(cipher.ctx, plain.data() + cipher_size, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(invalid_data());
  }
  return plain;
}

}  // namespace quelby::platform
