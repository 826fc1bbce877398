// More attacks on a replace of a store's file where the file system cannot exchange two names: two
// processes replacing one store at once, what others put at the replace's hidden name first, a kill
// at the hidden name's removal followed by a deletion, and a disk that refuses the give back. Each
// case is a forked process or a real fault at a real file step.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/ready_within.hpp"
#include "testing/test_fork.hpp"
#include "testing/store_listings.hpp"
#include "testing/torn_files.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

using quelby::testing::bytes_of;
using quelby::testing::held_in;
using quelby::testing::listing;
using quelby::testing::put_torn;

std::string hidden_of(const fs::path& path) { return "." + path.filename().string() + ".read-while-replaced"; }

const std::vector<std::pair<std::string, unsigned>>& refusals() {
  static const std::vector<std::pair<std::string, unsigned>> table = {
      {"no exchange", unsigned{RENAME_EXCHANGE}},
      {"no exchange, no move only where none is", unsigned{RENAME_EXCHANGE | RENAME_NOREPLACE}}};
  return table;
}

class StoreReplaceAttack : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    dir_ = root() / "store";
    fs::create_directories(dir_);
    store_ = dir_ / "store.json";
  }

  void fresh(const std::string& content) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put_torn(store_, content);
  }

  // Runs `work` in a forked child killed right before its first step matching `fault`; true when it
  // was killed there.
  bool killed_at(quelby::testing::FileFault fault, const std::function<void()>& work) const {
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (child < 0) {
      ADD_FAILURE() << "could not fork";
      return false;
    }
    if (child == 0) {
      fault.at_step = [] { ::kill(::getpid(), SIGKILL); };
      quelby::testing::arm_file_fault(std::move(fault));
      work();
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // A replace in a forked child whose `nth` rename in the store's folder finds the store's name
  // empty and the file read at the first hidden name: the child says 'h' on `said` there and waits
  // (bounded) for a byte on `go` before it goes on, then says 's' (saved) or 'n' (not) and ends. At
  // any other nth it says nothing until its end.
  struct HeldReplace {
    pid_t child = -1;
    int said = -1;
    int go = -1;
  };
  HeldReplace replace_held_off_its_name_at(int nth, const std::string& bytes) const {
    int said[2], go[2];
    if (::pipe(said) != 0 || ::pipe(go) != 0) return {};
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (child == 0) {
      ::close(said[0]);
      ::close(go[1]);
      const fs::path store = store_, hidden = dir_ / hidden_of(store_);
      const int tell = said[1], wait_for = go[0];
      auto held_there = [=] {
        struct stat st {};
        if (::lstat(store.c_str(), &st) == 0 || ::lstat(hidden.c_str(), &st) != 0) return;
        (void)!::write(tell, "h", 1);
        char byte = 0;
        if (quelby::testing::ready_within(wait_for)) (void)!::read(wait_for, &byte, 1);
      };
      quelby::testing::arm_file_fault(
          {.nth = nth, .text = dir_.string() + "/", .at_step = held_there, .kind = quelby::testing::FileStepKind::rename});
      JudgedFile judged;
      if (!read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged)) ::_exit(3);
      const bool saved = replace_read_file(store_, judged, bytes).has_value();
      quelby::testing::disarm_file_fault();
      (void)!::write(tell, saved ? "s" : "n", 1);
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(go[0]);
    if (child < 0) {
      ::close(said[0]);
      ::close(go[1]);
      return {};
    }
    return {child, said[0], go[1]};
  }

  fs::path dir_;
  fs::path store_;
};

// What a test plants at a replace's hidden name, and whether it still stands there as it was put.
struct Planted {
  std::string what;
  std::function<void(const fs::path&)> plant;
  std::function<bool(const fs::path&)> stands;
};

std::vector<Planted> things_not_the_stores(const fs::path& other) {
  auto kind_of = [](const fs::path& at) {
    struct stat st {};
    return ::lstat(at.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  };
  return {
      {"a link to another file", [=](const fs::path& at) { fs::create_symlink(other, at); },
       [=](const fs::path& at) { return kind_of(at) == S_IFLNK && fs::read_symlink(at) == other; }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); },
       [=](const fs::path& at) { return kind_of(at) == S_IFDIR && fs::is_empty(at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [=](const fs::path& at) { return kind_of(at) == S_IFIFO; }},
      {"another account's file",
       [](const fs::path& at) {
         put_torn(at, "another account's bytes");
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       [=](const fs::path& at) {
         struct stat st {};
         return ::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 65534 &&
                bytes_of(at) == "another account's bytes";
       }},
  };
}

// The hidden names a replace may hold the file read under, in the order it tries them.
std::vector<fs::path> hidden_names_of(const fs::path& path) {
  std::vector<fs::path> names = {path.parent_path() / hidden_of(path)};
  for (int n = 2; n <= 4; ++n) names.push_back(path.parent_path() / (hidden_of(path) + "." + std::to_string(n)));
  return names;
}

// Two processes that read the same file and then replace it at one moment, where names cannot be
// exchanged: at most one is told its change was saved, the store then holds that change (or, when
// neither was, what was read), and nothing but the store is left in its folder.
TEST_F(StoreReplaceAttack, TwoProcessesReplacingOneStoreAtOnceNeverBothSaveNorLoseIt) {
  for (const auto& [name, refused] : refusals()) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(name + ", round " + std::to_string(round));
      fresh("{\"base\": true}");
      const quelby::testing::RenameFlagsRefused no_exchange(refused);
      int ready[2], go[2], told[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe(told), 0);
      pid_t children[2] = {-1, -1};
      for (int who = 0; who < 2; ++who) {
        children[who] = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
        ASSERT_GE(children[who], 0);
        if (children[who] == 0) {
          JudgedFile judged;
          auto read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
          char byte = read ? 'r' : 'x';
          (void)!::write(ready[1], &byte, 1);
          (void)!::read(go[0], &byte, 1);
          const auto replaced = replace_read_file(store_, judged, "{\"writer\": " + std::to_string(who) + "}");
          const char said[2] = {static_cast<char>('0' + who),
                                static_cast<char>(replaced ? 's' : replaced.error().code == win_error::sharing_violation ? 'v' : 'e')};
          (void)!::write(told[1], said, 2);
          ::_exit(0);
        }
      }
      char byte = 0;
      for (int who = 0; who < 2; ++who) {
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'r');
      }
      const char both[2] = {'g', 'g'};
      ASSERT_EQ(::write(go[1], both, 2), 2);
      std::map<char, char> outcome;
      for (int who = 0; who < 2; ++who) {
        char said[2] = {};
        ASSERT_EQ(::read(told[0], said, 2), 2);
        outcome[said[0]] = said[1];
      }
      for (const pid_t child : children) {
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
      }
      for (int* fds : {ready, go, told}) ::close(fds[0]), ::close(fds[1]);
      const int saved = (outcome['0'] == 's') + (outcome['1'] == 's');
      JudgedFile judged;
      auto next = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
      ASSERT_TRUE(next.has_value()) << "the store is gone: " << next.error().text() << listing(held_in(dir_));
      EXPECT_LE(saved, 1) << "both writers were told saved over the one file they read; the store holds " << *next;
      if (saved == 1) {
        const char winner = outcome['0'] == 's' ? '0' : '1';
        EXPECT_EQ(*next, std::string("{\"writer\": ") + winner + "}") << "a change told as saved is not what the store holds";
      } else {
        EXPECT_EQ(*next, "{\"base\": true}") << "neither was told saved, yet the store changed";
      }
      const auto left = held_in(dir_);
      EXPECT_EQ(left.size(), 1u) << "left in the folder:" << listing(left) << " (0:" << outcome['0']
                                 << " 1:" << outcome['1'] << ")";
    }
  }
}

