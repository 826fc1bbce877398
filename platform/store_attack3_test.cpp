// Attacks on a replace where names cannot be exchanged by another local account that may only read
// the store's file, and on a change's noted walk of its folder on a disk that stamps in whole
// seconds. Each case is a real second account (uid 65534) or a real disk of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/ready_within.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t other_account = 65534;

// Another account's process that opens `file` read-only, takes an exclusive flock of it and holds it
// until `release` is written to or closed. 'l' when it holds the lock, 'n' when it could not open.
struct ForeignLock {
  pid_t child = -1;
  int told = -1;
  int release = -1;
  char said = 0;
};

// How the other account holds the file it may only read: a flock, or a read lock of the whole file
// through its open file (the only kinds a read-only descriptor can take).
enum class HeldBy { flock, read_lock };

ForeignLock lock_as_other_account(const fs::path& file, HeldBy held_by = HeldBy::flock) {
  ForeignLock lock;
  int tell[2], go[2];
  if (::pipe(tell) != 0 || ::pipe(go) != 0) return lock;
  lock.child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (lock.child == 0) {
    ::close(tell[0]);
    ::close(go[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other_account, other_account, other_account) != 0 ||
        ::setresuid(other_account, other_account, other_account) != 0) {
      (void)!::write(tell[1], "n", 1);
      ::_exit(0);
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || (held_by == HeldBy::flock ? ::flock(fd, LOCK_EX | LOCK_NB) : ::fcntl(fd, F_OFD_SETLK, &whole)) != 0) {
      (void)!::write(tell[1], "n", 1);
      ::_exit(0);
    }
    (void)!::write(tell[1], "l", 1);
    char byte = 0;
    if (quelby::testing::ready_within(go[0])) (void)!::read(go[0], &byte, 1);
    ::_exit(0);
  }
  ::close(tell[1]);
  ::close(go[0]);
  lock.told = tell[0];
  lock.release = go[1];
  if (lock.child > 0 && quelby::testing::ready_within(lock.told)) (void)!::read(lock.told, &lock.said, 1);
  return lock;
}

void end_lock(ForeignLock& lock) {
  if (lock.release >= 0) ::close(lock.release);
  if (lock.told >= 0) ::close(lock.told);
  if (lock.child > 0) {
    int status = 0;
    (void)::waitpid(lock.child, &status, 0);
  }
  lock = ForeignLock{};
}

class ForeignLockAttack : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "a second account's process needs root to be made";
    dir_ = root() / "store";
    fs::create_directories(dir_);
    store_ = dir_ / "store.json";
    // A folder another account may search, as a store's folder under a machine's shared data is.
    for (fs::path at = dir_; at != at.root_path(); at = at.parent_path()) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) ::chmod(at.c_str(), st.st_mode | S_IXOTH);
    }
  }
  // The store read as its changes read it, its file judged into `judged`.
  OsResult<std::string> read_store(JudgedFile& judged) {
    return read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
  }
  // Whether the other account holds `file` as `held_by` says, in `lock` (let go where it could not).
  static bool held_by_other_account(const fs::path& file, HeldBy held_by, ForeignLock& lock) {
    lock = lock_as_other_account(file, held_by);
    if (lock.said == 'l') return true;
    end_lock(lock);
    return false;
  }
  fs::path dir_;
  fs::path store_;
};

