#include "host/packs/pack_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/tar_fixture.hpp"

namespace quelby::packs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PackInstallTest : public quelby::testing::MachineRootTest {};

// An installation killed between its two renames left the earlier runtime only as its rollback
// copy. When putting that copy back fails at the next installation (the disk full from there on),
// the copy is the only one left: the installation stops and keeps it, the error says so, and the
// next start with space puts it back and installs.
TEST_F(PackInstallTest, ARollbackCopyThatCannotGoBackIsKeptForTheNextStart) {
  const fs::path runtimes = root() / "runtimes";
  fs::create_directories(runtimes / "rel-1.previous");
  std::ofstream(runtimes / "rel-1.previous" / "build") << "earlier";
  const fs::path archive = root() / "new.tar.gz";
  quelby::testing::write_tar_gz(archive, {{.name = "build", .data = "new"}});
  auto verify = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
  const PackInstallTexts texts{"create root",    "clear staging",  "create staging", "extract",
                               "clear rollback", "stage previous", "activate"};

  {
    // Each rename into or out of the runtime's own place fails, the putting back first.
    quelby::testing::FileFaultScope full({.nth = 1, .text = (runtimes / "rel-1").string(), .sticky = true});
    auto failed = install_pack_runtime(runtimes, "rel-1", archive, verify, texts);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("There is not enough space on the disk."));
    EXPECT_THAT(failed.error(), HasSubstr("the earlier runtime stays as rel-1.previous and goes back at the next start"));
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_EQ(read_all(runtimes / "rel-1.previous" / "build"), "earlier");
  EXPECT_EQ(quelby::testing::temporaries_left(runtimes.string()), std::vector<std::string>{});

  auto installed = install_pack_runtime(runtimes, "rel-1", archive, verify, texts);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_all(runtimes / "rel-1" / "build"), "new");
  EXPECT_EQ(read_all(runtimes / "rel-1.previous" / "build"), "earlier");
}

// A stale rollback copy whose removal fails before an installation (a file of it held open, or a
// failing disk) strands nothing: it goes aside whole and the installation goes on, or the
// installation stops before it touched the runtime and says why; the next one finishes.
TEST_F(PackInstallTest, AStaleRollbackCopyThatCannotBeRemovedStrandsNothing) {
  const fs::path runtimes = root() / "runtimes";
  const fs::path archive = root() / "new.tar.gz";
  quelby::testing::write_tar_gz(archive, {{.name = "build", .data = "new"}});
  auto verify = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
  const PackInstallTexts texts{"create root",    "clear staging",  "create staging", "extract",
                               "clear rollback", "stage previous", "activate"};
  struct Case {
    const char* name;
    bool held_open;
    bool installed;
  };
  for (const Case& c : {Case{"a failing disk", false, true}, Case{"a file held open", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtimes);
    fs::create_directories(runtimes / "rel-1");
    std::ofstream(runtimes / "rel-1" / "build") << "current";
    fs::create_directories(runtimes / "rel-1.previous");
    std::ofstream(runtimes / "rel-1.previous" / "build") << "stale";
    std::expected<void, std::string> result;
    {
      // A failing disk fails the deletion of what went aside; a file held open keeps the copy from
      // going aside at all.
      quelby::testing::FileFaultScope fault({.nth = 1,
                                             .text = (runtimes / "rel-1.previous").string() + (c.held_open ? "" : ".removing/"),
                                             .error = EIO, .sticky = true, .removals = true, .held_open = c.held_open});
      result = install_pack_runtime(runtimes, "rel-1", archive, verify, texts);
      EXPECT_GE(quelby::testing::file_faults_fired(), 1);
    }
    EXPECT_EQ(result.has_value(), c.installed) << (result ? "" : result.error());
    if (!c.installed) {
      EXPECT_THAT(result.error(), HasSubstr("clear rollback: remove "));
      EXPECT_EQ(read_all(runtimes / "rel-1" / "build"), "current");
    } else {
      EXPECT_EQ(read_all(runtimes / "rel-1" / "build"), "new");
      EXPECT_EQ(read_all(runtimes / "rel-1.previous" / "build"), "current");
    }
    EXPECT_EQ(quelby::testing::temporaries_left(runtimes.string()), std::vector<std::string>{});
    auto again = install_pack_runtime(runtimes, "rel-1", archive, verify, texts);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_all(runtimes / "rel-1" / "build"), "new");
    EXPECT_FALSE(fs::exists(runtimes / "rel-1.previous.removing"));
  }
}

// A rollback copy whose deletion failed once it went aside (a failing disk) leaves its removal
// name; an installation of another release, or a start, never leaves it there for good: the
// install that follows deletes what removals cut short left among the runtimes.
TEST_F(PackInstallTest, WhatARemovalCutShortLeftGoesAtTheNextInstallOfAnyRelease) {
  const fs::path runtimes = root() / "runtimes";
  const fs::path archive = root() / "new.tar.gz";
  quelby::testing::write_tar_gz(archive, {{.name = "build", .data = "new"}});
  auto verify = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
  const PackInstallTexts texts{"create root",    "clear staging",  "create staging", "extract",
                               "clear rollback", "stage previous", "activate"};
  fs::create_directories(runtimes / "rel-1");
  std::ofstream(runtimes / "rel-1" / "build") << "current";
  fs::create_directories(runtimes / "rel-1.previous");
  std::ofstream(runtimes / "rel-1.previous" / "build") << "stale";
  {
    quelby::testing::FileFaultScope fault({.nth = 1,
                                           .text = (runtimes / "rel-1.previous.removing/").string(),
                                           .error = EIO, .sticky = true, .removals = true});
    auto installed = install_pack_runtime(runtimes, "rel-1", archive, verify, texts);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_TRUE(fs::exists(runtimes / "rel-1.previous.removing" / "build"));
  auto other = install_pack_runtime(runtimes, "rel-2", archive, verify, texts);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(read_all(runtimes / "rel-2" / "build"), "new");
  EXPECT_EQ(read_all(runtimes / "rel-1" / "build"), "new");
  EXPECT_EQ(read_all(runtimes / "rel-1.previous" / "build"), "current");
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtimes / "rel-1.previous.removing")));
}

}  // namespace
}  // namespace quelby::packs