// What another program of the same account (or the owner) put at the replace's hidden name before
// the replace: a link, a folder, a FIFO, a second name of another file, a second name of the store
// itself. The replace either saves its change or answers a cause that is not another writer's change,
// the store reads as the change or as it was, and the file the second name shares is untouched.
TEST_F(StoreReplaceAttack, WhatStandsAtTheHiddenNameBeforeAReplaceNeitherLosesTheStoreNorTouchesAnotherFile) {
  const fs::path other = dir_.parent_path() / "other.json";
  struct Planted {
    std::string what;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Planted> planted = {
      {"a link to another file", [&](const fs::path& at) { fs::create_symlink(other, at); }},
      {"a folder", [&](const fs::path& at) { fs::create_directory(at); }},
      {"a FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a second name of another file", [&](const fs::path& at) { fs::create_hard_link(other, at); }},
      {"a second name of the store", [&](const fs::path& at) { fs::create_hard_link(store_, at); }},
      {"another account's file", [&](const fs::path& at) {
         put_torn(at, "another account's bytes");
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& [name, refused] : refusals()) {
    for (const auto& plant : planted) {
      SCOPED_TRACE(name + ", " + plant.what);
      fresh("{\"kept\": 1}");
      put_torn(other, "another file's bytes");
      plant.plant(dir_ / hidden_of(store_));
      const quelby::testing::RenameFlagsRefused no_exchange(refused);
      JudgedFile judged;
      auto read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
      ASSERT_TRUE(read) << read.error().text() << listing(held_in(dir_));
      EXPECT_EQ(*read, "{\"kept\": 1}");
      const auto replaced = replace_read_file(store_, judged, "{\"kept\": 2}");
      JudgedFile again;
      auto next = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, again);
      ASSERT_TRUE(next) << "the store is gone after " << (replaced ? "a save" : replaced.error().text())
                        << listing(held_in(dir_));
      if (replaced) {
        EXPECT_EQ(*next, "{\"kept\": 2}") << "told saved; the store holds another" << listing(held_in(dir_));
      } else {
        EXPECT_EQ(*next, "{\"kept\": 1}") << replaced.error().text();
        EXPECT_NE(replaced.error().code, win_error::sharing_violation)
            << "what stands at a hidden name answered as another writer's change: " << replaced.error().text()
            << listing(held_in(dir_));
        // A refusal that stays: the next replace must not be refused for ever by the same name.
        ADD_FAILURE() << "the replace was refused by what stands at its hidden name: " << replaced.error().text()
                      << listing(held_in(dir_));
      }
      EXPECT_EQ(bytes_of(other), "another file's bytes");
      fs::remove(other);
    }
  }
}

// A replace killed after its new file landed but before the file it read left the hidden name, then a
// deletion of the store in another process, then a read: the deleted store stays deleted, never the
// killed replace's old file put back at the name.
TEST_F(StoreReplaceAttack, AStoreDeletedAfterAReplaceWasKilledAtItsLastStepStaysDeleted) {
  for (const auto& [name, refused] : refusals()) {
    SCOPED_TRACE(name);
    fresh("{\"old\": true}");
    const quelby::testing::RenameFlagsRefused no_exchange(refused);
    const bool killed = killed_at({.nth = 1, .text = hidden_of(store_), .removals = true}, [&] {
      JudgedFile judged;
      if (!read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged)) ::_exit(3);
      (void)replace_read_file(store_, judged, "{\"new\": true}");
    });
    ASSERT_TRUE(killed) << "the replace never reached the hidden name's removal" << listing(held_in(dir_));
    const auto after_kill = held_in(dir_);
    JudgedFile judged;
    auto read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, "{\"new\": true}");
    auto removed = remove_read_file(store_, judged);
    ASSERT_TRUE(removed) << removed.error().text();
    JudgedFile gone;
    auto next = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, gone);
    EXPECT_FALSE(next) << "a deleted store came back holding " << *next << "\nafter the kill:" << listing(after_kill)
                       << "\nnow:" << listing(held_in(dir_));
    if (!next) {
      EXPECT_EQ(next.error().code, win_error::file_not_found) << next.error().text();
    }
    // What the killed replace held off its name is no torn file: a copy the owner is shown as torn is
    // a false alarm (said, not failed, here).
    if (fs::exists(torn_file_copy_path(store_)))
      RecordProperty("old file kept as torn copy", bytes_of(torn_file_copy_path(store_)));
  }
}

