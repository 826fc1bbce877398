#include "testing/checked_signals.hpp"
#include "testing/file_faults/file_faults.hpp"

#include <sys/file.h>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <fcntl.h>
#include <acl/libacl.h>
#include <dirent.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <expected>
#include <functional>
#include <iterator>
#include <vector>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/tmp_entries.hpp"
#include "testing/test_fork.hpp"

namespace fs = std::filesystem;
using quelby::testing::count_file_steps;
using quelby::testing::count_own_file_steps;
using quelby::testing::file_faults_fired;
using quelby::testing::FileFault;
using quelby::testing::FileFaultScope;
using quelby::testing::FileStepKind;

namespace {

class FileFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    quelby::testing::disarm_file_fault();
    fs::remove_all(dir_);
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(FileFaultsTest, CountsTheStepsOfAnAtomicWriteInOrder) {
  fs::path target = dir_ / "state.json";
  auto steps = count_file_steps("state.", [&] { ASSERT_TRUE(quelby::platform::write_file_atomic(target, "{}")); });
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps[0].kind, FileStepKind::open);
  EXPECT_EQ(steps[1].kind, FileStepKind::write);
  EXPECT_EQ(steps[2].kind, FileStepKind::sync);
  EXPECT_EQ(steps[3].kind, FileStepKind::rename);
  EXPECT_NE(steps[3].path.find("state.json"), std::string::npos);
  EXPECT_EQ(read(target), "{}");
}

// Armed for its own thread, a fault neither counts nor fails what another thread of the process
// writes meanwhile.
TEST_F(FileFaultsTest, AFaultForItsOwnThreadLeavesAnotherThreadsStepsAlone) {
  fs::path mine = dir_ / "state.json";
  fs::path theirs = dir_ / "other-state.json";
  auto steps = count_own_file_steps("state.", [&] {
    std::thread other([&] { ASSERT_TRUE(quelby::platform::write_file_atomic(theirs, "{}")); });
    other.join();
    ASSERT_TRUE(quelby::platform::write_file_atomic(mine, "{}"));
  });
  for (const auto& step : steps) EXPECT_EQ(step.path.find("other-state"), std::string::npos) << step.path;
  ASSERT_GE(steps.size(), 4u);
  FileFaultScope fault({.nth = 1, .text = "state.", .error = EIO, .this_thread_only = true});
  std::thread other([&] { EXPECT_TRUE(quelby::platform::write_file_atomic(theirs, "[]")); });
  other.join();
  EXPECT_EQ(file_faults_fired(), 0);
  EXPECT_FALSE(quelby::platform::write_file_atomic(mine, "[]"));
  EXPECT_EQ(file_faults_fired(), 1);
}

// A text ending in "$" takes only paths that end with it: the folder's own flush after a move,
// none of the steps on the files inside it.
TEST_F(FileFaultsTest, ATextEndingTheTextMatchesOnlyPathsThatEndWithIt) {
  fs::path target = dir_ / "state.json";
  auto folder_only = count_file_steps(dir_.string() + "$", [&] { ASSERT_TRUE(quelby::platform::write_file_atomic(target, "{}")); });
  for (const auto& step : folder_only) EXPECT_EQ(step.path, dir_.string());
  auto both = count_file_steps("state.json|" + dir_.string() + "$",
                               [&] { ASSERT_TRUE(quelby::platform::write_file_atomic(target, "{}")); });
  EXPECT_GT(both.size(), folder_only.size());
}

// Each step of the write fails in turn: the earlier content stays, the cause is the disk's, and
// no temporary is left.
TEST_F(FileFaultsTest, FailsEachStepOnceWithTheChosenError) {
  fs::path target = dir_ / "state.json";
  ASSERT_TRUE(quelby::platform::write_file_atomic(target, "old"));
  auto steps = count_file_steps("state.", [&] { ASSERT_TRUE(quelby::platform::write_file_atomic(target, "old")); });
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(describe(steps[n - 1]));
    for (int error : {ENOSPC, EIO}) {
      quelby::platform::OsStatus written;
      {
        FileFaultScope fault({.nth = static_cast<int>(n), .text = "state.", .error = error});
        written = quelby::platform::write_file_atomic(target, "new");
        EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
      }
      // A failed flush of the folder after the rename leaves the new content in place.
      if (steps[n - 1].kind == FileStepKind::sync && steps[n - 1].path == dir_.string()) {
        ASSERT_FALSE(written);
      } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(read(target), "old");
      }
      if (error == ENOSPC) {
        EXPECT_EQ(written.error().message, "There is not enough space on the disk.");
      }
      for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path().filename(), "state.json");
      ASSERT_TRUE(quelby::platform::write_file_atomic(target, "old"));
    }
  }
}

