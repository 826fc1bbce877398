#include "platform/abandoned_files.hpp"
#include "platform/pause.hpp"
#include "platform/files.hpp"
#include "platform/file_stamps.hpp"
#include "platform/files_for_tests.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/file_stems.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/security.hpp"
#include "platform/trusted_paths.hpp"
#include "platform/deadline.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t private_file_mode = 0600;
constexpr mode_t private_folder_mode = 0700;
// A file the program writes for itself is never one a group or every account may write, whatever
// the umask or the folder's inheritable list would allow: its own readers refuse such a file as not
// its own, so an open one would be lost to it (and meanwhile others could have rewritten it). The
// mode's group bits cap every entry of the group class, so what the folder's list grants by name is
// kept for reading only.
constexpr mode_t default_file_mode = 0644;
// Stale temporary names (left by a killed writer with a reused process id) are skipped this often
// before giving up.
constexpr int temp_name_attempts = 64;

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Accounts that may hold a right on a file the program trusts beside its owner: root, the service
// account (SYSTEM in the access lists) and the account the rule trusts.
bool trusted_beside_owner(uid_t uid, uid_t trusted) { return uid == 0 || uid == service_account_uid() || uid == trusted; }

// Whether an account besides `owner` has `gid` as its primary group: the group's member list never
// names those, yet the kernel grants them the group's rights as to its members.
bool another_account_in_group_by_primary(uid_t owner, gid_t gid) {
  // The account database is walked through one cursor per process.
  static std::mutex walking;
  std::lock_guard lock(walking);
  ::setpwent();
  bool found = false;
  std::vector<char> text(16384);
  for (;;) {
    passwd entry{};
    passwd* next = nullptr;
    const int error = ::getpwent_r(&entry, text.data(), text.size(), &next);
    if (error == ERANGE && text.size() < (1u << 20)) {
      text.resize(text.size() * 2);
      continue;
    }
    // An entry that cannot be read could be such an account.
    if (error != 0 && error != ENOENT) found = true;
    if (error != 0 || next == nullptr) break;
    if (entry.pw_uid != owner && entry.pw_gid == gid) {
      found = true;
      break;
    }
  }
  ::endpwent();
  return found;
}

// The owner's private group, as the system makes one for each account: its primary group, named
// after it, listing no other member and the primary group of no other account. The login sets such
// an account's umask to 002 (the group holds the owner alone), so its files, and those earlier
// versions of the program wrote for it, carry a group write that grants no one else. Any lookup
// that fails refuses.
bool owners_private_group(uid_t owner, gid_t gid) {
  if (owner == 0) return false;
  passwd account{};
  passwd* found_account = nullptr;
  std::vector<char> account_text(16384);
  if (::getpwuid_r(owner, &account, account_text.data(), account_text.size(), &found_account) != 0 ||
      found_account == nullptr || account.pw_gid != gid)
    return false;
  const std::string name = account.pw_name;
  group own{};
  group* found_group = nullptr;
  std::vector<char> group_text(65536);
  if (::getgrgid_r(gid, &own, group_text.data(), group_text.size(), &found_group) != 0 || found_group == nullptr ||
      name != own.gr_name)
    return false;
  for (char** member = own.gr_mem; *member != nullptr; ++member) {
    if (name != *member) return false;
  }
  return !another_account_in_group_by_primary(owner, gid);
}

// The owning group may hold a right on a trusted file: the Administrators group (gid 0) or the
// owner's private group.
bool group_trusted(const struct stat& st) { return st.st_gid == 0 || owners_private_group(st.st_uid, st.st_gid); }

// Whether no one but the owner, the accounts trusted_beside_owner names and the Administrators group
// (gid 0, as the access lists map it) holds any of `perms` (S_IROTH, S_IWOTH: read, write) on the
// opened object, as the kernel grants them: through the bits for everyone else, and through the
// group class, which is the owning group alone without an access list, and with one the owning
// group and every named account and group within the list's mask (the mode's group bits show the
// mask, so without those bits no entry of the class holds the right).
bool only_trusted_may(int fd, const struct stat& st, uid_t trusted, mode_t perms) {
  if ((st.st_mode & perms) != 0) return false;
  if ((st.st_mode & (perms << 3)) == 0) return true;
  acl_t acl = ::acl_get_fd(fd);
  if (acl == nullptr && errno == EBADF) acl = ::acl_get_file(proc_fd_path(fd).c_str(), ACL_TYPE_ACCESS);
  // No list to read: the group bits are the owning group's.
  if (acl == nullptr) return group_trusted(st);
  bool only_trusted = true;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; only_trusted && ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0) {
      only_trusted = false;
      break;
    }
    if (tag != ACL_GROUP_OBJ && tag != ACL_USER && tag != ACL_GROUP) continue;
    const bool holds = ((perms & S_IROTH) != 0 && ::acl_get_perm(permset, ACL_READ) == 1) ||
                       ((perms & S_IWOTH) != 0 && ::acl_get_perm(permset, ACL_WRITE) == 1);
    if (!holds) continue;
    if (tag == ACL_GROUP_OBJ) {
      only_trusted = group_trusted(st);
      continue;
    }
    auto* id = static_cast<id_t*>(::acl_get_qualifier(entry));
    if (id == nullptr) {
      only_trusted = false;
      break;
    }
    only_trusted = tag == ACL_USER ? (*id == st.st_uid || trusted_beside_owner(*id, trusted)) : *id == 0;
    ::acl_free(id);
  }
  ::acl_free(acl);
  return only_trusted;
}

// What the program writes is one its own readers take: no one but its owner, root, the service
// account and the Administrators group may write it, whatever an earlier version's mode, an open
// umask or a folder's inheritable list granted. Clearing the group bits takes the write from the
// whole group class at once (they are the access list's mask); who may read stays as it was.
OsStatus keep_writers_trusted(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (only_trusted_may_write(fd, st, st.st_uid)) return {};
  if (::fchmod(fd, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) return std::unexpected(last_os_error());
  return {};
}

// `mode` less a write for everyone, and for the group unless the file's owning group is one its
// readers trust (gid 0, the owner's private group): the mode an exact-mode write gives at once.
mode_t mode_its_readers_take(int fd, mode_t mode) {
  struct stat st{};
  mode &= ~S_IWOTH;
  if ((mode & S_IWGRP) != 0 && (::fstat(fd, &st) != 0 || !group_trusted(st))) mode &= ~S_IWGRP;
  return mode;
}

// A new shared file made in a folder without an inheritable list has exactly default_file_mode,
// whatever the umask took; with one, what the list handed down stays, without a write for others.
OsStatus give_new_file_its_mode(int fd, const fs::path& path) {
  if (!folder_hands_down_a_list(path) && ::fchmod(fd, default_file_mode) != 0) return std::unexpected(last_os_error());
  return keep_writers_trusted(fd);
}

bool is_link(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ELOOP and EEXIST from a no-follow open mean a link sat in the last component; report it the way
// Windows reports a reparse point so callers need only one check.
OsError open_failure(const fs::path& path, int err) {
  if ((err == ELOOP || err == EEXIST || err == ENOTDIR) && is_link(path)) return reparse_point_error();
  return os_error_from_errno(err);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // Close-on-exec whatever the caller asked: a program another thread starts takes no copy.
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// A file this call made is told from one that was there by O_EXCL; one removed between the two
// opens is looked for again. In a folder that hands down an access list the umask took nothing: the
// list, masked by `mode`, is the new file's, and giving it `mode` again would open it to whoever the
// list keeps out.
int open_with_mode(const fs::path& path, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0) return open_retrying(path.c_str(), flags);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open_retrying(path.c_str(), flags | O_EXCL, mode);
    if (fd >= 0) {
      if (folder_hands_down_a_list(path) || ::fchmod(fd, mode) == 0) return fd;
      const int err = errno;
      ::close(fd);
      const fs::path& made_here = path;
      ::unlink(made_here.c_str());
      errno = err;
      return -1;
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    const int existing = open_retrying(path.c_str(), flags & ~O_CREAT);
    if (existing >= 0 || errno != ENOENT) return existing;
  }
  errno = EEXIST;
  return -1;
}

namespace {

OsStatus clear_nonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(last_os_error());
  return {};
}

// When root acts for another account, what it creates for that account must belong to it.
OsStatus give_to_account(int fd) {
  if (::geteuid() != 0) return {};
  uid_t account = current_account_uid();
  if (account == 0) return {};
  if (::fchown(fd, account, static_cast<gid_t>(-1)) != 0) return std::unexpected(last_os_error());
  return {};
}

// Sets exactly `mode`, dropping any extra access entries an inheritable folder list gave the object
// and any recorded access list that would no longer describe it.
OsStatus make_owner_only(int fd, mode_t mode) {
  acl_t acl = ::acl_from_mode(mode);
  bool set = acl != nullptr && ::acl_set_fd(fd, acl) == 0;
  int err = errno;
  if (acl != nullptr) ::acl_free(acl);
  if (!set) {
    if (err != ENOTSUP && err != EOPNOTSUPP) return std::unexpected(os_error_from_errno(err));
    if (::fchmod(fd, mode) != 0) return std::unexpected(last_os_error());
  }
  if (::fremovexattr(fd, recorded_dacl_xattr) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return std::unexpected(last_os_error());
  }
  return {};
}


// What a replacement takes over from the file it replaces, so that rewriting a file never widens
// who may read it.
struct ReplacedFile {
  struct stat st{};
  // Left by an account other than the folder's owner in a folder every account may write: its
  // owner is whoever planted it, and a new version is never handed to it.
  bool planted = false;
  acl_t acl = nullptr;
  // Whether no one the owner-checked readers do not trust may write it.
  bool writers_trusted = false;
  std::optional<std::string> recorded_dacl;
  ~ReplacedFile() {
    if (acl != nullptr) ::acl_free(acl);
  }
};

std::unique_ptr<ReplacedFile> inspect_replaced(const fs::path& target) {
  auto replaced = std::make_unique<ReplacedFile>();
  if (::lstat(target.c_str(), &replaced->st) != 0 || !S_ISREG(replaced->st.st_mode)) return nullptr;
  int fd = open_retrying(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FileHandle handle(fd);
  struct stat folder{};
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  replaced->planted = ::stat(parent.c_str(), &folder) == 0 && (folder.st_mode & S_IWOTH) != 0 &&
                      replaced->st.st_uid != folder.st_uid && replaced->st.st_uid != 0;
  std::string proc = proc_fd_path(fd);
  replaced->acl = ::acl_get_file(proc.c_str(), ACL_TYPE_ACCESS);
  replaced->writers_trusted = only_trusted_may_write(fd, replaced->st, replaced->st.st_uid);
  char buffer[8192];
  ssize_t n = ::getxattr(proc.c_str(), recorded_dacl_xattr, buffer, sizeof buffer);
  if (n >= 0) replaced->recorded_dacl = std::string(buffer, static_cast<size_t>(n));
  return replaced;
}

// A copy of `acl` in which neither the group class (through the mask, or the owning group where
// there is none) nor everyone else may write; none when it cannot be made.
acl_t without_others_write(acl_t acl) {
  acl_t copy = ::acl_dup(acl);
  if (copy == nullptr) return nullptr;
  bool has_mask = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(copy, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) has_mask = true;
  }
  const acl_tag_t group_class = has_mask ? ACL_MASK : ACL_GROUP_OBJ;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(copy, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &tag) != 0 || (tag != ACL_OTHER && tag != group_class)) continue;
    if (::acl_get_permset(entry, &permset) != 0 || ::acl_delete_perm(permset, ACL_WRITE) != 0 ||
        ::acl_set_permset(entry, permset) != 0) {
      ::acl_free(copy);
      return nullptr;
    }
  }
  return copy;
}