// A replace killed with the name empty (the file read at the hidden name, the new one not landed),
// then a read whose give back the disk refuses at every rename (EIO, ENOSPC, EBUSY): the read answers
// the disk's cause, never "not found"; once the disk lets
// go the store reads as it was.
TEST_F(StoreReplaceAttack, AGiveBackTheDiskRefusesIsSaidWithItsCauseAndTheStoreComesBack) {
  for (const auto& [name, refused] : refusals()) {
    for (const int error : {EIO, ENOSPC, EBUSY}) {
      SCOPED_TRACE(name + ", errno " + std::to_string(error));
      fresh("{\"old\": true}");
      const quelby::testing::RenameFlagsRefused no_exchange(refused);
      // The landing is the rename (or second name) of the new file onto the store's name.
      bool killed = false;
      for (int nth = 1; nth <= 12 && !killed; ++nth) {
        fresh("{\"old\": true}");
        killed = killed_at({.nth = nth, .text = dir_.string() + "/", .kind = quelby::testing::FileStepKind::rename}, [&] {
          JudgedFile judged;
          if (!read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged)) ::_exit(3);
          (void)replace_read_file(store_, judged, "{\"new\": true}");
        }) && !fs::exists(store_) && fs::exists(dir_ / hidden_of(store_));
      }
      ASSERT_TRUE(killed) << "no kill left the name empty" << listing(held_in(dir_));
      {
        const quelby::testing::FileFaultScope refusing({.nth = 1, .text = hidden_of(store_), .error = error, .sticky = true,
                                                        .removals = true, .held_open = true});
        JudgedFile judged;
        auto read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
        ASSERT_FALSE(read && *read != "{\"old\": true}") << *read;
        if (!read) {
          EXPECT_NE(read.error().code, win_error::file_not_found)
              << "a store whose file the disk would not give back read as none: " << read.error().text();
          EXPECT_NE(read.error().text().find(hidden_of(store_)), std::string::npos) << read.error().text();
        }
      }
      JudgedFile judged;
      auto back = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
      ASSERT_TRUE(back) << back.error().text() << listing(held_in(dir_));
      EXPECT_EQ(*back, "{\"old\": true}") << listing(held_in(dir_));
    }
  }
}