// A fault of one kind counts and fails only steps of that kind: the first flush or rename of a
// file is that step whatever else touched the file before it (another writer's open and write).
TEST_F(FileFaultsTest, AFaultOfOneKindCountsAndFailsOnlyThatKind) {
  fs::path target = dir_ / "state.json";
  for (FileStepKind kind : {FileStepKind::open, FileStepKind::write, FileStepKind::sync, FileStepKind::rename}) {
    SCOPED_TRACE(quelby::testing::file_step_kind_name(kind));
    ASSERT_TRUE(quelby::platform::write_file_atomic(target, "old"));
    quelby::platform::OsStatus written;
    {
      FileFaultScope fault({.nth = 1, .text = "state.", .error = EIO, .kind = kind});
      written = quelby::platform::write_file_atomic(target, "new");
      EXPECT_EQ(file_faults_fired(), 1);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(read(target), "old");
    const auto steps = quelby::testing::file_steps_seen();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].kind, kind);
  }
  // The second flush of the file is the second write's, however many other steps came between.
  {
    FileFaultScope fault({.nth = 2, .text = "state.", .error = EIO, .kind = FileStepKind::sync});
    EXPECT_TRUE(quelby::platform::write_file_atomic(target, "first"));
    EXPECT_FALSE(quelby::platform::write_file_atomic(target, "second"));
    EXPECT_EQ(file_faults_fired(), 1);
  }
  EXPECT_EQ(read(target), "first");
}

// A fault with a step to run at its Nth step fails nothing: the step first runs it once (its own
// file steps neither counted nor failed) and then goes on, meeting what the hook left there.
TEST_F(FileFaultsTest, AStepHookRunsOnceAtItsStepWhichThenGoesOn) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(quelby::platform::write_file_atomic(target, "old"));
  int ran = 0;
  quelby::platform::OsResult<std::string> read_back;
  {
    FileFaultScope hook({.nth = 1, .text = "state.json", .reads = true, .at_step = [&] {
                           ++ran;
                           // A write of the hook's own, by another name, moved over the file being read.
                           ASSERT_TRUE(quelby::platform::write_file_atomic(dir_ / "other", "swapped"));
                         }});
    read_back = quelby::platform::read_file_capped(target, 64, quelby::platform::Links::refuse);
    EXPECT_EQ(file_faults_fired(), 1);
  }
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(read_back) << read_back.error().text();
  EXPECT_EQ(*read_back, "old") << "the step was not let through";
  EXPECT_EQ(read(dir_ / "other"), "swapped");
}

TEST_F(FileFaultsTest, AStickyFaultFailsEveryLaterStepAndOtherPathsPass) {
  fs::path target = dir_ / "state.json";
  fs::path other = dir_ / "other.json";
  FileFaultScope fault({.nth = 1, .text = "state.", .sticky = true});
  EXPECT_FALSE(quelby::platform::write_file_atomic(target, "a"));
  EXPECT_FALSE(quelby::platform::write_file_atomic(target, "b"));
  EXPECT_TRUE(quelby::platform::write_file_atomic(other, "c"));
  EXPECT_EQ(quelby::testing::file_faults_fired(), 2);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileFaultsTest, FailsAFolderMadeAndAFileCopied) {
  {
    FileFaultScope fault({.nth = 1, .text = "made"});
    std::error_code ec;
    fs::create_directories(dir_ / "made" / "deeper", ec);
    EXPECT_EQ(ec.value(), ENOSPC);
  }
  ASSERT_TRUE(quelby::platform::write_file_atomic(dir_ / "source", std::string(100000, 'x')));
  {
    FileFaultScope fault({.nth = 1, .text = "copy", .error = EIO});
    std::error_code ec;
    fs::copy_file(dir_ / "source", dir_ / "copy", ec);
    EXPECT_TRUE(ec);
  }
}