// Another account that may read a store's file (a plain one, 0644, as the store writes it) opens it
// read-only and flocks it. A replace where names cannot be exchanged locks the file it read before
// it takes it off its name: it must neither wait on nor be refused by that account's lock, which
// holds nothing of the store's.
TEST_F(ForeignLockAttack, AnotherAccountsLockOfAReadableStoreKeepsNoReplaceFromSaving) {
  ASSERT_TRUE(write_file_durable(store_, "{\"kept\": 1}"));
  struct stat st {};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  ASSERT_NE(st.st_mode & S_IROTH, 0u) << "the store's file is not readable by others; nothing to attack";
  ForeignLock lock;
  if (!held_by_other_account(store_, HeldBy::flock, lock)) {
    GTEST_SKIP() << "the second account could not open and lock the store's file";
  }
  const quelby::testing::RenameFlagsRefused no_exchange(RENAME_EXCHANGE);
  JudgedFile judged;
  auto read = read_store(judged);
  ASSERT_TRUE(read) << read.error().text();
  const auto replaced = replace_read_file(store_, judged, "{\"kept\": 2}");
  end_lock(lock);
  EXPECT_TRUE(replaced) << "another account's read-only lock refused the owner's change: " << replaced.error().text();
  JudgedFile again;
  auto next = read_store(again);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, replaced ? "{\"kept\": 2}" : "{\"kept\": 1}");
}

// What a replace killed between taking the file read off its name and landing its new one leaves: the
// store's name empty, the file at its hidden name. Another account that may read it locks it there.
// The next read must give the file back and read it, not wait on that lock and answer it unreadable.
TEST_F(ForeignLockAttack, AnotherAccountsLockOfTheFileAKilledReplaceLeftKeepsNoReadFromIt) {
  // A flock, and the read lock a read-only descriptor may take beside the lock a replace holds.
  for (const HeldBy held_by : {HeldBy::flock, HeldBy::read_lock}) {
    SCOPED_TRACE(held_by == HeldBy::flock ? "flocked" : "read-locked");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_TRUE(write_file_durable(store_, "{\"kept\": 1}"));
    const fs::path hidden = dir_ / ".store.json.read-while-replaced";
    ASSERT_EQ(::rename(store_.c_str(), hidden.c_str()), 0);
    ForeignLock lock;
    if (!held_by_other_account(hidden, held_by, lock)) {
      GTEST_SKIP() << "the second account could not open and lock the file left at the hidden name";
    }
    const quelby::testing::RenameFlagsRefused no_exchange(RENAME_EXCHANGE);
    JudgedFile judged;
    auto read = read_store(judged);
    end_lock(lock);
    EXPECT_TRUE(read) << "another account's read-only lock kept the store's only copy from its read: "
                      << read.error().text();
    if (read) {
      EXPECT_EQ(*read, "{\"kept\": 1}");
    }
    EXPECT_FALSE(fs::exists(hidden)) << "the file left at the hidden name was not given back";
  }
}


