#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "platform/accounts.hpp"
#include "platform/credentials.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/registry.hpp"
#include "testing/checked_signals.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/paused_process.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {
namespace fs = std::filesystem;

using quelby::testing::MachineRootTest;
using quelby::testing::ScopedEnv;

class DataProtectionTest : public MachineRootTest {};

std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(DataProtectionTest, SealedBytesOpenAgainForEachScopeAndEntropy) {
  struct Case {
    std::string what;
    std::vector<uint8_t> plain;
    std::vector<uint8_t> entropy;
    ProtectionScope scope;
  };
  const std::vector<Case> cases = {
      {"account", text_bytes("session token"), {}, ProtectionScope::current_account},
      {"account with entropy", text_bytes("session token"), text_bytes("salt"), ProtectionScope::current_account},
      {"empty plain", {}, text_bytes("salt"), ProtectionScope::current_account},
      {"machine", text_bytes("machine secret"), {}, ProtectionScope::local_machine},
      {"machine with entropy", std::vector<uint8_t>(5000, 0xAB), text_bytes("e"), ProtectionScope::local_machine},
  };
  for (const auto& c : cases) {
    auto blob = protect_data(c.plain, c.entropy, c.scope);
    ASSERT_TRUE(blob) << c.what << ": " << blob.error().text();
    EXPECT_EQ(blob->size(), c.plain.size() + 66) << c.what;
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "QDPB") << c.what;
    EXPECT_EQ((*blob)[5], c.scope == ProtectionScope::local_machine ? 1 : 0) << c.what;
    if (!c.plain.empty()) {
      EXPECT_EQ(std::search(blob->begin(), blob->end(), c.plain.begin(), c.plain.end()), blob->end()) << c.what;
    }
    EXPECT_EQ(unprotect_data(*blob, c.entropy), c.plain) << c.what;
  }
  // Each seal takes a fresh nonce.
  EXPECT_NE(protect_data(text_bytes("same")), protect_data(text_bytes("same")));
}

TEST_F(DataProtectionTest, TamperedTruncatedOrWrongEntropyBlobsFailAsInvalidData) {
  const auto entropy = text_bytes("entropy");
  auto blob = protect_data(text_bytes("the secret"), entropy);
  ASSERT_TRUE(blob);
  struct Case {
    std::string what;
    std::vector<uint8_t> blob;
    std::vector<uint8_t> entropy;
  };
  std::vector<Case> cases;
  for (auto [what, offset] : std::vector<std::pair<std::string, size_t>>{
           {"magic", 0}, {"version", 4}, {"scope", 5}, {"owner", 20}, {"nonce", 40}, {"ciphertext", 52},
           {"tag", blob->size() - 1}}) {
    auto changed = *blob;
    changed[offset] ^= 0x01;
    cases.push_back({what, changed, entropy});
  }
  cases.push_back({"truncated", std::vector<uint8_t>(blob->begin(), blob->end() - 1), entropy});
  cases.push_back({"header only", std::vector<uint8_t>(blob->begin(), blob->begin() + 50), entropy});
  cases.push_back({"empty", {}, entropy});
  cases.push_back({"no entropy", *blob, {}});
  cases.push_back({"wrong entropy", *blob, text_bytes("Entropy")});
  cases.push_back({"longer entropy", *blob, text_bytes("entropy!")});
  for (const auto& c : cases) {
    auto opened = unprotect_data(c.blob, c.entropy);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().code, protect_error::invalid_data) << c.what;
  }
  EXPECT_TRUE(unprotect_data(*blob, entropy));
}

TEST_F(DataProtectionTest, AnotherAccountCannotOpenAnAccountBlobButMachineBlobsAreShared) {
  std::vector<uint8_t> account_blob;
  std::vector<uint8_t> machine_blob;
  {
    ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
    account_blob = protect_data(text_bytes("mine")).value();
    machine_blob = protect_data(text_bytes("ours"), {}, ProtectionScope::local_machine).value();
  }
  ScopedEnv other("QUELBY_ACCOUNT_UID", "1001");
  ASSERT_TRUE(protect_data(text_bytes("gives 1001 a key of its own")));
  EXPECT_EQ(unprotect_data(account_blob).error().code, protect_error::invalid_data);

  // Claiming to be 1001's blob does not help: the content is sealed under 1000's key.
  auto forged = account_blob;
  auto own = protect_data(text_bytes("x")).value();
  std::copy(own.begin() + 6, own.begin() + 38, forged.begin() + 6);
  EXPECT_EQ(unprotect_data(forged).error().code, protect_error::invalid_data);

  EXPECT_EQ(unprotect_data(machine_blob), text_bytes("ours"));
}

