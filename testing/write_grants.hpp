// Who besides its owner may write a file: the ways a group or another account comes to hold the
// write (the owning group's bits, a named entry of the access list for an account or a group) and
// the ways it does not (a mask that withholds it, a read-only entry, the Administrators group), as
// one table every owner-checked reader is tried with.
#pragma once

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/other_account.hpp"

namespace quelby::testing {

struct WriteGrant {
  const char* name;
  // The file's access list in the text form, or none: then only `mode` and the owning group.
  const char* access_list;
  mode_t mode;
  // Whether the owner-checked readers take the file: nobody they do not trust may write it.
  bool trusted;
  // Whether the file is still private: no one but its owner, root and the Administrators group
  // is granted anything at all.
  bool private_still;
};

inline const std::vector<WriteGrant>& write_grants() {
  static const std::vector<WriteGrant> grants = {
      {"its group may write", nullptr, 0660, false, false},
      {"an entry lets another account write", "u::rw-,u:65534:rw-,g::---,m::rw-,o::---", 0, false, false},
      {"an entry lets a group write", "u::rw-,g::---,g:65534:rw-,m::rw-,o::---", 0, false, false},
      {"the mask withholds the entries' write", "u::rw-,u:65534:rw-,g:65534:rw-,g::---,m::r--,o::---", 0, true,
       false},
      {"an entry lets another account read", "u::rw-,u:65534:r--,g::---,m::r--,o::---", 0, true, false},
      {"an entry lets the Administrators group write", "u::rw-,g::---,g:0:rw-,m::rw-,o::---", 0, true, true},
  };
  return grants;
}

// The group a test gives a file whose group bits decide: another account's where the test may
// give it (as root), else the test's own, which is no Administrators group either unless it runs
// as root.
inline gid_t others_group() { return ::geteuid() == 0 ? other_account_uid : ::getegid(); }

// Gives `path` the grant; false when the file system keeps no access lists (the caller skips).
inline bool give_write_grant(const std::filesystem::path& path, const WriteGrant& grant) {
  if (grant.access_list == nullptr && ::chown(path.c_str(), static_cast<uid_t>(-1), others_group()) != 0) return false;
  // The whole list is set, so that nothing an earlier grant named is left.
  acl_t acl = grant.access_list == nullptr ? ::acl_from_mode(grant.mode) : ::acl_from_text(grant.access_list);
  if (acl == nullptr) return false;
  const bool set = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  ::acl_free(acl);
  return set;
}

// Whether the other account really may open `path` for writing (it must be able to reach it): what
// the table says of a grant is what the kernel does. Only for tests that run as root; the account's
// group is its own id, so a file of that group is one it may write through the group bits.
inline bool other_account_may_write(const std::filesystem::path& path) {
  const std::string text = path.string();
  return run_as_account(other_account_uid, [&] {
           const int fd = ::open(text.c_str(), O_WRONLY | O_CLOEXEC);
           if (fd < 0) return 1;
           ::close(fd);
           return 0;
         }) == 0;
}

}  // namespace quelby::testing
