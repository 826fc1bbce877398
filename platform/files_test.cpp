#include "platform/files.hpp"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/file_stems.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/registry.hpp"
#include "platform/security.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/special_files.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/forked_child.hpp"
#include "testing/lock_objects.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/paused_process.hpp"
#include "testing/scoped_umask.hpp"
#include "testing/working_folder.hpp"
#include "testing/write_grants.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;
using quelby::testing::MachineRootTest;
using quelby::testing::ScopedEnv;

constexpr uid_t test_account = 4242;

using quelby::testing::ScopedUmask;

struct stat stat_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void put(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

class FilesTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    dir_ = root() / "work";
    fs::create_directories(dir_);
  }
  // The shared folder of account folders, as root makes it, and the local folder of `owner`, the
  // account the test acts for, where its notes go; the namespace open to the second account.
  fs::path shared_folder() const { return root() / "shared"; }
  void make_shared_folder_for(uid_t owner) {
    quelby::testing::open_pipe_namespace_to_everyone(root());
    const fs::path local = known_folder_location(KnownFolder::LocalAppData);
    fs::create_directories(local);
    ASSERT_EQ(::chown(local.c_str(), owner, owner), 0);
    ASSERT_TRUE(find_account_folder({shared_folder(), "root-made", 0}, true));
  }
  fs::path dir_;
};

TEST_F(FilesTest, PrivateFileIsOwnerOnlyFromTheCreateCallEvenUnderAWideUmaskOrInheritingFolder) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  ScopedUmask open_umask(0);
  // A folder whose inheritable list opens new files to everyone must not leak into a private file.
  acl_t inheritable = ::acl_from_text("u::rwx,g::rwx,o::rwx,u:1234:rwx,m::rwx");
  ASSERT_NE(inheritable, nullptr);
  ASSERT_EQ(::acl_set_file(dir_.c_str(), ACL_TYPE_DEFAULT, inheritable), 0);
  ::acl_free(inheritable);

  auto file = create_private_file(dir_ / "secret");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  struct stat st = stat_of(dir_ / "secret");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, test_account);
  acl_t acl = ::acl_get_file((dir_ / "secret").c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(::acl_equiv_mode(acl, nullptr), 0) << "extra access entries survived";
  ::acl_free(acl);

  ASSERT_EQ(::write(file->get(), "x", 1), 1);
  EXPECT_EQ(slurp(dir_ / "secret"), "x");
}

TEST_F(FilesTest, CreateNewRefusesAnExistingFileAndCreateAlwaysTightensIt) {
  put(dir_ / "old", "previous secret");
  ::chmod((dir_ / "old").c_str(), 0644);

  auto refused = create_private_file(dir_ / "old", CreateDisposition::create_new);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, win_error::already_exists);

  auto replaced = create_private_file(dir_ / "old", CreateDisposition::create_always);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  struct stat st = stat_of(dir_ / "old");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // A second name would keep the old content reachable under its old rules.
  ASSERT_EQ(::link((dir_ / "old").c_str(), (dir_ / "alias").c_str()), 0);
  auto linked = create_private_file(dir_ / "old", CreateDisposition::create_always);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, win_error::access_denied);
  EXPECT_EQ(linked.error().message, "Access is denied. " + (dir_ / "old").string() + " has a second name");
  // Named once, also where a caller names the file it was refused.
  EXPECT_EQ(failure_naming(linked.error(), dir_ / "old"), linked.error().text());
}

TEST_F(FilesTest, LinksInPlaceAreRefusedAsReparsePoints) {
  put(dir_ / "target", "keep me");
  const mode_t target_mode = stat_of(dir_ / "target").st_mode;
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "target", dir_ / "file-link");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "folder-link");

  struct Case {
    const char* what;
    std::function<OsStatus()> run;
  };
  auto status = [](auto result) -> OsStatus {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {"create new over link", [&] { return status(create_private_file(dir_ / "file-link")); }},
      {"create always over link",
       [&] { return status(create_private_file(dir_ / "file-link", CreateDisposition::create_always)); }},
      {"create over dangling link", [&] { return status(create_private_file(dir_ / "dangling")); }},
      {"private folder over link", [&] { return status(create_private_folder(dir_ / "folder-link")); }},
      {"open file link", [&] { return status(open_no_follow(dir_ / "file-link", FileAccess::read)); }},
      {"open folder link", [&] { return status(open_folder_no_follow(dir_ / "folder-link")); }},
      {"read refusing links", [&] { return status(read_file_capped(dir_ / "file-link", 100, Links::refuse)); }},
      {"lock through link", [&] { return status(FileLock::try_acquire(dir_ / "file-link", LockKind::shared)); }},
  };
  for (const auto& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().code, file_error::reparse_point_encountered) << c.what;
  }
  EXPECT_EQ(slurp(dir_ / "target"), "keep me");
  EXPECT_EQ(stat_of(dir_ / "target").st_mode, target_mode);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FilesTest, PrivateFolderIsOwnerOnlyAndExistingFoldersAreLeftAlone) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  ScopedUmask open_umask(0);
  auto created = create_private_folder(dir_ / "state");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_TRUE(*created);
  struct stat st = stat_of(dir_ / "state");
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, test_account);

  ::chmod((dir_ / "state").c_str(), 0750);
  auto again = create_private_folder(dir_ / "state");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(stat_of(dir_ / "state").st_mode & 07777, 0750u);

  put(dir_ / "plain", "");
  auto over_file = create_private_folder(dir_ / "plain");
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().code, win_error::already_exists);
}

TEST_F(FilesTest, AKilledDurableWriterNeverLeavesATornTarget) {
  constexpr size_t size = 4 << 20;
  const std::string old_content(size, 'o');
  const std::string new_content(size, 'n');
  const fs::path target = dir_ / "big.bin";
  ASSERT_TRUE(write_file_durable(target, old_content).has_value());

  for (int round = 0; round < 24; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      bool told = false;
      for (int i = 0;; ++i) {
        if (!write_file_durable(target, i % 2 == 0 ? new_content : old_content)) ::_exit(3);
        if (!told) {
          told = ::write(ready[1], "r", 1) == 1;
        }
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Vary where in the write cycle the kill lands.
    for (int spin = 0; spin < round * 3; ++spin) std::this_thread::yield();
    ASSERT_TRUE(quelby::testing::signal_own_child(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;

    std::string seen = slurp(target);
    ASSERT_EQ(seen.size(), size) << "round " << round;
    EXPECT_TRUE(seen == old_content || seen == new_content) << "round " << round << ": torn content";
  }
}

// A copy takes the bytes and exactly the mode asked for, under any umask; a link at either end or
// a name already taken is refused, and leaves what is there as it was.
TEST_F(FilesTest, CopyFileNewCopiesBytesWithTheModeAskedAndRefusesLinks) {
  const std::string bytes = std::string(200000, 'q') + "end";
  put(dir_ / "source", bytes);
  {
    ScopedUmask wide(0);
    ASSERT_TRUE(copy_file_new(dir_ / "source", dir_ / "copy", 0755));
  }
  EXPECT_EQ(slurp(dir_ / "copy"), bytes);
  EXPECT_EQ(stat_of(dir_ / "copy").st_mode & 07777, 0755u);
  {
    ScopedUmask narrow(077);
    ASSERT_TRUE(copy_file_new(dir_ / "source", dir_ / "copy2", 0644));
  }
  EXPECT_EQ(stat_of(dir_ / "copy2").st_mode & 07777, 0644u);

  EXPECT_EQ(copy_file_new(dir_ / "source", dir_ / "copy", 0644).error().code, win_error::already_exists);
  EXPECT_EQ(slurp(dir_ / "copy"), bytes);
  put(dir_ / "outside", "keep");
  fs::create_symlink(dir_ / "outside", dir_ / "linked");
  EXPECT_FALSE(copy_file_new(dir_ / "source", dir_ / "linked", 0644));
  EXPECT_EQ(slurp(dir_ / "outside"), "keep");
  EXPECT_FALSE(copy_file_new(dir_ / "linked", dir_ / "copy3", 0644));
  EXPECT_FALSE(fs::exists(dir_ / "copy3"));
  EXPECT_FALSE(copy_file_new(dir_ / "missing", dir_ / "copy4", 0644));
  EXPECT_FALSE(fs::exists(dir_ / "copy4"));
}

TEST_F(FilesTest, AtomicSiblingReplacesTheExtensionWithTheProcessId) {
  const std::string pid = temporary_writer_tag();
  struct Case {
    fs::path target;
    fs::path sibling;
  };
  const Case cases[] = {
      {"/state/config.json", "/state/config.next-" + pid},
      {"/state/archive.tar.gz", "/state/archive.tar.next-" + pid},
      {"/state/plain", "/state/plain.next-" + pid},
      {"relative/host.toml", "relative/host.next-" + pid},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_sibling_path(c.target), c.sibling) << c.target;
}

TEST_F(FilesTest, AtomicWriteGoesThroughItsSiblingAndIgnoresAStaleOne) {
  const fs::path target = dir_ / "status.json";
  const fs::path sibling = atomic_sibling_path(target);
  // A crash may leave the sibling behind; someone may even plant a link there.
  put(dir_ / "outside", "untouched");
  fs::create_symlink(dir_ / "outside", sibling);

  ASSERT_TRUE(write_file_atomic(target, R"({"ok":true})").has_value());
  EXPECT_EQ(slurp(target), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(sibling)));
  EXPECT_EQ(slurp(dir_ / "outside"), "untouched");
}

TEST_F(FilesTest, ReplacingAFileKeepsItsOwnerAndPrivacy) {
  ScopedUmask usual_umask(022);
  const fs::path shared = dir_ / "shared.json";
  ASSERT_TRUE(write_file_atomic(shared, "1").has_value());
  EXPECT_EQ(stat_of(shared).st_mode & 0777, 0644u);

  const fs::path secret = dir_ / "secret.json";
  put(secret, "old");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chown(secret.c_str(), test_account, test_account), 0);
  ASSERT_TRUE(write_file_atomic(secret, "new").has_value());
  ASSERT_TRUE(write_file_durable(secret, "newer").has_value());
  struct stat st = stat_of(secret);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, test_account);
  EXPECT_EQ(slurp(secret), "newer");

  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account + 1));
  ASSERT_TRUE(write_file_durable(shared, "2", /*private_file=*/true).has_value());
  st = stat_of(shared);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, test_account + 1);
}

// A file written with a mode of its own gets exactly that mode: not the umask's (open to all here),
// not the replaced file's (open to all, with an extra entry for another account), not what the
// folder hands its new files; the replaced file's owner stays.
TEST_F(FilesTest, AFileWrittenWithItsOwnModeGetsExactlyThatModeAndKeepsItsOwner) {
  ScopedUmask open_umask(0);
  acl_t inheritable = ::acl_from_text("u::rwx,g::rwx,o::rwx,u:1234:rwx,m::rwx");
  ASSERT_NE(inheritable, nullptr);
  ASSERT_EQ(::acl_set_file(dir_.c_str(), ACL_TYPE_DEFAULT, inheritable), 0);
  ::acl_free(inheritable);
  const fs::path fresh = dir_ / "fresh.json";
  const fs::path replaced = dir_ / "replaced.json";
  put(replaced, "old");
  acl_t wide = ::acl_from_text("u::rw-,g::rw-,o::rw-,u:1234:rw-,m::rw-");
  ASSERT_NE(wide, nullptr);
  ASSERT_EQ(::acl_set_file(replaced.c_str(), ACL_TYPE_ACCESS, wide), 0);
  ::acl_free(wide);
  ASSERT_EQ(::chown(replaced.c_str(), test_account, test_account), 0);
  for (const auto& [path, owner] : {std::pair{fresh, ::geteuid()}, std::pair{replaced, uid_t{test_account}}}) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(write_file_durable_with_mode(path, "new", 0644).has_value());
    struct stat st = stat_of(path);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, owner);
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(::acl_equiv_mode(acl, nullptr), 0) << "extra access entries survived";
    ::acl_free(acl);
    EXPECT_EQ(slurp(path), "new");
  }
}

TEST_F(FilesTest, ConcurrentAtomicWritersOfOneFileTakeTurns) {
  // All writers share one sibling name; without serialisation they would clobber it mid-write.
  const fs::path target = dir_ / "contended.json";
  constexpr int writers = 8;
  constexpr int rounds = 20;
  std::vector<std::string> contents;
  for (int w = 0; w < writers; ++w) contents.emplace_back(256 * 1024, static_cast<char>('a' + w));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        if (!write_file_atomic(target, contents[w])) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string seen = slurp(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), seen), contents.end()) << "mixed content";
  EXPECT_FALSE(fs::exists(atomic_sibling_path(target)));
}

TEST_F(FilesTest, AtomicWritersOfTargetsSharingASiblingNeverMixTheirContent) {
  // "state.json" and "state.bak" go through the same "state.next-<pid>".
  const fs::path targets[2] = {dir_ / "state.json", dir_ / "state.bak"};
  ASSERT_EQ(atomic_sibling_path(targets[0]), atomic_sibling_path(targets[1]));
  constexpr int rounds = 300;
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  auto writer = [&](int which) {
    for (int r = 0; r < rounds; ++r) {
      std::string content(4096 + r, static_cast<char>('a' + which));
      content += std::to_string(r);
      if (!write_file_atomic(targets[which], content)) {
        ++failures;
        continue;
      }
      // Only this thread writes this target, so a successful write must read back as written.
      if (slurp(targets[which]) != content) ++wrong;
    }
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(fs::exists(atomic_sibling_path(targets[0])));
}

TEST_F(FilesTest, PathMutexIsSharedByEveryNameOfOnePath) {
  // The working folder is given back before the test's folder goes, so that later tests in this
  // process do not run in a removed folder.
  auto [a, b] = [&] {
    const testing::ScopedWorkingFolder in_dir(dir_);
    return std::pair(path_mutex(dir_ / "x" / ".." / "file"), path_mutex("file"));
  }();
  auto c = path_mutex(dir_ / "other");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(FilesTest, ReadFileCappedHonoursTheCapAndTheLinkPolicy) {
  put(dir_ / "ten", "0123456789");
  fs::create_symlink(dir_ / "ten", dir_ / "ten-link");
  struct Case {
    fs::path path;
    size_t cap;
    Links links;
    uint32_t error;  // 0: reads the whole file
  };
  const Case cases[] = {
      {dir_ / "ten", 10, Links::refuse, 0},
      {dir_ / "ten", 9, Links::refuse, file_error::file_too_large},
      {dir_ / "ten-link", 10, Links::follow, 0},
      {dir_ / "ten-link", 10, Links::refuse, file_error::reparse_point_encountered},
      {dir_ / "absent", 10, Links::follow, win_error::file_not_found},
  };
  for (const auto& c : cases) {
    auto read = read_file_capped(c.path, c.cap, c.links);
    if (c.error == 0) {
      ASSERT_TRUE(read.has_value()) << c.path << ": " << read.error().text();
      EXPECT_EQ(*read, "0123456789");
    } else {
      ASSERT_FALSE(read.has_value()) << c.path;
      EXPECT_EQ(read.error().code, c.error) << c.path;
    }
  }
}

// A save whose name leads to a device, a FIFO or a socket (a setting or the environment naming
// /dev/null, say) refuses, naming the path, and leaves the node as it was: before, the new file was
// renamed over it, and a save given /dev/null left every program of the machine writing into a
// regular file there.
TEST_F(FilesTest, ASaveNeverReplacesADeviceAFifoOrASocket) {
  using Save = std::function<OsStatus(const fs::path&)>;
  const std::vector<std::pair<std::string, Save>> saves = {
      {"write_file_atomic", [](const fs::path& p) { return write_file_atomic(p, "state"); }},
      {"write_file_durable", [](const fs::path& p) { return write_file_durable(p, "state"); }},
      {"write_file_durable, private", [](const fs::path& p) { return write_file_durable(p, "state", true); }},
      {"write_file_durable_with_mode", [](const fs::path& p) { return write_file_durable_with_mode(p, "state", 0644); }},
  };
  for (const std::string kind : {"fifo", "socket", "device"}) {
    for (std::size_t n = 0; n < saves.size(); ++n) {
      const auto& [name, save] = saves[n];
      SCOPED_TRACE(kind + " saved by " + name);
      const fs::path folder = dir_ / (kind + "-" + std::to_string(n));
      fs::create_directories(folder);
      const fs::path special = folder / "null";
      if (!quelby::testing::make_special_file(kind, special)) GTEST_SKIP() << "this machine lets the test make no " << kind;
      const struct stat before = stat_of(special);
      const auto saved = save(special);
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().code, win_error::access_denied);
      EXPECT_NE(saved.error().message.find(special.string()), std::string::npos) << saved.error().message;
      const struct stat after = stat_of(special);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"null"}) << "a sibling was left behind";
    }
  }
}

