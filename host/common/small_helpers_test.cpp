#include "host/common/small_helpers.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::common {
namespace {
namespace fs = std::filesystem;

TEST(SmallHelpers, SlashesAndIdentities) {
  EXPECT_FALSE(has_slash(""));
  EXPECT_FALSE(has_slash("a\\b"));
  EXPECT_TRUE(has_slash("a/b"));
  CellRuntimeIdentity a{"r1", "1.0", "abc"};
  CellRuntimeIdentity b = a;
  EXPECT_TRUE(same_runtime_identity(a, b));
  b.digest = "ABC";
  EXPECT_FALSE(same_runtime_identity(a, b));
}

TEST(SmallHelpers, ServiceExitCodeTextAndLineFeed) {
  EXPECT_EQ(service_exit_code_text({ServiceExitCode::Kind::win32, 1067}), "Win32(1067)");
  EXPECT_EQ(service_exit_code_text({ServiceExitCode::Kind::service_specific, 231}), "ServiceSpecific(231)");
  EXPECT_EQ(with_line_feed("{}"), "{}\n");
  EXPECT_EQ(with_line_feed(""), "\n");
}

TEST(SmallHelpers, SeedCleanupCandidates) {
  struct Case {
    std::string name;
    std::optional<pid_t> pid;
  };
  const std::vector<Case> cases{
      {".seed-4242-3", 4242},    {".seed-4242-3.iso", 4242}, {".seed-4242-", std::nullopt},
      {".seed-4242", std::nullopt}, {"seed-4242-3", std::nullopt}, {".seed-0-3", std::nullopt},
      {".seed-x-3", std::nullopt}, {".seed-4242-3a", std::nullopt}, {".seed-99999999999999-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = cleanup_candidate(fs::path("/home/o/.k2k/lume-linux") / c.name);
    ASSERT_EQ(found.has_value(), c.pid.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->first, fs::path("/home/o/.k2k/lume-linux") / c.name);
      EXPECT_EQ(found->second, *c.pid);
    }
  }
  // Not valid Unicode text, even though the name carries a process id.
  EXPECT_FALSE(cleanup_candidate(fs::path("/tmp") / std::string(".seed-4242-3\xff")).has_value());
}

TEST(SmallHelpers, RemovableFolders) {
  EXPECT_TRUE(is_removable_folder("/home/o/.k2k"));
  EXPECT_FALSE(is_removable_folder("relative/folder"));
  EXPECT_FALSE(is_removable_folder("/home/o/a|b"));
  EXPECT_TRUE(is_removable_folder(fs::path(std::string("/home/o/\xff"))));
}

TEST(SmallHelpers, FindVmByName) {
  std::map<std::string, VmSizes> table{{"agent-1", {1u << 30, 4}}};
  auto found = find_vm_by_name(table, "agent-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (NamedVmSizes{"agent-1", {1u << 30, 4}}));
  EXPECT_FALSE(find_vm_by_name(table, "Agent-1"));
}

class TemporaryPathGuardTest : public testing::MachineRootTest {};

TEST_F(TemporaryPathGuardTest, RemovesTreesButNeverFollowsLinks) {
  fs::path keep = root() / "keep";
  fs::create_directories(keep);
  std::ofstream(keep / "precious") << "x";
  fs::path tree = root() / "tmp-tree";
  fs::create_directories(tree / "inner");
  std::ofstream(tree / "inner" / "file") << "x";
  fs::create_directory_symlink(keep, tree / "link-to-keep");
  {
    TemporaryPathGuard guard(tree);
  }
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(keep / "precious"));

  // A guard that holds a link removes the link, not the folder behind it.
  fs::path link = root() / "tmp-link";
  fs::create_directory_symlink(keep, link);
  drop_temp_path_guard(TemporaryPathGuard(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(keep / "precious"));

  fs::path kept = root() / "kept";
  fs::create_directories(kept);
  {
    TemporaryPathGuard guard(kept);
    EXPECT_EQ(guard.release(), kept);
  }
  EXPECT_TRUE(fs::exists(kept));

  // Already gone: nothing to report.
  drop_temp_path_guard(TemporaryPathGuard(root() / "never-there"));
  EXPECT_EQ(remove_temporary_path(root() / "never-there"), std::nullopt);

  fs::path file = root() / "one-file";
  std::ofstream(file) << "x";
  drop_temp_path_guard(TemporaryPathGuard(file));
  EXPECT_FALSE(fs::exists(file));
}

// Something kept goes by its removal name: whole under its own name until the rename, and a
// deletion cut short leaves only the removal name, which the next removal or finish_removal deletes.
// A removal named at a device or a FIFO (a setting naming /dev/null, say) leaves it as it is and says
// why: before, the kept removal renamed the node aside and deleted it, and the temporaries' walk
// deleted a device outright, so that the next program to write there made a regular file in its
// place. The device is a copy of the null device made in the test's own folder.
TEST_F(TemporaryPathGuardTest, NeitherRemovalTakesADeviceAndTheKeptOneNoFifo) {
  struct Row {
    const char* name;
    bool device;
    bool kept;
  };
  for (const Row row : {Row{"a FIFO, kept removal", false, true}, Row{"a device, kept removal", true, true},
                        Row{"a device, removal of a temporary", true, false}}) {
    SCOPED_TRACE(row.name);
    const fs::path node = root() / (std::string(row.kept ? "kept-" : "temporary-") + (row.device ? "null" : "fifo"));
    const int made = row.device ? ::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) : ::mkfifo(node.c_str(), 0666);
    if (made != 0) GTEST_SKIP() << "this machine lets the test make no " << (row.device ? "device" : "FIFO");
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);
    const auto refused = row.kept ? remove_kept_path(node) : remove_temporary_path(node);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(node.string()), std::string::npos) << *refused;
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0) << "the node went";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_FALSE(fs::exists(fs::symlink_status(removal_name(node))));
  }
}