// A store whose name is as long as a name may be: its hidden name is shortened; a replace killed at
// every step still leaves the next read the file read or the change.
TEST_F(StoreReplaceAttack, AReplaceOfAStoreWithTheLongestNameKilledAtEveryStepLeavesItReadable) {
  const fs::path longest = dir_ / (std::string(250, 'n') + ".json");
  for (const auto& [name, refused] : refusals()) {
    bool ran_through = false;
    for (int nth = 1; nth <= 40 && !ran_through; ++nth) {
      SCOPED_TRACE(name + ", killed at step " + std::to_string(nth));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      put_torn(longest, "{\"read\": 1}");
      const quelby::testing::RenameFlagsRefused no_exchange(refused);
      ran_through = !killed_at({.nth = nth, .text = dir_.string() + "/"}, [&] {
        JudgedFile judged;
        if (!read_file_capped(longest, 1 << 20, Links::refuse, Owners::anyone, judged)) ::_exit(3);
        (void)replace_read_file(longest, judged, "{\"read\": 2}");
      });
      const auto before = held_in(dir_);
      JudgedFile judged;
      auto next = read_file_capped(longest, 1 << 20, Links::refuse, Owners::anyone, judged);
      ASSERT_TRUE(next) << next.error().text() << "\nbefore the read:" << listing(before);
      EXPECT_TRUE(*next == "{\"read\": 1}" || *next == "{\"read\": 2}") << *next;
    }
    EXPECT_TRUE(ran_through);
  }
}

// Where something that is not the store's stands at every hidden name a replace may hold the file
// read under, the replace cannot go on: it says so, naming the store and the hidden name, the store
// reads as it was, and each of those things stands as it was put (never replaced, moved or followed).
TEST_F(StoreReplaceAttack, WhatStandsAtEveryHiddenNameIsLeftAsItIsAndTheRefusalNamesThePlaceAndWhy) {
  const fs::path other = dir_.parent_path() / "other.json";
  for (const auto& [name, refused] : refusals()) {
    for (const auto& thing : things_not_the_stores(other)) {
      SCOPED_TRACE(name + ", " + thing.what + " at every hidden name");
      fresh("{\"kept\": 1}");
      put_torn(other, "another file's bytes");
      for (const auto& hidden : hidden_names_of(store_)) thing.plant(hidden);
      const quelby::testing::RenameFlagsRefused no_exchange(refused);
      JudgedFile judged;
      ASSERT_TRUE(read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged)) << listing(held_in(dir_));
      const auto replaced = replace_read_file(store_, judged, "{\"kept\": 2}");
      ASSERT_FALSE(replaced) << "saved with every hidden name taken" << listing(held_in(dir_));
      EXPECT_NE(replaced.error().code, win_error::sharing_violation) << replaced.error().text();
      EXPECT_NE(replaced.error().text().find(store_.string()), std::string::npos) << replaced.error().text();
      EXPECT_NE(replaced.error().text().find(hidden_of(store_)), std::string::npos) << replaced.error().text();
      JudgedFile again;
      auto next = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, again);
      ASSERT_TRUE(next) << next.error().text() << listing(held_in(dir_));
      EXPECT_EQ(*next, "{\"kept\": 1}");
      for (const auto& hidden : hidden_names_of(store_))
        EXPECT_TRUE(thing.stands(hidden)) << hidden << " was changed" << listing(held_in(dir_));
      EXPECT_EQ(bytes_of(other), "another file's bytes");
      fs::remove(other);
    }
  }
}