// Armed for reads, the Nth read of a matching file fails with the chosen error while its writes,
// and reads of other files, pass.
TEST_F(FileFaultsTest, FailsTheNthReadOfAFileAndLetsItsChangesPass) {
  fs::path target = dir_ / "state.json";
  fs::path other = dir_ / "other.json";
  ASSERT_TRUE(quelby::platform::write_file_atomic(target, "kept"));
  ASSERT_TRUE(quelby::platform::write_file_atomic(other, "other"));
  auto reads = quelby::testing::count_file_reads("state.", [&] {
    ASSERT_TRUE(quelby::platform::read_file_capped(target, 100));
    ASSERT_TRUE(quelby::platform::read_file_capped(other, 100));
  });
  ASSERT_FALSE(reads.empty());
  for (const auto& step : reads) {
    EXPECT_EQ(step.kind, FileStepKind::read);
    EXPECT_EQ(step.path, target.string());
  }
  {
    FileFaultScope fault({.nth = 1, .text = "state.", .error = EIO, .reads = true});
    auto failed = quelby::platform::read_file_capped(target, 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, quelby::platform::win_code_from_errno(EIO));
    EXPECT_TRUE(quelby::platform::read_file_capped(other, 100));
    EXPECT_TRUE(quelby::platform::write_file_atomic(target, "changed"));
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_EQ(read(target), "changed");
}

// Armed for removals, the Nth removal of a matching name fails with the chosen error (a file's and
// a folder's alike, by each of the calls that remove), while the changes, the reads and the
// removals of other names pass.
TEST_F(FileFaultsTest, FailsTheNthRemovalOfANameAndLetsItsChangesPass) {
  const fs::path file = dir_ / "gone.json";
  const fs::path folder = dir_ / "gone-folder";
  const fs::path other = dir_ / "other.json";
  auto make = [&] {
    ASSERT_TRUE(quelby::platform::write_file_atomic(file, "kept"));
    ASSERT_TRUE(quelby::platform::write_file_atomic(other, "other"));
    fs::create_directories(folder / "inner");
  };
  make();
  auto removals = quelby::testing::count_file_removals("gone", [&] {
    EXPECT_TRUE(quelby::platform::write_file_atomic(file, "changed"));
    fs::remove(file);
    fs::remove_all(folder);
    fs::remove(other);
  });
  ASSERT_GE(removals.size(), 3u);
  for (const auto& step : removals) {
    EXPECT_EQ(step.kind, FileStepKind::remove);
    EXPECT_NE(step.path.find("gone"), std::string::npos) << step.path;
  }
  EXPECT_FALSE(fs::exists(folder));

  const struct {
    const char* how;
    std::function<int()> remove;
  } ways[] = {
      {"unlink", [&] { return ::unlink(file.c_str()); }},
      {"unlinkat", [&] { return ::unlinkat(AT_FDCWD, file.c_str(), 0); }},
      {"remove", [&] { return std::remove(file.c_str()); }},
      {"rmdir", [&] { return ::rmdir((folder / "inner").c_str()); }},
      {"std::filesystem::remove", [&] {
         std::error_code ec;
         fs::remove(file, ec);
         errno = ec.value();
         return ec ? -1 : 0;
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    make();
    {
      FileFaultScope fault({.nth = 1, .text = "gone", .error = EROFS, .removals = true});
      errno = 0;
      EXPECT_EQ(way.remove(), -1);
      EXPECT_EQ(errno, EROFS);
      EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
      // Only the first: the next removal passes, and so do the changes.
      EXPECT_TRUE(quelby::platform::write_file_atomic(file, "changed"));
      EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
    }
    EXPECT_EQ(read(file), "changed");
    EXPECT_TRUE(fs::exists(folder / "inner"));
  }
  make();
  {
    FileFaultScope fault({.nth = 1, .text = "gone", .error = EIO, .sticky = true, .removals = true});
    std::error_code ec;
    fs::remove(file, ec);
    EXPECT_EQ(ec.value(), EIO);
    fs::remove_all(folder, ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(fs::remove(other));
  }
  EXPECT_EQ(read(file), "kept");
  EXPECT_TRUE(fs::exists(folder / "inner"));
  EXPECT_FALSE(fs::exists(other));
}

// A name held open: its removals and its renames fail alike (the changes still pass), here and in
// the environment a preloaded child is armed from.
TEST_F(FileFaultsTest, ANameHeldOpenCanBeNeitherRemovedNorMoved) {
  const fs::path folder = dir_ / "held";
  fs::create_directories(folder);
  ASSERT_TRUE(quelby::platform::write_file_atomic(folder / "file", "kept"));
  {
    FileFaultScope fault({.nth = 1, .text = "/held$", .error = EIO, .sticky = true, .removals = true, .held_open = true});
    EXPECT_EQ(::rename(folder.c_str(), (dir_ / "moved").c_str()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::rmdir(folder.c_str()), -1);
    EXPECT_TRUE(quelby::platform::write_file_atomic(folder / "file", "changed"));
    EXPECT_EQ(quelby::testing::file_faults_fired(), 2);
  }
  EXPECT_EQ(read(folder / "file"), "changed");
  EXPECT_EQ(::rename(folder.c_str(), (dir_ / "moved").c_str()), 0);
  EXPECT_NE(quelby::testing::file_fault_environment({.nth = 1, .text = "x", .error = EIO, .removals = true, .held_open = true})
                .find(":removals:held:x"),
            std::string::npos);
}

// A held step keeps a forked child inside the call until it is ended: the name is still there,
// the child never exits on its own, and a kill ends it.
TEST_F(FileFaultsTest, AHeldStepNeverReturnsUntilTheProcessIsEnded) {
  const fs::path file = dir_ / "held-name";
  std::ofstream(file) << "kept";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  FileFaultScope fault({.nth = 1, .text = "held-name", .removals = true, .hold = true});
  pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::write(ready[1], "r", 1) != 1) ::_exit(90);
    ::unlink(file.c_str());
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Still inside the removal a good while after it began: its end never shows on its pidfd.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(ended, 0);
  pollfd end_seen{ended, POLLIN, 0};
  EXPECT_EQ(::poll(&end_seen, 1, 200), 0) << "the held removal returned";
  ::close(ended);
  int status = 0;
  EXPECT_TRUE(fs::exists(file));
  quelby::testing::signal_own_child(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(file));
}

// Armed for access changes, each change of a mode or an access list is a step (whichever call makes
// it) and fails with the chosen error, leaving the file's access as it was; the writes beside them
// pass and are no steps.
TEST_F(FileFaultsTest, FailsTheNthAccessChangeAndLetsTheOtherStepsPass) {
  const fs::path file = dir_ / "narrowed.json";
  ASSERT_TRUE(quelby::platform::write_file_atomic(file, "kept"));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  acl_t list = ::acl_from_mode(0600);
  ASSERT_NE(list, nullptr);
  // A write of the file's content, which is no access change.
  auto write_plainly = [&](const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return written;
  };
  const struct {
    const char* how;
    std::function<int()> change;
  } ways[] = {
      {"fchmod", [&] {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         const int rc = ::fchmod(fd, 0600);
         const int err = errno;
         ::close(fd);
         errno = err;
         return rc;
       }},
      {"chmod", [&] { return ::chmod(file.c_str(), 0600); }},
      {"fchmodat", [&] { return ::fchmodat(AT_FDCWD, file.c_str(), 0600, 0); }},
      {"acl_set_fd", [&] {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         const int rc = ::acl_set_fd(fd, list);
         const int err = errno;
         ::close(fd);
         errno = err;
         return rc;
       }},
      {"acl_set_file", [&] { return ::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, list); }},
  };
  auto changes = quelby::testing::count_access_changes("narrowed", [&] {
    EXPECT_TRUE(write_plainly("written"));
    for (const auto& way : ways) {
      EXPECT_EQ(way.change(), 0) << way.how;
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
  });
  // Each way once, and each chmod back once.
  ASSERT_EQ(changes.size(), 2 * std::size(ways));
  for (const auto& step : changes) EXPECT_EQ(step.kind, FileStepKind::mode);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    {
      FileFaultScope failing({.nth = 1, .text = "narrowed", .error = EROFS, .modes = true});
      EXPECT_TRUE(write_plainly("still written")) << "a write is no access change";
      errno = 0;
      EXPECT_EQ(way.change(), -1);
      EXPECT_EQ(errno, EROFS);
      EXPECT_EQ(file_faults_fired(), 1);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the failed change changed the file";
  }
  ::acl_free(list);
}

// A preloaded program's access change fails the same way.
TEST_F(FileFaultsTest, APreloadedChildFailsItsAccessChange) {
  ASSERT_TRUE(quelby::platform::write_file_atomic(dir_ / "open", "x"));
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0644), 0);
  std::string command = "LD_PRELOAD=" QUELBY_FILE_FAULTS_PRELOAD " " +
                        quelby::testing::file_fault_environment(
                            {.nth = 1, .text = "open", .error = EROFS, .modes = true}) +
                        " /bin/chmod 600 " + (dir_ / "open").string() + " 2>" + (dir_ / "err").string();
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(read(dir_ / "err").find("Read-only file system"), std::string::npos) << read(dir_ / "err");
}

// A preloaded program's removal fails the same way, armed from its environment.
TEST_F(FileFaultsTest, APreloadedChildFailsItsRemoval) {
  ASSERT_TRUE(quelby::platform::write_file_atomic(dir_ / "gone", "x"));
  std::string command = "LD_PRELOAD=" QUELBY_FILE_FAULTS_PRELOAD " " +
                        quelby::testing::file_fault_environment(
                            {.nth = 1, .text = "gone", .error = EROFS, .removals = true}) +
                        " /bin/rm " + (dir_ / "gone").string() + " 2>" + (dir_ / "err").string();
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(dir_ / "gone"));
  EXPECT_NE(read(dir_ / "err").find("Read-only file system"), std::string::npos) << read(dir_ / "err");
}

// A program started with the preload fails the same way: the shell writes the first file (its
// open and its write are steps 1 and 2) and cannot create the second.
TEST_F(FileFaultsTest, APreloadedChildFailsItsStepAndLogsWhatItSaw) {
  fs::path log = dir_ / "steps.log";
  std::string command = "LD_PRELOAD=" QUELBY_FILE_FAULTS_PRELOAD " " +
                        quelby::testing::file_fault_environment({.nth = 3, .text = "out"}) + " " +
                        quelby::testing::file_step_log_env + "=" + log.string() + " /bin/sh -c 'echo one > " +
                        (dir_ / "out1").string() + " && echo two > " + (dir_ / "out2").string() + "' 2>" +
                        (dir_ / "err").string();
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(dir_ / "out1"), "one\n");
  EXPECT_FALSE(fs::exists(dir_ / "out2"));
  EXPECT_NE(read(dir_ / "err").find("No space left on device"), std::string::npos) << read(dir_ / "err");
  auto steps = quelby::testing::read_file_step_log(log.string());
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].kind, FileStepKind::open);
  EXPECT_EQ(steps[1].kind, FileStepKind::write);
  EXPECT_EQ(steps[2].kind, FileStepKind::open);
  EXPECT_NE(steps[2].path.find("out2"), std::string::npos);
}