TEST_F(DataProtectionTest, KeysArePrivateFilesOfTheirOwnerAndLooseOnesAreRefused) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
  auto blob = protect_data(text_bytes("x"));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(protect_data(text_bytes("y"), {}, ProtectionScope::local_machine));

  struct stat st {};
  fs::path account_key = data_protection_key_file(ProtectionScope::current_account);
  ASSERT_EQ(::lstat(account_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::lstat(data_protection_key_file(ProtectionScope::local_machine).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Group or other bits on the key (a restore, a careless chmod) inside the account's own closed
  // folder are closed again: the key stays, and with it every secret sealed before.
  for (mode_t loose : {0640, 0604, 0666}) {
    ASSERT_EQ(::chmod(account_key.c_str(), loose), 0);
    EXPECT_EQ(unprotect_data(*blob), text_bytes("x")) << std::oct << loose;
    ASSERT_EQ(::lstat(account_key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << loose;
    ASSERT_EQ(::chmod(account_key.c_str(), loose), 0);
    auto second = protect_data(text_bytes("z"));
    ASSERT_TRUE(second) << std::oct << loose;
    EXPECT_EQ(unprotect_data(*second), text_bytes("z"));
    EXPECT_EQ(unprotect_data(*blob), text_bytes("x")) << std::oct << loose;
  }
  // A key that is not the account's is never used, and never deleted: sealing again renames it
  // aside and makes a new one, and the old one is still there for whoever puts its owner right.
  auto resealed = protect_data(text_bytes("z"));
  ASSERT_TRUE(resealed);
  ASSERT_EQ(::chown(account_key.c_str(), 1002, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(unprotect_data(*resealed).error().code, win_error::access_denied);
  ASSERT_TRUE(protect_data(text_bytes("again")));
  ASSERT_EQ(::lstat(account_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(account_key.parent_path())) {
    if (entry.path().filename().string().starts_with("account.key.unusable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  ASSERT_EQ(::chown(aside[0].c_str(), 1000, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::rename(aside[0].c_str(), account_key.c_str()), 0);
  EXPECT_EQ(unprotect_data(*resealed), text_bytes("z"));
}

// Two unusable keys set aside one after the other by one process (within the same second, as a
// restore put back twice does) are both kept: the second never takes the first one's place.
TEST_F(DataProtectionTest, EachUnusableKeySetAsideIsKeptBesideTheEarlierOnes) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
  ASSERT_TRUE(protect_data(text_bytes("x")));
  const fs::path key = data_protection_key_file(ProtectionScope::current_account);
  const std::vector<std::string> unusable = {"cut short", "cut short again", "a third"};
  for (const auto& bytes : unusable) {
    ASSERT_EQ(::unlink(key.c_str()), 0);
    std::ofstream(key) << bytes;
    ASSERT_EQ(::chown(key.c_str(), 1000, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_TRUE(protect_data(text_bytes("y"))) << bytes;
  }
  std::multiset<std::string> kept;
  for (const auto& entry : fs::directory_iterator(key.parent_path())) {
    if (!entry.path().filename().string().starts_with("account.key.unusable-")) continue;
    std::ifstream in(entry.path());
    kept.insert(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  EXPECT_EQ(kept, std::multiset<std::string>(unusable.begin(), unusable.end()));
}

// A creator of a key killed before its rename leaves its temporary; the next creation removes
// those whose creator is gone (also an id a later process took) and keeps a live creator's and
// another account's.
TEST_F(DataProtectionTest, TheNextKeyCreationSweepsTheTemporariesOfCreatorsThatAreGone) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
  ASSERT_TRUE(protect_data(text_bytes("x")));
  const fs::path key = data_protection_key_file(ProtectionScope::current_account);
  const quelby::testing::PausedProcess live;
  ASSERT_GT(live.pid, 0);
  const auto tag = quelby::testing::writer_tag(live.shown());
  if (tag.empty()) GTEST_SKIP() << "the start of a process cannot be read here (no /proc)";
  pid_t gone = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Left {
    std::string tag;
    uid_t owner;
    bool kept;
  };
  // A bare id names the machine's table: in a PID namespace of its own it names another process.
  const bool bare_ids_judged = named_in_this_table(std::nullopt);
  const std::vector<Left> left = {
      {quelby::testing::writer_tag(live.shown(), true), 1000, false},  // an id a later process took
      {std::to_string(gone), 1000, !bare_ids_judged},                 // an earlier version's bare id
      {tag, 1000, true},
      {quelby::testing::writer_tag_at(gone, 1), 1002, true},  // another account's
  };
  for (const auto& entry : left) {
    const fs::path path = key.string() + ".new-" + entry.tag;
    std::ofstream(path) << "half";
    ASSERT_EQ(::chown(path.c_str(), entry.owner, static_cast<gid_t>(-1)), 0);
  }
  ASSERT_EQ(::unlink(key.c_str()), 0);
  ASSERT_TRUE(protect_data(text_bytes("y")));
  for (const auto& entry : left)
    EXPECT_EQ(fs::exists(key.string() + ".new-" + entry.tag), entry.kept) << entry.tag;
}

// A key the account itself made unreadable to itself (chmod 000 or 200 of its own file, in its own
// closed folder) is still the key every earlier secret was sealed with: it is opened again, not
// replaced. Run as a real account of its own, for which the kernel refuses the open.
TEST_F(DataProtectionTest, AKeyItsOwnerLockedItselfOutOfStaysTheKey) {
  ASSERT_EQ(::chmod(root().c_str(), 0711), 0);
  {
    // Another account's first use makes the shared folders, as it would on a real machine.
    ScopedEnv first("QUELBY_ACCOUNT_UID", "1001");
    ASSERT_TRUE(protect_data(text_bytes("x")));
  }
  constexpr uid_t account_uid = 61082;
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(account_uid));
  for (mode_t locked : {0000, 0200}) {
    pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(account_uid) != 0 || ::setuid(account_uid) != 0) ::_exit(2);
      auto blob = protect_data(text_bytes("x"));
      if (!blob) ::_exit(3);
      if (::chmod(data_protection_key_file(ProtectionScope::current_account).c_str(), locked) != 0) ::_exit(4);
      auto second = protect_data(text_bytes("y"));
      if (!second) ::_exit(5);
      auto first = unprotect_data(*blob);
      if (!first || *first != text_bytes("x")) ::_exit(6);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::oct << locked
                                      << " (2: no account, 3: first seal, 4: chmod, 5: second seal, 6: first unreadable)";
  }
}

// Creates `folders` and `files` as another account (uid 1002) would: a process of its own that
// can create names only where every account may.
void plant_as_other_account(const std::vector<fs::path>& folders, const std::vector<fs::path>& files) {
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(1002) != 0 || ::setuid(1002) != 0) ::_exit(2);
    for (const auto& folder : folders) {
      if (::mkdir(folder.c_str(), 0700) != 0) ::_exit(3);
    }
    for (const auto& file : files) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::write(fd, "planted-planted-planted-planted!", 32) != 32) ::_exit(4);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "planting failed: " << status;
}

TEST_F(DataProtectionTest, NamesPlantedByAnotherAccountNeitherBlockNorReachTheOwnersSecrets) {
  const fs::path state = stand_in_state_dir();
  // Other accounts may pass through the machine root, as through a real disk's folders.
  ASSERT_EQ(::chmod(root().c_str(), 0711), 0);
  std::string sid;
  {
    // Another account's first use makes the shared folders, as it would on a real machine.
    ScopedEnv first("QUELBY_ACCOUNT_UID", "1001");
    ASSERT_TRUE(protect_data(text_bytes("x")));
    ASSERT_TRUE(write_credential(GenericCredential{"t", "u", text_bytes("s"), ""}));
    ASSERT_TRUE(create_key(RegistryHive::current_user, "Software"));
  }
  ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
  sid = current_account_sid();
  // Every name the account (or the machine scope) might use, old and new.
  const std::vector<fs::path> folders = {state / "data-protection" / sid, state / "data-protection" / "machine",
                                         state / "credentials" / sid, state / "registry" / "users" / sid};
  const std::vector<fs::path> files = {state / "data-protection" / (sid + ".key"),
                                       state / "data-protection" / "machine.key",
                                       state / "registry" / "users" / (sid + ".json"),
                                       state / "registry" / "users" / (sid + ".lock")};
  plant_as_other_account(folders, files);

  auto account_blob = protect_data(text_bytes("mine"));
  ASSERT_TRUE(account_blob) << account_blob.error().text();
  EXPECT_EQ(unprotect_data(*account_blob), text_bytes("mine"));
  auto machine_blob = protect_data(text_bytes("machine"), {}, ProtectionScope::local_machine);
  ASSERT_TRUE(machine_blob) << machine_blob.error().text();
  EXPECT_EQ(unprotect_data(*machine_blob), text_bytes("machine"));
  ASSERT_TRUE(write_credential(GenericCredential{"target", "user", text_bytes("secret"), ""}));
  EXPECT_EQ(read_credential("target")->secret, text_bytes("secret"));
  auto key = create_key(RegistryHive::current_user, "Software\\Quelby");
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_TRUE(key->set_dword("kept", 7));
  EXPECT_EQ(get_value(RegistryHive::current_user, "Software\\Quelby", "kept")->data, reg_dword_bytes(7));

  // The secrets sit in folders of the account's own, which nobody else may enter.
  for (const fs::path& secret : {data_protection_key_file(ProtectionScope::current_account),
                                 registry_hive_file(RegistryHive::current_user)}) {
    struct stat st {};
    ASSERT_EQ(::lstat(secret.parent_path().c_str(), &st), 0) << secret;
    EXPECT_EQ(st.st_uid, 1000u) << secret;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << secret;
    EXPECT_TRUE(secret.parent_path().filename().string().starts_with(sid + ".")) << secret;
  }
  // What was planted is left alone and was never written to.
  for (const auto& folder : folders) EXPECT_TRUE(fs::is_empty(folder)) << folder;
  for (const auto& file : files) EXPECT_EQ(fs::file_size(file), 32u) << file;

  // A shared folder that another account owns (and so could empty or rearrange) is not used.
  ASSERT_EQ(::chown((state / "credentials").c_str(), 1002, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(read_credential("target").error().code, win_error::access_denied);
  EXPECT_EQ(write_credential(GenericCredential{"target", "user", text_bytes("other"), ""}).error().code,
            win_error::access_denied);
}

// What `sealers` processes started at once sealed, each "raced <k>", read back from the files they
// wrote (empty for one that failed). Each sealer is waited for by its own pid: the test process may
// have other children that end meanwhile (an orphan of an earlier test's job it adopted, a keeper
// it let go), here one that ended and was never waited for, and a wait for any child that took one
// of those would read a sealer's blob before the sealer wrote it.
std::vector<std::vector<uint8_t>> sealed_at_once(const fs::path& folder, int sealers, const std::string& what) {
  const pid_t stranger = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (stranger == 0) ::_exit(0);
  EXPECT_GT(stranger, 0) << what;
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    ADD_FAILURE() << what << ": no gate";
    return {};
  }
  std::vector<pid_t> started;
  for (int k = 0; k < sealers; ++k) {
    const pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (pid == 0) {
      ::close(gate[1]);
      char go = 0;
      while (::read(gate[0], &go, 1) < 0 && errno == EINTR) {
      }
      auto blob = protect_data(text_bytes("raced " + std::to_string(k)));
      if (!blob) ::_exit(1);
      std::ofstream out(folder / ("blob" + std::to_string(k)), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
      out.close();
      ::_exit(out.good() ? 0 : 1);
    }
    if (pid > 0) started.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // all go at once
  for (pid_t pid : started) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": sealer " << pid;
  }
  if (stranger > 0) ::waitpid(stranger, nullptr, 0);
  EXPECT_EQ(started.size(), static_cast<std::size_t>(sealers)) << what;
  std::vector<std::vector<uint8_t>> blobs;
  for (int k = 0; k < sealers; ++k) {
    std::ifstream in(folder / ("blob" + std::to_string(k)), std::ios::binary);
    blobs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(folder / ("blob" + std::to_string(k)));
  }
  return blobs;
}

void expect_each_opens(const std::vector<std::vector<uint8_t>>& blobs, const std::string& what) {
  for (std::size_t k = 0; k < blobs.size(); ++k)
    EXPECT_EQ(unprotect_data(blobs[k]), text_bytes("raced " + std::to_string(k))) << what << ": blob " << k;
}

constexpr int racing_sealers = 8;
constexpr int racing_rounds = 6;

// Sealers started at once, from no key or from a key file a crash left torn, all seal with one key:
// every blob they answered opens afterwards, and a torn key is set aside once, byte for byte.
TEST_F(DataProtectionTest, ProcessesRacingToCreateTheKeyAgreeOnOne) {
  struct Case {
    std::string what;
    std::optional<std::string> torn;  // what the key file holds at the start; none: no key
  };
  const std::vector<Case> cases = {
      {"no key", std::nullopt},
      {"an empty key file", std::string()},
      {"a key file cut short", std::string(31, 'k')},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < racing_rounds; ++round) {
      const std::string what = c.what + ", round " + std::to_string(round);
      std::error_code ignored;
      ASSERT_TRUE(protect_data(text_bytes("folder")));
      const fs::path key = data_protection_key_file(ProtectionScope::current_account);
      if (!c.torn) fs::remove_all(key.parent_path());
      for (const auto& entry : fs::directory_iterator(key.parent_path(), fs::directory_options::skip_permission_denied,
                                                      ignored)) {
        fs::remove(entry.path());
      }
      if (c.torn) {
        const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << what;
        ASSERT_EQ(::write(fd, c.torn->data(), c.torn->size()), static_cast<ssize_t>(c.torn->size())) << what;
        ::close(fd);
      }
      expect_each_opens(sealed_at_once(root(), racing_sealers, what), what);
      std::vector<std::string> aside;
      for (const auto& entry : fs::directory_iterator(key.parent_path())) {
        if (!entry.path().filename().string().starts_with("account.key.unusable-")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        aside.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
      EXPECT_EQ(aside, c.torn ? std::vector<std::string>{*c.torn} : std::vector<std::string>{}) << what;
    }
  }
}

// With the account's own folder name taken by another account, sealers started at once make the
// folder they use in its stead: they settle on one, and every blob they answered opens afterwards.
TEST_F(DataProtectionTest, SealersRacingBesideAnotherAccountsFolderSettleOnOneFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another account";
  ASSERT_EQ(::chmod(root().c_str(), 0711), 0);
  ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
  const std::string sid = current_account_sid();
  const fs::path shared = stand_in_state_dir() / "data-protection";
  const fs::path notes = known_folder_location(KnownFolder::LocalAppData) / "stand-in-account-folders";
  // The account's application data, where what it found of its folders is noted, as a signed-in
  // account has it.
  fs::create_directories(notes.parent_path());
  for (int round = 0; round < racing_rounds; ++round) {
    const std::string what = "round " + std::to_string(round);
    ASSERT_TRUE(protect_data(text_bytes("shared folder")));
    for (const auto& entry : fs::directory_iterator(shared))
      if (entry.path().filename().string().starts_with(sid)) fs::remove_all(entry.path());
    fs::remove_all(notes);
    ASSERT_TRUE(fs::create_directory(shared / sid));
    ASSERT_EQ(::chown((shared / sid).c_str(), 1002, 1002), 0);
    ASSERT_EQ(::chmod((shared / sid).c_str(), 0700), 0);

    expect_each_opens(sealed_at_once(root(), racing_sealers, what), what);
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(shared))
      if (entry.path().filename().string().starts_with(sid + ".")) made.push_back(entry.path().filename().string());
    EXPECT_EQ(made.size(), 1u) << what << ": " << ::testing::PrintToString(made);
  }
}

// The machine accounts' notes sit in a folder every account may read (pipes are found through
// it). Another account that holds a lock on that folder, with the machine's folder name taken,
// stops no machine-scope seal: the makers of the fallback take turns on what only they may open.
TEST_F(DataProtectionTest, AnotherAccountHoldingTheMachineNotesFolderStopsNoSeal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another account";
  ASSERT_EQ(::chmod(root().c_str(), 0711), 0);
  ASSERT_TRUE(protect_data(text_bytes("shared folder"), {}, ProtectionScope::local_machine));
  const fs::path shared = stand_in_state_dir() / "data-protection";
  for (const auto& entry : fs::directory_iterator(shared))
    if (entry.path().filename().string().starts_with("machine")) fs::remove_all(entry.path());
  ASSERT_TRUE(fs::create_directory(shared / "machine"));
  ASSERT_EQ(::chown((shared / "machine").c_str(), 1002, 1002), 0);
  ASSERT_EQ(::chmod((shared / "machine").c_str(), 0700), 0);
  const fs::path notes = stand_in_state_dir() / "account-folders";
  fs::remove_all(notes);
  ASSERT_TRUE(fs::create_directory(notes));
  ASSERT_EQ(::chmod(notes.c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(1002) != 0 || ::setuid(1002) != 0) ::_exit(2);
    const int fd = ::open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
    if (::write(ready[1], "h", 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char held = 0;
  const bool holds = ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  std::optional<std::string> failure;
  if (holds) {
    auto blob = protect_data(text_bytes("machine"), {}, ProtectionScope::local_machine);
    if (!blob) failure = blob.error().text();
    else EXPECT_EQ(unprotect_data(*blob), text_bytes("machine"));
  }
  quelby::testing::signal_own_child(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(holds) << "the other account could not lock the notes' folder: " << status;
  EXPECT_FALSE(failure) << *failure;
}

// Making a key fails at any of its file steps (a full or failing disk), or its maker is killed
// there: nothing is lost. A torn key that was there is kept, at its name or set aside byte for
// byte, the next seal makes a key every later open takes, and no temporary stays.
TEST_F(DataProtectionTest, AKeyWhoseMakingFailsOrIsKilledAtAnyStepLosesNothing) {
  const std::string torn(31, 't');
  const auto start_from = [&](bool torn_key) {
    ASSERT_TRUE(protect_data(text_bytes("folder")));
    const fs::path key = data_protection_key_file(ProtectionScope::current_account);
    for (const auto& entry : fs::directory_iterator(key.parent_path())) fs::remove(entry.path());
    if (!torn_key) return;
    const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, torn.data(), torn.size()), static_cast<ssize_t>(torn.size()));
    ::close(fd);
  };
  const auto torn_copies = [&] {
    int copies = 0;
    const fs::path key = data_protection_key_file(ProtectionScope::current_account);
    for (const auto& entry : fs::directory_iterator(key.parent_path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      copies += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == torn;
    }
    return copies;
  };
  const std::string text = "data-protection/";
  for (bool torn_key : {false, true}) {
    start_from(torn_key);
    const auto steps = quelby::testing::count_file_steps(text, [] { ASSERT_TRUE(protect_data(text_bytes("counted"))); });
    ASSERT_GE(steps.size(), 4u);  // the temporary's open, write and flush, its link
    for (bool killed : {false, true}) {
      for (std::size_t n = 1; n <= steps.size(); ++n) {
        const std::string what = std::string(torn_key ? "a torn key, " : "no key, ") + (killed ? "killed at " : "EIO at ") +
                                 quelby::testing::describe(steps[n - 1]);
        start_from(torn_key);
        OsResult<std::vector<uint8_t>> answered = std::unexpected(os_error_from_code(protect_error::invalid_data));
        if (killed) {
          int reached[2];
          ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
          quelby::testing::RunThroughNote note;
          const pid_t maker = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
          if (maker == 0) {
            note.take_in_child();
            quelby::testing::arm_file_fault({.nth = static_cast<int>(n), .text = text, .at_step = [&] {
                                               (void)!::write(reached[1], "r", 1);
                                               for (;;) ::pause();
                                             }});
            quelby::testing::tell_run_through(protect_data(text_bytes("never answered")));
            ::_exit(0);
          }
          ASSERT_GT(maker, 0) << what;
          ::close(reached[1]);
          char mark = 0;
          ssize_t got;
          while ((got = ::read(reached[0], &mark, 1)) < 0 && errno == EINTR) {
          }
          ::close(reached[0]);
          quelby::testing::signal_own_child(maker, SIGKILL);
          ::waitpid(maker, nullptr, 0);
          EXPECT_EQ(got, 1) << what << ": the maker never reached the step; " << note.said();
        } else {
          quelby::testing::FileFaultScope failing({.nth = static_cast<int>(n), .text = text, .error = EIO});
          answered = protect_data(text_bytes("answered"));
        }
        EXPECT_EQ(torn_copies(), torn_key ? 1 : 0) << what;
        auto blob = protect_data(text_bytes("after"));
        ASSERT_TRUE(blob) << what << ": " << blob.error().text();
        EXPECT_EQ(unprotect_data(*blob), text_bytes("after")) << what;
        // A seal answered despite the failed step was sealed with the key that stayed.
        if (answered) {
          EXPECT_EQ(unprotect_data(*answered), text_bytes("answered")) << what;
        }
        EXPECT_EQ(torn_copies(), torn_key ? 1 : 0) << what;
        std::vector<std::string> made;
        for (const auto& entry :
             fs::directory_iterator(data_protection_key_file(ProtectionScope::current_account).parent_path()))
          if (entry.path().filename().string().find(".new-") != std::string::npos)
            made.push_back(entry.path().filename().string());
        EXPECT_EQ(made, std::vector<std::string>{}) << what;
      }
    }
  }
}

}  // namespace
}  // namespace quelby::platform