OsStatus take_over(int fd, const ReplacedFile& replaced) {
  if (replaced.planted) {
    // Nothing of the planter's: not its owner, not its access entries, no write for others.
    if (::fchmod(fd, replaced.st.st_mode & 0755) != 0) return std::unexpected(last_os_error());
    return {};
  }
  if (::geteuid() == 0 && ::fchown(fd, replaced.st.st_uid, replaced.st.st_gid) != 0) {
    return std::unexpected(last_os_error());
  }
  // The earlier file's readers and its owner's choices are kept, but not a write for a group or an
  // account the readers do not trust: the new version would be refused as the program's own. That
  // write is taken away before anything is granted, never after: whoever opened the file for
  // writing in between would keep the descriptor.
  struct stat now{};
  if (::fstat(fd, &now) != 0) return std::unexpected(last_os_error());
  const bool narrow =
      !replaced.writers_trusted || now.st_uid != replaced.st.st_uid || now.st_gid != replaced.st.st_gid;
  acl_t granted = replaced.acl;
  if (granted != nullptr && narrow) granted = without_others_write(replaced.acl);
  const bool set = granted != nullptr && ::acl_set_fd(fd, granted) == 0;
  const int err = errno;
  if (granted != nullptr && granted != replaced.acl) ::acl_free(granted);
  // Only a file system that keeps no access lists takes the mode instead: a list it refused (a disk
  // gone read-only, a server denying it) fails the write, which is never answered as saved.
  if (!set && granted != nullptr && err != ENOTSUP && err != EOPNOTSUPP) return std::unexpected(os_error_from_errno(err));
  if (!set) {
    const mode_t mode = replaced.st.st_mode & 0777 & (narrow ? ~(S_IWGRP | S_IWOTH) : 0777);
    if (::fchmod(fd, mode) != 0) return std::unexpected(last_os_error());
  }
  if (auto r = keep_writers_trusted(fd); !r) return r;
  if (replaced.recorded_dacl &&
      ::fsetxattr(fd, recorded_dacl_xattr, replaced.recorded_dacl->data(), replaced.recorded_dacl->size(), 0) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Creates the sibling exclusively. A stale sibling of the same name (only possible for the fixed
// atomic name after a crash) is removed once and the create retried.
OsResult<FileHandle> create_sibling(const fs::path& sibling, mode_t mode, bool remove_stale) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open_with_mode(sibling, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EEXIST || !remove_stale || attempt > 0) return std::unexpected(last_os_error());
    if (::unlink(sibling.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  }
  return std::unexpected(os_error_from_errno(EEXIST));
}

OsStatus write_via_sibling(const fs::path& target, FileHandle sibling_handle, const fs::path& sibling,
                           std::string_view bytes, bool private_file, const ReplacedFile* replaced,
                           std::optional<mode_t> exact_mode = std::nullopt) {
  int fd = sibling_handle.get();
  auto finish = [&]() -> OsStatus {
    if (private_file) {
      if (auto r = give_to_account(fd); !r) return r;
      if (auto r = make_owner_only(fd, private_file_mode); !r) return r;
    } else if (replaced == nullptr && !exact_mode) {
      // A new file: the folder's inheritable list, where it has one, decides its access in place of
      // the umask, less a write for anyone its readers do not trust; without one it is exactly
      // default_file_mode. Both before any content, so nobody opens it wider meanwhile.
      if (auto r = give_new_file_its_mode(fd, sibling); !r) return r;
    }
    if (auto r = write_all(fd, bytes); !r) return r;
    if (::fsync(fd) != 0) return std::unexpected(last_os_error());
    // Widening to the replaced file's access happens only now that the content is complete.
    if (exact_mode) {
      // The replaced file's owner stays (root writing a file another writer account owns), its
      // mode and access entries do not.
      if (replaced != nullptr && ::geteuid() == 0 && !replaced->planted &&
          ::fchown(fd, replaced->st.st_uid, replaced->st.st_gid) != 0) {
        return std::unexpected(last_os_error());
      }
      // Applied once, already without a write its readers would refuse: never wider for a moment.
      if (auto r = make_owner_only(fd, mode_its_readers_take(fd, *exact_mode)); !r) return r;
    } else if (!private_file && replaced != nullptr) {
      if (auto r = take_over(fd, *replaced); !r) return r;
    }
    if (auto r = sibling_handle.close(); !r) return r;
    if (auto refused = refuse_special_file_at(target); !refused) return refused;
    if (::rename(sibling.c_str(), target.c_str()) != 0) return std::unexpected(last_os_error());
    return sync_folder(target.parent_path());
  };
  OsStatus result = finish();
  if (!result) ::unlink(sibling.c_str());
  return result;
}

OsStatus write_whole(const fs::path& target, std::string_view bytes, bool private_file,
                     const std::optional<fs::path>& fixed_sibling, std::optional<mode_t> exact_mode = std::nullopt) {
  // Refused before anything is written, and again just before the rename (a device put there
  // meanwhile is not replaced either).
  if (auto refused = refuse_special_file_at(target); !refused) return refused;
  auto replaced = private_file ? nullptr : inspect_replaced(target);
  // Anything but a fresh shared file starts owner-only, so no one sees content that is not theirs.
  mode_t create_mode = (private_file || replaced || exact_mode) ? private_file_mode : default_file_mode;
  if (fixed_sibling) {
    auto handle = create_sibling(*fixed_sibling, create_mode, true);
    if (!handle) return std::unexpected(handle.error());
    return write_via_sibling(target, std::move(*handle), *fixed_sibling, bytes, private_file, replaced.get(),
                             exact_mode);
  }
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
    fs::path sibling = target;
    sibling += ".tmp-" + temporary_writer_tag() + "-" + std::to_string(counter.fetch_add(1));
    auto handle = create_sibling(sibling, create_mode, false);
    if (!handle) {
      if (handle.error().code == win_error::already_exists) continue;
      return std::unexpected(handle.error());
    }
    return write_via_sibling(target, std::move(*handle), sibling, bytes, private_file, replaced.get(), exact_mode);
  }
  return std::unexpected(os_error_from_errno(EEXIST));
}

}  // namespace

OsStatus sync_folder(const fs::path& folder) {
  int fd = open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  FileHandle handle(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return std::unexpected(last_os_error());
  return handle.close();
}

OsStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

OsError reparse_point_error() {
  return OsError{file_error::reparse_point_encountered,
                 "The object manager encountered a reparse point while retrieving an object."};
}

OsError file_too_large_error() {
  return OsError{file_error::file_too_large, "The file size exceeds the limit allowed and cannot be saved."};
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileHandle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

OsStatus FileHandle::close() {
  if (fd_ < 0) return {};
  int fd = release();
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error());
  return {};
}

OsResult<FileHandle> open_no_follow(const fs::path& path, FileAccess access) {
  int mode = access == FileAccess::read ? O_RDONLY : access == FileAccess::write ? O_WRONLY : O_RDWR;
  // Non-blocking so that a FIFO planted at the path cannot stall the open.
  int fd = open_retrying(path.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(open_failure(path, errno));
  FileHandle handle(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal_naming(path, "is no plain file"));
  if (auto r = clear_nonblock(fd); !r) return std::unexpected(r.error());
  return handle;
}

OsStatus copy_file_new(const fs::path& source, const fs::path& destination, mode_t mode) {
  constexpr std::size_t chunk = 1 << 16;
  auto from = open_no_follow(source, FileAccess::read);
  if (!from) return std::unexpected(from.error());
  // The mode as asked, whatever the umask.
  int fd = open_with_mode(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(open_failure(destination, errno));
  FileHandle to(fd);
  auto copy = [&]() -> OsStatus {
    std::string buffer(chunk, '\0');
    for (;;) {
      ssize_t got = ::read(from->get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      if (got == 0) break;
      if (auto r = write_all(to.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))); !r) return r;
    }
    return to.close();
  };
  OsStatus copied = copy();
  if (!copied) {
    (void)to.close();
    ::unlink(destination.c_str());
  }
  return copied;
}

OsResult<FileHandle> create_new_private_file(const fs::path& path) {
  int fd = open_with_mode(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, private_file_mode);
  if (fd < 0) return std::unexpected(open_failure(path, errno));
  return FileHandle(fd);
}

OsResult<FileHandle> open_folder_no_follow(const fs::path& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR && !is_link(path)) return std::unexpected(os_error_from_code(win_error::directory));
    return std::unexpected(open_failure(path, errno));
  }
  return FileHandle(fd);
}

OsResult<FileHandle> open_object_no_follow(const fs::path& path) {
  int fd = open_retrying(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return FileHandle(fd);
}

OsResult<FileHandle> create_private_file(const fs::path& path, CreateDisposition disposition) {
  constexpr int base = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // Given its exact mode below (make_owner_only), before anything is written.
  int fd = open_retrying(path.c_str(), base | O_CREAT | O_EXCL, private_file_mode);
  bool created = fd >= 0;
  if (!created) {
    if (errno != EEXIST || disposition == CreateDisposition::create_new) {
      return std::unexpected(open_failure(path, errno));
    }
    fd = open_retrying(path.c_str(), base);
    if (fd < 0) return std::unexpected(open_failure(path, errno));
  }
  FileHandle handle(fd);
  if (!created) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
    // A second name for the file would keep the old content reachable under other rules.
    if (!S_ISREG(st.st_mode)) return std::unexpected(refusal_naming(path, "is no plain file"));
    if (st.st_nlink > 1) return std::unexpected(refusal_naming(path, "has a second name"));
  }
  if (auto r = give_to_account(fd); !r) return std::unexpected(r.error());
  if (auto r = make_owner_only(fd, private_file_mode); !r) return std::unexpected(r.error());
  if (!created && ::ftruncate(fd, 0) != 0) return std::unexpected(last_os_error());
  if (auto r = clear_nonblock(fd); !r) return std::unexpected(r.error());
  return handle;
}

namespace {

constexpr size_t account_folder_suffix_digits = 16;
constexpr int account_folder_attempts = 8;

enum class FolderState { missing, usable, foreign, too_open };

// Whether `path` is a real folder owned by the account (or root, or this process) that nobody else
// may do more in than `mode` lets them.
FolderState account_folder_state(const fs::path& path, uid_t account, mode_t mode) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? FolderState::missing : FolderState::foreign;
  bool owned = st.st_uid == account || st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!S_ISDIR(st.st_mode) || !owned) return FolderState::foreign;
  if ((st.st_mode & 077 & ~mode) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FolderState::too_open;
  return FolderState::usable;
}

// The owner of the shared folder may rename or remove what others keep in it, whatever its sticky
// bit says; only the machine's own accounts may own it.
OsStatus check_shared_folder(const fs::path& shared) {
  struct stat st{};
  if (::lstat(shared.c_str(), &st) != 0) return std::unexpected(last_os_error());
  bool trusted_owner = st.st_uid == 0 || st.st_uid == service_account_uid() || st.st_uid == ::geteuid();
  if (!S_ISDIR(st.st_mode) || !trusted_owner) return std::unexpected(refusal_naming(shared, "is no folder of the machine's"));
  // Writable by others only together with the sticky bit, which keeps each entry its owner's.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(st.st_mode & S_ISVTX)) {
    return std::unexpected(refusal_naming(shared, "may be changed by another account"));
  }
  return {};
}

OsStatus ensure_shared_folder(const fs::path& shared) {
  if (auto ec = create_folders_with_mode(shared.parent_path(), 0755)) {
    return std::unexpected(os_error_from_errno(ec.value()));
  }
  const std::error_code made = create_folder_with_mode(shared, 01777);
  if (!made) return {};
  if (made != std::errc::file_exists) return std::unexpected(os_error_from_errno(made.value()));
  return check_shared_folder(shared);
}

// Makes the folder; false when something is already at the path.
OsResult<bool> make_account_folder(const fs::path& path, uid_t account, mode_t mode = private_folder_mode) {
  // Given its exact mode below (make_owner_only), before anything is put in it.
  if (::mkdir(path.c_str(), private_folder_mode) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(last_os_error());
  }
  auto folder = open_folder_no_follow(path);
  if (!folder) return std::unexpected(folder.error());
  int fd = folder->get();
  if (::geteuid() == 0 && account != 0 && ::fchown(fd, account, static_cast<gid_t>(-1)) != 0) {
    return std::unexpected(last_os_error());
  }
  if (auto r = make_owner_only(fd, mode); !r) return std::unexpected(r.error());
  if (::acl_delete_def_file(proc_fd_path(fd).c_str()) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return std::unexpected(last_os_error());
  }
  return true;
}

std::atomic<std::uint64_t> shared_folder_listing_count{0};

// The usable "<name>.<suffix>" folders, smallest name first, so that every process of the account
// settles on the same one. A listing that fails is an error naming the shared folder and the cause:
// taken for "none", it would be noted as the account having no folder there, or have a second one
// made beside the folder that holds the account's files.
OsResult<std::optional<fs::path>> first_fallback_folder(const AccountFolderPlace& place) {
  note_shared_folder_listing();
  std::optional<fs::path> best;
  std::error_code ec;
  const std::string prefix = place.name + ".";
  for (fs::directory_iterator it(place.shared, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (entry.size() != prefix.size() + account_folder_suffix_digits || !entry.starts_with(prefix)) continue;
    if (account_folder_state(it->path(), place.account, place.mode) != FolderState::usable) continue;
    if (!best || it->path().filename() < best->filename()) best = it->path();
  }
  if (ec) {
    OsError error = os_error_from_errno(ec.value());
    error.message += " The shared folder " + place.shared.string() +
                     " could not be listed, so whether the account has a folder there is not known.";
    return std::unexpected(std::move(error));
  }
  return best;
}

// ---- the note of an account's fallback folder ------------------------------------------------
//
// Finding "<name>.<suffix>" means listing the shared folder, which every account may fill with
// names, so an account's lookups never list it once its fallback is known: the fallback's name is
// noted in a folder that only the account (or root) can write, and read back from there. A note
// with no name says the account has no fallback; whoever makes one writes its name over it. The
// note is a hint, never a proof: what it names is used only when it is one of the account's own
// folders as find_account_folder checks them, and a note that does not pass is looked past.

constexpr std::size_t max_note_bytes = 256;
constexpr mode_t machine_note_folder_mode = 0755;  // others read the machine accounts' notes (pipes)

// Where notes about `account`'s folders are kept: for root and the service account, a folder of the machine's stand-in
// state; for the account this process acts as, a folder in its local application data. Other
// accounts' notes are out of reach: what this process found for them by listing it keeps for its
// next lookups (remembered_fallbacks), checked again at each.
std::optional<std::pair<fs::path, mode_t>> note_folder(uid_t account) {
  if (account == 0 || account == service_account_uid()) {
    return std::pair{stand_in_state_dir() / "account-folders", machine_note_folder_mode};
  }
  if (account == current_account_uid()) {
    return std::pair{known_folder_location(KnownFolder::LocalAppData) / "stand-in-account-folders", private_folder_mode};
  }
  return std::nullopt;
}

// Only the account, root or this process may write it.
bool written_by_trusted(const struct stat& st, uid_t account) {
  bool owner = st.st_uid == account || st.st_uid == 0 || st.st_uid == ::geteuid();
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// One note per shared folder and name, under a name that says nothing about either.
fs::path note_path(const fs::path& folder, const AccountFolderPlace& place) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  };
  mix(place.shared.lexically_normal().string());
  mix(std::string_view("\0", 1));
  mix(place.name);
  static constexpr char digits[] = "0123456789abcdef";
  std::string name;
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(hash >> shift) & 0xf]);
  return folder / (name + ".note");
}

enum class NoteKind { none, no_fallback, fallback };
struct Note {
  NoteKind kind = NoteKind::none;
  fs::path folder;
};