// A preloaded child armed for one kind ("only-write:") fails the Nth write and lets its opens pass:
// the shell makes both files and cannot write into the second.
TEST_F(FileFaultsTest, APreloadedChildFailsTheNthStepOfTheKindItWasArmedFor) {
  fs::path log = dir_ / "steps.log";
  const std::string armed =
      quelby::testing::file_fault_environment({.nth = 2, .text = "out", .kind = FileStepKind::write});
  EXPECT_NE(armed.find(":only-write:out"), std::string::npos) << armed;
  std::string command = "LD_PRELOAD=" QUELBY_FILE_FAULTS_PRELOAD " " + armed + " " + quelby::testing::file_step_log_env +
                        "=" + log.string() + " /bin/sh -c 'echo one > " + (dir_ / "out1").string() + " && echo two > " +
                        (dir_ / "out2").string() + "' 2>" + (dir_ / "err").string();
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(dir_ / "out1"), "one\n");
  EXPECT_TRUE(fs::exists(dir_ / "out2"));
  EXPECT_EQ(read(dir_ / "out2"), "");
  auto steps = quelby::testing::read_file_step_log(log.string());
  ASSERT_EQ(steps.size(), 2u);
  for (const auto& step : steps) EXPECT_EQ(step.kind, FileStepKind::write) << describe(step);
  EXPECT_NE(steps[1].path.find("out2"), std::string::npos);
}