TEST_F(TemporaryPathGuardTest, AKeptEntryGoesByARenameAsideThatTheNextRunFinishes) {
  const fs::path kept = root() / "kept-copy";
  fs::create_directories(kept / "instance" / "data");
  std::ofstream(kept / "cell-id") << "cell_1";
  std::ofstream(kept / "instance" / "data" / "note") << "x";
  EXPECT_EQ(removal_name(kept), root() / "kept-copy.removing");
  EXPECT_EQ(remove_kept_path(kept), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(removal_name(kept))));
  EXPECT_EQ(remove_kept_path(kept), std::nullopt);  // already gone

  // A removal cut short: what is left under the removal name goes, first of all.
  fs::create_directories(removal_name(kept) / "instance");
  std::ofstream(removal_name(kept) / "instance" / "left") << "x";
  fs::create_directories(kept);
  std::ofstream(kept / "cell-id") << "cell_2";
  EXPECT_EQ(remove_kept_path(kept), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(removal_name(kept))));
  fs::create_directories(removal_name(kept) / "instance");
  EXPECT_EQ(finish_removal(kept), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(removal_name(kept))));
  EXPECT_EQ(finish_removal(kept), std::nullopt);

  // A link is renamed aside and removed itself, never what it points to.
  const fs::path target = root() / "target";
  fs::create_directories(target);
  std::ofstream(target / "precious") << "x";
  fs::create_directory_symlink(target, kept);
  EXPECT_EQ(remove_kept_path(kept), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
  EXPECT_TRUE(fs::exists(target / "precious"));

  // Not renamed aside: the entry stays whole under its name, and the failure says why.
  if (::geteuid() != 0) {
    fs::create_directories(kept);
    std::ofstream(kept / "cell-id") << "cell_3";
    fs::permissions(root(), fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = remove_kept_path(kept);
    fs::permissions(root(), fs::perms::owner_all);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("remove " + kept.string() + ": "), std::string::npos) << *refused;
    EXPECT_TRUE(fs::exists(kept / "cell-id"));
  }
}

