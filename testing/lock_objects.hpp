// What may stand at a lock's name: nothing yet, a plain file of the account's own closed to others
// (taken), and what no lock of the program may be taken on (refused): a file that everyone, its
// group or a named entry lets another account open, a folder, a FIFO, a link, another account's
// file. One table that every taker of a lock is tried with.
#pragma once

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "testing/other_account.hpp"
#include "testing/write_grants.hpp"

namespace quelby::testing {

struct LockObject {
  const char* name;
  // Leaves the thing at the name (a link's target beside it); false when the machine cannot (the
  // caller skips the row).
  std::function<bool(const std::filesystem::path&)> make;
  // The code a lock taken there is refused with; 0: the lock is taken.
  uint32_t refusal;
  // Why an access-denied refusal says the lock was not taken, after the lock's path.
  const char* why = "";
};

inline bool put_empty_file(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::chmod(path.c_str(), mode) == 0;
}

inline const std::vector<LockObject>& lock_objects() {
  namespace fs = std::filesystem;
  using platform::win_error::access_denied;
  auto own_file = [](mode_t mode) {
    return [mode](const fs::path& path) {
      return put_empty_file(path, 0600) && ::chown(path.c_str(), static_cast<uid_t>(-1), others_group()) == 0 &&
             ::chmod(path.c_str(), mode) == 0;
    };
  };
  auto with_list = [](const char* text) {
    return [text](const fs::path& path) {
      if (!put_empty_file(path, 0600)) return false;
      acl_t acl = ::acl_from_text(text);
      const bool set = acl != nullptr && ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
      if (acl != nullptr) ::acl_free(acl);
      return set;
    };
  };
  static const std::vector<LockObject> objects = {
      {"nothing yet", [](const fs::path&) { return true; }, 0},
      {"its own file", own_file(0600), 0},
      {"its own file, the list's mask lets no entry in", with_list("u::rw-,u:65534:rw-,g::---,m::---,o::---"), 0},
      {"its own file everyone may read", own_file(0604), access_denied, "may be opened by another account"},
      {"its own file its group may read", own_file(0640), access_denied, "may be opened by another account"},
      {"its own file an entry lets another account read", with_list("u::rw-,u:65534:r--,g::---,m::r--,o::---"),
       access_denied, "may be opened by another account"},
      {"a folder", [](const fs::path& path) { return fs::create_directory(path); }, access_denied, "is no plain file to lock"},
      {"a FIFO", [](const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, access_denied, "is no plain file to lock"},
      {"a link",
       [](const fs::path& path) {
         const fs::path target = path.parent_path() / (path.filename().string() + ".target");
         if (!put_empty_file(target, 0600)) return false;
         fs::create_symlink(target, path);
         return true;
       },
       platform::file_error::reparse_point_encountered},
      {"another account's file",
       [](const fs::path& path) {
         return put_empty_file(path, 0600) && ::geteuid() == 0 &&
                ::chown(path.c_str(), other_account_uid, other_account_uid) == 0;
       },
       access_denied, "is another account's"},
  };
  return objects;
}

}  // namespace quelby::testing