// A fault that fails no step fails the test that armed it, at its line and with the steps it saw:
// here the writer's temporary ("state.next-<pid>") is not the final name, so a flush aimed at
// "state.json" meets none. Aimed at the temporary's stem, the same flush fires and passes.
TEST_F(FileFaultsTest, AScopeWhoseFaultNeverFiredFailsTheTest) {
  const fs::path target = dir_ / "state.json";
  EXPECT_NONFATAL_FAILURE(
      {
        FileFaultScope fault({.nth = 1, .text = "state.json", .error = EIO, .kind = FileStepKind::sync});
        EXPECT_TRUE(quelby::platform::write_file_atomic(target, "{}"));
      },
      "never fired");
  {
    FileFaultScope fault({.nth = 1, .text = "state.", .error = EIO, .kind = FileStepKind::sync});
    EXPECT_FALSE(quelby::platform::write_file_atomic(target, "[]"));
  }
  // Said not to fire, it passes; counting only, too.
  {
    // The write is made only when the state changed; here it did not.
    FileFaultScope fault({.nth = 1, .text = "absent", .may_not_fire = true});
  }
  { FileFaultScope counting({.nth = 0, .text = "state."}); }
  const auto steps = quelby::testing::run_with_file_fault(
      {.nth = 1, .text = "state.json", .error = EIO},
      [&] { EXPECT_FALSE(quelby::platform::write_file_atomic(target, "1")); });
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().kind, FileStepKind::rename);
  EXPECT_NONFATAL_FAILURE(quelby::testing::run_with_file_fault({.nth = 1, .text = "elsewhere"}, [] {}), "never fired");
}

// A fault armed before a fork fires in the forked child: the parent's count sees it.
TEST_F(FileFaultsTest, AFaultThatFiredInAForkedChildCountsInTheParent) {
  FileFaultScope fault({.nth = 1, .text = "forked", .error = EIO});
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool written = quelby::platform::write_file_atomic(dir_ / "forked", "x").has_value();
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(file_faults_fired(), 1);
}

// A child armed through its environment tells its scope which steps it failed; one that failed
// none fails the test.
TEST_F(FileFaultsTest, AChildsFaultIsCheckedByItsScope) {
  const auto shell = [&](const quelby::testing::ChildFileFault& fault, const std::string& file) {
    const std::string command = "LD_PRELOAD=" QUELBY_FILE_FAULTS_PRELOAD " " + fault.environment() +
                                " /bin/sh -c 'echo one > " + (dir_ / file).string() + "' 2>/dev/null";
    return std::system(command.c_str());
  };
  {
    quelby::testing::ChildFileFault fault({.nth = 1, .text = "out", .kind = FileStepKind::write});
    EXPECT_NE(shell(fault, "out"), 0);
    const auto fired = fault.fired_steps();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].kind, FileStepKind::write);
    EXPECT_NE(fired[0].path.find("/out"), std::string::npos);
  }
  EXPECT_NONFATAL_FAILURE(
      {
        quelby::testing::ChildFileFault fault({.nth = 1, .text = "never-written"});
        EXPECT_EQ(shell(fault, "other"), 0);
      },
      "never fired");
}

// A child that starts after its test's fault ended (a daemon an armed child left running, a program
// started later with the same environment) opens the fault's log as it starts: it finds nowhere to
// make it, and nothing of the fault stays in the temporary folder.
TEST_F(FileFaultsTest, AChildStartedAfterItsFaultEndedLeavesNothingInTheTemporaryFolder) {
  // A shell armed by `environment` that writes a file and renames it to "renamed".
  const auto shell = [&](const std::string& environment) {
    const std::string command = "LD_PRELOAD=" QUELBY_FILE_FAULTS_PRELOAD " " + environment + " /bin/sh -c 'echo one > " +
                                (dir_ / "written").string() + " && mv " + (dir_ / "written").string() + " " +
                                (dir_ / "renamed").string() + "' 2>/dev/null";
    return std::system(command.c_str());
  };
  std::string failing, killing;
  {
    quelby::testing::ChildFileFault fault({.nth = 1, .text = "never-written", .may_not_fire = true});
    failing = fault.environment();
    quelby::testing::ChildKillFault kill(1, "renamed");
    for (const auto& entry : kill.environment_entries()) killing += entry + " ";
    EXPECT_NE(shell(killing), 0) << "the child armed to be killed at its rename was not";
  }
  const fs::path tmp = quelby::testing::tmp_folder();
  const auto before = quelby::testing::tmp_listing(tmp);
  EXPECT_EQ(shell(failing), 0);
  EXPECT_NE(shell(killing), 0) << "the late child armed to be killed at its rename was not";
  const auto left = quelby::testing::entries_left_by(before, quelby::testing::tmp_listing(tmp), {}, tmp, quelby::testing::tmp_name_tag());
  for (const auto& name : left) {
    ADD_FAILURE() << "a late child left " << (tmp / name).string();
    fs::remove_all(tmp / name);
  }
}