// A kept tree deeper than the walk keeps folders open for (a data home a program nested hundreds of
// levels deep) still goes whole, leaving nothing beside it. And a removal whose folder flush fails
// after the rename aside deletes nothing yet: a power loss may bring the entry back under its own
// name, and it must come back whole; the next run deletes what went aside.
TEST_F(TemporaryPathGuardTest, ADeepTreeGoesWholeAndARenameNotFlushedDeletesNothing) {
  const fs::path folder = root() / "cells";
  fs::create_directories(folder);
  const fs::path kept = folder / "instance";
  fs::path deep = kept;
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "note") << "x";
  std::ofstream(kept / "d" / "d" / "top-note") << "x";
  EXPECT_EQ(remove_kept_path(kept), std::nullopt);
  EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();

  fs::create_directories(kept / "data");
  std::ofstream(kept / "data" / "note") << "owner's";
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = fs::canonical(folder).string() + "$", .error = EIO});
    EXPECT_EQ(remove_kept_path(kept), std::nullopt);
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
  std::ifstream note(removal_name(kept) / "data" / "note");
  std::string text;
  std::getline(note, text);
  EXPECT_EQ(text, "owner's");
  EXPECT_EQ(finish_removal(kept), std::nullopt);
  EXPECT_TRUE(fs::is_empty(folder));
}


// Many kept entries of one folder go together: each by its rename aside, the folder flushed once for
// all of them (a sweep of thousands flushes it once, not once an entry), and each answered in its
// place: gone, already gone, or already under its removal name. A flush that fails deletes none of
// them: each stays whole aside for the next run.
TEST_F(TemporaryPathGuardTest, KeptEntriesOfOneFolderGoTogetherWithTheFolderFlushedOnce) {
  const fs::path folder = root() / "releases";
  auto make = [&](const std::string& name) {
    fs::create_directories(folder / name / "lib");
    std::ofstream(folder / name / "lib" / "note") << name;
    return folder / name;
  };
  const std::vector<fs::path> paths = {make("v1"), make("v2"), folder / "never-there", make("v3.removing"), make("v4")};
  const auto steps = quelby::testing::count_file_steps(fs::canonical(folder).string() + "$", [&] {
    const auto failures = remove_kept_paths(paths);
    ASSERT_EQ(failures.size(), paths.size());
    for (const auto& failure : failures) EXPECT_EQ(failure, std::nullopt) << *failure;
  });
  EXPECT_EQ(std::ranges::count_if(steps, [](const auto& step) { return step.kind == quelby::testing::FileStepKind::sync; }),
            1);
  EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();

  const std::vector<fs::path> again = {make("v5"), make("v6")};
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = fs::canonical(folder).string() + "$", .error = EIO});
    // The renames pass; the folder's flush is its first own step that can fail.
    for (const auto& failure : remove_kept_paths(again)) EXPECT_EQ(failure, std::nullopt);
  }
  for (const auto& path : again) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    std::ifstream note(removal_name(path) / "lib" / "note");
    std::string text;
    std::getline(note, text);
    EXPECT_EQ(text, path.filename().string());
  }
  finish_removals_in(folder);
  EXPECT_TRUE(fs::is_empty(folder));
}