// A removal at a name a setting, an argument or the environment chose removes only a file or link
// of its own: a device, a FIFO or a socket there is refused naming it and stays, a link goes
// without what it leads to, a folder stays, nothing there is done, and a removal the disk refuses
// is told, never answered as done.
TEST_F(FilesTest, RemoveOwnFileTakesAFileOrALinkAndNoSpecialFile) {
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    const fs::path special = dir_ / ("removed-" + kind);
    if (!quelby::testing::make_special_file(kind, special)) GTEST_SKIP() << "this machine lets the test make no " << kind;
    const auto before = quelby::testing::node_at(special);
    const auto removed = remove_own_file(special);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, win_error::access_denied);
    EXPECT_NE(removed.error().message.find(special.string()), std::string::npos) << removed.error().message;
    quelby::testing::expect_node_stays(special, before);
  }
  const fs::path file = dir_ / "own-file";
  std::ofstream(file) << "mine";
  EXPECT_TRUE(remove_own_file(file).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(remove_own_file(file).has_value()) << "nothing there is done";

  const fs::path target = dir_ / "led-to";
  std::ofstream(target) << "theirs";
  fs::create_symlink(target, dir_ / "link");
  EXPECT_TRUE(remove_own_file(dir_ / "link").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_TRUE(fs::is_regular_file(target)) << "the removal went through the link";

  // A hard link planted at the name is a name of its own: it goes, and the file it shares stays
  // whole under its other name.
  ASSERT_EQ(::link(target.c_str(), (dir_ / "hard-link").c_str()), 0);
  EXPECT_TRUE(remove_own_file(dir_ / "hard-link").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "hard-link")));
  EXPECT_EQ(slurp(target), "theirs");

  fs::create_directories(dir_ / "folder");
  EXPECT_FALSE(remove_own_file(dir_ / "folder").has_value());
  EXPECT_FALSE(remove_own_file(dir_ / "folder" / "").has_value()) << "a folder named with a slash after it";
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_TRUE(remove_own_file(dir_ / "no-such-folder" / "file").has_value()) << "nothing there, nor its folder, is done";
  EXPECT_FALSE(remove_own_file(target / "file").has_value()) << "a file where its folder should stand";

  std::ofstream(file) << "mine";
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = file.string(), .error = EIO, .removals = true});
    const auto failed = remove_own_file(file);
    ASSERT_FALSE(failed.has_value()) << "a removal that failed was answered as done";
    EXPECT_EQ(failed.error().code, os_error_from_errno(EIO).code);
  }
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A folder of the path swapped for a link between the removal's look and its unlink (by whoever
// owns that folder) does not lead the removal to a device, FIFO or socket elsewhere: the removal
// takes the file it looked at, in the folder it opened, and what the link leads to stays.
TEST_F(FilesTest, RemoveOwnFileTakesWhatItLookedAtWhenAFolderOfThePathIsSwappedForALink) {
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    const fs::path swapped = dir_ / ("swapped-" + kind);
    const fs::path aside = dir_ / ("aside-" + kind);
    const fs::path elsewhere = dir_ / ("elsewhere-" + kind);
    fs::create_directories(swapped);
    fs::create_directories(elsewhere);
    std::ofstream(swapped / "kept") << "mine";
    if (!quelby::testing::make_special_file(kind, elsewhere / "kept")) {
      std::cout << "this machine lets the test make no " << kind << ": that round is passed by\n";
      continue;
    }
    const auto before = quelby::testing::node_at(elsewhere / "kept");
    {
      quelby::testing::FileFaultScope swap({.nth = 1, .text = "/kept", .removals = true, .at_step = [&] {
        fs::rename(swapped, aside);
        fs::create_directory_symlink(elsewhere, swapped);
      }});
      EXPECT_TRUE(remove_own_file(swapped / "kept").has_value());
    }
    quelby::testing::expect_node_stays(elsewhere / "kept", before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside / "kept"))) << "the file the removal looked at stayed";
  }
}

TEST_F(FilesTest, ReadFileCappedRefusesAPlantedFifoWithoutWaitingForAWriter) {
  const fs::path fifo = dir_ / "planted";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  fs::create_symlink(fifo, dir_ / "planted-link");
  for (const auto& [path, links] : {std::pair{fifo, Links::follow}, std::pair{dir_ / "planted-link", Links::follow},
                                    std::pair{fifo, Links::refuse}}) {
    auto reading = std::async(std::launch::async, [&] { return read_file_capped(path, 100, links); });
    bool returned = reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) {
      // Lets the stuck reader go so the test ends instead of hanging.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << path;
    auto read = reading.get();
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().code, win_error::access_denied) << path;
  }
}

// Whose file each rule reads, judged on the opened descriptor: the read, the owner check of an
// opened file and open_owned_file agree. Another account's file is refused unless the rule names
// that account; a file every account may write is nobody's own; a second name of a file of root's
// is refused where the account trusted is not root (it could have made that name itself).
TEST_F(FilesTest, EachOwnerRuleReadsOnlyTheFilesOfWhomItTrusts) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root to make them";
  const uid_t other = testing::other_account_uid;
  put(dir_ / "roots", "r");
  put(dir_ / "others", "o");
  ASSERT_EQ(::chown((dir_ / "others").c_str(), other, other), 0);
  put(dir_ / "open-to-all", "w");
  ::chmod((dir_ / "open-to-all").c_str(), 0666);
  put(dir_ / "linked", "l");
  fs::create_hard_link(dir_ / "linked", dir_ / "second-name");
  struct Case {
    const char* name;
    Owners owners;
    bool read;
  };
  const Case cases[] = {
      {"roots", Owners::anyone, true},
      {"roots", Owners::own_or_root, true},
      {"roots", Owners::account_or_root(other), true},
      {"others", Owners::anyone, true},
      {"others", Owners::own_or_root, false},
      {"others", Owners::account_or_root(other), true},
      {"others", Owners::account_or_root(other + 1), false},
      {"open-to-all", Owners::anyone, true},
      {"open-to-all", Owners::own_or_root, false},
      {"second-name", Owners::own_or_root, true},
      {"second-name", Owners::account_or_root(other), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    auto read = read_file_capped(path, 100, Links::refuse, c.owners);
    EXPECT_EQ(read.has_value(), c.read);
    auto opened = open_owned_file(path, c.owners);
    EXPECT_EQ(opened.has_value(), c.read);
    if (!c.read) {
      EXPECT_EQ(read.error().code, win_error::access_denied);
      EXPECT_EQ(opened.error().code, win_error::access_denied);
    }
    auto plain = open_no_follow(path, FileAccess::read);
    ASSERT_TRUE(plain);
    EXPECT_EQ(check_file_owner(plain->get(), c.owners).has_value(), c.read);
  }
  // open_owned_file never follows a link and never waits on a FIFO.
  fs::create_symlink(dir_ / "roots", dir_ / "roots-link");
  EXPECT_EQ(open_owned_file(dir_ / "roots-link", Owners::own_or_root).error().code, file_error::reparse_point_encountered);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open_owned_file(dir_ / "fifo", Owners::own_or_root).error().code, win_error::access_denied);
}

// Lets every account pass through the test's folders, so that only a file's own mode and list keep
// another account out of it.
void open_path_to_passing(const fs::path& dir) {
  for (fs::path step = dir; !step.empty() && step != step.root_path(); step = step.parent_path()) {
    struct stat st {};
    if (::stat(step.c_str(), &st) == 0) ::chmod(step.c_str(), (st.st_mode & 07777) | 0011);
  }
}

// A file the rules trust is written by no one but its owner (and root, the service account, the
// account trusted and the Administrators group): one its group, or another account or a group
// named in its access list, may write is refused the same way by the read, the check of an opened
// file and open_owned_file; an access list whose mask withholds the write, or a read-only entry,
// takes nothing from it. As root the table is held to what the kernel lets another account do.
TEST_F(FilesTest, AFileAGroupOrANamedEntryMayWriteIsNobodysOwn) {
  open_path_to_passing(dir_);
  for (const auto& grant : testing::write_grants()) {
    SCOPED_TRACE(grant.name);
    const fs::path path = dir_ / "granted";
    fs::remove(path);
    put(path, "mine");
    ::chmod(path.c_str(), 0600);
    if (!testing::give_write_grant(path, grant)) GTEST_SKIP() << "this file system keeps no access lists here";
    for (const Owners owners : {Owners::own_or_root, Owners::account_or_root(::geteuid())}) {
      auto read = read_file_capped(path, 100, Links::refuse, owners);
      EXPECT_EQ(read.has_value(), grant.trusted);
      if (!read) {
        EXPECT_EQ(read.error().code, win_error::access_denied);
      }
      auto opened = open_owned_file(path, owners);
      EXPECT_EQ(opened.has_value(), grant.trusted);
      auto plain = open_no_follow(path, FileAccess::read);
      ASSERT_TRUE(plain);
      EXPECT_EQ(check_file_owner(plain->get(), owners).has_value(), grant.trusted);
    }
    EXPECT_TRUE(read_file_capped(path, 100, Links::refuse, Owners::anyone));
    if (::geteuid() == 0) {
      EXPECT_EQ(testing::other_account_may_write(path), !grant.trusted) << "the kernel disagrees";
    }
  }
}

// An account of a user-private group (named after it, its primary group, no other member: what
// Debian makes for each account, and what gives it umask 002) found files of its own 0664, as the
// program wrote them under that umask before its writers were narrowed: the group holds no one
// but the owner, so the files stay the owner's own and read back. A group another account is in
// stays refused (the write grants' table).
TEST_F(FilesTest, AFileOnlyTheOwnersPrivateGroupMayWriteStaysItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to an account of a private group";
  std::optional<uid_t> account;
  std::vector<std::pair<uid_t, gid_t>> accounts;
  ::setpwent();
  while (passwd* entry = ::getpwent()) accounts.emplace_back(entry->pw_uid, entry->pw_gid);
  ::endpwent();
  for (const auto& [uid, gid] : accounts) {
    const passwd* entry = ::getpwuid(uid);
    group* own = uid == 0 ? nullptr : ::getgrgid(gid);
    const bool primary_of_another = std::any_of(accounts.begin(), accounts.end(), [&](const auto& other) {
      return other.first != uid && other.second == gid;
    });
    if (entry != nullptr && own != nullptr && std::string(own->gr_name) == entry->pw_name && own->gr_mem[0] == nullptr &&
        gid == uid && !primary_of_another) {
      account = uid;
      break;
    }
  }
  if (!account) GTEST_SKIP() << "this machine holds no account of a user-private group";
  open_path_to_passing(dir_);
  const fs::path path = dir_ / "language.json";
  put(path, "de");
  ASSERT_EQ(::chown(path.c_str(), *account, *account), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  auto read = read_file_capped(path, 64, Links::refuse, Owners::account_or_root(*account));
  ASSERT_TRUE(read) << "the owner's own file is refused: " << read.error().text();
  EXPECT_EQ(*read, "de");
  const std::string text = path.string();
  EXPECT_EQ(testing::run_as_account(*account, [&] {
              auto own = read_file_capped(text, 64, Links::refuse, Owners::own_or_root);
              return own && *own == "de" ? 0 : 1;
            }),
            0);
}

// A group named after its account and listing no other member still grants its rights to every
// account that has it as its primary group (useradd -g): a file that group may write is refused,
// and so is the way to a lock through a folder it may write, since that account can move the lock's
// folder aside and the next start would make another lock beside the first.
TEST_F(FilesTest, AGroupThatIsAnotherAccountsPrimaryGroupIsNoPrivateGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
  std::optional<std::pair<uid_t, uid_t>> owner_and_other;
  ::setpwent();
  std::vector<std::pair<uid_t, gid_t>> accounts;
  while (passwd* entry = ::getpwent()) accounts.emplace_back(entry->pw_uid, entry->pw_gid);
  ::endpwent();
  for (const auto& [uid, gid] : accounts) {
    const passwd* owner = ::getpwuid(uid);
    const group* own = uid == 0 ? nullptr : ::getgrgid(gid);
    if (owner == nullptr || own == nullptr || std::string(own->gr_name) != owner->pw_name || own->gr_mem[0] != nullptr)
      continue;
    for (const auto& [other, other_gid] : accounts)
      if (other != uid && other_gid == gid) owner_and_other = std::pair{uid, other};
    if (owner_and_other) break;
  }
  if (!owner_and_other) GTEST_SKIP() << "this machine holds no account whose primary group is another's own group";
  const auto [owner, other] = *owner_and_other;
  open_path_to_passing(dir_);
  const fs::path folder = dir_ / "group-shared";
  fs::create_directories(folder / "locks");
  ASSERT_EQ(::chown(folder.c_str(), owner, ::getpwuid(owner)->pw_gid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  ASSERT_EQ(::chown((folder / "locks").c_str(), owner, ::getpwuid(owner)->pw_gid), 0);
  const fs::path path = folder / "language.json";
  put(path, "de");
  ASSERT_EQ(::chown(path.c_str(), owner, ::getpwuid(owner)->pw_gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  EXPECT_FALSE(read_file_capped(path, 64, Links::refuse, Owners::account_or_root(owner)));
  const std::string lock = (folder / "locks" / "a.lock").string();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(testing::run_as_account(owner, [&] { return FileLock::try_acquire(lock, LockKind::exclusive) ? 0 : 1; }), 0)
      << "the owner's lock in a folder of its own";
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  EXPECT_NE(testing::run_as_account(owner, [&] { return FileLock::try_acquire(lock, LockKind::exclusive) ? 0 : 1; }), 0)
      << "the lock's folder can be moved aside by account " << other;
}

// A rewrite narrows what the earlier file let another account write, and it does so before the
// new version grants anything: an account that opened the new file for writing in a moment when
// it held the earlier grant would keep that descriptor, and write through it what the owner-checked
// readers then take for the program's own. The other account spins on the sibling's name while the
// file is rewritten again and again, each time from an earlier file that grants it the write.
TEST_F(FilesTest, ARewriteNeverGrantsForAMomentTheWriteItTakesAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the earlier file's grant and become the other account";
  open_path_to_passing(dir_);
  for (const auto& grant : testing::write_grants()) {
    if (grant.trusted) continue;
    SCOPED_TRACE(grant.name);
    const fs::path folder = dir_ / (std::string("rewrite, ") + grant.name);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path file = folder / "preference.json";
    const std::string sibling = atomic_sibling_path(file).string();
    int opened[2];
    ASSERT_EQ(::pipe(opened), 0);
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(opened[0]);
      const uid_t other = testing::other_account_uid;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0)
        ::_exit(90);
      for (;;) {
        const int fd = ::open(sibling.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0 && ::write(opened[1], "w", 1) == 1) ::_exit(0);
      }
    }
    ::close(opened[1]);
    bool taken = false;
    for (int rewrite = 0; rewrite < 300 && !taken; ++rewrite) {
      put(file, "old");
      ::chmod(file.c_str(), 0600);
      if (!testing::give_write_grant(file, grant)) {
        quelby::testing::signal_own_child(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "this file system keeps no access lists here";
      }
      ASSERT_TRUE(write_file_atomic(file, "new"));
      pollfd ready{opened[0], POLLIN, 0};
      taken = ::poll(&ready, 1, 0) == 1;
    }
    quelby::testing::signal_own_child(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(opened[0]);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 90) << "the child could not become the other account";
    EXPECT_FALSE(taken) << "another account opened the new version for writing through the earlier file's grant";
    auto read = read_file_capped(file, 64, Links::refuse, Owners::own_or_root);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, "new");
  }
}

// Root rewriting a file keeps it its owner's where that owner belongs there (the account's file in
// the account's folder, or one root put in a folder of its own), but a file another account left in
// a folder open to all hands it nothing: the new version is root's, and no other account may write it.
TEST_F(FilesTest, ARewriteHandsNothingToWhoeverPlantedTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root to make them";
  const uid_t other = testing::other_account_uid;
  struct Case {
    const char* name;
    mode_t folder_mode;
    bool folder_is_others;
    uid_t kept_owner;
  };
  const Case cases[] = {
      {"open to all", 0777, false, 0},
      {"open to all, sticky", 01777, false, 0},
      {"the account's own", 0755, true, other},
      {"root's own", 0755, false, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), c.folder_mode);
    if (c.folder_is_others) {
      ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    }
    const fs::path file = folder / "state.json";
    put(file, "old");
    ::chmod(file.c_str(), 0666);
    ASSERT_EQ(::chown(file.c_str(), other, other), 0);
    ASSERT_TRUE(write_file_atomic(file, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.kept_owner);
    if (c.kept_owner == 0) {
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    }
  }
}

// What the program writes for itself it reads back as its own, whatever the umask or the folder's
// inheritable list would open it to every account, and another account may not write it: a new
// file, a rewrite of one left open to all, and a new file in a folder whose list opens new files to
// all, each written under umask 000.
TEST_F(FilesTest, WhatTheProgramWritesUnderAnOpenUmaskStaysItsOwnAndReadsBack) {
  // The other account may reach the files, so that only their own modes and lists keep it out.
  open_path_to_passing(dir_);
  struct Case {
    const char* name;
    mode_t umask;
    const char* existing;     // the access list of the file rewritten (the text form), or none
    const char* inheritable;  // a default access list of the folder, or none
  };
  // The folders are the other account's group and hand it down (set-group-id), so that a group
  // write left on a new file would be one that account holds.
  const Case cases[] = {
      {"new", 0, nullptr, nullptr},
      {"new under umask 002", 002, nullptr, nullptr},
      {"rewrite of one open to all", 0, "u::rw-,g::rw-,o::rw-", nullptr},
      {"rewrite of one its group may write", 022, "u::rw-,g::rw-,o::r--", nullptr},
      {"rewrite of one an entry lets another account write", 022, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--", nullptr},
      {"new, the folder's list opens it", 0, nullptr, "u::rwx,g::rwx,o::rwx,m::rwx"},
      {"new, the folder's list lets a group write", 022, nullptr, "u::rwx,g::r-x,g:65534:rwx,m::rwx,o::r-x"},
      {"new, the folder's list lets another account write", 002, nullptr, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x"},
  };
  using Writer = OsStatus (*)(const fs::path&, std::string_view);
  const std::pair<const char*, Writer> writers[] = {
      {"atomic", [](const fs::path& p, std::string_view b) { return write_file_atomic(p, b); }},
      {"durable", [](const fs::path& p, std::string_view b) { return write_file_durable(p, b); }},
  };
  for (const auto& c : cases) {
    for (const auto& [writer_name, writer] : writers) {
    SCOPED_TRACE(std::string(c.name) + ", " + writer_name);
    ScopedUmask umask(c.umask);
    const fs::path folder = dir_ / (std::string(c.name) + " " + writer_name);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), testing::other_account_uid), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 02755), 0);
    }
    if (c.inheritable) {
      acl_t inheritable = ::acl_from_text(c.inheritable);
      ASSERT_NE(inheritable, nullptr);
      ASSERT_EQ(::acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, inheritable), 0);
      ::acl_free(inheritable);
    }
    const fs::path file = folder / "preference.json";
    if (c.existing) {
      put(file, "old");
      acl_t existing = ::acl_from_text(c.existing);
      ASSERT_NE(existing, nullptr);
      ASSERT_EQ(::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, existing), 0);
      ::acl_free(existing);
    }
    ASSERT_TRUE(writer(file, "new"));
    for (const Owners owners : {Owners::own_or_root, Owners::account_or_root(current_account_uid())}) {
      auto read = read_file_capped(file, 64, Links::refuse, owners);
      ASSERT_TRUE(read) << "what it wrote is refused as its own: " << read.error().text();
      EXPECT_EQ(*read, "new");
    }
    if (::geteuid() != 0) continue;
    const std::string path = file.string();
    // 0: it opened the file to write; 1: refused; 90: could not become the account.
    EXPECT_EQ(testing::run_as_account(testing::other_account_uid, [&] {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                return fd >= 0 ? 0 : 1;
              }),
              1)
        << "another account may write it";
    }
  }
}