// A walk fails only when none of its rounds fired: past the last step a round meets nothing.
TEST_F(FileFaultsTest, AWalkFailsOnlyWhenNoneOfItsRoundsFired) {
  const fs::path target = dir_ / "state.json";
  const auto steps = count_file_steps("state.", [&] { ASSERT_TRUE(quelby::platform::write_file_atomic(target, "{}")); });
  {
    quelby::testing::FileFaultWalk walk;
    for (std::size_t n = 1; n <= steps.size() + 2; ++n) {
      FileFaultScope fault({.nth = static_cast<int>(n), .text = "state.", .error = EIO}, walk);
      (void)quelby::platform::write_file_atomic(target, "{}");
    }
    EXPECT_EQ(walk.rounds(), static_cast<int>(steps.size()) + 2);
    EXPECT_GE(walk.fired_rounds(), static_cast<int>(steps.size()));
  }
  EXPECT_NONFATAL_FAILURE(
      {
        quelby::testing::FileFaultWalk walk;
        for (int n = 1; n <= 2; ++n) FileFaultScope fault({.nth = n, .text = "nothing-here"}, walk);
      },
      "none of the 2 faults of this walk fired");
}

// A kill that never hits its step fails the test that armed it: here the writer renames its
// temporary onto "state.json", so a kill aimed at another name cuts nothing short.
TEST_F(FileFaultsTest, AKillThatNeverHitsItsStepFailsTheTest) {
  const fs::path target = dir_ / "state.json";
  const auto write = [&] { (void)quelby::platform::write_file_atomic(target, "{}"); };
  EXPECT_TRUE(quelby::testing::run_killed_at_rename(1, "state.json", write));
  EXPECT_TRUE(quelby::testing::run_killed_at_removal(1, "gone", [&] { fs::remove(dir_ / "gone"); }));
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(quelby::testing::run_killed_at_rename(1, "elsewhere", write)), "never fired");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(quelby::testing::run_killed_at_removal(1, "elsewhere", [] {})), "never fired");
}

// A kill that never fired says how its child ended and what its work told of its operation's
// answer, so a run that failed before its step is told from one that ran through; a held child's
// note tells the same to a test that forks its own.
TEST_F(FileFaultsTest, AKillThatNeverFiredSaysHowItsChildEndedAndWhatItsWorkTold) {
  const fs::path target = dir_ / "state.json";
  const fs::path unreachable = dir_ / "missing" / "state.json";
  struct Case {
    const char* name;
    std::function<void()> work;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"a write that failed",
       [&] { quelby::testing::tell_run_through(quelby::platform::write_file_atomic(unreachable, "{}")); },
       {"its child exited with code 0", "the run ran through, answering failure: "}},
      {"a write that ran through",
       [&] { quelby::testing::tell_run_through(quelby::platform::write_file_atomic(target, "{}")); },
       {"its child exited with code 0", "the run ran through, answering success"}},
      {"a child that left early and told nothing", [] { ::_exit(3); },
       {"its child exited with code 3", "its work telling: nothing"}},
      {"a child ended by another signal", [] { ::raise(SIGTERM); },
       {"its child was ended by signal 15 (SIGTERM)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& said : c.said) {
      EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(quelby::testing::run_killed_at_rename(1, "elsewhere", c.work)), said);
      EXPECT_NONFATAL_FAILURE(
          {
            quelby::testing::KillWalk walk;
            (void)quelby::testing::run_killed_at_removal(1, "elsewhere", c.work, walk);
          },
          said);
    }
  }

  quelby::testing::RunThroughNote note;
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    note.take_in_child();
    quelby::testing::tell_run_through(quelby::platform::write_file_atomic(unreachable, "{}"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string said = note.said();
  EXPECT_TRUE(said.starts_with("the run ran through, answering failure: ")) << said;
}

// An answer is told by its error's text, whatever shape the operation gives it.
TEST(ToldAnswers, AnAnswerIsToldByItsErrorsText) {
  struct Coded {
    std::string text;
  };
  struct Opaque {};
  EXPECT_EQ(quelby::testing::told_answer(std::expected<int, std::string>(1)), "success");
  EXPECT_EQ(quelby::testing::told_answer(std::expected<void, std::string>(std::unexpect, "no space: full")),
            "failure: no space: full");
  EXPECT_EQ(quelby::testing::told_answer(std::expected<void, Coded>(std::unexpect, Coded{"access is denied"})),
            "failure: access is denied");
  const quelby::platform::OsError full{.code = 112, .message = "There is not enough space on the disk."};
  EXPECT_EQ(quelby::testing::told_answer(quelby::platform::OsStatus(std::unexpect, full)), "failure: " + full.text());
  EXPECT_EQ(quelby::testing::told_answer(std::expected<void, Opaque>(std::unexpect)), "failure (its error has no text)");
  EXPECT_EQ(quelby::testing::told_answer(false), "false");
  EXPECT_EQ(quelby::testing::told_answer(std::vector<std::string>{"old", "older"}), "2 names: \"old\" \"older\"");
}

// A kill's child goes on with the test's own code, so it is forked only while the test process runs
// no other thread; beside one it is refused, naming the threads, unless a scope says that the
// fixture's fakes serve beside it.
TEST_F(FileFaultsTest, AKillsChildIsForkedBesideAnotherThreadOnlyWhereAScopeSaysSo) {
  const fs::path target = dir_ / "state.json";
  const auto write = [&] { (void)quelby::platform::write_file_atomic(target, "{}"); };
  struct Case {
    const char* name;
    bool thread_running;
    bool said_beside_fakes;
    bool killed;
  };
  for (const Case& c : {Case{"alone", false, false, true}, Case{"beside a waiting thread", true, false, false},
                        Case{"beside a waiting thread, said so", true, true, true}}) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::optional<std::thread> other;
    if (c.thread_running) other.emplace([&] {
      char byte;
      (void)!::read(ends[0], &byte, 1);
    });
    std::optional<quelby::testing::KillChildrenRun> said;
    if (c.said_beside_fakes) said.emplace(quelby::testing::ChildRuns::test_code_beside_idle_threads);
    bool killed = false;
    if (c.thread_running && !c.said_beside_fakes) {
      EXPECT_NONFATAL_FAILURE(killed = quelby::testing::child_killed_at_rename(1, "state.json", write),
                              "1 other thread(s) of the process ran");
    } else {
      killed = quelby::testing::child_killed_at_rename(1, "state.json", write);
    }
    ::close(ends[1]);
    if (other) other->join();
    ::close(ends[0]);
    EXPECT_EQ(killed, c.killed);
  }
}