bool is_fallback_name(const AccountFolderPlace& place, std::string_view entry) {
  const std::string prefix = place.name + ".";
  if (entry.size() != prefix.size() + account_folder_suffix_digits || !entry.starts_with(prefix)) return false;
  return entry.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The fallbacks this process found, by note or listing, checked again at each use: a lookup then
// costs one look at the folder itself.
std::string place_key(const AccountFolderPlace& place) {
  return place.shared.lexically_normal().string() + '\0' + place.name + '\0' + std::to_string(place.account) + '\0' +
         std::to_string(place.mode);
}
struct RememberedFallbacks {
  std::mutex mutex;
  std::map<std::string, fs::path> found;
};
RememberedFallbacks& remembered_fallbacks() {
  static RememberedFallbacks remembered;
  return remembered;
}

void remember_fallback(const AccountFolderPlace& place, const fs::path& fallback) {
  auto& remembered = remembered_fallbacks();
  std::lock_guard lock(remembered.mutex);
  remembered.found[place_key(place)] = fallback;
}

// The shared folder as a listing saw it: any name made or removed in it since changes its time,
// and a folder made in it (a fallback) its link count too, within one tick of the clock as well.
struct FolderVersion {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  bool operator==(const FolderVersion&) const = default;
};
std::optional<FolderVersion> folder_version(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderVersion{st.st_dev, st.st_ino, st.st_nlink, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Accounts whose listing found no fallback, with the shared folder as it was then. Another
// account's notes are out of this process's reach, so without this every lookup for an account
// whose plain name someone else took would list the shared folder again; while nothing in the
// folder changed, the answer stands (a fallback made since changes the folder).
struct RememberedMisses {
  std::mutex mutex;
  std::map<std::string, FolderVersion> missing;
};
RememberedMisses& remembered_misses() {
  static RememberedMisses remembered;
  return remembered;
}

bool remembered_miss(const AccountFolderPlace& place) {
  auto now = folder_version(place.shared);
  if (!now) return false;
  auto& remembered = remembered_misses();
  std::lock_guard lock(remembered.mutex);
  auto it = remembered.missing.find(place_key(place));
  return it != remembered.missing.end() && it->second == *now;
}

void remember_miss(const AccountFolderPlace& place, const std::optional<FolderVersion>& listed) {
  if (!listed) return;
  auto& remembered = remembered_misses();
  std::lock_guard lock(remembered.mutex);
  remembered.missing[place_key(place)] = *listed;
}

std::optional<fs::path> remembered_fallback(const AccountFolderPlace& place) {
  auto& remembered = remembered_fallbacks();
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(remembered.mutex);
    if (auto it = remembered.found.find(place_key(place)); it != remembered.found.end()) folder = it->second;
  }
  if (!folder || account_folder_state(*folder, place.account, place.mode) != FolderState::usable) return std::nullopt;
  return folder;
}

Note read_written_note(const AccountFolderPlace& place) {
  auto where = note_folder(place.account);
  if (!where) return {};
  struct stat st{};
  if (::lstat(where->first.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !written_by_trusted(st, place.account)) return {};
  auto handle = open_no_follow(note_path(where->first, place), FileAccess::read);
  if (!handle || ::fstat(handle->get(), &st) != 0 || !written_by_trusted(st, place.account)) return {};
  char buffer[max_note_bytes];
  ssize_t got;
  do {
    got = ::read(handle->get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0 || static_cast<std::size_t>(got) >= sizeof buffer) return {};
  std::string_view entry(buffer, static_cast<std::size_t>(got));
  if (entry.empty()) return {NoteKind::no_fallback, {}};
  if (!is_fallback_name(place, entry)) return {};
  fs::path folder = place.shared / std::string(entry);
  if (account_folder_state(folder, place.account, place.mode) != FolderState::usable) return {};
  return {NoteKind::fallback, folder};
}

Note read_note(const AccountFolderPlace& place) {
  if (auto folder = remembered_fallback(place)) return {NoteKind::fallback, *folder};
  Note note = read_written_note(place);
  if (note.kind == NoteKind::fallback) remember_fallback(place, note.folder);
  return note;
}

// The folder notes about `place`'s account go in, made when missing (its parent is not made):
// none when there is none this process may trust.
// An open note folder: its descriptor and the path through it that every write takes, so that a
// folder swapped for a link after the checks (the account owns the folder above) moves nothing
// this process writes.
struct NoteFolder {
  FileHandle handle;
  fs::path path;  // "/proc/self/fd/N"
  mode_t mode = 0;
};

std::optional<NoteFolder> usable_note_folder(const AccountFolderPlace& place) {
  auto where = note_folder(place.account);
  if (!where) return std::nullopt;
  // The machine's state folder may not be there yet; an account's application data is never made
  // here, only the note folder in it.
  const bool machine = where->second == machine_note_folder_mode;
  std::error_code made =
      machine ? create_folders_with_mode(where->first, where->second) : create_folder_with_mode(where->first, where->second);
  if (made && made != std::errc::file_exists) return std::nullopt;
  auto folder = open_folder_no_follow(where->first);
  if (!folder) return std::nullopt;
  // Root acting for the account makes it the account's, so that its own processes keep it.
  if (!made && ::geteuid() == 0 && place.account != 0 &&
      ::fchown(folder->get(), place.account, static_cast<gid_t>(-1)) != 0) {
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(folder->get(), &st) != 0 || !S_ISDIR(st.st_mode) || !written_by_trusted(st, place.account)) {
    return std::nullopt;
  }
  fs::path through = proc_fd_path(folder->get());
  return NoteFolder{std::move(*folder), std::move(through), where->second};
}

// Notes the account's fallback, over whatever the note said. False when it could not be noted.
bool note_fallback(const AccountFolderPlace& place, const fs::path& fallback) {
  remember_fallback(place, fallback);
  auto where = usable_note_folder(place);
  if (!where) return false;
  const fs::path note = note_path(where->path, place);
  const bool private_note = where->mode == private_folder_mode;
  if (!write_file_durable(note, fallback.filename().string(), private_note)) return false;
  // Whatever the umask: readable by others where its folder is, writable by its writer alone.
  return private_note || ::chmod(note.c_str(), 0644) == 0;
}

// Notes that the account has no fallback, only where no note is yet: a note that a fallback's
// maker wrote meanwhile is never overwritten by this older finding.
void note_no_fallback(const AccountFolderPlace& place) {
  auto where = usable_note_folder(place);
  if (!where) return;
  const bool private_note = where->mode == private_folder_mode;
  const fs::path note = note_path(where->path, place);
  auto file = private_note ? create_private_file(note, CreateDisposition::create_new) : create_new_private_file(note);
  if (!file) return;
  if (!private_note) (void)::fchmod(file->get(), 0644);
  (void)::fsync(file->get());
  (void)file->close();
  (void)sync_folder(where->path);
}

// After a fallback was made: a note saying there is none must not outlive it.
OsStatus note_made_fallback(const AccountFolderPlace& place, const fs::path& fallback) {
  if (note_fallback(place, fallback)) return {};
  auto where = usable_note_folder(place);
  if (!where) return {};
  return remove_own_file(note_path(where->path, place));
}

// What the makers of an account's fallback take turns on: the folder of its notes where only the
// account may open it; where others may read it (the machine accounts' notes, read for pipes),
// anyone could hold a lock on the folder itself and stop every maker for as long, so a file in it
// that only its owner may open is locked instead.
OsResult<FileHandle> fallback_making_turn(NoteFolder where) {
  if (where.mode == private_folder_mode) return std::move(where.handle);
  const int fd = open_with_mode(where.path / ".fallback-making", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  FileHandle turn(fd);
  struct stat folder{};
  struct stat st{};
  if (::fstat(where.handle.get(), &folder) != 0 || ::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  // Root making it in the service account's folder hands it over, so that the service can open it.
  if (S_ISREG(st.st_mode) && st.st_uid == 0 && folder.st_uid != 0 && ::geteuid() == 0) {
    if (::fchown(fd, folder.st_uid, static_cast<gid_t>(-1)) != 0) return std::unexpected(last_os_error());
    st.st_uid = folder.st_uid;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != folder.st_uid || (st.st_mode & 077) != 0) {
    return std::unexpected(refusal_naming(where.path / ".fallback-making", "is not a lock file of the notes' owner alone"));
  }
  return turn;
}

std::string random_suffix() {
  static constexpr char digits[] = "0123456789abcdef";
  std::array<unsigned char, account_folder_suffix_digits / 2> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return {};
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0xf]);
  }
  return text;
}

}  // namespace

OsResult<bool> create_private_folder(const fs::path& path) {
  auto made = make_account_folder(path, current_account_uid());
  if (!made || *made) return made;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (S_ISLNK(st.st_mode)) return std::unexpected(reparse_point_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_from_code(win_error::already_exists));
  return false;
}

std::uint64_t shared_folder_listings() { return shared_folder_listing_count.load(std::memory_order_relaxed); }
void note_shared_folder_listing() { shared_folder_listing_count.fetch_add(1, std::memory_order_relaxed); }

// A fallback is made in a moment; a maker stuck for longer fails the lookup rather than hold every
// other process of the account for ever.
constexpr std::chrono::seconds account_folder_making_wait{60};

OsResult<std::optional<fs::path>> find_account_folder(const AccountFolderPlace& place, bool create) {
  const fs::path plain = place.shared / place.name;
  if (auto checked = check_shared_folder(place.shared);
      !checked && checked.error().code != win_error::file_not_found && checked.error().code != win_error::path_not_found) {
    return std::unexpected(checked.error());
  }
  for (int attempt = 0; attempt < account_folder_attempts; ++attempt) {
    switch (account_folder_state(plain, place.account, place.mode)) {
      case FolderState::usable: return std::optional<fs::path>(plain);
      case FolderState::too_open:
        return std::unexpected(refusal_naming(plain, "is open to other accounts beyond its mode"));
      case FolderState::missing: {
        if (!create) return std::optional<fs::path>();
        if (auto r = ensure_shared_folder(place.shared); !r) return std::unexpected(r.error());
        auto made = make_account_folder(plain, place.account, place.mode);
        if (!made) return std::unexpected(made.error());
        continue;  // made now, or by someone else meanwhile: look again
      }
      case FolderState::foreign: {
        // Someone else holds the plain name; it is never used, and never in the way. The shared
        // folder is listed only when the account's note cannot answer.
        Note note = read_note(place);
        if (note.kind == NoteKind::fallback) return std::optional<fs::path>(note.folder);
        if (note.kind == NoteKind::no_fallback && !create) return std::optional<fs::path>();
        if (!create && remembered_miss(place)) return std::optional<fs::path>();
        // Processes of the account that would make a fallback take turns, the folder of its notes
        // locked: two that listed none at once would each make one, and one that listed before the
        // other's was made would keep its own, so what each put in its folder (a key, a secret)
        // would be out of the other's sight. The next in turn finds the first one's note.
        std::optional<FileLock> making;
        if (create) {
          if (auto where = usable_note_folder(place)) {
            auto turn = fallback_making_turn(std::move(*where));
            if (!turn) return std::unexpected(turn.error());
            auto held = FileLock::acquire_opened_folder(std::move(*turn), account_folder_making_wait);
            if (!held) return std::unexpected(held.error());
            making.emplace(std::move(*held));
            if (Note noted = read_written_note(place); noted.kind == NoteKind::fallback) {
              remember_fallback(place, noted.folder);
              return std::optional<fs::path>(noted.folder);
            }
          }
        }
        const auto listed = folder_version(place.shared);
        auto first = first_fallback_folder(place);
        if (!first) return std::unexpected(first.error());
        if (const auto& found = *first) {
          (void)note_fallback(place, *found);
          return std::optional<fs::path>(*found);
        }
        if (!create) {
          note_no_fallback(place);
          remember_miss(place, listed);
          return std::optional<fs::path>();
        }
        std::string suffix = random_suffix();
        if (suffix.empty()) return std::unexpected(last_os_error());
        auto made = make_account_folder(place.shared / (place.name + "." + suffix), place.account, place.mode);
        if (!made) return std::unexpected(made.error());
        auto made_first = first_fallback_folder(place);
        if (!made_first) return std::unexpected(made_first.error());
        if (const auto& found = *made_first) {
          if (auto noted = note_made_fallback(place, *found); !noted) return std::unexpected(noted.error());
          return std::optional<fs::path>(*found);
        }
        continue;
      }
    }
  }
  return std::unexpected(refusal_naming(plain, "keeps changing while a folder of the account's is looked for"));
}

OsStatus write_file_durable(const fs::path& path, std::string_view bytes, bool private_file) {
  PathLock lock(path);
  return write_whole(path, bytes, private_file, std::nullopt);
}

OsStatus write_file_durable_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
  PathLock lock(path);
  return write_whole(path, bytes, false, std::nullopt, mode);
}

fs::path atomic_sibling_path(const fs::path& path) {
  fs::path sibling = path;
  sibling.replace_extension("next-" + temporary_writer_tag());
  return sibling;
}

OsStatus write_file_atomic(const fs::path& path, std::string_view bytes) {
  // The sibling's name is fixed per process and shared by every target that differs only in its
  // extension ("state.json" and "state.bak" both write "state.next-<pid>"), so writers take turns
  // on the sibling rather than on the target.
  const fs::path sibling = atomic_sibling_path(path);
  PathLock lock(sibling);
  return write_whole(path, bytes, false, sibling);
}

bool only_trusted_may_write(int fd, const struct stat& st, uid_t trusted) {
  return only_trusted_may(fd, st, trusted, S_IWOTH);
}

bool Owners::allows(int fd, const struct stat& st) const {
  if (kind_ == Kind::anyone) return true;
  const uid_t trusted = kind_ == Kind::own ? ::geteuid() : account_;
  if (st.st_uid != trusted && st.st_uid != 0) return false;
  if (!only_trusted_may_write(fd, st, trusted)) return false;
  return !(st.st_uid == 0 && trusted != 0 && st.st_nlink > 1);
}

OsStatus check_file_owner(int fd, Owners owners) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode) || !owners.allows(fd, st))
    return std::unexpected(os_error_from_code(win_error::access_denied));
  return {};
}

OsResult<FileHandle> open_owned_file(const fs::path& path, Owners owners) {
  auto opened = open_no_follow(path, FileAccess::read);
  if (!opened) return std::unexpected(opened.error());
  if (auto checked = check_file_owner(opened->get(), owners); !checked) return std::unexpected(checked.error());
  return opened;
}

namespace {
void keep_what_set_asides_left(const fs::path& path, const fs::path& copy);
void keep_what_set_asides_left_once_changed(const fs::path& path, const fs::path& copy);
bool some_copy_kept(const fs::path& copy);
bool replace_left_a_file_read(const fs::path& path, bool every_name);
OsStatus give_back_what_a_replace_left(const fs::path& path);

OsResult<std::string> read_capped_telling_file(const fs::path& path, std::size_t max_bytes, Links links, Owners owners,
                                               JudgedFile& judged);
}  // namespace

namespace {
// A replace where names cannot be exchanged takes the file read off its name until the new one
// lands: a writer killed (or failing) in that moment leaves it under the replace's own hidden
// name, the name empty. It is the store's last good file: it goes back to its name (in the store's
// turn, so never under a writer that is still landing) and is read from there; where a file came
// to the name since, it is kept as a copy the owner sees. One look at one name per read that
// finds the store at its name, where nothing stands at the first hidden name.
OsResult<std::string> read_given_back(const fs::path& path, std::size_t max_bytes, Links links, Owners owners,
                                      JudgedFile& judged) {
  auto read = read_capped_telling_file(path, max_bytes, links, owners, judged);
  if (!replace_left_a_file_read(path, !read.has_value())) return read;
  const auto given_back = give_back_what_a_replace_left(path);
  if (read.has_value()) return read;
  // The name was empty for the replace's moment: the file it held off is read from its name again,
  // or the answer says why it could not be put back there, naming where it is.
  if (!given_back) return std::unexpected(given_back.error());
  return read_capped_telling_file(path, max_bytes, links, owners, judged);
}
}  // namespace

OsResult<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes, Links links, Owners owners) {
  JudgedFile judged;
  return read_given_back(path, max_bytes, links, owners, judged);
}