// With something not the store's at the first hidden name, a replace killed at every step still
// leaves the next read the file read or the change, and what stands there as it was put.
TEST_F(StoreReplaceAttack, AReplaceKilledAtEveryStepBesideWhatStandsAtTheHiddenNameLeavesBothAsTheyWere) {
  const fs::path other = dir_.parent_path() / "other.json";
  for (const auto& [name, refused] : refusals()) {
    for (const auto& thing : things_not_the_stores(other)) {
      bool ran_through = false;
      for (int nth = 1; nth <= 40 && !ran_through; ++nth) {
        SCOPED_TRACE(name + ", " + thing.what + ", killed at step " + std::to_string(nth));
        fresh("{\"read\": 1}");
        put_torn(other, "another file's bytes");
        const fs::path first = hidden_names_of(store_).front();
        thing.plant(first);
        const quelby::testing::RenameFlagsRefused no_exchange(refused);
        ran_through = !killed_at({.nth = nth, .text = dir_.string() + "/"}, [&] {
          JudgedFile judged;
          if (!read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged)) ::_exit(3);
          if (!replace_read_file(store_, judged, "{\"read\": 2}")) ::_exit(4);
        });
        const auto before = held_in(dir_);
        JudgedFile judged;
        auto next = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
        ASSERT_TRUE(next) << next.error().text() << "\nbefore the read:" << listing(before);
        EXPECT_TRUE(*next == "{\"read\": 1}" || *next == "{\"read\": 2}") << *next;
        if (ran_through) {
          EXPECT_EQ(*next, "{\"read\": 2}") << "the replace ran through unkilled" << listing(before);
        }
        EXPECT_TRUE(thing.stands(first)) << first << " was changed" << listing(held_in(dir_));
        EXPECT_EQ(bytes_of(other), "another file's bytes");
        fs::remove(other);
      }
      EXPECT_TRUE(ran_through) << name << ", " << thing.what;
    }
  }
}

// A store read in one process while a replace in another holds the file it read off the name (the
// name empty, the file at the hidden name), in a folder that takes no turns: the read waits for that
// replace rather than give the file back under it, and reads its change; the replace is told saved
// and nothing but the store is left.
TEST_F(StoreReplaceAttack, AReadWhileAnotherProcessesReplaceHoldsTheFileOffItsNameWaitsForThatReplace) {
  for (const auto& [name, refused] : refusals()) {
    SCOPED_TRACE(name);
    const quelby::testing::RenameFlagsRefused no_exchange(refused);
    bool held = false;
    for (int nth = 1; nth <= 12 && !held; ++nth) {
      SCOPED_TRACE("the replace held at its rename " + std::to_string(nth));
      fresh("{\"old\": true}");
      const auto replace = replace_held_off_its_name_at(nth, "{\"new\": true}");
      ASSERT_GT(replace.child, 0) << "could not fork";
      char byte = 0;
      held = ::read(replace.said, &byte, 1) == 1 && byte == 'h';
      std::optional<OsResult<std::string>> read;
      bool let_go = false;
      if (held) {
        // The replace goes on only once this read waits on the file it holds.
        const int go = replace.go;
        const quelby::testing::FileFaultScope released({.nth = 1, .text = hidden_of(store_), .locks = true,
                                                        .at_step = [go, &let_go] {
                                                          let_go = true;
                                                          (void)!::write(go, "g", 1);
                                                        }});
        JudgedFile judged;
        read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
      }
      // A replace still held (this read never waited on it) goes on now.
      if (held && !let_go) (void)!::write(replace.go, "g", 1);
      char told = 0;
      if (held) {
        EXPECT_EQ(::read(replace.said, &told, 1), 1);
      }
      int status = 0;
      EXPECT_EQ(::waitpid(replace.child, &status, 0), replace.child);
      ::close(replace.said);
      ::close(replace.go);
      if (!held) continue;
      ASSERT_TRUE(*read) << read->error().text() << listing(held_in(dir_));
      EXPECT_EQ(**read, "{\"new\": true}") << "the read gave the file back under the replace" << listing(held_in(dir_));
      EXPECT_EQ(told, 's') << "the replace was not told saved" << listing(held_in(dir_));
      JudgedFile judged;
      auto next = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
      ASSERT_TRUE(next) << next.error().text();
      EXPECT_EQ(*next, "{\"new\": true}");
      const auto left = held_in(dir_);
      EXPECT_EQ(left.size(), 1u) << "left in the folder:" << listing(left);
    }
    EXPECT_TRUE(held) << "no rename of the replace found the name empty and the file at the hidden name";
  }
}