// A walk of kills fails only when none of its rounds was killed: past the last rename a round
// runs through.
TEST_F(FileFaultsTest, AKillWalkFailsOnlyWhenNoneOfItsRoundsWasKilled) {
  const fs::path target = dir_ / "state.json";
  const auto write = [&] { (void)quelby::platform::write_file_atomic(target, "{}"); };
  {
    quelby::testing::KillWalk walk;
    for (int n = 1; n <= 3; ++n) (void)quelby::testing::run_killed_at_rename(n, "state.json", write, walk);
    EXPECT_EQ(walk.rounds(), 3);
    EXPECT_EQ(walk.killed_rounds(), 1);
  }
  EXPECT_NONFATAL_FAILURE(
      {
        quelby::testing::KillWalk walk;
        for (int n = 1; n <= 2; ++n) (void)quelby::testing::run_killed_at_rename(n, "nothing-here", write, walk);
      },
      "none of the 2 kills of this walk fired");
}

// A child armed through its environment notes the rename it is killed at for its scope; one that
// ran through fails the test.
TEST_F(FileFaultsTest, AChildsKillIsCheckedByItsScope) {
  const auto shell = [&](const quelby::testing::ChildKillFault& kill) {
    std::string command = "/usr/bin/env LD_PRELOAD=" QUELBY_FILE_FAULTS_PRELOAD;
    for (const auto& entry : kill.environment_entries()) command += " '" + entry + "'";
    command += " /bin/sh -c 'echo one > " + (dir_ / "from").string() + " && mv " + (dir_ / "from").string() + " " +
               (dir_ / "to").string() + "' 2>/dev/null";
    return std::system(command.c_str());
  };
  {
    const quelby::testing::ChildKillFault kill(1, "/to");
    EXPECT_NE(shell(kill), 0);
    EXPECT_TRUE(kill.fired());
    EXPECT_FALSE(fs::exists(dir_ / "to"));
  }
  EXPECT_NONFATAL_FAILURE(
      {
        const quelby::testing::ChildKillFault kill(1, "never-renamed");
        EXPECT_EQ(shell(kill), 0);
      },
      "never fired");
}

}  // namespace

// A look at a name fails on the step it is armed for, by every call that looks (the standard library's
// among them), while a look at an open file and every other step pass.
TEST_F(FileFaultsTest, TheNthLookAtANameFails) {
  const auto file = dir_ / "looked-at";
  ASSERT_TRUE(quelby::platform::write_file_atomic(file, "x"));
  struct Way {
    const char* how;
    std::function<int()> look;
  };
  const Way ways[] = {
      {"stat", [&] { struct stat st {}; return ::stat(file.c_str(), &st); }},
      {"lstat", [&] { struct stat st {}; return ::lstat(file.c_str(), &st); }},
      {"fstatat", [&] { struct stat st {}; return ::fstatat(AT_FDCWD, file.c_str(), &st, 0); }},
      {"statx", [&] { struct statx sx {}; return ::statx(AT_FDCWD, file.c_str(), 0, STATX_BASIC_STATS, &sx); }},
      {"std::filesystem::status", [&] {
         std::error_code ec;
         (void)std::filesystem::status(file, ec);
         errno = ec.value();
         return ec ? -1 : 0;
       }},
      {"std::filesystem::symlink_status", [&] {
         std::error_code ec;
         (void)std::filesystem::symlink_status(file, ec);
         errno = ec.value();
         return ec ? -1 : 0;
       }},
  };
  auto looks = quelby::testing::count_file_looks("looked-at", [&] {
    for (const auto& way : ways) EXPECT_EQ(way.look(), 0) << way.how;
  });
  ASSERT_GE(looks.size(), std::size(ways));
  for (const auto& step : looks) EXPECT_EQ(step.kind, FileStepKind::look);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    FileFaultScope failing({.nth = 1, .text = "looked-at", .error = EACCES, .looks = true});
    EXPECT_EQ(read(file), "x") << "a read is no look";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << "a look at an open file is no look at a name";
    ::close(fd);
    errno = 0;
    EXPECT_EQ(way.look(), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(file_faults_fired(), 1);
    EXPECT_EQ(way.look(), 0) << "the step after the Nth passes";
  }
}

