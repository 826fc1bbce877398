#include "host/packs/pack_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <fstream>
#include <sstream>

#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/tar_fixture.hpp"

namespace quelby::packs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string install_read_all(const fs::path& path) {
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
// A FIFO or a device where a runtime's file should be is no file to hash: it is refused at once,
// never waited on for a writer that may not come. A regular file still hashes as before.
TEST_F(PackInstallTest, OnlyARegularFileIsHashed) {
  const auto fifo = root() / "python";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::filesystem::path path;
    bool hashed;
  };
  const auto file = root() / "license";
  std::ofstream(file) << "abc";
  const std::vector<Row> rows = {{fifo, false}, {"/dev/null", false}, {file, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    auto hashing = std::async(std::launch::async, [&] { return file_sha256(row.path); });
    const bool returned = quelby::testing::eventually(
        [&] { return hashing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!returned) {
      // Let a hash held at the FIFO go: a writer opens and closes its end.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    const auto hashed = hashing.get();
    EXPECT_TRUE(returned) << "the hash waited on what is not a regular file";
    EXPECT_EQ(hashed.has_value(), row.hashed) << (hashed ? *hashed : hashed.error());
    if (hashed && row.hashed) {
      EXPECT_EQ(*hashed, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    if (!row.hashed && !hashed) {
      EXPECT_THAT(hashed.error(), HasSubstr(row.path.string()));
    }
  }
}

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
  EXPECT_EQ(install_read_all(runtimes / "rel-1.previous" / "build"), "earlier");
  EXPECT_EQ(quelby::testing::temporaries_left(runtimes.string()), std::vector<std::string>{});

  auto installed = install_pack_runtime(runtimes, "rel-1", archive, verify, texts);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(install_read_all(runtimes / "rel-1" / "build"), "new");
  EXPECT_EQ(install_read_all(runtimes / "rel-1.previous" / "build"), "earlier");
}

// A look at the runtime in place that fails (a folder the host may not search) is no "not there":
// the installation stops and says why, and the runtime stays as it was.
TEST_F(PackInstallTest, AFailedLookAtTheRuntimeInPlaceStopsTheInstallation) {
  const fs::path runtimes = root() / "runtimes";
  fs::create_directories(runtimes / "rel-1");
  std::ofstream(runtimes / "rel-1" / "build") << "earlier";
  const fs::path archive = root() / "new.tar.gz";
  quelby::testing::write_tar_gz(archive, {{.name = "build", .data = "new"}});
  auto verify = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
  const PackInstallTexts texts{"create root",    "clear staging",  "create staging", "extract",
                               "clear rollback", "stage previous", "activate"};
  {
    quelby::testing::FileFaultScope denied(
        {.nth = 1, .text = (runtimes / "rel-1").string() + "$", .error = EACCES, .sticky = true, .looks = true});
    auto failed = install_pack_runtime(runtimes, "rel-1", archive, verify, texts);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("stage previous: Access is denied."));
  }
  EXPECT_EQ(install_read_all(runtimes / "rel-1" / "build"), "earlier");
  EXPECT_FALSE(fs::exists(runtimes / "rel-1.previous"));
  EXPECT_EQ(quelby::testing::temporaries_left(runtimes.string()), std::vector<std::string>{});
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
      EXPECT_EQ(install_read_all(runtimes / "rel-1" / "build"), "current");
    } else {
      EXPECT_EQ(install_read_all(runtimes / "rel-1" / "build"), "new");
      EXPECT_EQ(install_read_all(runtimes / "rel-1.previous" / "build"), "current");
    }
    EXPECT_EQ(quelby::testing::temporaries_left(runtimes.string()), std::vector<std::string>{});
    auto again = install_pack_runtime(runtimes, "rel-1", archive, verify, texts);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(install_read_all(runtimes / "rel-1" / "build"), "new");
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
  EXPECT_EQ(install_read_all(runtimes / "rel-2" / "build"), "new");
  EXPECT_EQ(install_read_all(runtimes / "rel-1" / "build"), "new");
  EXPECT_EQ(install_read_all(runtimes / "rel-1.previous" / "build"), "current");
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtimes / "rel-1.previous.removing")));
}