// Beside another account's hold of the store's file (a flock or a read lock), a replace where names
// cannot be exchanged whose disk fails at each of its steps in the store's folder in turn: a change
// answered saved reads as saved, and whatever the answer the next read finds the file read or the
// new one (never nothing, never a wait on that account's hold), and the next change with the disk
// well again saves.
TEST_F(ForeignLockAttack, AReplaceBesideAnotherAccountsHoldWhoseDiskFailsAtEveryStepLosesNothing) {
  const struct {
    const char* what;
    HeldBy held_by;
    int error;
    bool looks;
    bool removals;
    // The steps are the locks taken (the replace's hold of the file it read among them).
    bool locks = false;
  } cases[] = {{"flocked, a change failing", HeldBy::flock, EIO, false, false},
               {"read-locked, a change failing", HeldBy::read_lock, EIO, false, false},
               {"read-locked, disk full", HeldBy::read_lock, ENOSPC, false, false},
               {"read-locked, a look failing", HeldBy::read_lock, EIO, true, false},
               {"flocked, a removal failing", HeldBy::flock, EIO, false, true},
               {"read-locked, a lock refused", HeldBy::read_lock, ENOLCK, false, false, true}};
  const std::string before = "{\"kept\": 1}";
  const std::string after = "{\"kept\": 2}";
  for (const auto& c : cases) {
    quelby::testing::FileFaultWalk walk;
    for (int nth = 1; nth <= 24; ++nth) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(nth));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
      ASSERT_TRUE(write_file_durable(store_, before));
      ForeignLock lock;
      if (!held_by_other_account(store_, c.held_by, lock)) {
        GTEST_SKIP() << "the second account could not open and lock the store's file";
      }
      const quelby::testing::RenameFlagsRefused no_exchange(RENAME_EXCHANGE);
      JudgedFile judged;
      auto read = read_store(judged);
      ASSERT_TRUE(read) << read.error().text();
      OsStatus replaced;
      const int fired_before = walk.fired_rounds();
      {
        // The walk goes past the replace's last step; those rounds fire nothing.
        quelby::testing::FileFaultScope fault({.nth = nth, .text = dir_.string() + "/", .error = c.error,
                                               .removals = c.removals, .looks = c.looks, .locks = c.locks,
                                               .may_not_fire = true},
                                              walk);
        replaced = replace_read_file(store_, judged, after);
      }
      if (replaced) {
        JudgedFile saved;
        auto now = read_store(saved);
        ASSERT_TRUE(now) << now.error().text();
        EXPECT_EQ(*now, after) << "answered saved";
      }
      JudgedFile next;
      auto again = read_store(next);
      ASSERT_TRUE(again) << "the next read beside the other account's hold: " << again.error().text();
      EXPECT_TRUE(*again == before || *again == after) << *again;
      const std::string later = "{\"kept\": 3}";
      auto saved = replace_read_file(store_, next, later);
      end_lock(lock);
      EXPECT_TRUE(saved) << "the next change with the disk well: " << saved.error().text();
      JudgedFile last;
      auto final_read = read_store(last);
      ASSERT_TRUE(final_read) << final_read.error().text();
      EXPECT_EQ(*final_read, saved ? later : *again);
      if (walk.fired_rounds() == fired_before) break;
    }
  }
}

}  // namespace
}  // namespace quelby::platform

namespace quelby::platform {
namespace {

// The names in `folder` that end in ".tmp".
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path().filename().string());
  return found;
}

// One round in `dir`: a clean change of the store, then in the same second of the folder's times a
// writer of the store killed with its temporary written, then a second change of the store in this
// process. 'W' when that change walked the folder with the folder's times as noted ('w' with them
// moved), 'k' when it skipped the walk with them as noted ('r' with them moved), 'n' when it walked
// and so did a change right after it with nothing changed (no noting in use), 'e' on an error.
char killed_writer_round(const fs::path& dir) {
  const fs::path store = dir / "store.json";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Closed to every other account, as a store's folder whose changes take turns is.
  fs::permissions(dir, fs::perms::owner_all);
  if (!write_file_durable(store, "{\"n\": 1}")) return 'e';
  // The start of a fresh second, so that what follows falls in one.
  const time_t start = ::time(nullptr);
  while (::time(nullptr) == start) {
  }
  JudgedFile judged;
  if (!read_file_capped(store, 1 << 20, Links::refuse, Owners::anyone, judged)) return 'e';
  if (!replace_read_file(store, judged, "{\"n\": 2}")) return 'e';
  struct stat left_by_the_change {};
  if (::stat(dir.c_str(), &left_by_the_change) != 0) return 'e';
  const pid_t writer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (writer < 0) return 'e';
  if (writer == 0) {
    quelby::testing::FileFault fault{.nth = 2, .text = ".tmp"};
    fault.at_step = [] { ::kill(::getpid(), SIGKILL); };
    quelby::testing::arm_file_fault(std::move(fault));
    JudgedFile read;
    if (read_file_capped(store, 1 << 20, Links::refuse, Owners::anyone, read))
      (void)replace_read_file(store, read, "{\"n\": \"killed\"}");
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(writer, &status, 0) != writer || !WIFSIGNALED(status)) return 'e';
  if (temporaries_in(dir).empty()) return 'e';
  struct stat after_kill {};
  if (::stat(dir.c_str(), &after_kill) != 0) return 'e';
  const bool same_stamp = after_kill.st_mtim.tv_sec == left_by_the_change.st_mtim.tv_sec &&
                          after_kill.st_mtim.tv_nsec == left_by_the_change.st_mtim.tv_nsec &&
                          after_kill.st_ctim.tv_sec == left_by_the_change.st_ctim.tv_sec &&
                          after_kill.st_ctim.tv_nsec == left_by_the_change.st_ctim.tv_nsec;
  bool changed = false;
  const auto listings = quelby::testing::count_folder_listings(dir.string(), [&] {
    JudgedFile again;
    changed = read_file_capped(store, 1 << 20, Links::refuse, Owners::anyone, again).has_value() &&
              replace_read_file(store, again, "{\"n\": 3}").has_value();
  });
  if (!changed) return 'e';
  // With nothing changed since, a change after a clean one walks nothing: the noting is in use here.
  const auto control = quelby::testing::count_folder_listings(dir.string(), [&] {
    JudgedFile again;
    changed = read_file_capped(store, 1 << 20, Links::refuse, Owners::anyone, again).has_value() &&
              replace_read_file(store, again, "{\"n\": 4}").has_value();
  });
  if (!changed) return 'e';
  if (listings.empty()) return same_stamp ? 'k' : 'r';
  if (!control.empty()) return 'n';
  return same_stamp ? 'W' : 'w';
}