OsResult<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes, Links links, Owners owners,
                                       JudgedFile& judged) {
  auto read = read_given_back(path, max_bytes, links, owners, judged);
  // A store whose file is missing may be one a set-aside was killed in the middle of, and one that
  // reads whole may be one a replace of a torn file was killed in before it gave the name back to a
  // save that landed meanwhile: what they took is kept as a copy the owner sees before the store
  // goes on. The folder is listed only where the store keeps a copy (a few looks): none of those
  // can be left without one, and a store read in a crowded folder pays no listing of it.
  if (read || read.error().code == win_error::file_not_found) {
    const fs::path copy = torn_file_copy_path(path);
    if (some_copy_kept(copy)) keep_what_set_asides_left_once_changed(path, copy);
  }
  return read;
}

namespace {
OsResult<std::string> read_capped_telling_file(const fs::path& path, std::size_t max_bytes, Links links, Owners owners,
                                               JudgedFile& judged) {
  FileHandle handle;
  if (links == Links::refuse) {
    auto opened = open_no_follow(path, FileAccess::read);
    if (!opened) return std::unexpected(opened.error());
    handle = std::move(*opened);
  } else {
    // Non-blocking so that a FIFO planted at the path (or behind a link) cannot stall the open.
    int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_os_error());
    handle = FileHandle(fd);
    if (auto r = clear_nonblock(fd); !r) return std::unexpected(r.error());
  }
  struct stat st{};
  if (::fstat(handle.get(), &st) != 0) return std::unexpected(last_os_error());
  if (auto identity = judged_file_of(handle.get())) judged = *identity;
  else return std::unexpected(identity.error());
  // A FIFO would keep the read waiting on whoever holds its other end.
  if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode)) return std::unexpected(os_error_from_code(win_error::access_denied));
  if (!owners.allows(handle.get(), st)) return std::unexpected(os_error_from_code(win_error::access_denied));
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > max_bytes) {
    return std::unexpected(file_too_large_error());
  }
  return read_descriptor_capped(handle.get(), max_bytes);
}
}  // namespace

// A refusal that names the path already (refusal_naming) is not made to name it twice.
OsResult<bool> presence_from_look(bool present, const std::error_code& error) {
  if (!error) return present;
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    if (error.value() == ENOENT || error.value() == ENOTDIR) return false;
    return std::unexpected(os_error_from_errno(error.value()));
  }
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return false;
  return std::unexpected(os_error_from_errno(EIO));
}

namespace {
OsResult<bool> look_at(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return true;
  const int err = errno;
  return presence_from_look(false, std::error_code(err, std::generic_category()));
}
}  // namespace

OsResult<bool> name_present(const fs::path& path) { return look_at(path, false); }

OsResult<bool> path_present(const fs::path& path) { return look_at(path, true); }

namespace {
fs::file_type type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  return fs::file_type::unknown;
}

OsResult<fs::file_type> type_at(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return type_of_mode(st.st_mode);
  const int err = errno;
  auto present = presence_from_look(false, std::error_code(err, std::generic_category()));
  if (!present) return std::unexpected(present.error());
  return fs::file_type::not_found;
}
}  // namespace

OsResult<fs::file_type> name_type(const fs::path& path) { return type_at(path, false); }

OsResult<fs::file_type> path_type(const fs::path& path) { return type_at(path, true); }

std::string failure_naming(const OsError& error, const fs::path& path) {
  const std::string text = error.text();
  if (error.code == win_error::access_denied && text.find(" " + path.string() + " ") != std::string::npos) return text;
  return text + ": " + path.string();
}

OsError refusal_naming(const fs::path& path, std::string_view why) {
  return OsError{win_error::access_denied,
                 system_message(win_error::access_denied) + " " + path.string() + " " + std::string(why)};
}

namespace {
// The refusal of what a look at `path` found, when it is a device, a FIFO or a socket.
OsStatus refuse_special_mode(const fs::path& path, mode_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) return std::unexpected(refusal_naming(path, "is a device, not a file of this program's: it is left as it is"));
  if (S_ISFIFO(mode)) return std::unexpected(refusal_naming(path, "is a FIFO, not a file of this program's: it is left as it is"));
  if (S_ISSOCK(mode)) return std::unexpected(refusal_naming(path, "is a socket, not a file of this program's: it is left as it is"));
  return {};
}
}  // namespace

OsStatus refuse_special_file_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return refuse_special_mode(path, st.st_mode);
}

OsStatus remove_own_file(const fs::path& path) {
  const fs::path name = path.filename();
  // A name that ends the path in a slash, "." or ".." is a folder's: the plain removal refuses it
  // and takes nothing, so no look of its own is needed.
  if (name.empty() || name == "." || name == "..") {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(last_os_error());
  }
  // The folder is opened once, and the look and the removal both go through it: by the name,
  // another process may swap a folder of the path for a link between them (to /dev), and the
  // removal would then take what the look never saw. What can still change between them is what
  // the folder's own writers put at the name itself.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int folder = open_retrying(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_os_error());
  }
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      ::close(folder);
      return {};
    }
    // A look that fails says nothing either way: the removal answers, as it would have.
  } else if (auto refused = refuse_special_mode(path, st.st_mode); !refused) {
    ::close(folder);
    return refused;
  }
  const bool removed = ::unlinkat(folder, name.c_str(), 0) == 0;
  const int cause = errno;
  ::close(folder);
  if (removed || cause == ENOENT) return {};
  return std::unexpected(os_error_from_errno(cause));
}

fs::path torn_file_copy_path(const fs::path& path) {
  fs::path copy = path;
  copy += ".torn";
  return copy;
}

namespace {
OsResult<JudgedFile> judged_identity(int at, const char* name, int flags) {
  struct statx st {};
  if (::statx(at, name, flags | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &st) != 0) {
    return std::unexpected(last_os_error());
  }
  JudgedFile judged{makedev(st.stx_dev_major, st.stx_dev_minor), static_cast<ino_t>(st.stx_ino)};
  if (st.stx_mask & STATX_BTIME) {
    judged.born_seconds = st.stx_btime.tv_sec;
    judged.born_nanoseconds = st.stx_btime.tv_nsec;
  }
  return judged;
}
}  // namespace

OsResult<JudgedFile> judged_file_of(int fd) { return judged_identity(fd, "", AT_EMPTY_PATH); }

