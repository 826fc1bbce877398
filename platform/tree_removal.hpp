// The one walk that deletes a tree: every program of the project (the host, its service, the
// private-network daemon, the IT helper, the publisher) deletes a folder with what is in it through
// here. The walk never follows a link, never enters what is mounted inside the tree (a bind mount of
// the owner's files, a disk), and answers every removal that failed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

namespace quelby::platform {

// Removes the entry `name` of the open folder `parent`, a folder with everything in it. Every step
// works relative to an open folder, so a link swapped in while the tree goes is removed itself
// rather than walked through. A folder that is a mount root is never entered and fails the removal
// with EBUSY, as the kernel's own removal of a mount would. A folder deeper than the walk keeps
// open folders for is moved up beside `name` (under a name ending ".removing") and removed from
// there. Returns 0 (also when the entry is already gone) or an errno value.
int remove_tree_at(int parent, const std::string& name);

// The same by path; a path that is already gone, or whose folder is, is no error.
int remove_tree(const std::filesystem::path& path);

// What a pruning walk does with one entry it meets.
enum class PruneChoice {
  remove,  // the entry goes (a folder once the walk emptied it)
  keep,    // the entry stays; a folder is still walked, and what in it is chosen goes
  skip,    // the entry stays, and a folder is not walked
};

// An entry as the walk met it: its name in its folder, what lstat said of it, and how deep it lies
// (0 for the entries of the folder pruned, or for the entry pruned).
struct TreeEntry {
  const char* name;
  const struct stat& about;
  int depth;
};

// The choices of a pruning walk and what it tells back. `not_removed` hears of every entry chosen
// to go that stayed, with why (an errno value), and of every mount met (EBUSY), which is never
// entered whatever was chosen for it.
struct TreePruning {
  std::function<PruneChoice(const TreeEntry&)> choose;
  std::function<void(const TreeEntry&)> removed;
  std::function<void(const TreeEntry&, int error)> not_removed;
};

// Walks the entries of the open folder `folder` (never the folder itself) and removes those
// `pruning` chooses, by the same walk as remove_tree_at. Returns 0 when every entry chosen went (or
// stays only because something in it was kept), or the first failure's errno value.
int prune_folder(int folder, const TreePruning& pruning);

// Prunes the entry `name` of the open folder `parent`, the entry itself chosen at depth 0. Returns 0
// when it is gone, ENOTEMPTY when it stays because it or something in it was kept, or the first
// failure's errno value.
int prune_entry_at(int parent, const std::string& name, const TreePruning& pruning);

}  // namespace quelby::platform