// A store on a file system that stamps its folders' times in whole seconds (an ext4 with small
// inodes, as older or smaller disks are made): a writer of the store killed in the same second as a
// clean change of this process leaves the folder's times as that change noted them. The next change
// must still walk the folder and take what the killed writer left, as it does where the times move.
// Where stamps are whole seconds a change cannot tell a later one in its second from itself, so no
// change there is taken to leave the folder as noted (each walks); where they move, one right after
// a clean change walks nothing.
TEST(CoarseStampAttack, AWriterKilledInTheSecondOfACleanChangeIsSweptByTheNextChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a disk of its own needs root";
  char made[] = "/tmp/quelby-coarse-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path place = made;
  const fs::path image = place / "disk.img";
  const fs::path mounted = place / "mounted";
  fs::create_directories(mounted);
  const std::string make = "truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F -I 128 -O ^has_journal '" +
                           image.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    fs::remove_all(place);
    GTEST_SKIP() << "no ext4 disk with small inodes could be made";
  }
  int tell[2];
  ASSERT_EQ(::pipe(tell), 0);
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(tell[0]);
    std::string said;
    const std::string mount = "mount -o loop '" + image.string() + "' '" + mounted.string() + "' 2>/dev/null";
    if (::unshare(CLONE_NEWNS) != 0 || std::system("mount --make-rprivate / 2>/dev/null") != 0 ||
        std::system(mount.c_str()) != 0) {
      said = "s";
    } else {
      for (int round = 0; round < 6; ++round) said += killed_writer_round(mounted / "store");
      said += "|";
      // The same rounds where the folder's times move at every change: the machine's temporary folder.
      for (int round = 0; round < 3; ++round) said += killed_writer_round(place / "fine" / "store");
      (void)!std::system(("umount '" + mounted.string() + "'").c_str());
    }
    (void)!::write(tell[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(tell[1]);
  std::string said;
  char buffer[64];
  while (quelby::testing::ready_within(tell[0])) {
    const ssize_t got = ::read(tell[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(tell[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::remove_all(place);
  if (said == "s") GTEST_SKIP() << "a disk of its own could not be mounted here";
  RecordProperty("rounds", said);
  const std::string coarse = said.substr(0, said.find('|'));
  const std::string fine = said.substr(said.find('|') + 1);
  EXPECT_EQ(fine.find_first_not_of("wW"), std::string::npos)
      << "where the folder's times move, the next change did not walk the folder: " << said;
  EXPECT_EQ(coarse.find_first_of("e"), std::string::npos) << said;
  EXPECT_EQ(coarse.find_first_of("kr"), std::string::npos)
      << "rounds (W walked with the folder's times as noted, w with them moved, k not walked with them as noted, "
         "r not walked with them moved, n walked and a change after it walked with nothing changed): " << said;
}

}  // namespace
}  // namespace quelby::platform