OsResult<JudgedFile> judged_file_at(const fs::path& name) {
  return judged_identity(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

namespace {

// Whether `name` is the judged file itself (not followed, as a rename moves the name); why not
// when the look itself failed (a failing disk), which says nothing either way.
OsResult<bool> names_judged(const fs::path& name, const JudgedFile& judged) {
  auto named = judged_file_at(name);
  if (!named) {
    if (named.error().code == win_error::file_not_found || named.error().code == win_error::path_not_found) return false;
    return std::unexpected(named.error());
  }
  return *named == judged;
}

bool is_judged(const fs::path& name, const JudgedFile& judged) {
  auto is = names_judged(name, judged);
  return is && *is;
}

OsError judged_file_gone(const fs::path& path) {
  return OsError{win_error::sharing_violation,
                 system_message(win_error::sharing_violation) + " " + path.string() +
                     " is no longer the file that was read as torn (saved again, or set aside by another reader "
                     "meanwhile); it was left as it is"};
}

// A failed step of a set-aside, naming the file it was about.
OsError set_aside_failure(const OsError& error, const fs::path& path) {
  return OsError{error.code, failure_naming(error, path)};
}

// The hidden names a set-aside takes a file under before it knows the file is the judged one:
// ".<name>.torn-copy-<writer>-<count>.tmp" beside it (the name shortened, with its digest, where it
// would not fit). The name tells the next set-aside of it which of a folder's such names are its
// own, and the owner what the file was; the writer whether the one that took it still runs.
constexpr std::string_view staging_infix = ".torn-copy-";
constexpr std::string_view staging_suffix = ".tmp";

std::string staging_start(const fs::path& path) {
  constexpr std::size_t room = 1 + staging_infix.size() + longest_writer_tag + 1 + 20 + staging_suffix.size();
  return "." + stem_that_fits(path.filename().string(), longest_file_name - room, '~') + std::string(staging_infix);
}

// The hidden names of this process a set-aside is using now: the sweep of abandoned ones leaves
// them to their thread, and takes this process's own that a failed put back left.
std::mutex staging_in_use_mutex;
std::vector<fs::path> staging_in_use;

class OwnStaging {
 public:
  explicit OwnStaging(const fs::path& path) {
    static std::atomic<unsigned long> made{0};
    name_ = path.parent_path() / (staging_start(path) + temporary_writer_tag() + "-" +
                                  std::to_string(made.fetch_add(1, std::memory_order_relaxed)) +
                                  std::string(staging_suffix));
    std::lock_guard lock(staging_in_use_mutex);
    staging_in_use.push_back(name_);
  }
  ~OwnStaging() {
    std::lock_guard lock(staging_in_use_mutex);
    std::erase(staging_in_use, name_);
  }
  OwnStaging(const OwnStaging&) = delete;
  OwnStaging& operator=(const OwnStaging&) = delete;
  const fs::path& name() const { return name_; }

 private:
  fs::path name_;
};

bool staging_is_in_use(const fs::path& name) {
  std::lock_guard lock(staging_in_use_mutex);
  return std::find(staging_in_use.begin(), staging_in_use.end(), name) != staging_in_use.end();
}

// The nth of the copies kept as `copy`: "<copy>", "<copy>.2" …. A copy name at the length a name
// may have keeps its numbers too, and one past it ("<name>.torn" of a name near that length) is
// kept at all: its end gives way to the number (a shortened stem with the digest of the whole
// name, so two long names' copies stay apart).
fs::path numbered_torn_copy(const fs::path& copy, int n) {
  const std::string number = n == 1 ? std::string() : "." + std::to_string(n);
  const std::string name = copy.filename().string();
  if (name.size() + number.size() <= longest_file_name) {
    fs::path numbered = copy;
    numbered += number;
    return numbered;
  }
  return copy.parent_path() / (stem_that_fits(name, longest_file_name - number.size(), '~') + number);
}

// A copy among the numbers that already is the judged file: another reader kept it meanwhile.
std::optional<fs::path> judged_kept_already(const fs::path& copy, const JudgedFile& judged) {
  for (int n = 1; n <= torn_copies_kept; ++n) {
    if (is_judged(numbered_torn_copy(copy, n), judged)) return numbered_torn_copy(copy, n);
  }
  return std::nullopt;
}

// Moves `from` to `to` only where nothing is at `to` (EEXIST then), as one rename that never
// replaces; where the file system refuses such a rename, as a second name at `to` (which never
// replaces either) after which `from` goes. `from` is a name of the writer's own or one a gone writer
// left: nobody else moves a file to it between the two steps, and a kill between them leaves two
// names of one file, the second of which the next sweep drops. Answers as the rename does.
int move_where_none(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  (void)::unlink(from.c_str());
  return 0;
}

// Moves `from` to the first free one of the copies kept as `copy`, never over an earlier copy;
// once all are taken, over the last, the newest tear's (so tearing again and again cannot fill
// the disk). Answers the copy it went to.
OsResult<fs::path> keep_as_next_copy(const fs::path& from, const fs::path& copy) {
  for (int n = 1; n < torn_copies_kept; ++n) {
    const fs::path numbered_copy = numbered_torn_copy(copy, n);
    if (move_where_none(from, numbered_copy) == 0) return numbered_copy;
    if (errno != EEXIST) return std::unexpected(set_aside_failure(last_os_error(), numbered_copy));
  }
  const fs::path last_copy = numbered_torn_copy(copy, torn_copies_kept);
  if (::rename(from.c_str(), last_copy.c_str()) != 0) return std::unexpected(set_aside_failure(last_os_error(), last_copy));
  return last_copy;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a set-aside killed (or failed) half-way left under a hidden name of its writer: the file it
// took from the name before it could tell whether it was the judged one, so possibly a good save of
// the owner's. It is never removed and never put back under the name (a writer that set a torn file
// aside may be about to write there, over it): it is kept as the next of the copies the owner sees.
// A hidden name that is only a second name of the file still at the name, or of a copy kept already,
// goes. A writer that still runs keeps its own.
//
// Earlier builds took the file under ".torn-copy-<writer>-<count>.tmp", a name that tells no store:
// such a name of a writer that is gone is judged the same way against this store, as long as it is
// a plain file of this account's (another account's file is never taken). One that is a second name
// of another file (another store's, say) is left for that store; one that is the only name of its
// file is kept as this store's next copy, since it may be the only good save left of it.
constexpr std::string_view earlier_staging_start = ".torn-copy-";

// The writer's tag in a hidden name of `start`'s form ("<start><tag>-<count>.tmp"), when the name is one.
std::optional<std::string_view> staging_tag(std::string_view name, std::string_view start) {
  if (!name.starts_with(start) || !name.ends_with(staging_suffix)) return std::nullopt;
  const std::string_view rest = name.substr(start.size(), name.size() - start.size() - staging_suffix.size());
  const auto count_at = rest.rfind('-');
  if (count_at == std::string_view::npos) return std::nullopt;
  return rest.substr(0, count_at);
}

bool second_name_of_store_or_copy(const struct stat& st, const fs::path& path, const fs::path& copy) {
  if (st.st_nlink <= 1) return false;
  struct stat other {};
  if (::lstat(path.c_str(), &other) == 0 && same_file(st, other)) return true;
  for (int n = 1; n <= torn_copies_kept; ++n) {
    if (::lstat(numbered_torn_copy(copy, n).c_str(), &other) == 0 && same_file(st, other)) return true;
  }
  return false;
}

// Whether any of the copies kept as `copy` is there (or cannot be looked at). Every hidden name a
// set-aside or a replace takes a file under is made only once the store has a copy: the newest
// tear's hidden name once every number is taken, a replace's after its caller kept the torn file
// by a second name, and an earlier build's only once every number was taken. Without a copy there
// is nothing of the store's to look for, and the store's read lists no folder.
bool some_copy_kept(const fs::path& copy) {
  for (int n = 1; n <= torn_copies_kept; ++n) {
    struct stat st {};
    if (::lstat(numbered_torn_copy(copy, n).c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) return true;
  }
  return false;
}

// What one walk over a store's folder saw besides what it kept: whether it could be trusted to
// have seen every name (the listing went through), whether it kept or dropped anything, whether a
// hidden name of this process's own was in use (it is left once its set-aside ends, with the folder
// unchanged), and the other writers it left names to because they run.
struct LeftoversSeen {
  bool listed_whole = false;
  bool changed_anything = false;
  bool own_in_use = false;
  std::vector<TemporaryWriter> running;
};

LeftoversSeen keep_what_set_asides_left_telling(const fs::path& path, const fs::path& copy) {
  LeftoversSeen seen;
  const std::string start = staging_start(path);
  std::error_code ec;
  std::vector<std::pair<fs::path, bool>> left;
  // A writer is asked after once a walk: a folder may hold many names of one writer.
  auto runs = [&](const TemporaryWriter& writer) {
    if (std::ranges::find(seen.running, writer) != seen.running.end()) return true;
    if (!temporary_writer_runs(writer)) return false;
    seen.running.push_back(writer);
    return true;
  };
  std::vector<TemporaryWriter> gone;
  auto writer_runs = [&](const TemporaryWriter& writer) {
    if (std::ranges::find(gone, writer) != gone.end()) return false;
    if (runs(writer)) return true;
    gone.push_back(writer);
    return false;
  };
  fs::directory_iterator it(path.parent_path(), ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto tag = staging_tag(name, start);
    const auto earlier_tag = tag ? std::nullopt : staging_tag(name, earlier_staging_start);
    const auto writer = tag || earlier_tag ? temporary_writer_of_tag(tag ? *tag : *earlier_tag) : std::nullopt;
    if (!writer) continue;
    // Another account's name of either form (in a folder it may make names in) is none of this
    // store's writers': neither judged (a look at its owner is all it costs) nor taken, where as a
    // copy it would go over the newest tear's.
    if (!is_this_accounts_entry(it->path())) continue;
    if (tag) {
      if (temporary_writer_is_this_process(*writer)) {
        if (staging_is_in_use(it->path())) {
          seen.own_in_use = true;
          continue;
        }
      } else if (writer_runs(*writer)) {
        continue;
      }
      left.emplace_back(it->path(), false);
    } else if (!writer_runs(*writer)) {
      left.emplace_back(it->path(), true);
    }
  }
  seen.listed_whole = !ec;
  seen.changed_anything = !left.empty();
  // The oldest save first: once every number is taken each goes over the last copy, which is then
  // left holding the newest of them, as it holds the newest tear's (the folder lists in no order).
  std::vector<std::tuple<std::int64_t, long, std::size_t>> oldest_first;
  for (std::size_t at = 0; at < left.size(); ++at) {
    struct stat st {};
    const bool seen = ::lstat(left[at].first.c_str(), &st) == 0;
    oldest_first.emplace_back(seen ? st.st_mtim.tv_sec : 0, seen ? st.st_mtim.tv_nsec : 0, at);
  }
  std::ranges::sort(oldest_first);
  for (const auto& [seconds, nanoseconds, at] : oldest_first) {
    const auto& [staged, earlier_form] = left[at];
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0) continue;
    if (earlier_form && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) continue;
    if (second_name_of_store_or_copy(st, path, copy)) {
      (void)::unlink(staged.c_str());
      continue;
    }
    if (earlier_form && st.st_nlink > 1) continue;
    (void)keep_as_next_copy(staged, copy);
  }
  return seen;
}

void keep_what_set_asides_left(const fs::path& path, const fs::path& copy) {
  (void)keep_what_set_asides_left_telling(path, copy);
}

// A folder as a look saw it: any name made, removed or renamed in it changes its change time
// (which no call sets back), and a store's leftovers are names in it.
struct FolderLook {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FolderLook& other) const {
    return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<FolderLook> look_at_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderLook{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

}  // namespace

// A folder's times are the file system's clock's, cut to what its stamps hold: a tick of a few
// milliseconds on most, but a whole second on an ext4 with small inodes and two on FAT. A name made
// in the same step of the stamps as a look leaves the folder's times as that look saw them. How long
// a step may be is read off the stamp itself: a step divides every stamp, so it is at most the
// largest part of a second that divides the stamp's nanoseconds, and a stamp of whole seconds may be
// one of a disk stamping whole seconds (two, where the second is even).
std::chrono::nanoseconds longest_stamp_step(const timespec& stamp) {
  constexpr long a_second = 1'000'000'000;
  if (stamp.tv_nsec <= 0 || stamp.tv_nsec >= a_second) return std::chrono::seconds(stamp.tv_sec % 2 == 0 ? 2 : 1);
  return std::chrono::nanoseconds(std::gcd(stamp.tv_nsec, a_second));
}

namespace {

// A walk is taken to have seen the folder as it stays only when the folder's last change was this
// long before the look, and a whole step of its stamps more, so that any change made after the look
// has a later stamp whatever the disk's step.
constexpr auto folder_settled_after = std::chrono::seconds(1);

bool settled_before(const FolderLook& look, const timespec& now) {
  const auto since = std::chrono::seconds(now.tv_sec - look.changed.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - look.changed.tv_nsec);
  return since >= folder_settled_after + longest_stamp_step(look.changed) &&
         since >= folder_settled_after + longest_stamp_step(look.modified);
}

// The last walk of each store's folder that found nothing left and the folder settled: the folder as
// it was, and the writers whose names it left because they ran. A judged read of the store looks at
// its folder (one look) and asks after those writers (one each), and walks the folder again only
// when it changed since, or one of them is gone (its names are leftovers now): a store read again
// and again in a crowded folder pays for what its read touches, not for every name beside it.
// Such walks, noted by store: the folder as the walk saw it, and the writers it left names to.
class NotedWalks {
 public:
  // The writers noted for the store when its folder is as noted and each of them still runs.
  std::optional<std::vector<TemporaryWriter>> still_as_noted(const fs::path& path, const FolderLook& now) {
    std::optional<Noted> last;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = noted_.find(key(path)); found != noted_.end()) last = found->second;
    }
    if (!last || !(last->folder == now)) return std::nullopt;
    if (!std::ranges::all_of(last->running, [](const TemporaryWriter& writer) { return temporary_writer_runs(writer); }))
      return std::nullopt;
    return std::move(last->running);
  }
  void note(const fs::path& path, const FolderLook& look, std::vector<TemporaryWriter> running) {
    std::lock_guard lock(mutex_);
    const std::string at = key(path);
    if (noted_.size() >= kept && !noted_.contains(at)) noted_.erase(noted_.begin());
    noted_[at] = Noted{look, std::move(running)};
  }
  void forget(const fs::path& path) {
    std::lock_guard lock(mutex_);
    noted_.erase(key(path));
  }

 private:
  struct Noted {
    FolderLook folder;
    std::vector<TemporaryWriter> running;
  };
  static std::string key(const fs::path& path) { return path.lexically_normal().string(); }
  static constexpr std::size_t kept = 256;
  std::mutex mutex_;
  std::map<std::string, Noted> noted_;
};
NotedWalks settled_walks;

void keep_what_set_asides_left_once_changed(const fs::path& path, const fs::path& copy) {
  const fs::path folder = path.parent_path();
  const auto before = look_at_folder(folder);
  if (before && settled_walks.still_as_noted(path, *before)) return;
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  const LeftoversSeen seen = keep_what_set_asides_left_telling(path, copy);
  const auto after = look_at_folder(folder);
  if (!before || !after || !(*after == *before) || !seen.listed_whole || seen.changed_anything || seen.own_in_use ||
      !settled_before(*before, now)) {
    settled_walks.forget(path);
    return;
  }
  settled_walks.note(path, *before, seen.running);
}

// The start of the names of the temporaries a replace of `path` writes its new file under
// (".<name>.<writer>-<count>.tmp"), the name cut to leave room for the dots, the longest tag, a
// count and the suffix.
std::string replace_temporary_start(const fs::path& path) {
  constexpr std::size_t room = 2 + longest_writer_tag + 1 + 20 + 4;
  return "." + stem_that_fits(path.filename().string(), longest_file_name - room, '~') + ".";
}

// A change of a store (a replace or a removal of the file read) first sweeps its folder for what
// killed writers of the store left: their temporaries and the hidden names of their set-asides and
// replaces. Only a listing finds those, and a listing reads every name of the folder, so a change of
// one task among thousands read thousands of names. The folder is walked again only once it changed:
// each change of a store that ended clean notes the folder as it left it, in the store's turn, and
// the next change of the store (in this process) walks only when the folder is not as noted or a
// writer whose names the last walk left because it ran has ended since.
//
// Sound because every hidden name that may hold the owner's data (a replace's or a removal's, or a
// set-aside's of a store without a copy) is made and taken in the store's turn, which the noting
// change holds from its walk to its note; and the note is made only once a change made after it is
// stamped later than the folder's times it notes (later_changes_stamped_later), so a name another
// writer makes after the turn is dropped changes the folder's times. A store that keeps a copy is
// walked at every change, as before: a set-aside by a second name makes its hidden name outside the
// turn. What is not held: a temporary of another writer of the store (written outside the turn) that
// was made during the noting change, or was kept by its walk because its writer ran then, and whose
// writer was killed before its own move: it holds only bytes never answered saved, and goes at the
// folder's next walk.
NotedWalks swept_for_changes;

void forget_sweep_for_changes(const fs::path& path) { swept_for_changes.forget(path); }

// The writers the sweep before a change left names of (they run), or none when it was not walked
// again: the folder is as the last clean change of the store left it (and those writers still run).
// `temporaries_start`, when given, is the start of the names of the store's replace temporaries.
std::optional<std::vector<TemporaryWriter>> sweep_before_change(const fs::path& path, const fs::path& copy,
                                                                std::string_view temporaries_start) {
  const bool copy_kept = some_copy_kept(copy);
  if (!copy_kept) {
    const auto now = look_at_folder(path.parent_path());
    if (now) {
      if (auto running = swept_for_changes.still_as_noted(path, *now)) return running;
    }
  }
  forget_sweep_for_changes(path);
  if (!temporaries_start.empty()) {
    // What writers killed before their move left: the bytes they were about to save, never answered
    // saved to anyone, so nobody's data.
    remove_abandoned_temporaries(path.parent_path(), temporaries_start, ".tmp", OwnTemporaries::kept,
                                 TemporaryOwners::this_account);
  }
  LeftoversSeen seen = keep_what_set_asides_left_telling(path, copy);
  if (copy_kept || !seen.listed_whole || seen.own_in_use) return std::nullopt;
  return std::move(seen.running);
}

// Whether a change of the folder made from now on is stamped later than `stamp`, one of its times as
// a look saw it. A file system stamps a change with the coarse clock cut to its step
// (longest_stamp_step): one made once that clock has passed the stamp by a whole step is stamped
// later, and that is waited for, at most a few ticks (a clock set back meanwhile not waited for).
// A disk whose step is longer (a second or two) stamps the changes of the rest of that step as this
// one: those are not waited for, and the answer is no, so that the folder is walked at the next
// change. A stamp later than the coarse clock now is one the file system made finer because its
// times were looked at, and after such a look it stamps every change later than the time seen.
bool later_changes_stamped_later(const timespec& stamp) {
  timespec tick{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return false;
  const auto tick_length = std::chrono::seconds(tick.tv_sec) + std::chrono::nanoseconds(tick.tv_nsec);
  const auto step = longest_stamp_step(stamp);
  const auto waited_at_most = 3 * tick_length + std::chrono::milliseconds(1);
  if (step > waited_at_most) return false;
  const auto stamped = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
  const auto until = std::chrono::steady_clock::now() + waited_at_most;
  for (;;) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    const auto at = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    if (at < stamped || at >= stamped + step) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pause_for(std::min<std::chrono::nanoseconds>(tick_length, std::chrono::milliseconds(1)));
  }
}

// Notes, in the store's turn, the folder as a change that ended clean leaves it (see above); a
// change whose sweep was not trusted (`running` none) notes nothing.
void note_clean_change(const fs::path& path, const std::optional<std::vector<TemporaryWriter>>& running) {
  if (!running) return forget_sweep_for_changes(path);
  const auto after = look_at_folder(path.parent_path());
  if (!after || !later_changes_stamped_later(after->changed) || !later_changes_stamped_later(after->modified))
    return forget_sweep_for_changes(path);
  swept_for_changes.note(path, *after, *running);
}

// What a move that took another file than the judged one does with it: back to its name. When a
// still later file is there already (a later save, or what a reader that found the name empty
// meanwhile wrote), that one stands and the one taken stays a copy the owner sees (one of the
// numbered copies, or the next of them when it was taken under a hidden name): it may be the
// owner's last save, and is never removed. Answers why the judged file was not set aside, naming
// where the taken one is when it did not go back.
OsError put_back_what_was_not_judged(const fs::path& moved, const fs::path& path, const fs::path& copy,
                                     bool moved_is_a_copy) {
  if (move_where_none(moved, path) == 0) return judged_file_gone(path);
  OsError failed = last_os_error();
  fs::path kept_as = moved;
  if (errno == EEXIST) {
    if (!moved_is_a_copy) {
      auto kept = keep_as_next_copy(moved, copy);
      if (kept) kept_as = *kept;
      else failed = kept.error();
    }
    if (kept_as != moved || moved_is_a_copy) {
      const OsError gone = judged_file_gone(path);
      return OsError{gone.code, gone.text() + "; the file taken for it meanwhile is kept as " + kept_as.string()};
    }
  }
  return OsError{failed.code, failed.text() + ": " + path.string() +
                                  " was not the file read as torn; it was taken to " + moved.string() +
                                  " and could not be put back"};
}

// The folders whose turn this thread holds: a store change that runs within one (nothing of the
// project's does; a hook between two moves may) goes on in that turn rather than wait on itself.
thread_local std::vector<std::pair<dev_t, ino_t>> turns_held_here;

// A store's turn, held until it is dropped (an empty one where the folder takes no turns, or this
// thread holds its turn already).
class StoreTurn {
 public:
  StoreTurn() = default;
  StoreTurn(FileHandle folder, std::pair<dev_t, ino_t> held) : folder_(std::move(folder)), held_(held) {
    turns_held_here.push_back(held);
  }
  StoreTurn(StoreTurn&& other) noexcept
      : folder_(std::move(other.folder_)), held_(std::exchange(other.held_, std::nullopt)) {}
  StoreTurn& operator=(StoreTurn&& other) noexcept {
    if (this != &other) {
      drop();
      folder_ = std::move(other.folder_);
      held_ = std::exchange(other.held_, std::nullopt);
    }
    return *this;
  }
  ~StoreTurn() { drop(); }
  // Whether this turn holds the folder's lock itself (not one where the folder takes no turns, or
  // one this thread held already, whose holder notes what it changed).
  bool holds_the_folder() const { return held_.has_value(); }

 private:
  void drop() {
    if (held_) std::erase(turns_held_here, *held_);
    held_.reset();
    folder_ = FileHandle();
  }
  FileHandle folder_;
  std::optional<std::pair<dev_t, ino_t>> held_;
};

OsResult<StoreTurn> take_store_turn(const fs::path& path);
OsError give_judged_file_back(const fs::path& staging, const fs::path& path, const OsError& landing);

// Where take_judged moves a name: one of the copies the owner sees or a replace's fixed hidden name
// (names that another writer, or something another program put there, may hold), or a hidden name
// of this writer's own, made for this move alone.
enum class TakenTo { a_copy, a_replace_hidden_name, a_name_of_its_own };

OsStatus take_judged_to_a_copy_through_its_own_name(const fs::path& path, const JudgedFile& judged, const fs::path& to,
                                                    const fs::path& copy);
OsStatus take_judged_to_a_replace_hidden_name_by_a_second_name(const fs::path& path, const JudgedFile& judged,
                                                               const fs::path& to, const fs::path& copy);

// Moves the name to `to` (never over anything: file_exists) and keeps the move only when what it
// took is the judged file; anything else goes back. One rename, so a kill leaves the file at one of
// the two names: `to` is a copy the owner sees, a replace's hidden name the store's next read looks
// at, or a hidden name of this writer's that the next set-aside of the name keeps as a copy. A
// hidden name of this writer's is new, so where the file system refuses a rename that never
// replaces, a plain one to it replaces nothing either; to any other name such a file system moves
// only where none is, in two steps (below).
OsStatus take_judged(const fs::path& path, const JudgedFile& judged, const fs::path& to, const fs::path& copy,
                     TakenTo taken_to) {
  const fs::path& taken_aside = to;
  int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, taken_aside.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) {
    if (taken_to == TakenTo::a_copy) return take_judged_to_a_copy_through_its_own_name(path, judged, to, copy);
    if (taken_to == TakenTo::a_replace_hidden_name)
      return take_judged_to_a_replace_hidden_name_by_a_second_name(path, judged, to, copy);
    moved = ::rename(path.c_str(), taken_aside.c_str());
  }
  if (moved != 0) {
    if (errno == ENOENT) return std::unexpected(judged_file_gone(path));
    if (errno == EEXIST) return std::unexpected(os_error_from_code(win_error::file_exists));
    return std::unexpected(set_aside_failure(last_os_error(), path));
  }
  auto is = names_judged(to, judged);
  if (is && *is) return {};
  OsError put_back = put_back_what_was_not_judged(to, path, copy, taken_to == TakenTo::a_copy);
  if (is) return std::unexpected(put_back);
  // The look failed: what was taken is put back unjudged, and the answer is the look's failure.
  if (put_back.code != win_error::sharing_violation) return std::unexpected(put_back);
  return std::unexpected(set_aside_failure(is.error(), path));
}

// take_judged to a copy's name where the file system refuses a rename that never replaces: the file
// leaves its name for one of this writer's own (a plain rename replaces nothing there) and is judged
// there, then moves on to the copy only where nothing stands (move_where_none: a second name, which
// never replaces, then its own name goes). Where a copy stands there it goes back to its name and the
// answer is file_exists, as the rename's would be, for the caller to take the next number. A kill
// leaves it under this writer's hidden name, which the next set-aside of the name keeps as a copy.
OsStatus take_judged_to_a_copy_through_its_own_name(const fs::path& path, const JudgedFile& judged, const fs::path& to,
                                                    const fs::path& copy) {
  struct stat st {};
  // A copy's name plainly taken costs no move off the name and back.
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(os_error_from_code(win_error::file_exists));
  const OwnStaging own(path);
  if (auto taken = take_judged(path, judged, own.name(), copy, TakenTo::a_name_of_its_own); !taken) return taken;
  if (move_where_none(own.name(), to) == 0) return {};
  const bool copy_taken_meanwhile = errno == EEXIST;
  const OsError failed = set_aside_failure(last_os_error(), to);
  if (move_where_none(own.name(), path) == 0) {
    if (copy_taken_meanwhile) return std::unexpected(os_error_from_code(win_error::file_exists));
    return std::unexpected(failed);
  }
  return std::unexpected(give_judged_file_back(own.name(), path, failed));
}

// take_judged to a replace's hidden name where the file system refuses a rename that never
// replaces: a plain rename there would replace what stands at it (a link, a FIFO, another account's
// file). The name's file gets the hidden name as a second name (a link never replaces, and never
// follows what stands there: EEXIST), is judged there, and only then leaves its own name for one of
// this writer's alone, dropped once it is that same file. A kill leaves the file at the hidden name
// (with its own name beside, or a hidden one of this writer's), where the store's next read finds
// it, as after the rename. Where the name no longer held the judged file by then, another writer
// took it (and holds it under a name of its own) or saved over it: the second name goes, and what
// was taken instead goes back, as the rename would have given it back.
OsStatus take_judged_to_a_replace_hidden_name_by_a_second_name(const fs::path& path, const JudgedFile& judged,
                                                               const fs::path& to, const fs::path& copy) {
  if (::link(path.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(judged_file_gone(path));
    if (errno == EEXIST) return std::unexpected(os_error_from_code(win_error::file_exists));
    return std::unexpected(set_aside_failure(last_os_error(), path));
  }
  auto is = names_judged(to, judged);
  if (!is || !*is) {
    // Only a second name: the file itself never left its name.
    (void)::unlink(to.c_str());
    if (!is) return std::unexpected(set_aside_failure(is.error(), path));
    return std::unexpected(judged_file_gone(path));
  }
  const OwnStaging own(path);
  if (::rename(path.c_str(), own.name().c_str()) != 0) {
    const OsError failed = errno == ENOENT ? judged_file_gone(path) : set_aside_failure(last_os_error(), path);
    (void)::unlink(to.c_str());
    return std::unexpected(failed);
  }
  struct stat taken {}, held {};
  if (::lstat(own.name().c_str(), &taken) == 0 && ::lstat(to.c_str(), &held) == 0 && same_file(taken, held)) {
    (void)::unlink(own.name().c_str());
    return {};
  }
  // Another file came to the name between the second name and the move.
  (void)::unlink(to.c_str());
  return std::unexpected(put_back_what_was_not_judged(own.name(), path, copy, false));
}

}  // namespace

OsResult<fs::path> set_torn_file_aside(const fs::path& path, const JudgedFile& judged) {
  return set_torn_file_aside(path, judged, torn_file_copy_path(path));
}

OsResult<fs::path> set_torn_file_aside(const fs::path& path, const JudgedFile& judged, const fs::path& copy) {
  // A move that took another file than the judged one leaves the name empty until it gives it
  // back: a writer that found the name empty meanwhile lands only in its turn, after the give back,
  // and finds the file there (write_file_where_none).
  auto turn = take_store_turn(path);
  if (!turn) return std::unexpected(turn.error());
  keep_what_set_asides_left(path, copy);
  for (int n = 1; n < torn_copies_kept; ++n) {
    // Looked at before each move, not once before all: another reader may keep it meanwhile. Its
    // name then holds nothing (answered kept) or what was written since (never taken for it).
    if (auto kept = judged_kept_already(copy, judged)) {
      if (auto present = name_present(path); present && !*present) return *kept;
      return std::unexpected(judged_file_gone(path));
    }
    const fs::path numbered = numbered_torn_copy(copy, n);
    auto moved = take_judged(path, judged, numbered, copy, TakenTo::a_copy);
    if (moved) return numbered;
    if (moved.error().code != win_error::file_exists) return std::unexpected(moved.error());
  }
  if (auto kept = judged_kept_already(copy, judged)) {
    if (auto present = name_present(path); present && !*present) return *kept;
    return std::unexpected(judged_file_gone(path));
  }
  // Every earlier number holds a copy that stays: the last one is the newest tear's, replaced by
  // this one once it is judged under a name of this writer's own.
  const OwnStaging staging(path);
  if (auto taken = take_judged(path, judged, staging.name(), copy, TakenTo::a_name_of_its_own); !taken) return std::unexpected(taken.error());
  const fs::path last_copy = numbered_torn_copy(copy, torn_copies_kept);
  if (::rename(staging.name().c_str(), last_copy.c_str()) != 0) {
    const OsError failed = set_aside_failure(last_os_error(), last_copy);
    // Back under its name, or (a file written there since) left for the next set-aside to keep.
    (void)move_where_none(staging.name(), path);
    return std::unexpected(failed);
  }
  return last_copy;
}

OsStatus set_judged_file_aside_as(const fs::path& path, const JudgedFile& judged, const fs::path& copy) {
  // In the store's turn, as set_torn_file_aside: the name is empty only between a move and its give back.
  auto turn = take_store_turn(path);
  if (!turn) return std::unexpected(turn.error());
  keep_what_set_asides_left(path, torn_file_copy_path(path));
  return take_judged(path, judged, copy, torn_file_copy_path(path), TakenTo::a_copy);
}

namespace {

// A name beside `path` for this writer alone (its process and a count of its own), short whatever
// the file's name, so that a name made at the length a name may have still has one. Not a set-aside's
// hidden name: the sweep of those never takes it.
fs::path own_set_aside_name(const fs::path& path, std::string_view what) {
  static std::atomic<unsigned long> made{0};
  return path.parent_path() / ("." + std::string(what) + "-" + temporary_writer_tag() + "-" +
                               std::to_string(made.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
}

// Writers of one store, in this process or others, move its names one at a time. A change moves
// the file it made into place by exchanging names and gives the name back when it took another
// writer's save: the file it put there stood at the name for that moment without being saved, and
// a writer that read it then would build on it, find it in place and be answered saved, while the
// save given the name back meanwhile went. So the moves of one change take the store's turn: an
// exclusive lock of the store's folder itself (nothing is made for it), held only across those moves,
// its wait limited. A writer that read such a file takes the turn once it is given back, and finds
// its file gone. Only a folder closed to every other account is locked: one that another account may
// open, it could hold for ever, and every change of the store (a panic on its way to the abort among
// them) would wait on it; there the moves go on without a turn, as they did.
constexpr std::chrono::seconds store_turn_wait{30};

OsStatus poll_flock(int fd, LockKind kind, std::chrono::milliseconds wait);
OsStatus check_lock_object(int fd, const fs::path& path, bool folder);

OsResult<StoreTurn> take_store_turn(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_failure(folder, errno));
  FileHandle turn(fd);
  if (!check_lock_object(turn.get(), folder, true)) return StoreTurn();
  struct stat st {};
  if (::fstat(turn.get(), &st) != 0) return std::unexpected(set_aside_failure(last_os_error(), path));
  // Held by this very descriptor's owner until the turn is dropped: no other folder gets its number.
  const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
  if (std::ranges::find(turns_held_here, identity) != turns_held_here.end()) return StoreTurn();
  if (auto held = poll_flock(turn.get(), LockKind::exclusive, store_turn_wait); !held) {
    return std::unexpected(set_aside_failure(held.error(), path));
  }
  return StoreTurn(std::move(turn), identity);
}

bool is_taken(const OsError& error) {
  return error.code == win_error::already_exists || error.code == win_error::file_exists;
}

// How often a file put in place of a torn one gives the name back to saves that keep landing on
// it, before the answer is that the name keeps changing.
constexpr int give_back_rounds = torn_copies_kept;

OsResult<JudgedFile> judged_name(const fs::path& name) { return judged_file_at(name); }

OsError name_keeps_changing(const fs::path& path, const fs::path& holding) {
  return OsError{win_error::sharing_violation,
                 system_message(win_error::sharing_violation) + " " + path.string() +
                     " keeps being saved again while a torn file is replaced; the file last taken from it is " +
                     holding.string()};
}

// The hidden names beside a store's file where a replace that cannot exchange names holds the file
// read while its new one lands: ".<name>.read-while-replaced", and where something that is not the
// store's stands there (a link, a folder, a FIFO, another account's file: never moved, followed or
// replaced), the next of ".<name>.read-while-replaced.2" … (the name shortened, with its digest, where
// it would not fit). Not a temporary's form: no sweep of writers' temporaries takes them.
constexpr std::string_view replace_holding_suffix = ".read-while-replaced";
constexpr int replace_holding_names = 4;

fs::path replace_holding_name(const fs::path& path, int n) {
  const std::string number = n == 1 ? std::string() : "." + std::to_string(n);
  const std::size_t room = 1 + replace_holding_suffix.size() + number.size();
  return path.parent_path() / ("." + stem_that_fits(path.filename().string(), longest_file_name - room, '~') +
                               std::string(replace_holding_suffix) + number);
}

// Whether a file at a replace's hidden name may be the store's: a plain file of this account's or
// of the account whose folder holds it (a store root keeps for an account is that account's);
// another account's file planted there in a folder it may write is none of the store's.
bool store_owns_left_file(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid == ::geteuid()) return true;
  struct stat folder {};
  return ::stat(path.parent_path().c_str(), &folder) == 0 && folder.st_uid == st.st_uid;
}

// The hidden name where a replace left the file read, if any. One look where the first name holds
// nothing and `every_name` is not asked for (the store read from its name); past a first name that
// something else holds, or for a store whose name is empty, every one (what stood at an earlier
// name may have gone since the replace went on to a later one).
std::optional<fs::path> left_by_a_replace(const fs::path& path, bool every_name) {
  for (int n = 1; n <= replace_holding_names; ++n) {
    const fs::path holding = replace_holding_name(path, n);
    struct stat st {};
    if (::lstat(holding.c_str(), &st) != 0) {
      if (!every_name) return std::nullopt;
      continue;
    }
    if (store_owns_left_file(path, st)) return holding;
    every_name = true;
  }
  return std::nullopt;
}

bool replace_left_a_file_read(const fs::path& path, bool every_name) { return left_by_a_replace(path, every_name).has_value(); }

OsStatus give_back_what_a_replace_left_at(const fs::path& path, int n);

// The hold a replace keeps on the file it read while it stands off its name, and a give back's wait
// for it: a write lock of the whole file through its open file (an OFD lock), which only a
// descriptor open for writing holds, so only an account that may write the file (this one, or
// root) can take it. Another account that may only read the file (a store's file is 0644) can
// take a flock of it or a read lock, neither of which keeps this lock off for a writer's reason:
// a flock is another kind of lock, and where read locks alone refuse this one (a look for a write
// lock finds none) the answer is false at once, no wait and no failure: the replace goes on
// unheld, as one whose file could not be opened to be held, and the give back goes on as where no
// replace holds the file. Waits (at most `wait`) only while a write lock, a replace's, is held.
OsResult<bool> hold_against_other_writers(int fd, std::chrono::milliseconds wait) {
  const auto deadline = platform::deadline_after(wait);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return std::unexpected(os_error_from_errno(errno));
    struct flock writer {};
    writer.l_type = F_RDLCK;
    writer.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &writer) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_from_errno(errno));
    }
    // Only read locks stand in its way: those of someone who may read the file, never a replace's.
    if (writer.l_type == F_UNLCK) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(os_error_from_code(win_error::timeout));
    pause_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// What a replace killed or failed between taking the file read off its name and landing its new
// one left at its hidden name goes back to the name; where a file is at the name by then (the new
// one landed before the kill, or another writer's), it stays and the one left is kept as the next
// copy the owner sees (gone only when it is a second name of the file at the name or of a copy).
// In the store's turn: a replace under way holds it to its end. Answers why it could not be put
// back or kept, naming where it is.
OsStatus give_back_what_a_replace_left(const fs::path& path) {
  if (!replace_left_a_file_read(path, true)) return {};
  auto turn = take_store_turn(path);
  if (!turn) return std::unexpected(turn.error());
  OsStatus answer;
  for (int n = 1; n <= replace_holding_names; ++n) {
    auto given = give_back_what_a_replace_left_at(path, n);
    if (!given && answer) answer = std::move(given);
  }
  return answer;
}

OsStatus give_back_what_a_replace_left_at(const fs::path& path, int n) {
  const fs::path holding = replace_holding_name(path, n);
  struct stat st {};
  if (::lstat(holding.c_str(), &st) != 0 || !store_owns_left_file(path, st)) return {};
  // A replace under way holds the file it read locked while it stands at the hidden name (where the
  // folder takes no turns, nothing else keeps this give back off it): its end is waited for, and
  // what it left there then, if anything, is judged again.
  FileHandle held(open_retrying(holding.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (held.get() >= 0) {
    struct stat opened {};
    if (::fstat(held.get(), &opened) != 0 || !store_owns_left_file(path, opened)) return {};
    if (auto waited = hold_against_other_writers(held.get(), store_turn_wait); !waited) {
      return std::unexpected(OsError{waited.error().code, waited.error().text() + ": " + holding.string() +
                                                              " is held by a replace of " + path.string() + " that does not end"});
    }
    // Still at the hidden name once that replace ended (it was open all along: its number is its own).
    if (::lstat(holding.c_str(), &st) != 0 || !same_file(opened, st)) return {};
  }
  const fs::path copy = torn_file_copy_path(path);
  if (second_name_of_store_or_copy(st, path, copy)) {
    (void)::unlink(holding.c_str());
    return {};
  }
  if (move_where_none(holding, path) == 0) return sync_folder(path.parent_path());
  if (errno == EEXIST) {
    auto kept = keep_as_next_copy(holding, copy);
    if (kept) return sync_folder(path.parent_path());
    return std::unexpected(kept.error());
  }
  const OsError failed = last_os_error();
  return std::unexpected(OsError{failed.code, failed.text() + ": the file last read from " + path.string() +
                                                  " is kept as " + holding.string() + " (it could not be put back)"});
}

// What a replace that took the judged file to `staging` and then failed to land its new file does
// with it: back to its name; where another writer's file came there meanwhile, that one stands and
// the judged file is kept as the next copy the owner sees (gone from the hidden name when it is a
// second name of one kept already). Nothing of it is removed. Answers the landing's own failure,
// or that the name holds another's file now, naming where the judged file is when not at its name.
OsError give_judged_file_back(const fs::path& staging, const fs::path& path, const OsError& landing) {
  if (move_where_none(staging, path) == 0) {
    if (is_taken(landing)) return judged_file_gone(path);
    return landing;
  }
  const int put_back = errno;
  const OsError failed = last_os_error();
  if (put_back == EEXIST) {
    const fs::path copy = torn_file_copy_path(path);
    struct stat st {};
    if (::lstat(staging.c_str(), &st) == 0 && second_name_of_store_or_copy(st, path, copy)) {
      (void)::unlink(staging.c_str());
      return judged_file_gone(path);
    }
    if (auto kept = keep_as_next_copy(staging, copy)) {
      const OsError gone = judged_file_gone(path);
      return OsError{gone.code, gone.text() + "; the file read is kept as " + kept->string()};
    }
  }
  const OsError cause = is_taken(landing) ? failed : landing;
  return OsError{cause.code, cause.text() + ": the file read from " + path.string() + " is kept as " +
                                 staging.string() + " (it could not be put back)"};
}

// The judged file at `path`, opened and locked for the replace that takes it off its name; an empty
// handle where it cannot be opened to be locked (the replace goes on as one in the store's turn).
OsResult<FileHandle> hold_judged_file_for_its_replace(const fs::path& path, const JudgedFile& judged) {
  FileHandle held(open_retrying(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (held.get() < 0) {
    if (errno == ENOENT) return std::unexpected(judged_file_gone(path));
    return FileHandle();
  }
  auto identity = judged_file_of(held.get());
  if (!identity) return std::unexpected(set_aside_failure(identity.error(), path));
  if (!(*identity == judged)) return std::unexpected(judged_file_gone(path));
  // Where only readers keep the lock off it, the replace goes on unheld, as one that could not open it.
  if (auto locked = hold_against_other_writers(held.get(), store_turn_wait); !locked) {
    return std::unexpected(set_aside_failure(locked.error(), path));
  }
  return held;
}

// Every hidden name of a replace holds what is not the store's: the replace cannot hold the file
// read off its name, and says where and why; the store stays as it is.
OsError replace_hidden_names_taken(const fs::path& path) {
  return OsError{win_error::file_exists,
                 system_message(win_error::file_exists) + " " + path.string() +
                     " cannot be replaced where names cannot be exchanged: each hidden name it holds the file read "
                     "under (" + replace_holding_name(path, 1).string() + " and the " +
                     std::to_string(replace_holding_names - 1) +
                     " numbered after it) holds something that is not this store's file (a link, a folder, a FIFO or "
                     "another account's file), which is left as it is"};
}

// Lands the complete file at `temporary` where `path` names nothing: one rename that never
// replaces (a second name, then the first goes, where the file system has no such rename).
OsStatus land_where_none(const fs::path& temporary, const fs::path& path) {
  if (move_where_none(temporary, path) != 0) return std::unexpected(last_os_error());
  return {};
}

// Where the file system cannot exchange two names: the judged file leaves its name for the store's
// one hidden name of a replace (checked to be it, put back when not; the store's turn keeps other
// writers of the folder off it), and the new one lands only where
// nothing came since. The name is empty for that moment. The judged file may be the only copy of
// what the store holds (a store that read it intact keeps no second name), so it goes only once the
// new one has landed: a landing that failed gives it back its name and answers the landing's own
// cause; where another writer's file came to the name meanwhile, that one stands and the judged file
// is kept as a copy the owner sees. What a kill or a failed give back leaves at the hidden name the
// store's next read puts back at its name (give_back_what_a_replace_left): the store reads on as it
// was, never as a store with nothing recorded.
OsStatus replace_judged_without_exchange(const fs::path& path, const JudgedFile& judged, const fs::path& staged) {
  // Hidden names of the store's own, which the store's next read looks at (see
  // left_off_its_name_by_a_replace): what an earlier replace left there goes back first, and what
  // else stands at one is left where it is for the next name.
  if (auto given_back = give_back_what_a_replace_left(path); !given_back) return given_back;
  // The file read stays locked while it is off its name, so that a give back of another process
  // (where the folder takes no turns) waits for this replace's end rather than take it back meanwhile.
  auto held = hold_judged_file_for_its_replace(path, judged);
  if (!held) return std::unexpected(held.error());
  std::optional<fs::path> held_at;
  for (int n = 1; n <= replace_holding_names && !held_at; ++n) {
    const fs::path holding = replace_holding_name(path, n);
    auto moved = take_judged(path, judged, holding, torn_file_copy_path(path), TakenTo::a_replace_hidden_name);
    if (moved) held_at = holding;
    else if (moved.error().code != win_error::file_exists) return std::unexpected(moved.error());
  }
  if (!held_at) return std::unexpected(replace_hidden_names_taken(path));
  const fs::path& staging = *held_at;
  auto landed = land_where_none(staged, path);
  if (landed) {
    // The new file holds the name: the judged file it replaces goes.
    (void)::unlink(staging.c_str());
    return {};
  }
  return std::unexpected(give_judged_file_back(staging, path, landed.error()));
}

}  // namespace

namespace {

// write_new_file_whole, the new file taking over the access of `replaced` (the file it is made to
// take the place of) once its content is complete, as a rewrite by the name does: owner-only until then.
OsStatus write_new_file_replacing(const fs::path& path, std::string_view bytes, bool private_file,
                                  const ReplacedFile* replaced) {
  const bool narrow_first = private_file || replaced != nullptr;
  auto handle = create_sibling(path, narrow_first ? private_file_mode : default_file_mode, false);
  if (!handle) return std::unexpected(handle.error());
  auto written = [&]() -> OsStatus {
    if (!narrow_first) {
      if (auto r = give_new_file_its_mode(handle->get(), path); !r) return r;
    }
    if (auto all = write_all(handle->get(), bytes); !all) return all;
    if (::fsync(handle->get()) != 0) return std::unexpected(last_os_error());
    if (!private_file && replaced != nullptr) {
      if (auto r = take_over(handle->get(), *replaced); !r) return r;
    }
    return handle->close();
  }();
  if (!written) (void)::unlink(path.c_str());
  return written;
}

}  // namespace

OsStatus write_new_file_whole(const fs::path& path, std::string_view bytes, bool private_file) {
  return write_new_file_replacing(path, bytes, private_file, nullptr);
}

OsStatus write_new_file_in_place_of(const fs::path& path, const fs::path& replaced, std::string_view bytes) {
  const auto taken_over = inspect_replaced(replaced);
  return write_new_file_replacing(path, bytes, false, taken_over.get());
}

OsStatus write_file_where_none(const fs::path& path, std::string_view bytes, bool private_file) {
  const std::string start = ".new-" + path.filename().string().substr(0, 64) + "-";
  // What writers killed before their move left: the bytes they were about to save, never answered
  // saved to anyone, so nobody's data.
  remove_abandoned_temporaries(path.parent_path(), start, ".tmp", OwnTemporaries::kept, TemporaryOwners::this_account);
  keep_what_set_asides_left(path, torn_file_copy_path(path));
  const fs::path temporary = own_set_aside_name(path, start.substr(1, start.size() - 2));
  if (auto written = write_new_file_whole(temporary, bytes, private_file); !written) return written;
  // In the store's turn: a set-aside that took a good save by mistake and is giving it back leaves
  // the name empty for that moment, and a file landed then would put that save out of its name.
  if (auto landed = land_file_where_none(temporary, path); !landed) {
    (void)::unlink(temporary.c_str());
    return landed;
  }
  return sync_folder(path.parent_path());
}

namespace {

// The replace of the judged file by `temporary` (see replace_judged_file), in the store's turn its
// caller holds.
OsStatus replace_judged_file_in_turn(const fs::path& path, const JudgedFile& judged, const fs::path& temporary) {
  // The exchange goes through a hidden name of the set-asides' own, never the caller's temporary:
  // whatever the exchange takes from the name (a save that landed after the read) is then kept as a
  // copy by the next set-aside of the name if this writer is killed or fails before it gives the
  // name back, where the caller's sweep of its temporaries would remove it.
  const OwnStaging staging(path);
  const fs::path& staged = staging.name();
  if (move_where_none(temporary, staged) != 0) {
    const OsError failed = last_os_error();
    (void)::unlink(temporary.c_str());
    return std::unexpected(failed);
  }
  auto fail = [&](OsError error) -> OsStatus {
    (void)::unlink(staged.c_str());
    return std::unexpected(std::move(error));
  };
  auto written = judged_name(staged);
  if (!written) return fail(written.error());
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL) {
      auto replaced = replace_judged_without_exchange(path, judged, staged);
      (void)::unlink(staged.c_str());
      if (!replaced) return replaced;
      return sync_folder(path.parent_path());
    }
    // Nothing at the name: the judged file went (another reader set it aside and writes anew).
    if (errno == ENOENT && !is_judged(path, judged)) return fail(judged_file_gone(path));
    return fail(last_os_error());
  }
  // `staged` now names what the name held: the judged file, or a save that landed after the read.
  auto was_judged = names_judged(staged, judged);
  // A failed look says nothing of what was taken: it stays, named, for the next set-aside to keep.
  if (!was_judged) return std::unexpected(set_aside_failure(was_judged.error(), staged));
  if (*was_judged) {
    (void)::unlink(staged.c_str());
    return sync_folder(path.parent_path());
  }
  // That save gets its name back; a still later one that took the name from the file put there
  // stays over it (the name is given back again), so the newest save is what the name holds at the end.
  JudgedFile put_in = *written;
  for (int round = 0; round < give_back_rounds; ++round) {
    auto taken = judged_name(staged);
    if (!taken) return std::unexpected(set_aside_failure(taken.error(), staged));
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
      // What was taken stays, named in the answer, for the next set-aside to keep.
      return std::unexpected(name_keeps_changing(path, staged));
    }
    if (is_judged(staged, put_in)) {
      (void)::unlink(staged.c_str());
      return std::unexpected(judged_file_gone(path));
    }
    put_in = *taken;
  }
  return std::unexpected(name_keeps_changing(path, staged));
}

}  // namespace

OsStatus replace_judged_file(const fs::path& path, const JudgedFile& judged, const fs::path& temporary) {
  auto turn = take_store_turn(path);
  if (!turn) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(turn.error());
  }
  // What set-asides and replaces of the name killed half-way left is kept first where the owner sees it.
  keep_what_set_asides_left(path, torn_file_copy_path(path));
  return replace_judged_file_in_turn(path, judged, temporary);
}

namespace {

// A temporary of this writer's own for a change of `path` (".<name>.<writer>-<n>.tmp"), a count of
// the process's own in it, so two threads changing one store never share one; the sweep before a
// change of the store removes those whose writer is gone.
fs::path replace_temporary_of(const fs::path& path) {
  static std::atomic<unsigned long> made{0};
  return path.parent_path() / (replace_temporary_start(path) + temporary_writer_tag() + "-" +
                               std::to_string(made.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
}

// The sweep a change of `path` makes in the store's turn `turn` (see sweep_before_change): the
// writers it left names of, or none where it was not trusted; where the folder takes no turns it is
// walked every time and nothing is noted.
std::optional<std::vector<TemporaryWriter>> sweep_for_a_change_in_turn(const StoreTurn& turn, const fs::path& path) {
  const fs::path copy = torn_file_copy_path(path);
  const std::string start = replace_temporary_start(path);
  if (turn.holds_the_folder()) return sweep_before_change(path, copy, start);
  remove_abandoned_temporaries(path.parent_path(), start, ".tmp", OwnTemporaries::kept, TemporaryOwners::this_account);
  keep_what_set_asides_left(path, copy);
  return std::nullopt;
}

}  // namespace

OsStatus replace_read_file(const fs::path& path, const JudgedFile& judged, std::string_view bytes, bool private_file) {
  // The whole change runs in the store's turn, its new file written there too: the folder is then as
  // the sweep saw it (or noted it) right up to the replace, and a later change of the store finds it
  // as this one left it (see sweep_before_change).
  auto turn = take_store_turn(path);
  if (!turn) return std::unexpected(turn.error());
  // What set-asides and replaces of the name killed half-way left is kept first where the owner sees
  // it, and the temporaries earlier replaces were killed with go.
  const auto running = sweep_for_a_change_in_turn(*turn, path);
  const fs::path temporary = replace_temporary_of(path);
  // Written under its own name (no sibling of its own that a kill could leave unswept); a failed
  // write removes it.
  // With the access of the file it takes the place of (a store opened to more readers, or fewer,
  // stays so); one that moved meanwhile is not taken by the exchange anyway.
  auto written = private_file ? write_new_file_whole(temporary, bytes, true)
                              : write_new_file_in_place_of(temporary, path, bytes);
  if (!written) {
    forget_sweep_for_changes(path);
    return written;
  }
  auto replaced = replace_judged_file_in_turn(path, judged, temporary);
  if (replaced && turn->holds_the_folder()) note_clean_change(path, running);
  else forget_sweep_for_changes(path);
  return replaced;
}

OsResult<fs::path> set_torn_file_aside_by_a_second_name(const fs::path& path, const JudgedFile& judged) {
  const fs::path copy = torn_file_copy_path(path);
  keep_what_set_asides_left(path, copy);
  if (auto kept = judged_kept_already(copy, judged)) return *kept;
  for (int n = 1; n <= torn_copies_kept; ++n) {
    const fs::path numbered = numbered_torn_copy(copy, n);
    const bool last = n == torn_copies_kept;
    // The last number is the newest tear's: a second name made under one of this writer's own, then
    // renamed over it.
    std::optional<OwnStaging> staging;
    if (last) staging.emplace(path);
    const fs::path& copy_name = last ? staging->name() : numbered;
    if (::link(path.c_str(), copy_name.c_str()) != 0) {
      if (errno == EEXIST && !last) continue;
      if (errno == ENOENT) return std::unexpected(judged_file_gone(path));
      return std::unexpected(set_aside_failure(last_os_error(), path));
    }
    auto is = names_judged(copy_name, judged);
    if (!is || !*is) {
      // Only a second name: the file itself never left its name.
      (void)::unlink(copy_name.c_str());
      if (!is) return std::unexpected(set_aside_failure(is.error(), path));
      return std::unexpected(judged_file_gone(path));
    }
    if (!last) return numbered;
    const fs::path& last_copy = numbered;
    if (::rename(copy_name.c_str(), last_copy.c_str()) != 0) {
      const OsError failed = set_aside_failure(last_os_error(), last_copy);
      (void)::unlink(copy_name.c_str());
      return std::unexpected(failed);
    }
    // A rename between two names of one file leaves both.
    (void)::unlink(copy_name.c_str());
    return numbered;
  }
  return std::unexpected(os_error_from_code(win_error::file_exists));
}

OsResult<std::string> read_descriptor_capped(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[65536];
  // The file may grow while it is read; the cap holds for what is actually read.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > max_bytes) return std::unexpected(file_too_large_error());
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

std::shared_ptr<std::mutex> path_mutex(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  static std::size_t prune_at = 64;

  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();

  std::lock_guard guard(registry_mutex);
  if (registry.size() >= prune_at) {
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    prune_at = std::max<std::size_t>(64, registry.size() * 2);
  }
  auto& slot = registry[key];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<std::mutex>();
  slot = created;
  return created;
}

PathLock::PathLock(const fs::path& path) : mutex_(path_mutex(path)), lock_(*mutex_) {}

namespace {

// A folder on the way to one the program keeps what it trusts in (or a link on it) is judged as a
// file the program trusts is: of the account it is kept for, root or the service account, and
// written by no one else; a sticky folder keeps each name its owner's, so who may add names there
// matters not.
std::optional<std::pair<RefusedFolder::Why, std::string>> chain_entry_fault(const fs::path& entry,
                                                                           const struct stat& st, uid_t trusted) {
  using Why = RefusedFolder::Why;
  if (st.st_uid != trusted && st.st_uid != 0 && st.st_uid != service_account_uid())
    return std::pair{Why::another_accounts, entry.string() + " is another account's"};
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return std::nullopt;
  // The access list is read from the folder itself, never through a name swapped in meanwhile.
  const int fd = open_retrying(entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::pair{Why::cannot_look, entry.string() + " cannot be opened: " + os_error_from_errno(errno).text()};
  FileHandle handle(fd);
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return std::pair{Why::others_may_change, entry.string() + " was replaced while it was looked at"};
  if (!only_trusted_may_write(fd, now, trusted))
    return std::pair{Why::others_may_change, entry.string() + " may be changed by another account"};
  return std::nullopt;
}

}  // namespace

std::expected<void, RefusedFolder> judge_folder_chain(const fs::path& folder, uid_t account) {
  using Why = RefusedFolder::Why;
  Why why = Why::cannot_look;
  auto way = follow_through_folders(folder.empty() ? fs::path(".") : folder,
                                    [&](const fs::path& entry, const struct stat& st) -> std::optional<std::string> {
                                      auto fault = chain_entry_fault(entry, st, account);
                                      if (!fault) return std::nullopt;
                                      why = fault->first;
                                      return std::move(fault->second);
                                    });
  if (!way) {
    const RefusedOnTheWay& refused = way.error();
    if (refused.error == 0)
      return std::unexpected(RefusedFolder{
          refused.entry, why,
          OsError{win_error::access_denied, system_message(win_error::access_denied) + " " + refused.cause}});
    OsError error = open_failure(refused.entry, refused.error);
    error.message += " (" + refused.entry.string() + ")";
    return std::unexpected(RefusedFolder{refused.entry, Why::cannot_look, std::move(error)});
  }
  struct stat st {};
  if (::stat(way->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    OsError error = os_error_from_errno(ENOTDIR);
    error.message += " (" + way->string() + ")";
    return std::unexpected(RefusedFolder{*way, Why::cannot_look, std::move(error)});
  }
  return {};
}

OsStatus check_folder_chain(const fs::path& folder, uid_t account) {
  if (auto judged = judge_folder_chain(folder, account); !judged) return std::unexpected(judged.error().error);
  return {};
}

OsStatus check_folder_chain(const fs::path& folder) { return check_folder_chain(folder, current_account_uid()); }

OsResult<FileLock> FileLock::acquire(const fs::path& path, LockKind kind, std::chrono::milliseconds limit) {
  return lock(path, kind, limit);
}

OsResult<FileLock> FileLock::try_acquire(const fs::path& path, LockKind kind) {
  return lock(path, kind, std::chrono::milliseconds(0));
}

namespace {

// Polled rather than blocking, so that the wait ends at its limit (then the time-out code).
OsStatus poll_flock(int fd, LockKind kind, std::chrono::milliseconds wait) {
  const int operation = (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = platform::deadline_after(wait);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, operation) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(os_error_from_errno(errno));
    const auto now = std::chrono::steady_clock::now();
    if (wait.count() == 0) return std::unexpected(os_error_from_errno(EWOULDBLOCK));
    if (now >= deadline) return std::unexpected(os_error_from_code(win_error::timeout));
    pause_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace {

// A lock keeps out only those who cannot take it: whoever may open the object can hold its lock for
// ever, and whoever owns it can remove it and make another at the name. So the object locked is one
// of the account the program acts for (or root's), that no one but them may open (read or write,
// through the mode, the owning group or an access list), and, for a lock file, a plain file: a
// folder, FIFO or device another account put at the name is no lock of the program's.
OsStatus check_lock_object(int fd, const fs::path& path, bool folder) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  const uid_t trusted = current_account_uid();
  const bool kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!kind) return std::unexpected(refusal_naming(path, folder ? "is no folder to lock" : "is no plain file to lock"));
  if (st.st_uid != trusted && st.st_uid != 0) return std::unexpected(refusal_naming(path, "is another account's"));
  if (!only_trusted_may(fd, st, trusted, S_IROTH | S_IWOTH))
    return std::unexpected(refusal_naming(path, "may be opened by another account"));
  return {};
}

// Whether `path` still names the object locked through `fd`: a lock file removed (or replaced) while
// this process waited for it guards nothing, since the next locker makes and locks a new one.
bool still_named(const fs::path& path, int fd) {
  struct stat held{};
  struct stat named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

constexpr int lock_name_attempts = 64;

}  // namespace

OsResult<FileLock> FileLock::lock(const fs::path& path, LockKind kind, std::chrono::milliseconds wait) {
  const auto deadline = platform::deadline_after(wait);
  // Whoever may change the lock's folder, or one above it, can move the lock from under its holder,
  // and the next locker makes a new one at the name and holds it beside the first.
  if (auto folder = check_folder_chain(path.parent_path()); !folder) return std::unexpected(folder.error());
  for (int attempt = 0; attempt < lock_name_attempts; ++attempt) {
    int fd = open_with_mode(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                            private_file_mode);
    if (fd < 0 && errno == EISDIR) return std::unexpected(refusal_naming(path, "is no plain file to lock"));
    if (fd < 0) return std::unexpected(open_failure(path, errno));
    FileHandle handle(fd);
    if (auto checked = check_lock_object(fd, path, false); !checked) return std::unexpected(checked.error());
    const auto left = wait.count() == 0 ? wait
                                        : std::max(std::chrono::milliseconds(1),
                                                   std::chrono::ceil<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now()));
    if (auto locked = poll_flock(fd, kind, left); !locked) return std::unexpected(locked.error());
    if (still_named(path, fd)) return FileLock(std::move(handle));
  }
  return std::unexpected(os_error_from_errno(EWOULDBLOCK));
}

// A move of the Cell may run long: the wait is the longest holder's, never without end.
OsResult<FileLock> FileLock::acquire_folder(const fs::path& folder, std::chrono::milliseconds limit) {
  int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_failure(folder, errno));
  FileHandle handle(fd);
  if (auto checked = check_lock_object(fd, folder, true); !checked) return std::unexpected(checked.error());
  if (auto above = check_folder_chain(folder.parent_path()); !above) return std::unexpected(above.error());
  if (auto locked = poll_flock(handle.get(), LockKind::exclusive, limit); !locked) return std::unexpected(locked.error());
  if (!still_named(folder, fd)) return std::unexpected(refusal_naming(folder, "was replaced while it was waited for"));
  return FileLock(std::move(handle));
}

OsResult<FileLock> FileLock::acquire_opened_folder(FileHandle folder, std::chrono::milliseconds limit) {
  if (auto locked = poll_flock(folder.get(), LockKind::exclusive, limit); !locked) return std::unexpected(locked.error());
  return FileLock(std::move(folder));
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  if (!handle_.valid()) return;
  ::flock(handle_.get(), LOCK_UN);
  handle_ = FileHandle();
}

OsStatus remove_read_file(const fs::path& path, const JudgedFile& judged) {
  auto turn = take_store_turn(path);
  if (!turn) return std::unexpected(turn.error());
  // What earlier removals and set-asides of the name killed half-way left is kept first where the
  // owner sees it.
  const fs::path copy = torn_file_copy_path(path);
  std::optional<std::vector<TemporaryWriter>> running;
  if (turn->holds_the_folder()) running = sweep_before_change(path, copy, {});
  else keep_what_set_asides_left(path, copy);
  // The name goes to a free copy's name (a hidden one of this writer's once every copy is taken,
  // which the store's reads then look for) and is taken only when it is the file read: a save landed
  // since goes back to its name. A kill before the unlink leaves the file read as a copy the owner
  // sees, never a save landed since hidden. The hidden name stays marked in use until its unlink: a
  // reader of the store in this process meanwhile (outside the turn) would otherwise take it for one
  // a failed removal left and keep the file read over the last copy, the newest tear's.
  std::optional<OwnStaging> staging;
  auto taken_to = [&]() -> OsResult<fs::path> {
    for (int n = 1; n < torn_copies_kept; ++n) {
      const fs::path numbered = numbered_torn_copy(copy, n);
      auto moved = take_judged(path, judged, numbered, copy, TakenTo::a_copy);
      if (moved) return numbered;
      if (moved.error().code != win_error::file_exists) return std::unexpected(moved.error());
    }
    const fs::path& hidden = staging.emplace(path).name();
    if (auto moved = take_judged(path, judged, hidden, copy, TakenTo::a_name_of_its_own); !moved) return std::unexpected(moved.error());
    return hidden;
  }();
  if (!taken_to) {
    forget_sweep_for_changes(path);
    // Nothing at the name: the file read is gone already, as the caller wants.
    if (taken_to.error().code == win_error::sharing_violation) {
      if (auto present = name_present(path); present && !*present) return {};
    }
    return std::unexpected(taken_to.error());
  }
  if (::unlink(taken_to->c_str()) != 0) {
    // A removal refused leaves the file where it was (or, a save landed there meanwhile, a copy).
    const OsError failed = set_aside_failure(last_os_error(), path);
    (void)move_where_none(*taken_to, path);
    forget_sweep_for_changes(path);
    return std::unexpected(failed);
  }
  auto synced = sync_folder(path.parent_path());
  if (synced && turn->holds_the_folder()) note_clean_change(path, running);
  else forget_sweep_for_changes(path);
  return synced;
}

OsStatus create_file_where_none(const fs::path& path, std::string_view bytes, bool private_file) {
  // Swept for, written and landed in the store's turn as a replace is (see replace_read_file), so
  // that a change of the store after it finds the folder as this creation noted it, and a
  // temporary of a creator killed on the way is one the next change's sweep sees.
  auto turn = take_store_turn(path);
  if (!turn) return std::unexpected(turn.error());
  const auto running = sweep_for_a_change_in_turn(*turn, path);
  const fs::path temporary = replace_temporary_of(path);
  auto written = write_new_file_whole(temporary, bytes, private_file);
  if (!written) {
    forget_sweep_for_changes(path);
    return written;
  }
  if (auto landed = land_where_none(temporary, path); !landed) {
    (void)::unlink(temporary.c_str());
    forget_sweep_for_changes(path);
    return landed;
  }
  auto synced = sync_folder(path.parent_path());
  if (synced && turn->holds_the_folder()) note_clean_change(path, running);
  else forget_sweep_for_changes(path);
  return synced;
}

bool left_off_its_name_by_a_replace(const fs::path& path) { return replace_left_a_file_read(path, true); }

OsStatus land_file_where_none(const fs::path& temporary, const fs::path& path) {
  auto turn = take_store_turn(path);
  if (!turn) return std::unexpected(turn.error());
  return land_where_none(temporary, path);
}

}  // namespace quelby::platform