// A walk over an installation over a runtime with a stale rollback copy: every file step failed by
// a filling disk, every removal failed once (EIO), and the run killed at every rename and every
// removal. Each time the runtime is whole under its name (the earlier or the new one) or waits
// whole as its rollback copy, and the next installation puts the new one in place leaving nothing
// else: no staging folder, no removal leftover, no temporary.
TEST_F(PackInstallTest, AnInstallFailedOrKilledAtAnyStepLeavesAWholeRuntimeAndTheNextFinishes) {
  const fs::path runtimes = root() / "runtimes";
  const fs::path archive = root() / "new.tar.gz";
  quelby::testing::write_tar_gz(archive, {{.name = "build", .data = "new"}, {.name = "lib/part", .data = "new part"}});
  auto verify = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
  const PackInstallTexts texts{"create root",    "clear staging",  "create staging", "extract",
                               "clear rollback", "stage previous", "activate"};
  auto arrange = [&] {
    fs::remove_all(runtimes);
    fs::create_directories(runtimes / "rel-1" / "lib");
    std::ofstream(runtimes / "rel-1" / "build") << "current";
    std::ofstream(runtimes / "rel-1" / "lib" / "part") << "current part";
    fs::create_directories(runtimes / "rel-1.previous" / "lib");
    std::ofstream(runtimes / "rel-1.previous" / "build") << "stale";
    std::ofstream(runtimes / "rel-1.previous" / "lib" / "part") << "stale part";
  };
  auto install = [&] { return install_pack_runtime(runtimes, "rel-1", archive, verify, texts); };
  const std::string text = runtimes.string();
  arrange();
  const auto steps = quelby::testing::count_file_steps(text, [&] { ASSERT_TRUE(install()); });
  arrange();
  const auto removals = quelby::testing::count_file_removals(text, [&] { ASSERT_TRUE(install()); });
  int renames = 0;
  for (const auto& step : steps) renames += step.kind == quelby::testing::FileStepKind::rename ? 1 : 0;
  ASSERT_GE(renames, 3);
  ASSERT_GE(removals.size(), 3u);

  auto expect_whole = [&](const std::string& round) {
    const std::string build = install_read_all(runtimes / "rel-1" / "build");
    const std::string part = install_read_all(runtimes / "rel-1" / "lib" / "part");
    if (fs::exists(runtimes / "rel-1")) {
      EXPECT_TRUE((build == "current" && part == "current part") || (build == "new" && part == "new part"))
          << round << ": " << build << " / " << part;
    } else {
      EXPECT_EQ(install_read_all(runtimes / "rel-1.previous" / "build"), "current") << round;
      EXPECT_EQ(install_read_all(runtimes / "rel-1.previous" / "lib" / "part"), "current part") << round;
    }
    auto next = install();
    ASSERT_TRUE(next) << round << ": " << next.error();
    EXPECT_EQ(install_read_all(runtimes / "rel-1" / "build"), "new") << round;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(runtimes)) {
      const std::string name = entry.path().filename().string();
      if (name != "rel-1" && name != "rel-1.previous") left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << round;
    EXPECT_EQ(quelby::testing::temporaries_left(runtimes.string()), std::vector<std::string>{}) << round;
  };
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), text)) {
    arrange();
    {
      quelby::testing::FileFaultScope scope(fault);
      (void)install();
    }
    expect_whole(quelby::testing::step_trace(fault, steps));
  }
  int kills = 0;
  for (std::size_t nth = 1; nth <= removals.size(); ++nth) {
    const std::string round = "EIO at removal " + quelby::testing::describe(removals[nth - 1]);
    arrange();
    {
      quelby::testing::FileFaultScope scope({.nth = static_cast<int>(nth), .text = text, .error = EIO, .removals = true});
      (void)install();
    }
    expect_whole(round);
    arrange();
    kills += quelby::testing::run_killed_at_removal(static_cast<int>(nth), text, [&] { quelby::testing::tell_run_through(install()); }) ? 1 : 0;
    expect_whole("killed at removal " + quelby::testing::describe(removals[nth - 1]));
  }
  for (int nth = 1; nth <= renames; ++nth) {
    arrange();
    kills += quelby::testing::run_killed_at_rename(nth, text, [&] { quelby::testing::tell_run_through(install()); }) ? 1 : 0;
    expect_whole("killed at rename " + std::to_string(nth));
  }
  EXPECT_EQ(kills, static_cast<int>(removals.size()) + renames);
}

}  // namespace
}  // namespace quelby::packs