// A writer that cannot narrow or set the new file's access (a disk gone read-only, a file server
// denying the change) has not saved: each such step failed in turn answers the write as failed with
// its cause, and the earlier file stays as it was, its content and its access list, with nothing left
// beside it.
TEST_F(FilesTest, AWriteWhoseAccessChangeFailsIsAnsweredFailedAndKeepsTheEarlierFile) {
  struct Case {
    const char* name;
    mode_t umask;
    const char* existing;  // the access list of the file rewritten (the text form)
    std::function<OsStatus(const fs::path&, std::string_view)> write;
  };
  const Case cases[] = {
      {"atomic rewrite of one open to all", 0, "u::rw-,g::rw-,o::rw-",
       [](const fs::path& p, std::string_view b) { return write_file_atomic(p, b); }},
      {"durable rewrite of one an entry lets another account write", 022, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--",
       [](const fs::path& p, std::string_view b) { return write_file_durable(p, b); }},
      {"durable rewrite keeping a reader's entry", 022, "u::rw-,u:65534:r--,g::r--,m::r--,o::---",
       [](const fs::path& p, std::string_view b) { return write_file_durable(p, b); }},
      {"private rewrite", 0, "u::rw-,g::rw-,o::rw-",
       [](const fs::path& p, std::string_view b) { return write_file_durable(p, b, true); }},
      {"rewrite with its own mode", 0, "u::rw-,g::rw-,o::rw-",
       [](const fs::path& p, std::string_view b) { return write_file_durable_with_mode(p, b, 0640); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUmask umask(c.umask);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    const fs::path file = folder / "state.json";
    put(file, "old");
    acl_t existing = ::acl_from_text(c.existing);
    ASSERT_NE(existing, nullptr);
    ASSERT_EQ(::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, existing), 0);
    ::acl_free(existing);
    auto list_of = [](const fs::path& path) {
      acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
      char* text = acl == nullptr ? nullptr : ::acl_to_any_text(acl, nullptr, ',', 0);
      std::string out = text == nullptr ? std::string() : std::string(text);
      if (text != nullptr) ::acl_free(text);
      if (acl != nullptr) ::acl_free(acl);
      return out;
    };
    const std::string earlier_list = list_of(file);
    const std::string text = folder.string() + "/";
    const auto steps = testing::count_access_changes(text, [&] { ASSERT_TRUE(c.write(file, "counted")); });
    ASSERT_FALSE(steps.empty()) << "the write changed no access: nothing to fail";
    // The counting write replaced the file: put the earlier one back for each failed step.
    for (std::size_t n = 1; n <= steps.size(); ++n) {
      SCOPED_TRACE("failing " + testing::describe(steps[n - 1]));
      fs::remove(file);
      put(file, "old");
      acl_t again = ::acl_from_text(c.existing);
      ASSERT_EQ(::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, again), 0);
      ::acl_free(again);
      const ino_t inode = stat_of(file).st_ino;
      OsStatus written;
      {
        testing::FileFaultScope failing({.nth = static_cast<int>(n), .text = text, .error = EROFS, .modes = true});
        written = c.write(file, "new");
      }
      ASSERT_FALSE(written) << "answered as saved";
      EXPECT_EQ(written.error(), os_error_from_errno(EROFS));
      EXPECT_EQ(slurp(file), "old");
      EXPECT_EQ(stat_of(file).st_ino, inode);
      EXPECT_EQ(list_of(file), earlier_list);
      EXPECT_TRUE(testing::temporaries_left(folder.string()).empty());
    }
  }
}

// Another account swaps its own file in at the name, again and again, while this account puts its
// own back: a read under an owner rule gives this account's text or a refusal, never the other's,
// since the owner is judged on the descriptor that is then read.
TEST_F(FilesTest, AFileSwappedInWhileItIsReadIsNeverTakenForTheOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  const fs::path folder = dir_ / "open";
  fs::create_directories(folder);
  for (fs::path step = dir_; !step.empty() && step != step.root_path(); step = step.parent_path()) {
    struct stat st {};
    if (::stat(step.c_str(), &st) == 0) ::chmod(step.c_str(), (st.st_mode & 07777) | 0011);
  }
  ::chmod(folder.c_str(), 0777);
  const fs::path target = folder / "settings";
  put(target, "mine");
  const std::string target_text = target.string();
  const std::string theirs_text = (folder / "theirs").string();
  // The other account swaps until the reads are done (its pipe end closes).
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t swapper = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (swapper == 0) {
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(testing::other_account_uid, testing::other_account_uid,
                                                     testing::other_account_uid) != 0 ||
        ::setresuid(testing::other_account_uid, testing::other_account_uid, testing::other_account_uid) != 0)
      ::_exit(90);
    ::fcntl(done[0], F_SETFL, O_NONBLOCK);
    char byte;
    while (::read(done[0], &byte, 1) < 0 && errno == EAGAIN) {
      const int fd = ::open(theirs_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "theirs", 6);
        ::close(fd);
        (void)::rename(theirs_text.c_str(), target_text.c_str());
      }
    }
    ::_exit(0);
  }
  ::close(done[0]);
  int mine = 0;
  int refused = 0;
  // Reads go on until the other account's file was met at least once (bounded by a count, not a
  // time, so a loaded machine only makes the loop longer).
  for (int i = 0; i < 400000 && (i < 4000 || refused == 0); ++i) {
    if (i % 2 == 0) (void)write_file_atomic(target, "mine");
    auto read = read_file_capped(target, 100, Links::refuse, Owners::own_or_root);
    if (read) {
      ASSERT_EQ(*read, "mine") << "read " << i;
      ++mine;
    } else {
      ++refused;
    }
  }
  ::close(done[1]);
  int status = 0;
  ::waitpid(swapper, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swapper could not become the other account";
  EXPECT_GT(mine, 0);
  EXPECT_GT(refused, 0) << "the other account's file was never in place at a read";
}

// Runs `body` in a child process and returns its exit code.
int in_child(const std::function<int()>& body) {
  pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FilesTest, FileLockExcludesASecondProcess) {
  const fs::path lock_path = dir_ / "update.lock";
  auto refused_in_child = [&](LockKind kind) {
    return in_child([&] {
      auto other = FileLock::try_acquire(lock_path, kind);
      if (other) return 0;
      return other.error().code == win_error::lock_violation ? 33 : 1;
    });
  };
  {
    auto held = FileLock::acquire(lock_path, LockKind::exclusive);
    ASSERT_TRUE(held.has_value()) << held.error().text();
    EXPECT_EQ(refused_in_child(LockKind::exclusive), 33);
    EXPECT_EQ(refused_in_child(LockKind::shared), 33);
  }
  EXPECT_EQ(refused_in_child(LockKind::exclusive), 0);
  {
    auto reader = FileLock::acquire(lock_path, LockKind::shared);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(refused_in_child(LockKind::shared), 0);
    EXPECT_EQ(refused_in_child(LockKind::exclusive), 33);
  }
}

// A holder that never lets go is waited for up to the limit, then the wait fails with the time-out.
TEST_F(FilesTest, AFileLockWaitEndsAtItsLimit) {
  const fs::path lock_path = dir_ / "stuck.lock";
  auto held = FileLock::acquire(lock_path, LockKind::exclusive);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(in_child([&] {
              const auto start = std::chrono::steady_clock::now();
              auto lock = FileLock::acquire(lock_path, LockKind::shared, std::chrono::milliseconds(300));
              if (lock) return 1;
              if (lock.error().code != win_error::timeout) return 2;
              return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(300) ? 0 : 3;
            }),
            0);
}

TEST_F(FilesTest, BlockingFileLockWaitsForTheHolder) {
  const fs::path lock_path = dir_ / "wait.lock";
  auto held = FileLock::acquire(lock_path, LockKind::exclusive);
  ASSERT_TRUE(held.has_value());
  int got[2];
  ASSERT_EQ(::pipe(got), 0);
  pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    auto lock = FileLock::acquire(lock_path, LockKind::exclusive);
    ::_exit(lock && ::write(got[1], "l", 1) == 1 ? 0 : 1);
  }
  ::close(got[1]);
  pollfd early{got[0], POLLIN, 0};
  EXPECT_EQ(::poll(&early, 1, 0), 0) << "the child got the lock while it was held";
  held->unlock();
  char byte = 0;
  EXPECT_EQ(::read(got[0], &byte, 1), 1);
  ::close(got[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whoever may open a lock file can hold its lock for ever, and whoever owns it can remove it and make
// another: a lock is taken only on a plain file of this account (or root's) that no one else may
// open. A folder, a FIFO, another account's file or one a group, another account or everyone may
// open is refused at once with access denied, and left as it is; a link gets the reparse-point code.
TEST_F(FilesTest, ALockIsTakenOnlyOnAPlainFileOfItsOwnThatNoOneElseMayOpen) {
  for (const auto& c : testing::lock_objects()) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string(c.name) + ".lock");
    if (!c.make(path)) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs root or access lists here\n";
      continue;
    }
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    for (const auto kind : {LockKind::shared, LockKind::exclusive}) {
      auto tried = FileLock::try_acquire(path, kind);
      if (c.refusal == 0) {
        ASSERT_TRUE(tried) << tried.error().text();
        tried->unlock();
        ASSERT_TRUE(FileLock::acquire(path, kind, std::chrono::minutes(1)));
        continue;
      }
      ASSERT_FALSE(tried);
      EXPECT_EQ(tried.error().code, c.refusal);
      // The refusal names the lock and why it was not taken.
      if (c.refusal == win_error::access_denied) {
        EXPECT_EQ(tried.error().message, "Access is denied. " + path.string() + " " + c.why);
      }
      auto waited = FileLock::acquire(path, kind, std::chrono::minutes(1));
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().code, c.refusal);
    }
    struct stat after {};
    if (c.refusal != 0) {
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_TRUE(existed && after.st_ino == before.st_ino && after.st_mode == before.st_mode) << "changed";
    } else {
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_mode & 077, 0u);
    }
  }
}

// Whoever may change a lock's folder can move the lock file from under its holder and let the next
// locker hold a new one beside it: a lock is taken only in a folder of this account (or root's)
// that no one else may write, or one whose sticky bit keeps each name its owner's. In a folder
// open to every account, another account moves the held lock away, and the next locker is still
// refused; a folder another account owns is refused as well.
TEST_F(FilesTest, ALockIsTakenOnlyInAFolderNoOtherAccountMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  using quelby::testing::other_account_uid;
  quelby::testing::let_every_account_search(dir_);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool taken;
  };
  const Case cases[] = {
      {"its own folder closed to others", 0755, ::geteuid(), true},
      {"its own folder every account may write, sticky", 01777, ::geteuid(), true},
      {"its own folder every account may write", 0777, ::geteuid(), false},
      {"its own folder its group may write", 0775, ::geteuid(), false},
      {"another account's folder", 0755, other_account_uid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, quelby::testing::others_group()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const fs::path lock = folder / "held.lock";
    auto first = FileLock::try_acquire(lock, LockKind::exclusive);
    if (c.taken) {
      ASSERT_TRUE(first) << first.error().text();
      // Another account cannot take it away: the second locker waits for the first.
      (void)quelby::testing::run_as_account(other_account_uid, [&] {
        return ::rename(lock.c_str(), (lock.string() + ".away").c_str()) == 0 ? 0 : 1;
      });
      auto second = FileLock::try_acquire(lock, LockKind::exclusive);
      EXPECT_FALSE(second) << "two holders of one lock";
      continue;
    }
    // The attack the refusal closes: the first holder's file moved away by another account.
    if (first) {
      (void)quelby::testing::run_as_account(other_account_uid, [&] {
        return ::rename(lock.c_str(), (lock.string() + ".away").c_str()) == 0 ? 0 : 1;
      });
      auto second = FileLock::try_acquire(lock, LockKind::exclusive);
      EXPECT_FALSE(second) << "two holders of one lock";
    }
    ASSERT_FALSE(first) << "a lock taken in a folder others may change";
    EXPECT_EQ(first.error().code, win_error::access_denied);
    auto waited = FileLock::acquire(lock, LockKind::shared, std::chrono::seconds(1));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, win_error::access_denied);
  }
  // A folder locked as a whole is judged by its own folder alike.
  const fs::path open = dir_ / "open above";
  fs::create_directories(open / "locked");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((open / "locked").c_str(), 0700), 0);
  auto folder = FileLock::acquire_folder(open / "locked", std::chrono::seconds(1));
  ASSERT_FALSE(folder) << "a folder locked where others may move it";
  EXPECT_EQ(folder.error().code, win_error::access_denied);
}

