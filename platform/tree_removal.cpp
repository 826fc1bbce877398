#include "platform/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::platform {
namespace {

constexpr int max_tree_depth = 128;

// One walk over a tree: the open folder holding its top entry, what the walk chooses by (nothing:
// everything goes), and the folders found too deep to walk with an open folder per level, moved up
// beside the top entry to be removed from there.
struct Walk {
  int top_parent;
  std::string top_name;
  const TreePruning* pruning = nullptr;
  std::vector<std::string> moved_up;
  int next_moved_up = 0;
};

// What became of one entry: the first failure (an errno value, 0 for none), and whether it stays.
struct Outcome {
  int error = 0;
  bool stays = false;
};

// Moves the folder `name` of the open folder `parent` up beside the top entry, under a removal
// name that the sweeps of "*.removing" also find should this run be cut short. Returns 0 or an
// errno value.
int move_up_for_removal(int parent, const char* name, Walk& walk) {
  constexpr int tries = 64;
  for (int i = 0; i < tries; ++i) {
    std::string up = walk.top_name + ".deep-" + std::to_string(walk.next_moved_up++) + ".removing";
    if (::renameat2(parent, name, walk.top_parent, up.c_str(), RENAME_NOREPLACE) == 0) {
      walk.moved_up.push_back(std::move(up));
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Whether the open folder `folder` is where something is mounted: the kernel says so of every mount,
// bind mounts of the same disk included; a kernel too old to say is asked whether the folder lies on
// another device than its parent.
bool is_mount_root(int parent, int folder) {
  struct statx about {};
  if (::statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &about) == 0 &&
      (about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (about.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat own {}, above {};
  return ::fstat(folder, &own) == 0 && ::fstat(parent, &above) == 0 && own.st_dev != above.st_dev;
}

Outcome walk_entry(int parent, const char* name, int depth, Walk& walk);

// Walks the entries of the open folder `fd` (taken over and closed), each at `depth`.
Outcome walk_entries(int fd, int depth, Walk& walk) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return {err, true};
  }
  std::vector<std::string> names;
  Outcome all;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A listing cut off is not an empty folder: what was not listed stays, and that is said.
      if (errno != 0) all = {errno, true};
      break;
    }
    std::string_view entry_name(entry->d_name);
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  for (const auto& child : names) {
    const Outcome one = walk_entry(::dirfd(dir), child.c_str(), depth, walk);
    if (one.error != 0 && all.error == 0) all.error = one.error;
    all.stays = all.stays || one.stays;
  }
  ::closedir(dir);
  return all;
}

// Removes (or prunes) the entry `name` of the open folder `parent` and what is in it. Without
// choices an entry is first unlinked as a file, the cheapest guess for most entries of a tree.
Outcome walk_entry(int parent, const char* name, int depth, Walk& walk) {
  const TreePruning* pruning = walk.pruning;
  PruneChoice choice = PruneChoice::remove;
  struct stat about {};
  auto failed = [&](int error) {
    if (pruning != nullptr && choice == PruneChoice::remove && pruning->not_removed)
      pruning->not_removed(TreeEntry{name, about, depth}, error);
    return Outcome{error, true};
  };
  auto gone = [&] {
    if (pruning != nullptr && pruning->removed) pruning->removed(TreeEntry{name, about, depth});
    return Outcome{};
  };
  int unlink_error = 0;
  if (pruning != nullptr) {
    if (::fstatat(parent, name, &about, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Outcome{} : failed(errno);
    choice = pruning->choose(TreeEntry{name, about, depth});
    if (choice == PruneChoice::skip) return {0, true};
    if (!S_ISDIR(about.st_mode)) {
      if (choice == PruneChoice::keep) return {0, true};
      if (::unlinkat(parent, name, 0) == 0) return gone();
      return errno == ENOENT ? Outcome{} : failed(errno);
    }
  } else {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return {errno, true};
    unlink_error = errno;
  }
  if (depth >= max_tree_depth) {
    // A pruning leaves a tree this deep as it is: moving parts of it up would move them out of
    // the folder pruned.
    if (pruning != nullptr) return choice == PruneChoice::remove ? failed(ELOOP) : Outcome{0, true};
    const int err = move_up_for_removal(parent, name, walk);
    return {err, err != 0};
  }
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // A file that could not be unlinked is no folder: its own failure is the answer.
    return failed(errno == ENOTDIR && unlink_error == EPERM ? EPERM : errno);
  }
  // What is mounted on a folder of the tree (a bind mount of the owner's files, a disk) is not part
  // of it: the walk never enters a mount, and the removal fails on it as the kernel's would.
  if (is_mount_root(parent, fd)) {
    ::close(fd);
    if (pruning == nullptr || choice == PruneChoice::remove) return failed(EBUSY);
    // A mount inside a folder kept is not the folder's either: said, and not walked.
    if (pruning->not_removed) pruning->not_removed(TreeEntry{name, about, depth}, EBUSY);
    return {0, true};
  }
  const Outcome inside = walk_entries(fd, depth + 1, walk);
  if (inside.error != 0) return {inside.error, true};
  if (inside.stays || choice == PruneChoice::keep) return {0, true};
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return gone();
  return errno == ENOENT ? Outcome{} : failed(errno);
}

}  // namespace

int remove_tree_at(int parent, const std::string& name) {
  // A device named for removal is never one of the program's own (a setting of /dev/null, say):
  // removed, the next program to write there makes a regular file in its place.
  struct stat named {};
  if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISCHR(named.st_mode) || S_ISBLK(named.st_mode)))
    return EPERM;
  Walk walk{parent, name, nullptr, {}};
  int result = walk_entry(parent, name.c_str(), 0, walk).error;
  while (!walk.moved_up.empty()) {
    const std::string up = std::move(walk.moved_up.back());
    walk.moved_up.pop_back();
    if (const int err = walk_entry(parent, up.c_str(), 0, walk).error; err != 0 && result == 0) result = err;
  }
  return result;
}

int remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return EINVAL;
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno == ENOENT ? 0 : errno;
  const int err = remove_tree_at(parent_fd, name);
  ::close(parent_fd);
  return err;
}

int prune_folder(int folder, const TreePruning& pruning) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Walk walk{folder, {}, &pruning, {}};
  return walk_entries(fd, 0, walk).error;
}

int prune_entry_at(int parent, const std::string& name, const TreePruning& pruning) {
  Walk walk{parent, name, &pruning, {}};
  const Outcome outcome = walk_entry(parent, name.c_str(), 0, walk);
  if (outcome.error != 0) return outcome.error;
  return outcome.stays ? ENOTEMPTY : 0;
}

}  // namespace quelby::platform
