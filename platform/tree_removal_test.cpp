#include "platform/tree_removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>

#include "platform/abandoned_files.hpp"
#include "testing/paused_process.hpp"
#include "platform/process_facts.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {
namespace fs = std::filesystem;

class TreeRemovalTest : public quelby::testing::MachineRootTest {
 protected:
  void put(const fs::path& path, const std::string& bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << bytes;
  }
  std::set<std::string> left(const fs::path& top) const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(top))
      names.insert(entry.path().lexically_relative(top).generic_string());
    return names;
  }
};

// A pruning walk asks for every entry it meets: what is chosen goes, a folder kept is still walked
// (what in it is chosen goes), a folder skipped is not walked, and a folder chosen to go stays when
// something in it was kept. Each removal is told, and so is each that failed.
TEST_F(TreeRemovalTest, APruningRemovesWhatIsChosenAndWalksOnlyWhatIsNotSkipped) {
  const fs::path top = root() / "top";
  put(top / "old");
  put(top / "keep-me");
  put(top / "kept-folder" / "old");
  put(top / "kept-folder" / "keep-me");
  put(top / "skipped-folder" / "old");
  put(top / "going" / "deep" / "old");
  put(top / "going-but" / "keep-me");
  fs::create_symlink(top / "skipped-folder", top / "link");
  PruneChoice folders = PruneChoice::remove;
  std::set<std::string> removed, failed;
  TreePruning pruning;
  pruning.choose = [&](const TreeEntry& entry) {
    const std::string name = entry.name;
    if (name == "skipped-folder") return PruneChoice::skip;
    if (name == "keep-me" || name == "kept-folder") return PruneChoice::keep;
    return S_ISDIR(entry.about.st_mode) ? folders : PruneChoice::remove;
  };
  pruning.removed = [&](const TreeEntry& entry) { removed.insert(std::to_string(entry.depth) + ":" + entry.name); };
  pruning.not_removed = [&](const TreeEntry& entry, int) { failed.insert(entry.name); };
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(prune_folder(fd, pruning), 0);
  EXPECT_EQ(left(top), (std::set<std::string>{"keep-me", "kept-folder", "kept-folder/keep-me", "skipped-folder",
                                              "skipped-folder/old", "going-but", "going-but/keep-me"}));
  EXPECT_EQ(removed, (std::set<std::string>{"0:old", "1:old", "2:old", "1:deep", "0:going", "0:link"}));
  EXPECT_TRUE(failed.empty());
  // The entry itself is chosen too: one that stays for what is kept in it is said as not empty.
  EXPECT_EQ(prune_entry_at(fd, "going-but", pruning), ENOTEMPTY);
  EXPECT_EQ(prune_entry_at(fd, "skipped-folder", pruning), ENOTEMPTY);
  EXPECT_EQ(prune_entry_at(fd, "gone", pruning), 0);
  // A removal that fails is answered and told.
  put(top / "failing" / "old");
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "failing/old", .error = EIO, .removals = true});
    EXPECT_EQ(prune_entry_at(fd, "failing", pruning), EIO);
  }
  EXPECT_EQ(failed, (std::set<std::string>{"old"}));
  EXPECT_TRUE(fs::exists(top / "failing" / "old"));
  ::close(fd);
}

// A whole removal answers the first failure, leaves what it could not remove, and takes the rest.
TEST_F(TreeRemovalTest, AWholeRemovalAnswersWhatStayed) {
  const fs::path top = root() / "top";
  put(top / "a" / "one");
  put(top / "b" / "two");
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "a/one", .error = EIO, .removals = true});
    EXPECT_EQ(remove_tree(top), EIO);
  }
  EXPECT_EQ(left(top), (std::set<std::string>{"a", "a/one"}));
  EXPECT_EQ(remove_tree(top), 0);
  EXPECT_FALSE(fs::exists(top));
  EXPECT_EQ(remove_tree(top), 0);            // already gone
  EXPECT_EQ(remove_tree(top / "x" / "y"), 0);  // its folder too
}

// A temporary of a gone writer that cannot be removed whole is not counted as gone, and the next
// sweep takes it.
TEST_F(TreeRemovalTest, AnAbandonedTemporaryThatCannotGoWholeIsNotCountedAndGoesNextTime) {
  const fs::path folder = root() / "folder";
  // A process id no process has: above the kernel's highest, named in this process's table (in a
  // PID namespace of its own, a container, an id without that namespace names the machine's table,
  // which nothing here can look at).
  const std::string name = ".p." + quelby::testing::writer_tag_at(2147483647, 1) + ".tmp";
  put(folder / name / "inner");
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "/inner", .error = EIO, .removals = true});
    EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 0u);
  }
  EXPECT_TRUE(fs::exists(folder / name / "inner"));
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 1u);
  EXPECT_FALSE(fs::exists(folder / name));
}

}  // namespace
}  // namespace quelby::platform