// Whoever may change a folder above a lock's folder, or the folder holding a link on the way to it,
// can move the whole folder aside, lock and all, and the next locker makes it anew and holds a lock
// beside the first. So every folder on the way up to the root is judged as the lock's own folder is:
// of this account, root or the service account, written by no one else unless sticky, and every
// link on the way of one of them. A refusal names the folder or link. The rows needing a second
// owner or group run as root only.
TEST_F(FilesTest, ALockIsTakenOnlyBelowFoldersNoOtherAccountMayChange) {
  using quelby::testing::other_account_uid;
  const bool root = ::geteuid() == 0;
  if (root) quelby::testing::let_every_account_search(dir_);
  struct Case {
    const char* name;
    bool needs_root;
    // Makes the way below `top` and answers the lock's folder and the entry that decides.
    std::function<std::pair<fs::path, fs::path>(const fs::path& top)> make;
    bool taken;
  };
  auto above_with = [](mode_t mode, uid_t owner, gid_t group) {
    return [=](const fs::path& top) {
      const fs::path above = top / "above";
      fs::create_directories(above / "mid" / "app");
      EXPECT_EQ(::chown(above.c_str(), owner, group), 0);
      EXPECT_EQ(::chmod(above.c_str(), mode), 0);
      return std::pair{above / "mid" / "app", above};
    };
  };
  auto link_in = [](mode_t mode, uid_t link_owner) {
    return [=](const fs::path& top) {
      fs::create_directories(top / "real" / "app");
      const fs::path holder = top / "holder";
      fs::create_directories(holder);
      EXPECT_EQ(::chmod(holder.c_str(), mode), 0);
      fs::create_directory_symlink(top / "real" / "app", holder / "app");
      EXPECT_EQ(::lchown((holder / "app").c_str(), link_owner, static_cast<gid_t>(-1)), 0);
      return std::pair{holder / "app", mode == 0777 ? holder : holder / "app"};
    };
  };
  const uid_t me = ::geteuid();
  const Case cases[] = {
      {"a folder above closed to others", false, above_with(0755, me, ::getegid()), true},
      {"a folder above every account may write, sticky", false, above_with(01777, me, ::getegid()), true},
      {"a folder above every account may write", false, above_with(0777, me, ::getegid()), false},
      {"a folder above another account's group may write", true, above_with(0775, me, quelby::testing::others_group()), false},
      {"a folder above of another account", true, above_with(0755, other_account_uid, other_account_uid), false},
      {"a link on the way in a folder every account may write", false, link_in(0777, me), false},
      {"a link on the way of another account, in a sticky folder", true, link_in(01777, other_account_uid), false},
      {"a link on the way of this account, in a sticky folder", false, link_in(01777, me), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs root to give a folder or link another owner\n";
      continue;
    }
    const fs::path top = dir_ / ("way-" + std::to_string(n++));
    fs::create_directories(top);
    const auto [folder, deciding] = c.make(top);
    const fs::path lock = folder / "held.lock";
    auto first = FileLock::try_acquire(lock, LockKind::exclusive);
    if (c.taken) {
      ASSERT_TRUE(first) << first.error().text();
      if (root) {
        // Another account can move nothing on the way aside: the next locker waits for the first.
        (void)quelby::testing::run_as_account(other_account_uid, [&] {
          return ::rename(deciding.c_str(), (deciding.string() + ".away").c_str()) == 0 ? 0 : 1;
        });
      }
      auto second = FileLock::try_acquire(lock, LockKind::exclusive);
      ASSERT_FALSE(second) << "two holders of one lock";
      EXPECT_EQ(second.error().code, win_error::lock_violation);
      continue;
    }
    if (first && root) {
      // The attack the refusal closes: the whole folder moved aside by another account.
      (void)quelby::testing::run_as_account(other_account_uid, [&] {
        return ::rename(deciding.c_str(), (deciding.string() + ".away").c_str()) == 0 ? 0 : 1;
      });
      fs::create_directories(folder);
      EXPECT_FALSE(FileLock::try_acquire(lock, LockKind::exclusive)) << "two holders of one lock";
    }
    ASSERT_FALSE(first) << "a lock taken below a folder others may change";
    EXPECT_EQ(first.error().code, win_error::access_denied);
    EXPECT_NE(first.error().text().find(deciding.string()), std::string::npos) << first.error().text();
    auto waited = FileLock::acquire(lock, LockKind::shared, std::chrono::seconds(1));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, win_error::access_denied);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "a lock file was made there";
  }
  // A folder locked as a whole is judged by every folder above it alike.
  const fs::path open = dir_ / "open two above";
  fs::create_directories(open / "mid" / "locked");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((open / "mid" / "locked").c_str(), 0700), 0);
  auto folder = FileLock::acquire_folder(open / "mid" / "locked", std::chrono::seconds(1));
  ASSERT_FALSE(folder) << "a folder locked where others may move the folder above it";
  EXPECT_EQ(folder.error().code, win_error::access_denied);
  EXPECT_NE(folder.error().text().find(open.string()), std::string::npos) << folder.error().text();
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  EXPECT_TRUE(FileLock::acquire_folder(open / "mid" / "locked", quelby::testing::eventually_limit));
}

// A lock file removed while a waiter waits for it guards nothing any more: the next locker makes a
// new one at the name. The waiter then holds no lock of the unlinked file but waits for, and takes,
// the lock of the file at the name, so two holders never hold "the lock" at once.
TEST_F(FilesTest, ALockFileRemovedWhileOneWaitsIsOpenedAgainAndLockedThere) {
  const fs::path path = dir_ / "removed.lock";
  auto first = FileLock::acquire(path, LockKind::exclusive);
  ASSERT_TRUE(first) << first.error().text();
  struct stat removed {};
  ASSERT_EQ(::fstat(first->fd(), &removed), 0);
  // Descriptors of this process that are open on the file `st` describes.
  auto open_on = [](const struct stat& st) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      struct stat seen {};
      if (::stat(entry.path().c_str(), &seen) == 0 && seen.st_ino == st.st_ino && seen.st_dev == st.st_dev) ++count;
    }
    return count;
  };
  auto waiter = std::async(std::launch::async, [&] { return FileLock::acquire(path, LockKind::exclusive); });
  ASSERT_TRUE(testing::eventually([&] { return open_on(removed) >= 2; })) << "the waiter never opened the lock file";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto second = FileLock::try_acquire(path, LockKind::exclusive);
  ASSERT_TRUE(second) << second.error().text();
  struct stat at_name {};
  ASSERT_EQ(::fstat(second->fd(), &at_name), 0);
  first->unlock();
  // The waiter left the unlinked file and now waits on the one the second holder holds.
  ASSERT_TRUE(testing::eventually([&] { return open_on(removed) == 0 && open_on(at_name) >= 2; }))
      << "the waiter still holds or waits on the removed file";
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the waiter took a lock while the second holder held it";
  second->unlock();
  auto got = testing::value_within(waiter, "the waiter's lock once the second holder let go");

  ASSERT_TRUE(got) << got.error().text();
  struct stat held {};
  ASSERT_EQ(::fstat(got->fd(), &held), 0);
  EXPECT_EQ(held.st_ino, at_name.st_ino);
}

// The owner's fallback folder, once known, is found without listing the shared folder that every
// account may fill: a lookup that cannot list it (another account made it unreadable, here by a
// mode; in life by a million names) still finds the folder, for the account and for root acting
// for it, and a note another account plants or that names a folder not the account's is passed
// over.
TEST_F(FilesTest, AnAccountsFallbackFolderIsFoundWithoutListingTheSharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  constexpr uid_t owner = 1000;
  using quelby::testing::other_account_uid;
  using quelby::testing::run_as_account;
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(owner));
  ASSERT_NO_FATAL_FAILURE(make_shared_folder_for(owner));
  const fs::path local = known_folder_location(KnownFolder::LocalAppData);
  const fs::path shared = shared_folder();
  const AccountFolderPlace place{shared, "owner", owner};
  const AccountFolderPlace later{shared, "later", owner};
  const std::string shared_text = shared.string();
  // Another account takes the plain names first, and plants a fallback-like folder of its own that
  // sorts before anything the owner makes.
  ASSERT_EQ(run_as_account(other_account_uid, [&] {
              for (const char* name : {"/owner", "/later", "/owner.0000000000000000"}) {
                if (::mkdir((shared_text + name).c_str(), 0777) != 0) return 1;
              }
              return 0;
            }),
            0);

  // Found (and made) once by listing, as the owner.
  auto lookup = [](const AccountFolderPlace& where, bool create) -> std::optional<fs::path> {
    auto found = find_account_folder(where, create);
    if (!found || !*found) return std::nullopt;
    return **found;
  };
  int made[2];
  ASSERT_EQ(::pipe(made), 0);
  ASSERT_EQ(run_as_account(owner, [&] {
              auto folder = lookup(place, true);
              if (!folder) return 1;
              std::string text = folder->string();
              return ::write(made[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 2;
            }),
            0);
  ::close(made[1]);
  char buffer[4096];
  ssize_t got = ::read(made[0], buffer, sizeof buffer);
  ::close(made[0]);
  ASSERT_GT(got, 0);
  const fs::path fallback(std::string(buffer, static_cast<size_t>(got)));
  EXPECT_NE(fallback.filename(), "owner.0000000000000000");
  // A lookup that finds no fallback for "later" notes that too, and a fallback made afterwards is
  // still found.
  EXPECT_EQ(lookup(later, false), std::nullopt);

  // The shared folder can no longer be listed by the owner.
  ASSERT_EQ(::chmod(shared.c_str(), 01733), 0);
  const std::string expected = fallback.string();
  EXPECT_EQ(run_as_account(owner, [&] {
              for (int k = 0; k < 3; ++k) {
                auto folder = lookup(place, false);
                if (!folder || folder->string() != expected) return 1;
              }
              return 0;
            }),
            0)
      << "the owner's lookup listed the shared folder";
  // Root acting for the owner reads the same note.
  EXPECT_EQ(run_as_account(0, [&] { return lookup(place, false) == fallback ? 0 : 1; }), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto made_later = lookup(later, true);
  ASSERT_TRUE(made_later);
  EXPECT_EQ(lookup(later, false), made_later);

  // A note that names the other account's folder is looked past: the folder is not the owner's.
  const fs::path notes = local / "stand-in-account-folders";
  for (const auto& entry : fs::directory_iterator(notes)) {
    std::ofstream(entry.path(), std::ios::trunc) << "owner.0000000000000000";
  }
  EXPECT_EQ(run_as_account(owner, [&] { return lookup(place, false) == fallback ? 0 : 1; }), 0);
  EXPECT_EQ(lookup(place, false), fallback);

  // The owner swaps its note folder for a link elsewhere: root acting for it writes nothing there.
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string notes_text = notes.string();
  const std::string elsewhere_text = elsewhere.string();
  ASSERT_EQ(run_as_account(owner, [&] {
              if (::rename(notes_text.c_str(), (notes_text + ".old").c_str()) != 0) return 1;
              return ::symlink(elsewhere_text.c_str(), notes_text.c_str()) == 0 ? 0 : 2;
            }),
            0);
  // (Another mode is another place to this process: it lists, finds and notes afresh.)
  EXPECT_EQ(lookup({shared, "owner", owner, 0750}, false), fallback);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Without a note to answer, an account's fallback folder is found by listing the shared folder: a
// listing that fails is an error naming that folder, never "the account has none" (noted so, it
// would hide the folder that holds the account's files from every later lookup).
TEST_F(FilesTest, ASharedFolderThatCannotBeListedIsNeverTakenForNoFallbackFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  constexpr uid_t owner = 1000;
  using quelby::testing::other_account_uid;
  using quelby::testing::run_as_account;
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(owner));
  ASSERT_NO_FATAL_FAILURE(make_shared_folder_for(owner));
  const fs::path local = known_folder_location(KnownFolder::LocalAppData);
  const fs::path shared = shared_folder();
  const AccountFolderPlace place{shared, "owner", owner};
  const std::string plain = (shared / "owner").string();
  ASSERT_EQ(run_as_account(other_account_uid, [&] { return ::mkdir(plain.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  auto made = find_account_folder(place, true);
  ASSERT_TRUE(made && *made) << (made ? "none" : made.error().text());
  const fs::path fallback = **made;
  // The notes go, and the lookups are of another mode, which this process has not found yet: only a
  // listing can answer them.
  std::error_code gone;
  fs::remove_all(local / "stand-in-account-folders", gone);
  const AccountFolderPlace unknown{shared, "owner", owner, 0750};
  for (const int cause : {EIO, EACCES}) {
    SCOPED_TRACE(cause);
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "shared$", .error = cause, .sticky = true, .listings = true});
    auto found = find_account_folder(unknown, false);
    ASSERT_FALSE(found) << (*found ? found->value().string() : "none");
    EXPECT_NE(found.error().text().find(shared.string()), std::string::npos) << found.error().text();
    auto made_again = find_account_folder(unknown, true);
    ASSERT_FALSE(made_again) << "a second folder made beside " << fallback;
  }
  auto found = find_account_folder(unknown, false);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->value_or(""), fallback);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What the platform makes for itself has the mode it asks for whatever umask the program was started
// with: under an open one a file every account may write would be refused by its own readers for
// good (a machine hive, say), under a strict one a file meant for others to read would be closed to
// them. Each creation runs in a forked child under the umask; what it made is then read back by the
// test process, through the readers' own owner checks.
TEST_F(FilesTest, WhatThePlatformMakesUnderAnyUmaskHasTheModeItAskedForAndIsTaken) {
  for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path folder = dir_ / ("umask-" + std::to_string(mask));
    ASSERT_FALSE(create_folder_with_mode(folder, 0755));
    ASSERT_FALSE(create_folders_with_mode(root() / "Windows" / "System32" / "stand-in", 0755));
    put(folder / "source", "copied");
    const int made = testing::run_in_forked_child([] { return true; }, [&] {
      ::umask(mask);
      int failed = 0;
      auto step = [&failed](bool ok) { failed = failed * 2 + (ok ? 0 : 1); };
      step(bool(write_file_durable(folder / "durable.json", "durable")));
      step(bool(write_file_atomic(folder / "atomic.json", "atomic")));
      step(bool(write_file_durable_with_mode(folder / "exact.json", "exact", 0640)));
      step(bool(copy_file_new(folder / "source", folder / "copy", 0644)));
      step(bool(create_new_private_file(folder / "private")));
      step(bool(FileLock::acquire(folder / "held.lock", LockKind::exclusive, quelby::testing::eventually_limit)));
      step(!create_folders_with_mode(folder / "made" / "below", 0755));
      auto machine = create_key(RegistryHive::local_machine, "SOFTWARE\\Quelby\\Umask" + std::to_string(mask));
      step(machine && machine->set_string("Made", "under the umask"));
      return failed;
    });
    ASSERT_EQ(made, 0) << "a creation failed in the child (its bits, first step highest)";
    const std::pair<const char*, mode_t> expected[] = {
        {"durable.json", 0644}, {"atomic.json", 0644}, {"exact.json", 0640}, {"copy", 0644}, {"private", 0600},
        {"held.lock", 0600},    {"made", 0755},        {"made/below", 0755},
    };
    for (const auto& [name, mode] : expected) EXPECT_EQ(mode_of(folder / name), mode) << name;
    const fs::path hive = root() / "Windows" / "System32" / "stand-in" / "registry" / "HKLM.json";
    EXPECT_EQ(mode_of(hive), 0644);
    EXPECT_EQ(mode_of(hive.parent_path()), 0755);
    for (const char* name : {"durable.json", "atomic.json", "exact.json"}) {
      auto read = read_file_capped(folder / name, 64, Links::refuse, Owners::own_or_root);
      EXPECT_TRUE(read) << name << " is refused as the program's own: " << read.error().text();
    }
    EXPECT_TRUE(FileLock::try_acquire(folder / "held.lock", LockKind::exclusive));
    auto machine = open_key(RegistryHive::local_machine, "SOFTWARE\\Quelby\\Umask" + std::to_string(mask),
                            RegistryAccess::read);
    ASSERT_TRUE(machine) << machine.error().text();
    auto value = machine->read_string("Made");
    ASSERT_TRUE(value) << "the machine hive made under the umask is refused: " << value.error().text();
    EXPECT_EQ(*value, "under the umask");
  }
}

// Whether the process is stopped in pause(2), where a held file step keeps it.
bool paused(pid_t pid) {
  std::ifstream in(quelby::testing::proc_folder_of_own(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_pause;
}

// A write that asks for an exact mode gives the file that mode once, already without the write its
// own readers would refuse: never wider for a moment, since whoever opened it for writing then
// would keep the descriptor. Each access change of the write is held in a forked child in turn, and
// the file on its way is looked at there; as root its group is another account's, so a group
// write would be that account's too.
TEST_F(FilesTest, AnExactModeIsGivenOnceAndIsNeverWiderOnTheWay) {
  ::chmod(dir_.c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir_.c_str(), static_cast<uid_t>(-1), testing::other_account_uid), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 02755), 0);
  }
  const fs::path file = dir_ / "exact.json";
  const auto write = [&] { return write_file_durable_with_mode(file, "exact", 0666); };
  const auto changes = testing::count_access_changes("exact.json", [&] { ASSERT_TRUE(write()); });
  ASSERT_FALSE(changes.empty());
  const mode_t final_mode = mode_of(file);
  EXPECT_EQ(final_mode & (S_IWOTH | S_IWGRP), 0u) << std::oct << final_mode;
  fs::remove(file);
  for (std::size_t held = 1; held <= changes.size(); ++held) {
    SCOPED_TRACE("access change " + std::to_string(held) + " held");
    testing::RunThroughNote note;
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(child, 0);
    if (child == 0) {
      note.take_in_child();
      testing::arm_file_fault({.nth = static_cast<int>(held), .text = "exact.json", .modes = true, .hold = true});
      testing::tell_run_through(write());
      ::_exit(3);
    }
    const bool stopped = testing::eventually([&] { return paused(child); });
    std::vector<std::pair<std::string, mode_t>> seen;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("exact.json")) seen.emplace_back(entry.path().filename(), mode_of(entry.path()));
    }
    quelby::testing::signal_own_child(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(stopped) << "the write never reached the held change; " << note.said();
    for (const auto& [name, mode] : seen) EXPECT_EQ(mode & (S_IWOTH | S_IWGRP), 0u) << name << " " << std::oct << mode;
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
  }
}

// A folder of an account's that the stand-ins refuse is named with the cause, so that whoever is
// shown the refusal (a key, a task, a hive of the account's) learns which folder to put right.
TEST_F(FilesTest, AnAccountFolderThatIsRefusedIsNamedWithTheCause) {
  struct Row {
    const char* name;
    mode_t shared_mode;
    mode_t own_mode;
    bool shared_refused;
    const char* cause;
  };
  const Row rows[] = {
      {"its own folder open beyond its mode", 01777, 0770, false, " is open to other accounts beyond its mode"},
      {"the shared folder open without its sticky bit", 0777, 0700, true, " may be changed by another account"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path shared = dir_ / row.name;
    ASSERT_TRUE(find_account_folder({shared, "S-1-5-21-7", ::geteuid()}, true));
    ASSERT_EQ(::chmod((shared / "S-1-5-21-7").c_str(), row.own_mode), 0);
    ASSERT_EQ(::chmod(shared.c_str(), row.shared_mode), 0);
    auto found = find_account_folder({shared, "S-1-5-21-7", ::geteuid()}, false);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, win_error::access_denied);
    const fs::path named = row.shared_refused ? shared : shared / "S-1-5-21-7";
    EXPECT_EQ(found.error().text(), "Access is denied. " + named.string() + row.cause + " (os error 5)");
  }
}

}  // namespace
}  // namespace quelby::platform