// A task changed in a process killed after the new record landed, before the record read left its
// hidden name; the task is then deleted and listed: it stays deleted.
TEST_F(StoreReplaceAttack, ATaskDeletedAfterAChangeWasKilledAtItsLastStepStaysDeleted) {
  const auto definition = simple_task_definition(current_account_sid(), "\"/bin/echo\" once", false);
  for (const auto& [name, refused] : refusals()) {
    SCOPED_TRACE(name);
    (void)delete_task("Twice");
    ASSERT_TRUE(create_task("Twice", definition, false));
    const quelby::testing::RenameFlagsRefused no_exchange(refused);
    const bool killed = killed_at({.nth = 1, .text = ".read-while-replaced", .removals = true},
                                  [&] { (void)set_task_enabled("Twice", false); });
    ASSERT_TRUE(killed) << "the change never reached the hidden name's removal";
    auto deleted = delete_task("Twice");
    ASSERT_TRUE(deleted) << deleted.error().text();
    auto task = query_task("Twice");
    EXPECT_FALSE(task) << "a deleted task came back, enabled " << task->enabled;
    if (!task) {
      EXPECT_EQ(task.error().code, win_error::file_not_found) << task.error().text();
    }
  }
}


// Where the file system refuses a rename that never replaces (as it refuses the exchange), a store
// still removes the file it read, sets a torn one aside, and a task is still deleted: none is
// answered "The parameter is incorrect" (the flag the file system refused) for ever.
TEST_F(StoreReplaceAttack, WithoutAMoveOnlyWhereNoneIsAReadFileIsStillRemovedAndATornOneSetAside) {
  for (const unsigned refused : {unsigned{RENAME_NOREPLACE}, unsigned{RENAME_EXCHANGE | RENAME_NOREPLACE}}) {
    SCOPED_TRACE(refused & RENAME_EXCHANGE ? "no exchange, no move only where none is" : "no move only where none is");
    fresh("{\"old\": true}");
    const quelby::testing::RenameFlagsRefused no_noreplace(refused);
    {
      JudgedFile judged;
      ASSERT_TRUE(read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged));
      const auto removed = remove_read_file(store_, judged);
      EXPECT_TRUE(removed) << "a removal of the file read: " << removed.error().text() << listing(held_in(dir_));
    }
    {
      fresh("torn{");
      JudgedFile judged;
      ASSERT_TRUE(read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged));
      const auto aside = set_torn_file_aside(store_, judged);
      EXPECT_TRUE(aside) << "a set-aside of a torn file: " << aside.error().text() << listing(held_in(dir_));
    }
    {
      const auto definition = simple_task_definition(current_account_sid(), "\"/bin/echo\" once", false);
      const std::string task = std::string("Plain ") + (refused & RENAME_EXCHANGE ? "both" : "one");
      const auto created = create_task(task, definition, false);
      ASSERT_TRUE(created) << created.error().text();
      const auto deleted = delete_task(task);
      EXPECT_TRUE(deleted) << "a task's deletion: " << deleted.error().text();
    }
  }
}

}  // namespace
}  // namespace quelby::platform