// Something mounted inside a tree being removed (the owner's files bound into a folder of it, a
// disk) is never walked into: the removal stops at it, the mounted files stay, and once the mount
// is gone the next removal finishes. This holds for every removal through the one walk, temporaries
// and kept entries alike, with the mount at the top or deep inside.
TEST_F(TemporaryPathGuardTest, WhatIsMountedInsideATreeIsNeverRemovedWithIt) {
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  const fs::path owners = root() / "owners";
  fs::create_directories(owners / "photos");
  std::ofstream(owners / "photos" / "one.jpg") << "photo";
  struct Case {
    const char* what;
    bool kept;
    const char* mounted_at;  // under the tree; empty: the tree itself
  };
  for (const Case& c : {Case{"a temporary holding a mount", false, "a/b/models"}, Case{"a kept entry holding a mount", true, "models"},
                        Case{"a temporary that is a mount", false, ""}}) {
    SCOPED_TRACE(c.what);
    const fs::path tree = root() / "tree";
    fs::create_directories(tree / "a");
    std::ofstream(tree / "a" / "own") << "x";
    const fs::path mount_point = std::string(c.mounted_at).empty() ? tree : tree / c.mounted_at;
    fs::create_directories(mount_point);
    const int code = quelby::testing::run_in_forked_child(quelby::testing::private_mount_namespace, [&] {
      if (::mount(owners.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
      // A kept entry goes aside under its removal name, and the walk that then finds the mount leaves
      // what is aside for the next run; a temporary's removal fails on it.
      const auto failed = c.kept ? remove_kept_path(tree) : remove_temporary_path(tree);
      if (!c.kept && !failed) return 4;  // answered as removed
      if (c.kept && !fs::exists(removal_name(tree) / c.mounted_at / "photos" / "one.jpg")) return 6;
      std::ifstream photo(owners / "photos" / "one.jpg");
      std::string text;
      std::getline(photo, text);
      return text == "photo" ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
    // The mount went with the child: the next removal takes the whole tree, and the owner's files stay.
    const fs::path left = c.kept && !fs::exists(tree) ? removal_name(tree) : tree;
    EXPECT_EQ(remove_temporary_path(left), std::nullopt);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(owners / "photos" / "one.jpg"));
  }
}

}  // namespace
}  // namespace quelby::common

#include "host/common/setup_report.hpp"

namespace quelby::common {
namespace {

TEST(SetupReports, NewReportHoldsOnlyCodePathAndOutput) {
  SetupReport report = new_setup_report("disk_full", "/src", "out\xff");
  EXPECT_EQ(report.code, "disk_full");
  EXPECT_EQ(report.path, std::filesystem::path("/src"));
  EXPECT_EQ(report.output, "out\xff");
  EXPECT_TRUE(report.detail.empty() && report.lines.empty());
  EXPECT_EQ(report.time, 0u);
  EXPECT_FALSE(report.flag);
  EXPECT_FALSE(report.background_permission);
}

TEST(SetupReports, TheStoreKeepsTheMostRecentReportCut) {
  clear_setup_report();
  EXPECT_FALSE(most_recent_setup_report());
  SetupReport report = new_setup_report("service_crashed", "/rel", std::string(5000, 'o'));
  // A two-byte character across the detail's limit is left out whole.
  report.detail = std::string(setup_report_detail_bytes - 1, 'd') + "\xC3\xA9" + "tail";
  report.lines = {"a", "b"};
  report.background_permission = 2;
  store_setup_report(report);
  auto stored = most_recent_setup_report();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->detail, std::string(setup_report_detail_bytes - 1, 'd'));
  EXPECT_EQ(stored->output, std::string(setup_report_output_bytes, 'o'));
  EXPECT_GT(stored->time, 1700000000u);
  EXPECT_EQ(stored->code, "service_crashed");
  EXPECT_EQ(stored->lines, report.lines);
  EXPECT_EQ(stored->background_permission, std::optional<std::uint8_t>(2));

  // Short texts stay whole; a later report replaces the earlier one.
  store_setup_report(new_setup_report("disk_full", "/src", "out"));
  EXPECT_EQ(most_recent_setup_report()->code, "disk_full");
  EXPECT_EQ(most_recent_setup_report()->output, "out");

  // The flagged clear leaves a report without the flag, and takes one with it.
  clear_flagged_setup_report();
  ASSERT_TRUE(most_recent_setup_report());
  SetupReport flagged = new_setup_report("service_activation_failed", "/rel", "");
  flagged.flag = true;
  store_setup_report(flagged);
  clear_flagged_setup_report();
  EXPECT_FALSE(most_recent_setup_report());

  store_setup_report(report);
  clear_setup_report();
  EXPECT_FALSE(most_recent_setup_report());
}

}  // namespace
}  // namespace quelby::common