namespace quelby::platform {
namespace {

// A folder whose inheritable list keeps other accounts out (as the service table's, the log
// folder's and the protected program folders' lists do) hands that down to what is made in it,
// whatever mode the maker asks for: a new shared file, a copy and a sibling on its way are never
// readable by accounts the list leaves out.
TEST_F(FilesTest, AFolderWhoseListKeepsOthersOutKeepsThemOutOfWhatIsMadeInIt) {
  const std::string other_group = std::to_string(testing::other_account_uid);
  const std::pair<const char*, std::string> lists[] = {
      {"owner only", "u::rwx,g::---,o::---"},
      {"owner and a named group", "u::rwx,g::---,g:" + other_group + ":r-x,m::r-x,o::---"},
      {"the service table's", ""},
  };
  put(dir_ / "source", "copied");
  for (const auto& [name, list] : lists) {
    SCOPED_TRACE(name);
    ScopedUmask umask(022);
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    if (list.empty()) {
      ASSERT_TRUE(apply_protected_dacl(folder, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
    } else {
      acl_t inheritable = ::acl_from_text(list.c_str());
      ASSERT_NE(inheritable, nullptr);
      ASSERT_EQ(::acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, inheritable), 0);
      ::acl_free(inheritable);
    }
    ASSERT_TRUE(write_file_atomic(folder / "atomic.json", "atomic"));
    ASSERT_TRUE(write_file_durable(folder / "durable.json", "durable"));
    ASSERT_TRUE(copy_file_new(dir_ / "source", folder / "copy", 0644));
    ASSERT_FALSE(create_folder_with_mode(folder / "folder", 0755));
    ASSERT_FALSE(create_folders_with_mode(folder / "folders" / "below", 0755));
    for (const char* made : {"atomic.json", "durable.json", "copy", "folder", "folders", "folders/below"}) {
      EXPECT_EQ(mode_of(folder / made) & S_IRWXO, 0u) << made << " " << std::oct << mode_of(folder / made);
    }
    // A folder for its owner alone is exactly that whatever the list hands down.
    ASSERT_FALSE(create_folder_with_mode(folder / "private", 0700));
    EXPECT_EQ(mode_of(folder / "private") & 0777, 0700u);
  }
}

}  // namespace
}  // namespace quelby::platform

namespace quelby::platform {
namespace {

// A file made but not given its mode (the disk gone read-only, a file server refusing the change)
// is neither left behind nor used: each maker answers the failure with its cause and nothing is at
// the name afterwards, so the next call with the fault gone makes it anew.
TEST_F(FilesTest, AFileMadeButNotGivenItsModeIsNeitherLeftNorUsed) {
  put(dir_ / "source", "copied");
  const std::pair<const char*, std::function<bool(const fs::path&)>> makers[] = {
      {"lock", [](const fs::path& p) { return bool(FileLock::acquire(p, LockKind::exclusive, quelby::testing::eventually_limit)); }},
      {"private", [](const fs::path& p) { return bool(create_new_private_file(p)); }},
      {"copy", [&](const fs::path& p) { return bool(copy_file_new(dir_ / "source", p, 0644)); }},
  };
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / (std::string(name) + ".made");
    {
      testing::FileFaultScope fault({.nth = 1, .text = path.filename().string(), .error = EIO, .modes = true});
      EXPECT_FALSE(make(path));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "left behind";
    EXPECT_TRUE(make(path));
  }
}


// A look that failed (a folder the process may not search, a loop of links, a failing disk) is an
// error in every look of the platform, never "not there": nothing is made anew, refused as another
// cause, answered missing or searched past on its word.
TEST_F(FilesTest, ALookThatFailsIsAnsweredWithItsCauseNeverAsAbsent) {
  const std::string io_error = os_error_from_errno(EIO).text();
  const fs::path file = dir_ / "file";
  const fs::path folder = dir_ / "folder";
  put(file, "x");
  fs::create_directories(folder);
  EXPECT_EQ(*name_type(file), fs::file_type::regular);
  EXPECT_EQ(*path_type(folder), fs::file_type::directory);
  EXPECT_EQ(*name_type(dir_ / "absent"), fs::file_type::not_found);
  EXPECT_EQ(*path_type(file / "below"), fs::file_type::not_found);

  // PATH: a first folder whose look fails, a second that holds the program.
  const fs::path first = dir_ / "first";
  const fs::path second = dir_ / "second";
  for (const auto& bin : {first, second}) {
    fs::create_directories(bin);
    put(bin / "quelby-probe-tool", "#!/bin/sh\n");
    ::chmod((bin / "quelby-probe-tool").c_str(), 0755);
  }
  const quelby::testing::ScopedEnv search("PATH", first.string() + ":" + second.string());

  struct Case {
    const char* what;
    fs::path looked_at;
    int error;
    std::function<std::string()> run;  // what the step answered
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"name_type", file, EIO, [&] { auto t = name_type(file); return t ? std::string("answered") : t.error().text(); },
       io_error},
      {"path_type", folder, EIO,
       [&] { auto t = path_type(folder); return t ? std::string("answered") : t.error().text(); }, io_error},
      {"folders made", folder, EIO,
       [&] { return os_error_from_errno(create_folders_with_mode(folder, 0700).value()).text(); }, io_error},
      {"known folder", root() / "ProgramData", EIO,
       [&] {
         auto found = known_folder_path(KnownFolder::ProgramData);
         return found ? std::string("found") : found.error();
       },
       "SHGetKnownFolderPath failed: 0x80004005: " + io_error},
      {"search past a failing disk", first / "quelby-probe-tool", EIO,
       [&] { return find_on_path("quelby-probe-tool").value_or("none").string(); }, "none"},
      {"search past a folder it may not search", first / "quelby-probe-tool", EACCES,
       [&] { return find_on_path("quelby-probe-tool").value_or("none").string(); },
       (second / "quelby-probe-tool").string()},
  };
  for (const auto& c : cases) {
    std::string answered;
    {
      testing::FileFaultScope failing(
          {.nth = 1, .text = c.looked_at.string() + "$", .error = c.error, .sticky = true, .looks = true});
      answered = c.run();
    }
    EXPECT_EQ(answered, c.expected) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(folder));
}

// What a folder holds, by name (hidden names too), for the set-aside tests below.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> held;
  for (const auto& entry : fs::directory_iterator(folder)) held[entry.path().filename().string()] = slurp(entry.path());
  return held;
}

// Whether every one of `bytes` is held under a name the store or its owner sees (the store's own
// name or one of its copies), and nothing is left under a hidden name but a second name of the
// store's file itself (a set-aside by a second name killed before it took its own back: nothing is
// lost, and the next set-aside of the store removes it).
::testing::AssertionResult all_kept_where_seen(const fs::path& folder, const std::string& store,
                                               const std::vector<std::string>& bytes,
                                               const std::string& unsaved_bytes = {}) {
  const auto held = contents_of(folder);
  struct stat store_st {};
  const bool store_there = ::lstat((folder / store).c_str(), &store_st) == 0;
  for (const auto& [name, content] : held) {
    struct stat st {};
    const bool second_name_of_store = store_there && ::lstat((folder / name).c_str(), &st) == 0 &&
                                      st.st_dev == store_st.st_dev && st.st_ino == store_st.st_ino;
    // A second name of a copy kept already holds nothing that is not seen either.
    bool second_name_of_copy = false;
    for (const auto& [other, ignored] : held) {
      struct stat other_st {};
      second_name_of_copy = second_name_of_copy ||
                            (other.starts_with(store + ".torn") && ::lstat((folder / other).c_str(), &other_st) == 0 &&
                             ::lstat((folder / name).c_str(), &st) == 0 && st.st_ino == other_st.st_ino &&
                             st.st_dev == other_st.st_dev);
    }
    // What a killed writer was about to save, never answered saved, is nobody's yet.
    const bool unsaved = !unsaved_bytes.empty() && unsaved_bytes.starts_with(content);
    if (name.starts_with(".") && !second_name_of_store && !second_name_of_copy && !unsaved) {
      return ::testing::AssertionFailure() << "left under a hidden name: " << name;
    }
  }
  for (const std::string& wanted : bytes) {
    bool found = false;
    for (const auto& [name, content] : held) {
      found = found || ((name == store || name.starts_with(store + ".torn")) && content == wanted);
    }
    if (!found) return ::testing::AssertionFailure() << "\"" << wanted << "\" is kept nowhere the owner sees";
  }
  return ::testing::AssertionSuccess();
}

JudgedFile identity_of(const fs::path& path) {
  auto identity = judged_file_at(path);
  EXPECT_TRUE(identity.has_value()) << path;
  return identity.value_or(JudgedFile{});
}

// The set-asides walked: each form, as a store calls it, with the copy it keeps the file as
// (beside "store.json", under a name the owner sees as one of its copies).
struct SetAsideForm {
  const char* name;
  std::function<OsResult<fs::path>(const fs::path&, const JudgedFile&)> set_aside;
};
const std::vector<SetAsideForm>& set_aside_forms() {
  static const std::vector<SetAsideForm> forms = {
      {"set_torn_file_aside", [](const fs::path& store, const JudgedFile& judged) {
         return set_torn_file_aside(store, judged);
       }},
      {"set_torn_file_aside with a copy name", [](const fs::path& store, const JudgedFile& judged) {
         return set_torn_file_aside(store, judged, store.parent_path() / "store.json.torn-given");
       }},
      {"set_torn_file_aside_by_a_second_name", [](const fs::path& store, const JudgedFile& judged) {
         return set_torn_file_aside_by_a_second_name(store, judged);
       }},
      {"set_judged_file_aside_as", [](const fs::path& store, const JudgedFile& judged) -> OsResult<fs::path> {
         const fs::path copy = store.parent_path() / "store.json.torn-as";
         if (auto moved = set_judged_file_aside_as(store, judged, copy); !moved) return std::unexpected(moved.error());
         return copy;
       }},
  };
  return forms;
}

// The writes a store makes once it judged its file torn, walked as the store calls them: the torn
// file set aside and the new one created where none is, or the torn file kept by a second name, the
// new one written to a temporary of the writer's own and put in the torn one's place (also on a file
// system that cannot exchange two names, or that can neither exchange two names nor move one only
// where none is, whose writes then take their fallbacks). Each answers whether the new file is at
// the name.
struct TornWriteForm {
  const char* name;
  // The rename flags the file system refuses for the whole of the walk (none: 0).
  unsigned refused_flags;
  // `meanwhile` runs between the set-aside and the write, as another writer's save lands there.
  std::function<OsStatus(const fs::path&, const JudgedFile&, const std::string&, const std::function<void()>&)> write;
};
const std::vector<TornWriteForm>& torn_write_forms() {
  static const auto replace_judged = [](const fs::path& store, const JudgedFile& judged, const std::string& bytes,
                                        const std::function<void()>& meanwhile) -> OsStatus {
    if (auto kept = set_torn_file_aside_by_a_second_name(store, judged); !kept) return std::unexpected(kept.error());
    if (meanwhile) meanwhile();
    // The caller's own temporary, named and swept as a store's writer names and sweeps its own.
    const std::string start = "." + store.filename().string() + ".";
    remove_abandoned_temporaries(store.parent_path(), start, ".tmp", OwnTemporaries::kept);
    const fs::path temporary = store.parent_path() / (start + temporary_writer_tag() + ".tmp");
    if (auto written = write_new_file_whole(temporary, bytes); !written) return written;
    return replace_judged_file(store, judged, temporary);
  };
  static const std::vector<TornWriteForm> forms = {
      {"set_torn_file_aside, then write_file_where_none", 0,
       [](const fs::path& store, const JudgedFile& judged, const std::string& bytes,
          const std::function<void()>& meanwhile) -> OsStatus {
         if (auto kept = set_torn_file_aside(store, judged); !kept) return std::unexpected(kept.error());
         if (meanwhile) meanwhile();
         return write_file_where_none(store, bytes);
       }},
      {"a second name, then replace_judged_file", 0, replace_judged},
      {"a second name, then replace_judged_file where names cannot be exchanged", RENAME_EXCHANGE, replace_judged},
      {"a second name, then replace_judged_file where names can be neither exchanged nor moved only where none is",
       RENAME_EXCHANGE | RENAME_NOREPLACE, replace_judged},
      {"a second name, then replace_read_file", 0,
       [](const fs::path& store, const JudgedFile& judged, const std::string& bytes,
          const std::function<void()>& meanwhile) -> OsStatus {
         if (auto kept = set_torn_file_aside_by_a_second_name(store, judged); !kept) return std::unexpected(kept.error());
         if (meanwhile) meanwhile();
         return replace_read_file(store, judged, bytes);
       }},
  };
  return forms;
}


// Writers in several processes that each read the store whole (in a folder closed to other accounts), add an entry of their own and put
// the result in place of the very file they read (again where another saved meanwhile), as every
// store that reads its file intact changes it. Every change a writer was told is saved is in the
// store at the end: none is built on a file another writer had in place only for a moment before
// it gave the name back.
TEST_F(FilesTest, ChangesOfWritersInSeveralProcessesThatWereAnsweredSavedAllStay) {
  // A store's folder, closed to other accounts as the stores' own are.
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  const fs::path store = dir_ / "store.txt";
  put(store, "");
  constexpr int writers = 4;
  constexpr int changes = 150;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char go = 0;
      (void)!::read(start[0], &go, 1);
      int saved = 0;
      for (int c = 0; c < changes; ++c) {
        for (int round = 0;; ++round) {
          if (round > 100000) ::_exit(3);
          JudgedFile judged;
          auto read = read_file_capped(store, 1 << 20, Links::refuse, Owners::anyone, judged);
          if (!read) ::_exit(4);
          auto replaced = replace_read_file(store, judged, *read + std::to_string(w) + "-" + std::to_string(c) + "\n");
          if (replaced) break;
          if (replaced.error().code != win_error::sharing_violation) ::_exit(5);
        }
        ++saved;
      }
      ::_exit(saved == changes ? 0 : 6);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer ended with " << status;
  }
  std::set<std::string> entries;
  std::istringstream lines(slurp(store));
  for (std::string line; std::getline(lines, line);) entries.insert(line);
  std::vector<std::string> lost;
  for (int w = 0; w < writers; ++w) {
    for (int c = 0; c < changes; ++c) {
      const std::string entry = std::to_string(w) + "-" + std::to_string(c);
      if (!entries.contains(entry)) lost.push_back(entry);
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " changes answered saved are not in the store, the first "
                            << lost.front();
  // Nothing of the writers' is left beside it: no temporary, no hidden name, no copy.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"store.txt"});
}

// A store's folder another account may open is one it may lock for ever: a change of a store there
// never waits on that lock (a panic on its way to the abort writes its record there).
TEST_F(FilesTest, AStoreInAFolderOthersMayOpenIsChangedWhileAnotherHoldsTheFolderLocked) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path store = dir_ / "record.json";
  put(store, "old");
  const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  JudgedFile judged;
  ASSERT_TRUE(read_file_capped(store, 64, Links::refuse, Owners::anyone, judged));
  auto replaced = replace_read_file(store, judged, "new");
  ::close(held);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(slurp(store), "new");
}

// A store changed in place of the very file it read never opens that file wider than it was, as a
// rewrite by its name never does: the readers its access list names stay its readers (no more, no
// fewer), and the access it records for the stand-ins' own checks stays with it.
TEST_F(FilesTest, AStoreChangedInPlaceOfTheFileItReadKeepsWhoMayReadIt) {
  struct Case {
    const char* name;
    const char* access;  // the file's access list (the text form)
    bool recorded;       // whether it carries a recorded access of the stand-ins'
  };
  const Case cases[] = {
      {"owner only", "u::rw-,g::---,o::---", false},
      {"owner and one more reader", "u::rw-,u:65534:r--,g::---,m::r--,o::---", false},
      {"owner only, with a recorded access", "u::rw-,g::---,o::---", true},
  };
  ScopedUmask umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store = dir_ / (std::string(c.name) + ".json");
    put(store, "old");
    acl_t access = ::acl_from_text(c.access);
    ASSERT_NE(access, nullptr);
    ASSERT_EQ(::acl_set_file(store.c_str(), ACL_TYPE_ACCESS, access), 0);
    ::acl_free(access);
    const std::string recorded = "D:P(A;;FA;;;SY)";
    if (c.recorded) {
      ASSERT_EQ(::setxattr(store.c_str(), recorded_dacl_xattr, recorded.data(), recorded.size(), 0), 0);
    }
    JudgedFile judged;
    ASSERT_TRUE(read_file_capped(store, 64, Links::refuse, Owners::anyone, judged));
    ASSERT_TRUE(replace_read_file(store, judged, "new"));
    EXPECT_EQ(slurp(store), "new");
    acl_t now = ::acl_get_file(store.c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(now, nullptr);
    char* text = ::acl_to_any_text(now, nullptr, ',', 0);
    acl_t wanted = ::acl_from_text(c.access);
    char* wanted_text = ::acl_to_any_text(wanted, nullptr, ',', 0);
    EXPECT_STREQ(text, wanted_text);
    ::acl_free(text);
    ::acl_free(wanted_text);
    ::acl_free(wanted);
    ::acl_free(now);
    char kept[256];
    const ssize_t got = ::getxattr(store.c_str(), recorded_dacl_xattr, kept, sizeof kept);
    if (c.recorded) {
      EXPECT_EQ(got >= 0 ? std::string(kept, static_cast<std::size_t>(got)) : std::string("none"), recorded);
    } else {
      EXPECT_LT(got, 0);
    }
  }
}

// Where a forked child running a set-aside is killed: at the Nth step that changes the folder (a
// move, a second name, a file made), or at the Nth removal of a name in it.
enum class Kills { at_changes, at_removals };

class SetAsideTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    store_ = dir_ / "store.json";
    good_source_ = root() / "good-save";
  }
  // The store as a reader finds it torn, `earlier` tears kept beside it already; answers what the
  // reader judged.
  JudgedFile torn_store(int earlier) {
    for (int n = 1; n <= earlier; ++n) {
      put(store_, "{earlier tear " + std::to_string(n));
      const JudgedFile kept = identity_of(store_);
      EXPECT_TRUE(set_torn_file_aside(store_, kept).has_value());
    }
    put(store_, torn_);
    return identity_of(store_);
  }
  // The good save another writer made after the reader judged the store torn: a new file at the
  // name (a second name of one made beside the folder, so that it is no rename into the folder),
  // which the set-aside takes by mistake and must put back.
  void save_good_file() const {
    ::unlink(store_.c_str());
    EXPECT_EQ(::link(good_source_.c_str(), store_.c_str()), 0);
  }
  std::vector<std::string> earlier_tears(int earlier) const {
    std::vector<std::string> tears;
    for (int n = 1; n <= earlier; ++n) tears.push_back("{earlier tear " + std::to_string(n));
    return tears;
  }
  // Runs `work` in a forked child killed outright right before its `nth` step of `kills` in the
  // folder, counted in `walk` with what the work told when it ran through; true when it was killed.
  bool killed_at_step(Kills kills, int nth, testing::KillWalk& walk, const std::function<void()>& work) const {
    testing::RunThroughNote note;
    const pid_t child = testing::fork_test_child(testing::ChildRuns::test_code);
    if (child < 0) return false;
    if (child == 0) {
      note.take_in_child();
      if (kills == Kills::at_changes) {
        testing::arm_file_fault({.nth = nth, .text = dir_.string() + "/", .at_step = [] { ::kill(::getpid(), SIGKILL); }});
      } else {
        testing::arm_kill_at_removal(nth, dir_.string() + "/");
      }
      work();
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const std::string told = killed ? std::string() : note.said();
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status << "; its work telling: " << told;
    walk.count_round(killed, killed ? std::string() : "; its last unkilled round's work telling: " + told);
    return killed;
  }
  // What the store's next reader does: reads it, and sets it aside when it is torn.
  void next_reader() const {
    JudgedFile judged;
    auto read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
    if (read && *read != good_) (void)set_torn_file_aside(store_, judged);
  }

  // What the store's next writer does: reads it and, finding it torn or missing, writes `bytes` in
  // its place as `form` does (where none is, when the name is empty).
  void next_writer(const TornWriteForm& form, const std::string& bytes) const {
    JudgedFile judged;
    auto read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
    if (!read && read.error().code == win_error::file_not_found) {
      EXPECT_TRUE(write_file_where_none(store_, bytes).has_value());
    } else if (read && *read != good_ && *read != bytes) {
      auto again = form.write(store_, judged, bytes, {});
      EXPECT_TRUE(again.has_value()) << again.error().text();
    }
  }

  fs::path store_;
  fs::path good_source_;
  const std::string torn_ = "{\"autom";
  const std::string good_ = "{\"automatic\": false}";
};