// A preloaded program's look at a name and its listing of a folder fail the same way.
TEST_F(FileFaultsTest, APreloadedChildFailsItsLookAndItsListing) {
  ASSERT_TRUE(quelby::platform::write_file_atomic(dir_ / "seen", "x"));
  std::filesystem::create_directory(dir_ / "shown");
  struct Case {
    FileFault fault;
    const char* arguments;
  };
  const Case cases[] = {
      {{.nth = 1, .text = "seen", .error = EIO, .looks = true}, " -l seen"},
      {{.nth = 1, .text = "shown", .error = EIO, .listings = true}, " shown"},
  };
  for (const auto& [fault, arguments] : cases) {
    SCOPED_TRACE(arguments);
    std::string command = "cd " + dir_.string() + " && LD_PRELOAD=" QUELBY_FILE_FAULTS_PRELOAD " " +
                          quelby::testing::file_fault_environment(fault) + " /bin/ls" + arguments + " >/dev/null 2>" +
                          (dir_ / "err").string();
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(read(dir_ / "err").find("Input/output error"), std::string::npos) << read(dir_ / "err");
  }
}

// A folder's listing fails at the read it is armed for: the first fails the listing as it opens, a
// later one part way, by the standard library's listing and by a plain readdir; the reads of other
// folders and every other step pass.
// Armed for locks, a folder's open for reading and a lock taken on a descriptor are the steps,
// as a process out of descriptors or a file system that refuses locks fails them; a file's open for
// reading and the changes pass.
TEST_F(FileFaultsTest, TheNthOpenOfAFolderOrLockTakenFails) {
  const auto folder = dir_ / "locked";
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(quelby::platform::write_file_atomic(folder / "a", "x"));
  const std::string text = folder.string() + "$";
  {
    FileFaultScope failing({.nth = 2, .text = text, .error = EMFILE, .locks = true});
    EXPECT_EQ(read(folder / "a"), "x") << "a file's open for reading is no folder's";
    ASSERT_EQ(::mkdir((folder / "c").c_str(), 0700), 0) << "a change is no lock's step";
    const int first = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(first, 0) << "the first step passes";
    ::close(first);
    errno = 0;
    EXPECT_EQ(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EMFILE);
  }
  {
    FileFaultScope failing({.nth = 2, .text = text, .error = ENOLCK, .locks = true});
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "the first step passes";
    errno = 0;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock after the Nth passes";
    ::close(fd);
  }
}

TEST_F(FileFaultsTest, TheNthReadOfAFoldersEntriesFails) {
  const auto folder = dir_ / "listed";
  std::filesystem::create_directory(folder);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(quelby::platform::write_file_atomic(folder / name, "x"));
  std::filesystem::create_directory(dir_ / "other");
  // Lists `where` as a caller that reads its step's code does: the names seen, or the failure's code.
  const auto list = [](const std::filesystem::path& where, std::error_code& ec) {
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  };
  const auto reads = quelby::testing::count_folder_listings("listed", [&] {
    std::error_code ec;
    EXPECT_EQ(list(folder, ec).size(), 3u);
    EXPECT_FALSE(ec);
  });
  ASSERT_GE(reads.size(), 2u);
  for (const auto& step : reads) EXPECT_EQ(step.kind, FileStepKind::list);
  {
    FileFaultScope failing({.nth = 1, .text = "listed", .error = EIO, .listings = true});
    std::error_code ec;
    EXPECT_TRUE(list(dir_ / "other", ec).empty());
    EXPECT_FALSE(ec) << "another folder's listing passes";
    EXPECT_EQ(read(folder / "a"), "x") << "a read of a file is no read of a folder";
    EXPECT_TRUE(list(folder, ec).empty());
    EXPECT_EQ(ec.value(), EIO) << "the first read fails the listing as it opens";
    EXPECT_EQ(list(folder, ec).size(), 3u) << "the read after the Nth passes";
  }
  {
    FileFaultScope failing({.nth = 3, .text = "listed", .error = EIO, .listings = true});
    std::error_code ec;
    (void)list(folder, ec);
    EXPECT_EQ(ec.value(), EIO) << "a later read fails the listing part way";
  }
  {
    FileFaultScope failing({.nth = 1, .text = "listed", .error = EACCES, .sticky = true, .listings = true});
    DIR* opened = ::opendir(folder.c_str());
    ASSERT_NE(opened, nullptr);
    errno = 0;
    EXPECT_EQ(::readdir(opened), nullptr);
    EXPECT_EQ(errno, EACCES);
    ::closedir(opened);
  }
}