// A set-aside killed at any of its steps loses nothing: the torn file and a good save that landed
// at the name as it was taken are each at the store's name or a copy the owner sees, once the next
// reader of the store has been, and nothing is left under a hidden name of the killed writer. With
// all but the last copy taken the move goes through a name of the writer's own, which a kill there
// used to leave for nobody.
TEST_F(SetAsideTest, AKillAtEveryStepLosesNothingAndTheNextReaderKeepsWhatItTookWhereTheOwnerSeesIt) {
  struct Case {
    const char* what;
    int earlier;
    bool good_saved_meanwhile;
  } cases[] = {{"the first tear", 0, false},
               {"the first tear, a good save landing", 0, true},
               {"the last free copy", torn_copies_kept - 1, false},
               {"the last free copy, a good save landing", torn_copies_kept - 1, true},
               {"every copy taken", torn_copies_kept, false},
               {"every copy taken, a good save landing", torn_copies_kept, true}};
  for (const SetAsideForm& form : set_aside_forms()) {
    for (const Case& c : cases) {
      // One walk over both kinds: most set-asides remove nothing.
      testing::KillWalk walk;
      for (const Kills kills : {Kills::at_changes, Kills::at_removals}) {
        for (int nth = 1;; ++nth) {
          SCOPED_TRACE(std::string(form.name) + ", " + c.what + ", killed at " +
                       (kills == Kills::at_changes ? "change " : "removal ") + std::to_string(nth));
          fs::remove_all(dir_);
          fs::create_directories(dir_);
          put(good_source_, good_);
          const JudgedFile judged = torn_store(c.earlier);
          if (c.good_saved_meanwhile) save_good_file();
          const bool killed =
              killed_at_step(kills, nth, walk, [&] { testing::tell_run_through(form.set_aside(store_, judged)); });
          next_reader();
          std::vector<std::string> kept = earlier_tears(c.earlier);
          // Once every number is taken the last, the newest tear's, gives way, as for any tear.
          if (c.earlier == torn_copies_kept) kept.pop_back();
          kept.push_back(c.good_saved_meanwhile ? good_ : torn_);
          EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", kept));
          if (!killed) break;
        }
      }
    }
  }
}

// A set-aside whose disk fails at any step (a move, a second name, the look that tells what a move
// took) answers a failure naming the file, or the copy it kept; nothing is lost, and the next
// reader with the disk well again keeps everything where the owner sees it.
TEST_F(SetAsideTest, AFailingDiskAtEveryStepIsAnsweredNamingTheFileAndLosesNothing) {
  struct Case {
    const char* what;
    bool good_saved_meanwhile;
    bool looks;
    int error;
  } cases[] = {{"a move failing, disk full", false, false, ENOSPC},
               {"a move failing, disk failing", false, false, EIO},
               {"a move failing, a good save landing", true, false, EIO},
               {"a look failing", false, true, EIO},
               {"a look failing, a good save landing", true, true, EIO}};
  for (const Case& c : cases) {
    for (const SetAsideForm& form : set_aside_forms()) {
      testing::FileFaultWalk walk;
      for (int nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(std::string(form.name) + ", " + c.what + ", step " + std::to_string(nth));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        put(good_source_, good_);
        const JudgedFile judged = torn_store(0);
        if (c.good_saved_meanwhile) save_good_file();
        OsResult<fs::path> answer = std::unexpected(OsError{});
        {
          // The walk goes past the set-aside's last step; those rounds fire nothing.
          testing::FileFaultScope fault({.nth = nth, .text = dir_.string() + "/", .error = c.error, .looks = c.looks,
                                         .may_not_fire = true},
                                        walk);
          answer = form.set_aside(store_, judged);
        }
        if (answer) {
          EXPECT_FALSE(c.good_saved_meanwhile) << "a good file answered kept as torn: " << *answer;
          EXPECT_EQ(slurp(*answer), torn_) << "answered kept as " << *answer;
        } else {
          EXPECT_NE(answer.error().text().find(dir_.string()), std::string::npos)
              << "names no file: " << answer.error().text();
          // A look that failed tells nothing of what the name holds: its cause is the answer.
          if (c.looks && !c.good_saved_meanwhile) {
            EXPECT_NE(answer.error().code, win_error::sharing_violation) << answer.error().text();
          }
        }
        next_reader();
        EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", {c.good_saved_meanwhile ? good_ : torn_}));
      }
    }
  }
}

// The removals of a file a store read, walked like the set-asides by the kill and disk-fault
// tables below.
struct RemovalForm {
  const char* name;
  std::function<OsStatus(const fs::path&, const JudgedFile&)> remove;
};
const std::vector<RemovalForm>& removal_forms() {
  static const std::vector<RemovalForm> forms = {
      {"remove_read_file", [](const fs::path& store, const JudgedFile& judged) { return remove_read_file(store, judged); }},
  };
  return forms;
}

// A removal of the file that was read takes that file only: a save another writer landed at the
// name after the read stays where the owner sees it, also where the remover is killed at any of its
// steps or its disk fails at one, and nothing is left hidden once the store's next removal ran.
TEST_F(SetAsideTest, ARemovalOfTheFileReadTakesNoSaveLandedSinceAtAnyKillOrFailingStep) {
  // What the store's next remover does: reads the name and removes what it read.
  auto next_remover = [&] {
    JudgedFile judged;
    auto read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
    if (read && *read != good_) { EXPECT_TRUE(remove_read_file(store_, judged).has_value()); }
  };
  // With no copy kept the file read leaves its name for the first copy's; with every copy but the
  // last taken, for a hidden name of the remover's own.
  for (const RemovalForm& form : removal_forms()) {
    for (const int earlier : {0, torn_copies_kept - 1}) {
      for (const bool good_saved_meanwhile : {false, true}) {
        const std::string what = std::string(form.name) + (good_saved_meanwhile ? ", a good save landing" : "") +
                                 ", " + std::to_string(earlier) + " copies kept";
        std::vector<std::string> kept = earlier_tears(earlier);
        if (good_saved_meanwhile) kept.push_back(good_);
        {
          SCOPED_TRACE(what + ", run through");
          fs::remove_all(dir_);
          fs::create_directories(dir_);
          put(good_source_, good_);
          const JudgedFile judged = torn_store(earlier);
          if (good_saved_meanwhile) save_good_file();
          auto removed = form.remove(store_, judged);
          if (good_saved_meanwhile) {
            ASSERT_FALSE(removed.has_value());
            EXPECT_EQ(removed.error().code, win_error::sharing_violation) << removed.error().text();
            EXPECT_EQ(slurp(store_), good_);
          } else {
            ASSERT_TRUE(removed.has_value()) << removed.error().text();
            EXPECT_FALSE(fs::exists(fs::symlink_status(store_)));
            // Nothing at the name is the removal done.
            EXPECT_TRUE(form.remove(store_, judged).has_value());
          }
          EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", kept));
        }
        testing::KillWalk kill_walk;
        for (const Kills kills : {Kills::at_changes, Kills::at_removals}) {
          for (int nth = 1;; ++nth) {
            SCOPED_TRACE(what + ", killed at " + (kills == Kills::at_changes ? "change " : "removal ") + std::to_string(nth));
            fs::remove_all(dir_);
            fs::create_directories(dir_);
            put(good_source_, good_);
            const JudgedFile judged = torn_store(earlier);
            if (good_saved_meanwhile) save_good_file();
            const bool killed =
                killed_at_step(kills, nth, kill_walk, [&] { testing::tell_run_through(form.remove(store_, judged)); });
            next_remover();
            EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", kept));
            if (!killed) break;
          }
        }
        for (const int error : {EIO, ENOSPC}) {
          for (const bool looks : {false, true}) {
            testing::FileFaultWalk fault_walk;
            for (int nth = 1; nth <= 12 + 2 * earlier; ++nth) {
              SCOPED_TRACE(what + (looks ? ", a look failing" : ", a step failing") + " with " + std::to_string(error) +
                           " at " + std::to_string(nth));
              fs::remove_all(dir_);
              fs::create_directories(dir_);
              put(good_source_, good_);
              const JudgedFile judged = torn_store(earlier);
              if (good_saved_meanwhile) save_good_file();
              OsStatus answer;
              {
                // The walk goes past the removal's last step; those rounds fire nothing.
                testing::FileFaultScope fault(
                    {.nth = nth, .text = dir_.string() + "/", .error = error, .looks = looks, .may_not_fire = true},
                    fault_walk);
                answer = form.remove(store_, judged);
              }
              if (answer) {
                EXPECT_FALSE(good_saved_meanwhile) << "a save landed since was answered removed";
              } else {
                EXPECT_NE(answer.error().text().find(dir_.string()), std::string::npos)
                    << "names no file: " << answer.error().text();
              }
              next_remover();
              EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", kept));
            }
          }
        }
      }
    }
  }
}

// A removal that takes the file read under a hidden name of its own (every copy but the last taken)
// holds that name as in use until its unlink: a reader of the store in this process meanwhile
// (another thread reading it, outside the store's turn) never takes the name for one a failed
// removal left and keeps the file over the last copy, the newest tear's, while the removal is
// answered failed for a file gone from its name.
TEST_F(SetAsideTest, ARemovalThroughAHiddenNameKeepsItFromAReaderOfTheStoreMeanwhile) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  const JudgedFile read = torn_store(torn_copies_kept);
  const fs::path last_copy = dir_ / ("store.json.torn." + std::to_string(torn_copies_kept));
  const std::string newest_tear = slurp(last_copy);
  ASSERT_EQ(newest_tear, "{earlier tear " + std::to_string(torn_copies_kept));
  std::optional<OsResult<std::string>> reader_found;
  OsStatus removed;
  {
    testing::FileFaultScope at_unlink({.nth = 1, .text = ".torn-copy-", .removals = true, .at_step = [&] {
                                         JudgedFile seen;
                                         reader_found = read_file_capped(store_, 1 << 20, Links::refuse,
                                                                         Owners::anyone, seen);
                                       },
                                       .kind = testing::FileStepKind::remove});
    removed = remove_read_file(store_, read);
  }
  ASSERT_TRUE(reader_found.has_value());
  EXPECT_FALSE(reader_found->has_value()) << "the reader found a file at an emptied name";
  EXPECT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(store_)));
  EXPECT_EQ(slurp(last_copy), newest_tear) << "the newest tear's copy was taken for the file removed";
  EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", earlier_tears(torn_copies_kept)));
}

// A good file taken by mistake goes back to its name; when a reader that found the name empty
// meanwhile wrote a new file there, that one stands and the one taken is kept as a copy the owner
// sees, never removed: it may be the owner's last save.
TEST_F(SetAsideTest, AGoodFileTakenByMistakeIsKeptWhenTheNameWasWrittenMeanwhile) {
  put(good_source_, good_);
  const JudgedFile judged = torn_store(0);
  save_good_file();
  const std::string defaults = "{\"automatic\": true}";
  // The put back is the second rename: the name is written anew right before it.
  testing::FileFaultScope written({.nth = 2, .text = dir_.string() + "/", .at_step = [&] {
                                     ASSERT_TRUE(write_file_atomic(store_, defaults).has_value());
                                   },
                                   .kind = testing::FileStepKind::rename});
  auto answer = set_torn_file_aside(store_, judged);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, win_error::sharing_violation) << answer.error().text();
  EXPECT_EQ(slurp(store_), defaults);
  EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", {good_, defaults}));
}

// A set-aside that took a good save by mistake gives it its name back before any writer that found
// the name empty lands a fresh file there: such a writer (one that read no file, or set a torn one
// aside) is answered that a file is there, and reads it, so the good save stays the store and is
// not left a torn copy beside the writer's defaults. At every rename of the set-aside.
TEST_F(SetAsideTest, AWriterThatFoundTheNameEmptyNeverLandsWhileAGoodSaveTakenByMistakeGoesBack) {
  // A folder closed to other accounts, as the stores' own are: where others may open it, its
  // writers take no turns.
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  put(good_source_, good_);
  const std::string defaults = "{\"automatic\": true}";
  struct Form {
    const char* name;
    std::function<OsStatus(const JudgedFile&)> set_aside;
  };
  const Form forms[] = {
      {"kept as the next torn copy",
       [&](const JudgedFile& judged) -> OsStatus {
         auto kept = set_torn_file_aside(store_, judged);
         if (!kept) return std::unexpected(kept.error());
         return {};
       }},
      {"kept as a copy of the store's own name",
       [&](const JudgedFile& judged) { return set_judged_file_aside_as(store_, judged, dir_ / "store.json.aside"); }},
  };
  // Whether some process holds the store's folder locked: a writer taking its turn waits for it.
  auto folder_held = [&] {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  };
  for (const Form& form : forms) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(form.name) + ", a writer at rename " + std::to_string(nth));
      std::vector<fs::path> earlier;
      for (const auto& entry : fs::directory_iterator(dir_)) earlier.push_back(entry.path());
      for (const auto& left : earlier) fs::remove(left);
      const JudgedFile judged = torn_store(0);
      save_good_file();
      bool reached = false;
      std::atomic<bool> done{false};
      std::optional<OsStatus> landed;
      std::thread writer;
      auto answer = [&] {
        testing::FileFaultScope at_rename({.nth = nth, .text = dir_.string() + "/", .this_thread_only = true,
                                           .at_step = [&] {
                                             reached = true;
                                             writer = std::thread([&] {
                                               landed = write_file_where_none(store_, defaults);
                                               done = true;
                                             });
                                             EXPECT_TRUE(testing::eventually([&] { return done || folder_held(); }));
                                           },
                                           // The walk's last round is past the renames the set-aside makes.
                                           .kind = testing::FileStepKind::rename, .may_not_fire = true});
        return form.set_aside(judged);
      }();
      if (writer.joinable()) writer.join();
      if (!reached) break;
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, win_error::sharing_violation) << answer.error().text();
      EXPECT_EQ(slurp(store_), good_) << "the good save was left aside for the writer's fresh file";
      ASSERT_TRUE(landed.has_value());
      ASSERT_FALSE(landed->has_value()) << "the writer landed its file where the good save stood";
      EXPECT_EQ(landed->error().code, win_error::already_exists) << landed->error().text();
    }
  }
}

// A copy name at the length a name may have keeps its numbered copies too: every tear is kept
// under a name of its own that fits, up to the copies kept.
TEST_F(SetAsideTest, ACopyNameAtTheLengthLimitKeepsEveryTearUnderANameThatFits) {
  const fs::path store = dir_ / (std::string(longest_file_name - 4, 's') + ".dat");
  const fs::path copy = dir_ / (std::string(longest_file_name - 8, 's') + ".aside.");
  ASSERT_EQ(copy.filename().string().size(), longest_file_name - 1);
  const fs::path longest_copy = dir_ / std::string(longest_file_name, 'c');
  // Empty: the store's own "<name>.torn", past the length a name may have.
  for (const fs::path& given : {copy, longest_copy, fs::path()}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::set<fs::path> copies;
    for (int tear = 1; tear <= torn_copies_kept; ++tear) {
      SCOPED_TRACE(given.filename().string().size());
      SCOPED_TRACE(tear);
      put(store, "{tear " + std::to_string(tear));
      auto kept = given.empty() ? set_torn_file_aside(store, identity_of(store))
                                : set_torn_file_aside(store, identity_of(store), given);
      ASSERT_TRUE(kept.has_value()) << kept.error().text();
      EXPECT_LE(kept->filename().string().size(), longest_file_name);
      EXPECT_EQ(slurp(*kept), "{tear " + std::to_string(tear));
      copies.insert(*kept);
    }
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(torn_copies_kept));
    // One more replaces only the newest.
    put(store, "{one more");
    auto kept = given.empty() ? set_torn_file_aside(store, identity_of(store))
                              : set_torn_file_aside(store, identity_of(store), given);
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    EXPECT_TRUE(copies.contains(*kept));
    EXPECT_EQ(contents_of(dir_).size(), static_cast<std::size_t>(torn_copies_kept));
  }
}

// Two processes that read the same torn file set it aside at once, and the one that kept it writes
// the good file: the torn bytes are kept exactly once, the good file stays at its name, in round
// after round.
TEST_F(SetAsideTest, TwoProcessesSettingTheSameTornFileAsideKeepOneCopyAndMoveNoGoodFile) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const JudgedFile judged = torn_store(0);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
      const pid_t pid = testing::fork_test_child(testing::ChildRuns::test_code);
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char byte;
        (void)::read(gate[0], &byte, 1);  // both start when the gate closes
        auto kept = set_torn_file_aside(store_, judged);
        if (kept && !write_file_atomic(store_, good_)) ::_exit(3);
        ::_exit(kept ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int kept_it = 0;
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "status " << status;
      kept_it += WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    EXPECT_GE(kept_it, 1);
    const auto held = contents_of(dir_);
    EXPECT_EQ(slurp(store_), good_);
    int torn_copies = 0;
    for (const auto& [name, content] : held) {
      EXPECT_FALSE(name.starts_with(".")) << name;
      if (name != "store.json") {
        EXPECT_NE(content, good_) << "a good file was moved to " << name;
      }
      torn_copies += content == torn_ ? 1 : 0;
    }
    EXPECT_EQ(torn_copies, 1);
  }
}

// An earlier build took a file under ".torn-copy-<writer>-<count>.tmp", a hidden name tied to no
// store. A judged read of a store beside one whose writer is gone keeps it as the store's next copy
// where it is the only name of its file (it may be the only good save left), drops it where it is a
// second name of the store or of a copy kept, and leaves one a live writer holds, a second name of
// another file and another account's file as they are.
TEST_F(SetAsideTest, AnEarlierBuildsHiddenNameOfAGoneWriterIsKeptWhereTheOwnerSeesIt) {
  const std::string gone = testing::later_writer_tag_of_this_process();
  ASSERT_FALSE(gone.empty()) << "the start of a process cannot be read here";
  enum class Names { only_its_own, the_stores, a_copys, another_files };
  struct Case {
    const char* what;
    std::string writer;
    Names names;
    bool store_there;
    bool another_account;
    bool stays;
  } cases[] = {{"the only name of its file", gone, Names::only_its_own, true, false, false},
               {"the only name of its file, the store missing", gone, Names::only_its_own, false, false, false},
               {"a second name of the store", gone, Names::the_stores, true, false, false},
               {"a second name of a copy kept", gone, Names::a_copys, true, false, false},
               {"a second name of another store's file", gone, Names::another_files, true, false, true},
               {"a live writer's", temporary_writer_tag(), Names::only_its_own, true, false, true},
               {"another account's", gone, Names::only_its_own, true, true, true}};
  const std::string hidden = "{\"automatic\": \"hidden\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.another_account && ::geteuid() != 0) {
      std::cout << "[  SKIPPED ] " << c.what << ": a file of another account is made by root only\n";
      continue;
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.store_there) put(store_, good_);
    const fs::path copy = dir_ / "store.json.torn";
    put(copy, torn_);
    const fs::path left = dir_ / (".torn-copy-" + c.writer + "-0.tmp");
    switch (c.names) {
      case Names::only_its_own: put(left, hidden); break;
      case Names::the_stores: ASSERT_EQ(::link(store_.c_str(), left.c_str()), 0); break;
      case Names::a_copys: ASSERT_EQ(::link(copy.c_str(), left.c_str()), 0); break;
      case Names::another_files:
        put(dir_ / "other.json", hidden);
        ASSERT_EQ(::link((dir_ / "other.json").c_str(), left.c_str()), 0);
        break;
    }
    if (c.another_account) { ASSERT_EQ(::chown(left.c_str(), 65534, 65534), 0); }
    JudgedFile judged;
    (void)read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
    EXPECT_EQ(fs::exists(fs::symlink_status(left)), c.stays);
    if (c.store_there) { EXPECT_EQ(slurp(store_), good_); }
    EXPECT_EQ(slurp(copy), torn_);
    if (!c.stays) {
      EXPECT_TRUE(all_kept_where_seen(dir_, "store.json",
                                      c.names == Names::only_its_own ? std::vector<std::string>{torn_, hidden}
                                                                     : std::vector<std::string>{torn_}));
    }
  }
}

// In a folder other accounts may make names in, another account puts names shaped like the hidden
// names a store's writers leave (of a writer that is gone, as its tag says): a plain file of its
// own, and a link of its own to a file of the owner's elsewhere. No store step takes them: the
// copies kept (every number taken) stay byte for byte, but the newest, which only the tear judged
// now replaces, and the names stay the other account's where it put them.
TEST_F(SetAsideTest, AnotherAccountsNamesShapedLikeAWritersLeftoversAreNeverTakenForTheStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another account is made by root only";
  const std::string gone = testing::later_writer_tag_of_this_process();
  ASSERT_FALSE(gone.empty()) << "the start of a process cannot be read here";
  const std::string planted = "{\"planted\": \"by another account\"}";
  const fs::path elsewhere = root() / "owners-elsewhere";
  const auto numbered_torn_copy_name = [](int n) {
    return "store.json.torn" + (n == 1 ? std::string() : "." + std::to_string(n));
  };
  struct Step {
    const char* what;
    std::function<void(const JudgedFile&)> run;
  } steps[] = {
      {"a judged read",
       [&](const JudgedFile&) {
         JudgedFile judged;
         (void)read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
       }},
      {"a set-aside", [&](const JudgedFile& judged) { (void)set_torn_file_aside(store_, judged); }},
      {"a set-aside by a second name",
       [&](const JudgedFile& judged) { (void)set_torn_file_aside_by_a_second_name(store_, judged); }},
      {"a replace of the file read", [&](const JudgedFile& judged) { (void)replace_read_file(store_, judged, good_); }},
      {"a write where none is",
       [&](const JudgedFile&) {
         ::unlink(store_.c_str());
         (void)write_file_where_none(store_, good_);
       }},
  };
  const std::string hidden_names[] = {".store.json.torn-copy-" + gone + "-0.tmp", ".new-store.json-" + gone + "-0.tmp"};
  for (const Step& step : steps) {
    for (const bool as_link : {false, true}) {
      SCOPED_TRACE(std::string(step.what) + (as_link ? ", links" : ", plain files"));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
      put(elsewhere, good_);
      const JudgedFile judged = torn_store(torn_copies_kept);
      std::map<std::string, std::string> before = contents_of(dir_);
      for (const std::string& name : hidden_names) {
        const fs::path left = dir_ / name;
        if (as_link) {
          ASSERT_EQ(::symlink(elsewhere.c_str(), left.c_str()), 0);
        } else {
          put(left, planted);
        }
        ASSERT_EQ(::lchown(left.c_str(), 65534, 65534), 0);
      }
      step.run(judged);
      for (const std::string& name : hidden_names) {
        struct stat st {};
        if (::lstat((dir_ / name).c_str(), &st) != 0) {
          ADD_FAILURE() << name << " was taken";
          continue;
        }
        EXPECT_EQ(st.st_uid, 65534u) << name;
        EXPECT_EQ(S_ISLNK(st.st_mode), as_link) << name;
      }
      // The newest tear's copy may give way to the tear judged now, and to nothing else.
      const std::string newest = numbered_torn_copy_name(torn_copies_kept);
      const auto after = contents_of(dir_);
      for (const auto& [name, content] : before) {
        if (!name.starts_with("store.json.torn")) continue;
        struct stat st {};
        if (!after.contains(name) || ::lstat((dir_ / name).c_str(), &st) != 0) {
          ADD_FAILURE() << name << " went";
          continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) << name << " is not the owner's copy";
        if (name == newest && after.at(name) == torn_) continue;
        EXPECT_EQ(after.at(name), content) << name;
      }
      EXPECT_EQ(slurp(elsewhere), good_);
    }
  }
}

// A store read again and again in a folder that stays as it is walks the folder once: every later
// read looks at the folder and asks after the writers whose names the walk left (a live writer's
// hidden name stays), and walks again only once a name came or went, or one of those writers
// ended, when what it left is kept as a copy the owner sees.
TEST_F(SetAsideTest, AJudgedReadWalksItsFolderAgainOnlyOnceItChangedOrAWriterItLeftNamesToEnded) {
  (void)torn_store(1);
  auto live = std::make_unique<testing::PausedProcess>();
  ASSERT_GT(live->pid, 0);
  const std::string tag = testing::writer_tag(live->shown());
  ASSERT_FALSE(tag.empty()) << "the start of a process cannot be read here";
  const fs::path live_name = dir_ / (".store.json.torn-copy-" + tag + "-0.tmp");
  put(live_name, "{\"save\": \"the live writer's\"}");
  for (int n = 0; n < 200; ++n) put(dir_ / ("other-" + std::to_string(n) + ".json"), "{}");
  const auto read = [&] {
    JudgedFile judged;
    return read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
  };
  const auto walks_of = [&](const std::function<void()>& reads) {
    testing::FileFaultScope counting({.nth = 0, .text = dir_.string() + "$", .listings = true});
    reads();
    int walks = 0;
    for (const auto& step : testing::file_steps_seen()) walks += step.kind == testing::FileStepKind::list ? 1 : 0;
    return walks;
  };
  // The folder's times are its file system's coarse clock's: a walk is trusted once they are well past.
  ASSERT_TRUE(testing::eventually([&] {
    struct stat st {};
    struct timespec now {};
    return ::stat(dir_.c_str(), &st) == 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
           now.tv_sec - st.st_ctim.tv_sec >= 2;
  }));
  EXPECT_GT(walks_of([&] { ASSERT_TRUE(read()); }), 0) << "the first read of a store with a copy walked no folder";
  EXPECT_EQ(walks_of([&] {
              for (int n = 0; n < 5; ++n) ASSERT_TRUE(read());
            }),
            0)
      << "reads of a folder that did not change walked it again";
  EXPECT_TRUE(fs::exists(live_name)) << "a live writer's name was taken";

  // The writer ends: its name is a leftover now, though the folder did not change.
  live.reset();
  ASSERT_TRUE(read());
  EXPECT_FALSE(fs::exists(live_name)) << "an ended writer's name was left hidden";
  EXPECT_EQ(slurp(dir_ / "store.json.torn.2"), "{\"save\": \"the live writer's\"}");

  // A name a gone writer left comes: the folder changed, and the next read keeps it.
  const std::string gone = testing::writer_tag(::getpid(), true);
  ASSERT_FALSE(gone.empty());
  put(dir_ / (".store.json.torn-copy-" + gone + "-0.tmp"), "{\"save\": \"a gone writer's\"}");
  ASSERT_TRUE(read());
  EXPECT_EQ(slurp(dir_ / "store.json.torn.3"), "{\"save\": \"a gone writer's\"}");
  EXPECT_TRUE(contents_of(dir_).size() > 200u);
  for (const auto& [name, content] : contents_of(dir_)) EXPECT_FALSE(name.starts_with(".")) << name << " was left hidden";
}

// Many hidden names that writers killed half-way left (the store at many times its size, each
// possibly a save of the owner's), every number of the copies taken: the sweep keeps them as the
// copies do, each over the newest tear's, and the one the last copy holds at the end is the newest
// save among them, whatever order the folder lists them in.
TEST_F(SetAsideTest, ManyLeftoversOverFullCopiesLeaveTheNewestSaveInTheLastCopy) {
  const std::string gone = testing::later_writer_tag_of_this_process();
  ASSERT_FALSE(gone.empty()) << "the start of a process cannot be read here";
  constexpr int leftovers = 40;
  (void)torn_store(torn_copies_kept);
  struct timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  // Made in an order of their own, each written a minute after the one before it.
  for (int n = 0; n < leftovers; ++n) {
    const int save = (n * 17) % leftovers;
    const fs::path left = dir_ / (".store.json.torn-copy-" + gone + "-" + std::to_string(save) + ".tmp");
    put(left, "{\"save\": " + std::to_string(save) + "}");
    const struct timespec written[2] = {{now.tv_sec - 3600 + save * 60, 0}, {now.tv_sec - 3600 + save * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), written, AT_SYMLINK_NOFOLLOW), 0);
  }
  JudgedFile judged;
  (void)read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
  const auto held = contents_of(dir_);
  for (const auto& [name, content] : held) EXPECT_FALSE(name.starts_with(".")) << name << " was left hidden";
  const std::string last = "store.json.torn." + std::to_string(torn_copies_kept);
  ASSERT_TRUE(held.contains(last));
  EXPECT_EQ(held.at(last), "{\"save\": " + std::to_string(leftovers - 1) + "}");
  EXPECT_EQ(slurp(store_), torn_);
}

// A store's write in place of a torn file killed at any of its steps loses nothing of the owner's:
// the torn bytes are kept in a copy, a good save that landed meanwhile is at the name or in a copy
// the owner sees, never only under a hidden name, once the store's next writer has been (it reads
// the store and, finding it torn, writes again).
TEST_F(SetAsideTest, AWriteInPlaceOfATornFileKilledAtEveryStepLosesNothingOfTheOwners) {
  const std::string written = "{\"automatic\": true}";
  enum class Save { none, before_the_set_aside, after_the_set_aside };
  const fs::path landed_mark = root() / "good-save-landed";
  for (const TornWriteForm& form : torn_write_forms()) {
    for (const Save save : {Save::none, Save::before_the_set_aside, Save::after_the_set_aside}) {
      testing::KillWalk walk;
      for (const Kills kills : {Kills::at_changes, Kills::at_removals}) {
        for (int nth = 1;; ++nth) {
          SCOPED_TRACE(std::string(form.name) + ", good save " + std::to_string(static_cast<int>(save)) +
                       ", killed at " + (kills == Kills::at_changes ? "change " : "removal ") + std::to_string(nth));
          fs::remove_all(dir_);
          fs::create_directories(dir_);
          fs::remove(landed_mark);
          put(good_source_, good_);
          const JudgedFile judged = torn_store(0);
          if (save == Save::before_the_set_aside) save_good_file();
          // Marked outside the folder, so that the mark is no step the kill counts.
          const std::function<void()> meanwhile = [&] {
            save_good_file();
            put(landed_mark, "");
          };
          std::optional<testing::RenameFlagsRefused> no_exchange;
          if (form.refused_flags != 0) no_exchange.emplace(form.refused_flags);
          const bool killed = killed_at_step(kills, nth, walk, [&] {
            testing::tell_run_through(
                form.write(store_, judged, written, save == Save::after_the_set_aside ? meanwhile : nullptr));
          });
          next_writer(form, written);
          no_exchange.reset();
          // A good save landing before the set-aside replaced the torn file at its name.
          std::vector<std::string> kept = {save == Save::before_the_set_aside ? good_ : torn_};
          if (fs::exists(landed_mark)) kept.push_back(good_);
          EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", kept, written));
          if (kept.size() == 1 && kept[0] == torn_) { EXPECT_EQ(slurp(store_), written); }
          if (!killed) break;
        }
      }
    }
  }
}

// A store's write in place of a torn file whose disk fails at any step answers a failure (never
// success with the new file missing, never success over a good save that landed meanwhile) and
// loses nothing; the next writer with the disk well again puts the new file in place.
TEST_F(SetAsideTest, AWriteInPlaceOfATornFileWhoseDiskFailsAtEveryStepIsAnsweredAndLosesNothing) {
  const std::string written = "{\"automatic\": true}";
  struct Case {
    const char* what;
    bool good_saved_meanwhile;
    bool saved_after_the_set_aside;
    bool looks;
    bool removals;
    int error;
    // The steps are the folder's opens and its locks (the store's turn among them), in a folder
    // closed to other accounts, where the turn is taken.
    bool locks = false;
  } cases[] = {{"a change failing, disk full", false, false, false, false, ENOSPC},
               {"a change failing, disk failing", false, false, false, false, EIO},
               {"a change failing, a good save landing", true, false, false, false, EIO},
               {"a change failing, a good save landing after the set-aside", true, true, false, false, EIO},
               {"a look failing", false, false, true, false, EIO},
               {"a look failing, a good save landing", true, false, true, false, EIO},
               {"a look failing, a good save landing after the set-aside", true, true, true, false, EIO},
               {"a removal failing", false, false, false, true, EIO},
               {"a removal failing, a good save landing after the set-aside", true, true, false, true, EIO},
               {"the folder's open failing, out of descriptors", false, false, false, false, EMFILE, true},
               {"the folder's open or lock refused", false, false, false, false, EACCES, true},
               {"the folder's lock failing, a good save landing", true, false, false, false, ENOLCK, true},
               {"the folder's lock failing, a good save landing after the set-aside", true, true, false, false, ENOLCK,
                true}};
  for (const TornWriteForm& form : torn_write_forms()) {
    for (const Case& c : cases) {
      // Where nothing fails the first form removes nothing.
      if (c.removals && !std::string_view(form.name).starts_with("a second name")) continue;
      testing::FileFaultWalk walk;
      for (int nth = 1; nth <= 20; ++nth) {
        SCOPED_TRACE(std::string(form.name) + ", " + c.what + ", step " + std::to_string(nth));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (c.locks) { ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0); }
        put(good_source_, good_);
        const JudgedFile judged = torn_store(0);
        if (c.good_saved_meanwhile && !c.saved_after_the_set_aside) save_good_file();
        std::optional<testing::RenameFlagsRefused> no_exchange;
        if (form.refused_flags != 0) no_exchange.emplace(form.refused_flags);
        OsStatus answer;
        {
          // The walk goes past the write's last step; those rounds fire nothing.
          testing::FileFaultScope fault({.nth = nth, .text = c.locks ? dir_.string() + "$" : dir_.string() + "/",
                                         .error = c.error, .removals = c.removals, .looks = c.looks,
                                         .locks = c.locks, .may_not_fire = true},
                                        walk);
          // Another writer's save, as its own steps meet the failing disk too.
          answer = form.write(store_, judged, written, [&] {
            if (!c.saved_after_the_set_aside) return;
            (void)::unlink(store_.c_str());
            (void)::link(good_source_.c_str(), store_.c_str());
          });
        }
        const bool landed = !c.saved_after_the_set_aside || stat_of(good_source_).st_nlink > 1;
        if (answer) {
          EXPECT_FALSE(c.good_saved_meanwhile && landed) << "written over a good save";
          EXPECT_EQ(slurp(store_), written) << "answered written";
        }
        next_writer(form, written);
        no_exchange.reset();
        // A good save landing replaced the torn file at its name: it is what there is to keep then.
        std::vector<std::string> kept = {c.good_saved_meanwhile && !c.saved_after_the_set_aside ? good_ : torn_};
        // Landing after the set-aside, when the set-aside was not refused by a failing step first.
        if (c.saved_after_the_set_aside && landed) kept.push_back(good_);
        EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", kept, written));
        if (kept.size() == 1 && kept[0] == torn_) { EXPECT_EQ(slurp(store_), written); }
      }
    }
  }
}

// A store that read its file intact and puts its change in place of that very file, on a file system
// that cannot exchange two names (or neither exchange them nor move one only where none is), whose
// landing fails at any step (a full disk, a failing one, another writer's file appearing at the name
// while it is empty) loses nothing: the file read goes back to its name (or, where another's file
// came meanwhile, is kept as a copy the owner sees), and the answer is the failing step's own cause,
// never saved.
TEST_F(SetAsideTest, AReplaceOfAReadFileWhereNamesCannotBeExchangedKeepsItWhenTheLandingFails) {
  const std::string read_bytes = "{\"kept\": \"the owner's only copy\"}";
  const std::string written = "{\"kept\": \"the change\"}";
  const std::string others = "{\"kept\": \"another writer's save\"}";
  struct Form {
    const char* what;
    std::function<OsStatus(const fs::path&, const JudgedFile&, const std::string&)> replace;
  } forms[] = {
      {"replace_read_file",
       [](const fs::path& store, const JudgedFile& judged, const std::string& bytes) {
         return replace_read_file(store, judged, bytes);
       }},
      {"replace_judged_file from a temporary of the caller's",
       [](const fs::path& store, const JudgedFile& judged, const std::string& bytes) -> OsStatus {
         const fs::path temporary = store.parent_path() / ("." + store.filename().string() + ".caller.tmp");
         if (auto made = write_new_file_whole(temporary, bytes); !made) return made;
         return replace_judged_file(store, judged, temporary);
       }},
  };
  struct Case {
    const char* what;
    int error;
    // Another writer's file appears at the name at the step instead, when the name is empty then.
    bool another_appears;
  } cases[] = {{"disk full", ENOSPC, false}, {"disk failing", EIO, false}, {"another's file appearing", 0, true}};
  for (const unsigned refused : {unsigned{RENAME_EXCHANGE}, unsigned{RENAME_EXCHANGE | RENAME_NOREPLACE}}) {
    for (const Form& form : forms) {
      for (const Case& c : cases) {
        testing::FileFaultWalk walk;
        bool appeared_once = false;
        for (int nth = 1; nth <= 24; ++nth) {
          SCOPED_TRACE(std::string(form.what) + (refused & RENAME_NOREPLACE ? ", no move only where none is" : "") +
                       ", " + c.what + ", step " + std::to_string(nth));
          fs::remove_all(dir_);
          fs::create_directories(dir_);
          put(good_source_, others);
          put(store_, read_bytes);
          JudgedFile judged;
          ASSERT_EQ(read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged).value_or(""), read_bytes);
          bool appeared = false;
          const std::function<void()> another_appears = [&] {
            if (::access(store_.c_str(), F_OK) == 0) return;
            appeared = ::link(good_source_.c_str(), store_.c_str()) == 0;
          };
          OsStatus answer;
          {
            const testing::RenameFlagsRefused no_exchange(refused);
            // The walk goes past the replace's last step; those rounds fire nothing.
            const testing::FileFaultScope armed({.nth = nth, .text = dir_.string() + "/", .error = c.error,
                                                 .at_step = c.another_appears ? another_appears : nullptr,
                                                 .may_not_fire = true},
                                                walk);
            answer = form.replace(store_, judged, written);
          }
          appeared_once = appeared_once || appeared;
          if (appeared) {
            EXPECT_FALSE(answer) << "answered saved while another's file stands at the name";
            EXPECT_EQ(slurp(store_), others) << "another writer's file was put out of its name";
            EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", {read_bytes, others}, written));
          } else if (answer) {
            EXPECT_EQ(slurp(store_), written) << "answered saved";
          } else {
            EXPECT_EQ(answer.error().code, os_error_from_errno(c.error).code)
                << "not the failing step's own cause: " << answer.error().text();
            // Failed before it landed: the file read is back at its name. Failed after (the folder's
            // flush): the change is there, in place of the file it was made from.
            const std::string at_name = slurp(store_);
            EXPECT_TRUE(at_name == read_bytes || at_name == written)
                << "the file read is not back at its name: " << answer.error().text();
            EXPECT_TRUE(all_kept_where_seen(dir_, "store.json", {at_name}, written));
          }
        }
        if (c.another_appears) { EXPECT_TRUE(appeared_once) << "the name was never found empty"; }
      }
    }
  }
}

}  // namespace
}  // namespace quelby::platform
