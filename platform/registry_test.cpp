#include "platform/registry.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <thread>
#include <atomic>

#include "platform/accounts.hpp"
#include "platform/machine_root.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/scoped_umask.hpp"
#include "testing/write_grants.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

using quelby::testing::MachineRootTest;
using quelby::testing::ScopedEnv;

constexpr RegistryHive hklm = RegistryHive::local_machine;
constexpr RegistryHive hkcu = RegistryHive::current_user;

// Set by the parent test when it re-runs this binary to read the registry from a new process.
constexpr const char* child_env = "QUELBY_REGISTRY_TEST_CHILD";
// The value a child started by a fault test must read at SOFTWARE\Quelby\Faults "Turn".
constexpr const char* expected_turn_env = "QUELBY_REGISTRY_TEST_TURN";
// The list of states kept for a new process to read (see RegistryChild.ReadsTheTurnOfEachStateKeptForIt).
constexpr const char* kept_states_env = "QUELBY_REGISTRY_TEST_KEPT_STATES";

class RegistryTest : public MachineRootTest {};

RegistryKey created(RegistryHive hive, std::string_view path) {
  auto key = create_key(hive, path);
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().text());
  return std::move(*key);
}

// Whoever may change a hive's folder, or one above it, can move its lock from under a writer and let
// a second writer change the hive beside the first: a write takes the lock only when every folder and
// link on the way is of the hive's account, root or the service account and written by no one else
// (or sticky), and the refusal names the folder.
TEST_F(RegistryTest, AHiveIsWrittenOnlyBelowFoldersNoOtherAccountMayChange) {
  for (const RegistryHive hive : {hklm, hkcu}) ASSERT_TRUE(created(hive, "SOFTWARE\\Quelby\\Way").set_dword("Before", 1));
  const std::filesystem::path above = root() / "Windows" / "System32";
  struct Row {
    mode_t mode;
    bool taken;
  };
  for (const Row row : {Row{0777, false}, Row{01777, true}, Row{0755, true}}) {
    SCOPED_TRACE("the folder above at " + std::to_string(row.mode));
    ASSERT_EQ(::chmod(above.c_str(), row.mode), 0);
    for (const RegistryHive hive : {hklm, hkcu}) {
      SCOPED_TRACE(hive == hklm ? "machine hive" : "account's hive");
      auto key = open_key(hive, "SOFTWARE\\Quelby\\Way", RegistryAccess::read_write);
      ASSERT_TRUE(key) << key.error().text();
      auto written = key->set_dword("After", row.mode);
      if (row.taken) {
        EXPECT_TRUE(written) << written.error().text();
        continue;
      }
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, win_error::access_denied);
      EXPECT_NE(written.error().text().find(above.string() + " may be changed by another account"), std::string::npos)
          << written.error().text();
      EXPECT_EQ(key->read_dword("Before").value_or(0), 1u);
    }
  }
}

TEST_F(RegistryTest, EveryValueTypeRoundTripsAsBytes) {
  struct Case {
    std::string name;
    RegistryValue value;
  };
  const std::vector<Case> cases = {
      {"none", {reg_type::none, {}}},
      {"sz", {reg_type::sz, {'h', 0, 0xE9, 0, 0, 0}}},
      {"expand", {reg_type::expand_sz, reg_sz_bytes("%TEMP%\\x")}},
      {"binary", {reg_type::binary, {0x00, 0x01, 0xFF, 0x00}}},
      {"dword", {reg_type::dword, {0x78, 0x56, 0x34, 0x12}}},
      {"dword_be", {reg_type::dword_big_endian, {0x12, 0x34, 0x56, 0x78}}},
      {"multi", {reg_type::multi_sz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
      {"qword", {reg_type::qword, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"odd type", {0x4242, {9, 9}}},
  };
  auto key = created(hkcu, "Software\\Quelby\\Types");
  for (const auto& c : cases) ASSERT_TRUE(key.set_value(c.name, c.value)) << c.name;
  for (const auto& c : cases) {
    auto read = key.query_value(c.name);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, c.value) << c.name;
  }
}

TEST_F(RegistryTest, TypedWritesStoreWindowsBytesAndReadBack) {
  auto key = created(hkcu, "Software\\Quelby\\Typed");
  ASSERT_TRUE(key.set_string("Text", "A\xC3\xA9\xF0\x9F\x98\x80"));  // "Aé😀"
  ASSERT_TRUE(key.set_string("Path", "%TEMP%", reg_type::expand_sz));
  ASSERT_TRUE(key.set_dword("Number", 0xDEADBEEF));
  ASSERT_TRUE(key.set_qword("Big", 0x0102030405060708ull));
  ASSERT_TRUE(key.set_multi_string("List", {"one", "two"}));
  const std::vector<uint8_t> blob = {0, 1, 2};
  ASSERT_TRUE(key.set_binary("Blob", blob));

  EXPECT_EQ(key.query_value("Text")->data,
            (std::vector<uint8_t>{'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(key.query_value("Number")->data, (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(key.query_value("Big")->data, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  EXPECT_EQ(key.read_string("Text"), "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(key.read_string("Path"), "%TEMP%");
  EXPECT_EQ(key.query_value("Path")->type, reg_type::expand_sz);
  EXPECT_EQ(key.read_dword("Number"), 0xDEADBEEFu);
  EXPECT_EQ(key.read_qword("Big"), 0x0102030405060708ull);
  EXPECT_EQ(key.read_multi_string("List"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(key.read_binary("Blob"), blob);
}

TEST_F(RegistryTest, TypedReadsGiveWindowsCodes) {
  auto key = created(hkcu, "Software\\Quelby\\Codes");
  ASSERT_TRUE(key.set_dword("Number", 1));
  ASSERT_TRUE(key.set_string("Text", "x"));
  ASSERT_TRUE(key.set_value("Short", {reg_type::dword, {1, 2, 3}}));
  ASSERT_TRUE(key.set_value("Odd", {reg_type::sz, {'a', 0, 'b'}}));
  ASSERT_TRUE(key.set_value("Lone", {reg_type::sz, {0x00, 0xD8, 0, 0}}));  // unpaired surrogate

  struct Case {
    std::string what;
    OsError error;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"missing string", key.read_string("Nope").error(), win_error::file_not_found},
      {"missing dword", key.read_dword("Nope").error(), win_error::file_not_found},
      {"missing raw", key.query_value("Nope").error(), win_error::file_not_found},
      {"dword as string", key.read_string("Number").error(), reg_error::unsupported_type},
      {"string as dword", key.read_dword("Text").error(), reg_error::unsupported_type},
      {"dword as qword", key.read_qword("Number").error(), reg_error::unsupported_type},
      {"string as list", key.read_multi_string("Text").error(), reg_error::unsupported_type},
      {"string as binary", key.read_binary("Text").error(), reg_error::unsupported_type},
      {"three-byte dword", key.read_dword("Short").error(), reg_error::invalid_data},
      {"odd-length string", key.read_string("Odd").error(), reg_error::invalid_data},
      {"unpaired surrogate", key.read_string("Lone").error(), reg_error::invalid_data},
      {"delete missing", key.delete_value("Nope").error(), win_error::file_not_found},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.code, c.code) << c.what;
  EXPECT_EQ(open_key(hkcu, "Software\\Nope").error().code, win_error::file_not_found);
  const std::vector<std::string> malformed = {"\\Software", "Software\\", "Software\\\\Quelby", std::string(256, 'k')};
  for (const auto& bad : malformed) {
    EXPECT_EQ(open_key(hkcu, bad).error().code, win_error::invalid_parameter) << bad;
  }
}

TEST_F(RegistryTest, KeysAndValuesAreFoundInAnyLetterCaseAndKeepTheirCase) {
  auto key = created(hkcu, "Software\\Quelby\\MixedCase");
  ASSERT_TRUE(key.set_string("MyValue", "first"));
  ASSERT_TRUE(key.set_string("MYVALUE", "second"));

  auto again = open_key(hkcu, "SOFTWARE\\quelby\\mixedcase");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path(), "Software\\Quelby\\MixedCase");
  EXPECT_EQ(again->read_string("myvalue"), "second");
  auto values = again->values();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].name, "MyValue");

  // Creating an existing key in another case opens it rather than making a twin.
  ASSERT_TRUE(create_key(hkcu, "software\\QUELBY\\mixedCASE"));
  EXPECT_EQ(open_key(hkcu, "Software\\Quelby")->subkey_names(), (std::vector<std::string>{"MixedCase"}));
}

TEST_F(RegistryTest, EnumeratesSubkeysSortedAndValuesInSetOrder) {
  for (auto name : {"zeta", "Alpha", "beta"}) created(hkcu, std::string("Software\\List\\") + name);
  auto key = created(hkcu, "Software\\List");
  for (auto name : {"c", "A", "b"}) ASSERT_TRUE(key.set_dword(name, 1));

  EXPECT_EQ(key.subkey_names(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  auto values = key.values();
  ASSERT_TRUE(values);
  std::vector<std::string> names;
  for (const auto& v : *values) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "A", "b"}));
  ASSERT_TRUE(key.delete_value("a"));
  EXPECT_EQ(key.values()->size(), 2u);
}

TEST_F(RegistryTest, DeleteTreeRemovesTheKeyAndEverythingBelowIt) {
  auto top = created(hkcu, "Software\\Doomed");
  ASSERT_TRUE(top.set_dword("v", 1));
  auto leaf = created(hkcu, "Software\\Doomed\\Inner\\Leaf");
  ASSERT_TRUE(leaf.set_string("w", "x"));
  created(hkcu, "Software\\Kept");

  // A key with subkeys is not deleted by the plain delete.
  EXPECT_EQ(delete_key(hkcu, "Software\\Doomed").error().code, win_error::access_denied);
  ASSERT_TRUE(delete_key_tree(hkcu, "SOFTWARE\\doomed"));

  EXPECT_EQ(open_key(hkcu, "Software\\Doomed").error().code, win_error::file_not_found);
  EXPECT_EQ(open_key(hkcu, "Software\\Doomed\\Inner\\Leaf").error().code, win_error::file_not_found);
  EXPECT_EQ(leaf.query_value("w").error().code, reg_error::key_deleted);
  EXPECT_EQ(top.set_dword("v", 2).error().code, reg_error::key_deleted);
  EXPECT_EQ(open_key(hkcu, "Software")->subkey_names(), (std::vector<std::string>{"Kept"}));
  EXPECT_EQ(delete_key_tree(hkcu, "Software\\Doomed").error().code, win_error::file_not_found);
  ASSERT_TRUE(delete_key(hkcu, "Software\\Kept"));
}

TEST_F(RegistryTest, SeededMachineValuesArePresentAndNeverOverwritten) {
  auto crypto = open_key(hklm, "SOFTWARE\\Microsoft\\Cryptography");
  ASSERT_TRUE(crypto);
  auto guid = crypto->read_string("MachineGuid");
  ASSERT_TRUE(guid);
  EXPECT_TRUE(std::regex_match(*guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << *guid;

  auto version = open_key(hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  ASSERT_TRUE(version);
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"ProductName", "Windows 10 Pro"}, {"EditionID", "Professional"}, {"DisplayVersion", "24H2"},
      {"CurrentBuild", "26100"},         {"CurrentBuildNumber", "26100"}, {"InstallationType", "Client"},
      {"ReleaseId", "2009"},
  };
  for (const auto& [name, text] : texts) EXPECT_EQ(version->read_string(name), text) << name;
  EXPECT_EQ(version->read_dword("CurrentMajorVersionNumber"), 10u);
  EXPECT_EQ(version->read_dword("CurrentMinorVersionNumber"), 0u);
  EXPECT_TRUE(version->read_dword("UBR"));

  auto writable = open_key(hklm, "SOFTWARE\\Microsoft\\Cryptography", RegistryAccess::read_write);
  ASSERT_TRUE(writable);
  ASSERT_TRUE(writable->set_string("MachineGuid", "11111111-2222-3333-4444-555555555555"));
  ASSERT_TRUE(delete_key_tree(hklm, "SOFTWARE\\Microsoft\\Windows NT"));
  ASSERT_TRUE(seed_registry());
  EXPECT_EQ(crypto->read_string("MachineGuid"), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(get_value(hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "EditionID")->data,
            reg_sz_bytes("Professional"));
}

TEST(MachineGuid, IsDerivedStablyFromTheMachineIdWithoutRevealingIt) {
  auto guid = machine_guid_from_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda4");
  ASSERT_TRUE(guid);
  EXPECT_EQ(guid, machine_guid_from_machine_id("3D1219C7C4C5404AAA1F6D2A48ADFDA4"));
  EXPECT_NE(guid, machine_guid_from_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda5"));
  EXPECT_EQ(guid->size(), 36u);
  EXPECT_EQ(guid->find("3d1219c7"), std::string::npos);
  for (auto bad : {"", "3d1219c7", "3d1219c7c4c5404aaa1f6d2a48adfdag", "3d1219c7c4c5404aaa1f6d2a48adfda4\n"}) {
    EXPECT_FALSE(machine_guid_from_machine_id(bad)) << bad;
  }
}

TEST_F(RegistryTest, OnlyTheServiceAccountAndRootWriteTheMachineHive) {
  {
    ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
    EXPECT_EQ(create_key(hklm, "SOFTWARE\\Quelby").error().code, win_error::access_denied);
    EXPECT_EQ(open_key(hklm, "SOFTWARE", RegistryAccess::read_write).error().code, win_error::access_denied);
    EXPECT_EQ(delete_key_tree(hklm, "SOFTWARE\\Microsoft").error().code, win_error::access_denied);
    auto readable = open_key(hklm, "SOFTWARE\\Microsoft\\Cryptography");
    ASSERT_TRUE(readable);
    EXPECT_TRUE(readable->read_string("MachineGuid"));
    EXPECT_EQ(readable->set_dword("x", 1).error().code, win_error::access_denied);
    EXPECT_TRUE(create_key(hkcu, "Software\\Mine"));
  }
  {
    ScopedEnv service("QUELBY_SERVICE_UID", "990");
    ScopedEnv account("QUELBY_ACCOUNT_UID", "990");
    ASSERT_TRUE(create_key(hklm, "SOFTWARE\\Policies\\Quelby\\Host"));
  }
  EXPECT_TRUE(create_key(hklm, "SOFTWARE\\Quelby"));  // root
}

TEST_F(RegistryTest, EachAccountHasItsOwnPrivateCurrentUserHive) {
  {
    ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
    ASSERT_TRUE(created(hkcu, "Software\\Microsoft\\Windows\\CurrentVersion\\Run").set_string("app", "\"a\""));
    struct stat st {};
    ASSERT_EQ(::stat(registry_hive_file(hkcu).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ScopedEnv other("QUELBY_ACCOUNT_UID", "1001");
  EXPECT_EQ(open_key(hkcu, "Software\\Microsoft\\Windows\\CurrentVersion\\Run").error().code,
            win_error::file_not_found);
}

TEST_F(RegistryTest, RefusesACurrentUserHivePlantedByAnotherAccount) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
  ASSERT_TRUE(create_key(hkcu, "Software"));
  ASSERT_EQ(::chown(registry_hive_file(hkcu).c_str(), 1002, static_cast<gid_t>(-1)), 0);
  const auto refused = open_key(hkcu, "Software");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, win_error::access_denied);
  EXPECT_EQ(refused.error().text(),
            "Access is denied. " + registry_hive_file(hkcu).string() + " is another account's (os error 5)");
}

// Runs only inside the child process that ValuesSurviveInANewProcess starts.
TEST(RegistryChild, ReadsTheParentsValuesAndWritesOne) {
  if (std::getenv(child_env) == nullptr) GTEST_SKIP() << "run by RegistryTest.ValuesSurviveInANewProcess";
  auto key = open_key(hkcu, "software\\QUELBY\\handover", RegistryAccess::read_write);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->read_string("GREETING"), "hello from the parent");
  EXPECT_EQ(key->read_qword("counter"), 42u);
  EXPECT_EQ(get_value(hklm, "software\\quelby\\handover", "flag")->data, reg_dword_bytes(7));
  ASSERT_TRUE(key->set_string("Reply", "hello from the child"));
}

int run_self(const std::string& filter) {
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (pid == 0) {
    ::setenv(child_env, "1", 1);
    std::string flag = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "registry-child", flag.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs only inside the child process a fault test starts: reads the hive afresh, as another
// process would, and checks it holds the value the write was answered with and every earlier one.
TEST(RegistryChild, ReadsTheTurnTheWriteWasAnsweredWith) {
  const char* expected = std::getenv(expected_turn_env);
  if (std::getenv(child_env) == nullptr || expected == nullptr) GTEST_SKIP() << "run by the registry's fault tests";
  auto key = open_key(hklm, "SOFTWARE\\Quelby\\Faults");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->read_dword("Turn"), static_cast<uint32_t>(std::stoul(expected)));
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(key->read_dword("Kept" + std::to_string(k)), k);
}

// Runs only inside the child process that the journal cut test starts once for all its states: each
// line of the list names a copy of the machine hive's files under a machine root of its own, the
// turn the write before it was answered with, and what the parent did. Every copy lies at a path this
// process never read before, so each is read afresh, as a new process would read it: nothing of an
// earlier copy's reading is kept for another path.
TEST(RegistryChild, ReadsTheTurnOfEachStateKeptForIt) {
  const char* listed = std::getenv(kept_states_env);
  if (std::getenv(child_env) == nullptr || listed == nullptr) GTEST_SKIP() << "run by the registry's journal cut test";
  std::ifstream list(listed);
  std::string line;
  std::size_t states = 0;
  while (std::getline(list, line)) {
    const auto first = line.find('\t'), second = line.find('\t', first + 1);
    ASSERT_NE(second, std::string::npos) << line;
    const std::string trace = line.substr(second + 1);
    ScopedEnv kept_root(machine_root_env, line.substr(first + 1, second - first - 1));
    auto key = open_key(hklm, "SOFTWARE\\Quelby\\Faults");
    ASSERT_TRUE(key) << trace << ": " << key.error().text();
    EXPECT_EQ(key->read_dword("Turn"), static_cast<uint32_t>(std::stoul(line.substr(0, first)))) << trace;
    for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(key->read_dword("Kept" + std::to_string(k)), k) << trace;
    ++states;
  }
  EXPECT_GT(states, 0u) << "the list of kept states is empty";
}

// Runs only inside the child process a read fault test starts: reads the hive afresh with one of
// its reads failed (or every read from one on); what it reads fails or is what was written, never
// another value.
TEST(RegistryChild, ReadsTheTurnOrFails) {
  const char* expected = std::getenv(expected_turn_env);
  if (std::getenv(child_env) == nullptr || expected == nullptr) GTEST_SKIP() << "run by the registry's read fault test";
  for (int pass = 0; pass < 2; ++pass) {
    auto key = open_key(hklm, "SOFTWARE\\Quelby\\Faults");
    if (!key) continue;
    if (auto turn = key->read_dword("Turn")) {
      EXPECT_EQ(*turn, static_cast<uint32_t>(std::stoul(expected)));
    }
    for (uint32_t k = 0; k < 5; ++k) {
      if (auto kept = key->read_dword("Kept" + std::to_string(k))) {
        EXPECT_EQ(*kept, k);
      }
    }
  }
}

// What a hive reads after a write the test cut short: in this process (its parsed hive kept from
// before the write) and in a new one.
// This process reads the turn the last write was answered with, and every earlier value.
void expect_turn_here(uint32_t turn, const std::string& trace) {
  auto key = open_key(hklm, "SOFTWARE\\Quelby\\Faults");
  ASSERT_TRUE(key) << trace;
  EXPECT_EQ(key->read_dword("Turn"), turn) << trace;
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(key->read_dword("Kept" + std::to_string(k)), k) << trace;
}

// ... and so does a new process.
void expect_turn(uint32_t turn, const std::string& trace) {
  expect_turn_here(turn, trace);
  ScopedEnv expected(expected_turn_env, std::to_string(turn).c_str());
  EXPECT_EQ(run_self("RegistryChild.ReadsTheTurnTheWriteWasAnsweredWith"), 0) << trace;
}

// The hive's own files: the hive, its journal, its lock, their temporaries and the folder's flush.
constexpr const char* machine_hive_steps = "/registry/HKLM.|/registry$";

enum class WriteShape { append, fold };

// A key with five values kept from before and a turn of 0, and a journal for the next write to
// append to, or (for a fold) a journal a crash cut short in the middle of a line, so the next write
// folds the journal into the hive first.
void prepare_faulted_hive(WriteShape shape) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Faults");
  for (uint32_t k = 0; k < 5; ++k) ASSERT_TRUE(key.set_dword("Kept" + std::to_string(k), k));
  ASSERT_TRUE(key.set_dword("Turn", 0));
  if (shape == WriteShape::fold) {
    std::ofstream(registry_hive_journal_file(hklm), std::ios::app | std::ios::binary) << R"({"changes":[{"op":"se)";
  }
  expect_turn(0, "before the write");
}

OsStatus write_turn(uint32_t turn) {
  auto key = open_key(hklm, "SOFTWARE\\Quelby\\Faults", RegistryAccess::read_write);
  if (!key) return std::unexpected(key.error());
  return key->set_dword("Turn", turn);
}

class RegistryWriteFaultTest : public MachineRootTest, public ::testing::WithParamInterface<WriteShape> {};

// Each file step of a write failed in turn (a disk that fills there, or one I/O error): the write
// is answered failed and every reader, this process's and a new one's, reads the hive as before;
// or it is answered saved and every reader reads it. A write after the fault works.
TEST_P(RegistryWriteFaultTest, AWriteFailedAtAnyFileStepIsAnsweredAndChangesNothing) {
  prepare_faulted_hive(GetParam());
  const auto steps = quelby::testing::count_file_steps(machine_hive_steps, [] { ASSERT_TRUE(write_turn(1)); });
  ASSERT_GE(steps.size(), GetParam() == WriteShape::fold ? 10u : 3u);
  uint32_t turn = 1;
  expect_turn(turn, "the counting write");
  for (int nth = 1; nth <= static_cast<int>(steps.size()); ++nth) {
    for (int error : {ENOSPC, EIO}) {
      if (GetParam() == WriteShape::fold) {
        std::ofstream(registry_hive_journal_file(hklm), std::ios::app | std::ios::binary) << R"({"chan)";
      }
      quelby::testing::FileFault fault{.nth = nth, .text = machine_hive_steps, .error = error, .sticky = error == ENOSPC};
      const std::string trace = quelby::testing::step_trace(fault, steps);
      OsStatus written;
      {
        quelby::testing::FileFaultScope scope(fault);
        written = write_turn(turn + 1);
      }
      if (written) ++turn;
      expect_turn(turn, trace + (written ? ", answered saved" : ", answered failed"));
      ASSERT_TRUE(write_turn(turn + 1)) << trace;
      expect_turn(++turn, trace + ", the next write");
    }
  }
}

// A writer killed at each rename of a write (the fold's and the journal's): the hive reads as
// before or with the write, never torn and never without an earlier value, and the next write
// works.
TEST_P(RegistryWriteFaultTest, AWriterKilledAtAnyRenameLeavesTheHiveWhole) {
  prepare_faulted_hive(GetParam());
  const auto steps = quelby::testing::count_file_steps(machine_hive_steps, [] { ASSERT_TRUE(write_turn(1)); });
  const auto renames = std::count_if(steps.begin(), steps.end(), [](const quelby::testing::FileStep& step) {
    return step.kind == quelby::testing::FileStepKind::rename;
  });
  if (GetParam() == WriteShape::fold) {
    ASSERT_GE(renames, 2);
  }
  uint32_t turn = 1;
  for (int nth = 1; nth <= renames; ++nth) {
    if (GetParam() == WriteShape::fold) {
      std::ofstream(registry_hive_journal_file(hklm), std::ios::app | std::ios::binary) << R"({"chan)";
    }
    const std::string trace = "killed at rename " + std::to_string(nth) + " of " + std::to_string(renames);
    EXPECT_TRUE(quelby::testing::run_killed_at_rename(nth, "/registry/HKLM.", [&] { quelby::testing::tell_run_through(write_turn(turn + 1)); }))
        << trace;
    // The write was never answered: the hive may read either way, but whole.
    auto key = open_key(hklm, "SOFTWARE\\Quelby\\Faults");
    ASSERT_TRUE(key) << trace;
    auto now = key->read_dword("Turn");
    ASSERT_TRUE(now == turn || now == turn + 1) << trace;
    turn = *now;
    expect_turn(turn, trace);
    ASSERT_TRUE(write_turn(turn + 1)) << trace;
    expect_turn(++turn, trace + ", the next write");
  }
}

// A new process's reads of the hive and its journal, each failed in turn (a sector that cannot be
// read once, or from there on): the read is answered failed, or with the values written, never
// with an older or an empty hive.
TEST_F(RegistryTest, AReadFailedAtAnyStepGivesAnErrorNeverAnotherValue) {
  prepare_faulted_hive(WriteShape::append);
  ASSERT_TRUE(write_turn(1));  // a line in the journal after the hive's last fold
  const std::string hive_parts = "/registry/HKLM.";
  const std::string log = (root() / "reads.log").string();
  {
    ScopedEnv arm(quelby::testing::fail_file_step_env, "0:EIO:reads:" + hive_parts);
    ScopedEnv logged(quelby::testing::file_step_log_env, log);
    ScopedEnv expected(expected_turn_env, "1");
    ASSERT_EQ(run_self("RegistryChild.ReadsTheTurnOrFails"), 0);
  }
  const auto reads = quelby::testing::read_file_step_log(log);
  ASSERT_GE(reads.size(), 2u);  // the hive file and its journal
  for (std::size_t n = 1; n <= reads.size(); ++n) {
    for (const bool sticky : {false, true}) {
      const std::string trace = quelby::testing::describe(reads[n - 1]) + (sticky ? " and every read after" : "");
      const quelby::testing::ChildFileFault fault(
          {.nth = static_cast<int>(n), .text = hive_parts, .error = EIO, .sticky = sticky, .reads = true});
      ScopedEnv arm(quelby::testing::fail_file_step_env, fault.value());
      ScopedEnv expected(expected_turn_env, "1");
      EXPECT_EQ(run_self("RegistryChild.ReadsTheTurnOrFails"), 0) << trace;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, RegistryWriteFaultTest, ::testing::Values(WriteShape::append, WriteShape::fold),
                         [](const auto& info) { return info.param == WriteShape::append ? "Append" : "Fold"; });

// A write costs what it changes: the hive file is not rewritten by it, and its journal grows by the
// write's line alone, until the journal holds as much as the hive and is folded into it.
TEST_F(RegistryTest, AWriteAppendsItsLineAndTheJournalIsFoldedOnceItHoldsAsMuchAsTheHive) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Journal");
  ASSERT_TRUE(key.set_string("Big", std::string(300u << 10, 'x')));  // past the least fold size
  const auto hive = registry_hive_file(hklm);
  const auto journal = registry_hive_journal_file(hklm);
  ASSERT_TRUE(key.set_dword("Small", 0));  // the big value's line made the journal due: folded here
  struct stat hive_before {};
  ASSERT_EQ(::stat(hive.c_str(), &hive_before), 0);
  const auto journal_before = std::filesystem::file_size(journal);
  ASSERT_LT(journal_before, 1024u);
  for (uint32_t k = 1; k <= 20; ++k) ASSERT_TRUE(key.set_dword("Small", k));
  struct stat hive_after {};
  ASSERT_EQ(::stat(hive.c_str(), &hive_after), 0);
  EXPECT_EQ(hive_after.st_ino, hive_before.st_ino);
  EXPECT_EQ(hive_after.st_size, hive_before.st_size);
  const auto grown = std::filesystem::file_size(journal) - journal_before;
  EXPECT_GT(grown, 0u);
  EXPECT_LT(grown, 20u * 256);
  // A line that makes the journal hold more than the hive folds it first.
  ASSERT_TRUE(key.set_string("Big", std::string(600u << 10, 'y')));
  ASSERT_TRUE(key.set_dword("Small", 99));
  // The hive now holds the new big value (its hex is over 2 MiB, the old one's 1.2 MiB).
  EXPECT_GT(std::filesystem::file_size(hive), 2u << 20);
  EXPECT_LT(std::filesystem::file_size(journal), 1024u);
  EXPECT_EQ(key.read_dword("Small"), 99u);
  EXPECT_EQ(key.read_string("Big")->size(), 600u << 10);
}

// A writer knows the hive it has just written: its next writes and reads read none of it back,
// neither the hive file its fold replaced nor the line it appended (parsed again under the lock,
// that cost each write of large values a whole hive's parse), and a new process reads from the files
// the very hive this one keeps.
TEST_F(RegistryTest, AWriterReadsBackNothingItWrote) {
  prepare_faulted_hive(WriteShape::append);
  auto key = open_key(hklm, "SOFTWARE\\Quelby\\Faults", RegistryAccess::read_write);
  ASSERT_TRUE(key);
  const std::string big(300u << 10, 'x');
  ASSERT_TRUE(key->set_string("Big", big));  // past the least fold size: the next write folds
  uint32_t turn = 0;
  int operations = 0;
  const auto reads = quelby::testing::count_file_reads("/registry/HKLM.", [&] {
    for (const char* shape : {"a fold", "an append"}) {
      ASSERT_TRUE(key->set_dword("Turn", ++turn)) << shape;
      EXPECT_EQ(key->read_dword("Turn"), turn) << shape;
      operations += 2;
    }
    EXPECT_EQ(key->read_string("Big"), big);
    ++operations;
  });
  const std::string journal = registry_hive_journal_file(hklm).filename().string();
  int journal_reads = 0;
  for (const auto& step : reads) {
    EXPECT_FALSE(step.path.ends_with(registry_hive_file(hklm).filename().string()))
        << "the writer read back the hive file it wrote";
    journal_reads += step.path.ends_with(journal);
  }
  // Each operation reads the journal's last bytes once, to know it is the journal it wrote.
  EXPECT_LE(journal_reads, operations) << "the writer read back lines it wrote";
  expect_turn(turn, "in this process and a new one");
}

// A hive only grows up to what every reader takes (64 MiB of file): the write that would take it
// past that is answered failed, naming the cause, and the hive stays readable with every value
// answered saved; removing a value makes room again.
TEST_F(RegistryTest, AWriteThatWouldOutgrowWhatReadersTakeIsRefusedAndTheHiveStaysReadable) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Big");
  // 24 MiB of hex in the hive's files: two fit, the third would not. (Few and large, as each write
  // that folds the journal writes the whole hive again, which the sanitizers make slow.)
  const std::vector<uint8_t> big(12u << 20, 0x5a);
  int saved = 0;
  OsStatus last;
  for (int k = 0; k < 6 && (last = key.set_binary("Big" + std::to_string(k), big)); ++k) ++saved;
  ASSERT_FALSE(last) << "six values of 12 MiB each were all answered saved";
  EXPECT_EQ(last.error().code, win_error::file_too_large);
  EXPECT_GE(saved, 2);
  for (int k = 0; k < saved; ++k) {
    auto value = get_value(hklm, "SOFTWARE\\Quelby\\Big", "Big" + std::to_string(k));
    ASSERT_TRUE(value) << k << ": " << value.error().text();
    EXPECT_EQ(value->data.size(), big.size()) << k;
  }
  ASSERT_TRUE(key.delete_value("Big0"));
  EXPECT_TRUE(key.set_binary("Big" + std::to_string(saved), big));
  EXPECT_TRUE(get_value(hklm, "SOFTWARE\\Quelby\\Big", "Big1"));
}

// A hive written before the journal (no generation, no journal beside it) loads as it is and takes
// writes; a journal whose header names another generation is left out.
TEST_F(RegistryTest, AHiveWrittenBeforeTheJournalLoadsAndAStaleJournalIsLeftOut) {
  const auto hive = registry_hive_file(hklm);
  std::filesystem::create_directories(hive.parent_path());
  std::ofstream(hive, std::ios::trunc) << R"({"format":1,"root":{"name":"","values":[],"subkeys":[{"name":"SOFTWARE",)"
                                          R"("values":[{"name":"Old","type":4,"data":"05000000"}],"subkeys":[]}]}})";
  std::ofstream(registry_hive_journal_file(hklm), std::ios::trunc)
      << "{\"format\":1,\"generation\":3}\n"
      << R"({"changes":[{"op":"set","key":["SOFTWARE"],"name":"Old","type":4,"data":"09000000"}]})" << "\n";
  EXPECT_EQ(get_value(hklm, "SOFTWARE", "Old")->data, reg_dword_bytes(5));
  auto key = open_key(hklm, "SOFTWARE", RegistryAccess::read_write);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_dword("New", 6));
  EXPECT_EQ(key->read_dword("Old"), 5u);
  EXPECT_EQ(key->read_dword("New"), 6u);
}

TEST_F(RegistryTest, ValuesSurviveInANewProcess) {
  auto user = created(hkcu, "Software\\Quelby\\Handover");
  ASSERT_TRUE(user.set_string("Greeting", "hello from the parent"));
  ASSERT_TRUE(user.set_qword("Counter", 42));
  ASSERT_TRUE(created(hklm, "SOFTWARE\\Quelby\\Handover").set_dword("Flag", 7));

  ASSERT_EQ(run_self("RegistryChild.ReadsTheParentsValuesAndWritesOne"), 0);
  EXPECT_EQ(user.read_string("reply"), "hello from the child");
}

TEST_F(RegistryTest, WritersInTwoProcessesLoseNoValue) {
  auto key = created(hkcu, "Software\\Race");
  constexpr int per_writer = 40;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (pid == 0) {
      bool ok = true;
      for (int k = 0; k < per_writer; ++k) {
        ok = ok && key.set_dword("w" + std::to_string(writer) + "_" + std::to_string(k), static_cast<uint32_t>(k))
                       .has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(key.values()->size(), 2u * per_writer);
}

// A parsed hive is kept between reads, but a hive another process replaced is read afresh at once,
// even when the new file is as long as the old and written within the same clock tick.
TEST_F(RegistryTest, AHiveAnotherProcessReplacedIsReadAfreshAtOnce) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Fresh");
  ASSERT_TRUE(key.set_dword("Turn", 0));
  for (uint32_t turn = 1; turn <= 20; ++turn) {
    ASSERT_EQ(key.read_dword("Turn"), turn - 1);
    pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (pid == 0) ::_exit(key.set_dword("Turn", turn) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(key.read_dword("Turn"), turn);
    EXPECT_EQ(get_value(hklm, "SOFTWARE\\Quelby\\Fresh", "Turn")->data, reg_dword_bytes(turn));
  }
  // A write of this process is seen by its next read too.
  ASSERT_TRUE(key.set_dword("Turn", 99));
  EXPECT_EQ(key.read_dword("Turn"), 99u);
}

// A writer keeps the hive it wrote only while the files are the ones it left: another process's
// write between two writes of this one, whether it appended a line or folded the journal (large
// values make every few writes fold), is in this one's next read and survives its next write.
TEST_F(RegistryTest, AnotherProcessesWriteBetweenTwoWritesOfThisOneIsNeitherLostNorHidden) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Between");
  const std::string big(40u << 10, 'b');
  for (uint32_t turn = 1; turn <= 40; ++turn) {
    ASSERT_TRUE(key.set_dword("Mine", turn));
    if (turn % 3 == 0) { ASSERT_TRUE(key.set_string("Big" + std::to_string(turn % 9), big)); }
    pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (pid == 0) {
      bool ok = key.set_dword("Theirs", turn).has_value();
      if (turn % 4 == 0) ok = ok && key.set_string("TheirBig" + std::to_string(turn % 8), big).has_value();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(key.read_dword("Theirs"), turn) << "turn " << turn;
    ASSERT_TRUE(key.set_dword("Mine", turn + 1000));
    ASSERT_EQ(key.read_dword("Theirs"), turn) << "turn " << turn;
    ASSERT_EQ(key.read_dword("Mine"), turn + 1000) << "turn " << turn;
  }
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (pid == 0) ::_exit(key.read_dword("Mine") == 1040u && key.read_dword("Theirs") == 40u ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A journal another program replaced by rename with one of the same size (the same lines, one value
// changed in place) is read afresh at the next read of the writer that kept the hive.
TEST_F(RegistryTest, AJournalReplacedBehindAWriterWithOneOfTheSameSizeIsReadAfresh) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Swapped");
  ASSERT_TRUE(key.set_string("Word", "aaaa"));
  ASSERT_TRUE(key.set_string("Word", "bbbb"));
  ASSERT_EQ(key.read_string("Word"), "bbbb");
  const auto journal = registry_hive_journal_file(hklm);
  std::string text;
  {
    std::ifstream in(journal, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(text.empty());
  // The last line's value is written as hex: "bbbb" is 62006200... in UTF-16; swap it for "cccc".
  const std::string from = "6200620062006200", to = "6300630063006300";
  const auto at = text.rfind(from);
  ASSERT_NE(at, std::string::npos) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
  text.replace(at, from.size(), to);
  const auto swap = journal.string() + ".swap";
  {
    std::ofstream out(swap, std::ios::binary);
    out << text;
  }
  ::chmod(swap.c_str(), 0644);
  ASSERT_EQ(::rename(swap.c_str(), journal.c_str()), 0);
  EXPECT_EQ(key.read_string("Word"), "cccc");
  ASSERT_TRUE(key.set_dword("After", 1));
  EXPECT_EQ(key.read_string("Word"), "cccc");
}

// Many writes of another process, replayed in one read, edit in place only the keys that read made
// for itself: the hive as its file holds it stays as it was, so a journal then replaced by one that
// holds none of those writes reads as that file alone, and each write lands as it was made (a key
// deleted and made again, a value deleted, set again and changed) beside hundreds of siblings.
TEST_F(RegistryTest, WritesReplayedInOneReadLeaveTheHiveTheyWereReadOverAsItWas) {
  constexpr int siblings = 300;
  ASSERT_TRUE(created(hklm, "SOFTWARE\\Quelby\\Replay\\Kept").set_dword("Base", 1));
  for (int n = 0; n < siblings; ++n) {
    ASSERT_TRUE(create_key(hklm, "SOFTWARE\\Quelby\\Replay\\Sibling" + std::to_string(n)));
  }
  // A write that folds, so that all the above is in the hive file and the journal holds nothing.
  const auto journal = registry_hive_journal_file(hklm);
  {
    std::ofstream(journal, std::ios::binary | std::ios::app) << R"({"chan)";
  }
  ASSERT_TRUE(created(hklm, "SOFTWARE\\Quelby\\Replay\\Kept").set_dword("Base", 2));
  std::string folded_journal;
  {
    std::ifstream in(journal, std::ios::binary);
    folded_journal.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(get_value(hklm, "SOFTWARE\\Quelby\\Replay\\Kept", "Base")->data, reg_dword_bytes(2));
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (pid == 0) {
    bool ok = true;
    auto kept = create_key(hklm, "SOFTWARE\\Quelby\\Replay\\Kept");
    ok = ok && kept && kept->set_dword("Base", 3) && kept->set_dword("Added", 10) && kept->delete_value("Added") &&
         kept->set_dword("Added", 11) && kept->set_dword("Added", 12);
    auto made = create_key(hklm, "SOFTWARE\\Quelby\\Replay\\Sibling7\\Below");
    ok = ok && made && made->set_string("Word", "first") &&
         delete_key_tree(hklm, "SOFTWARE\\Quelby\\Replay\\Sibling7").has_value();
    auto again = create_key(hklm, "SOFTWARE\\Quelby\\Replay\\Sibling7\\Again");
    ok = ok && again && again->set_string("Word", "second");
    for (int n = 0; ok && n < siblings; n += 10) {
      auto sibling = create_key(hklm, "SOFTWARE\\Quelby\\Replay\\Sibling" + std::to_string(n));
      ok = sibling && sibling->set_dword("N", static_cast<uint32_t>(n));
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const struct {
    const char* key;
    const char* name;
    std::optional<RegistryValue> replayed;  // none: no such value (or key)
    std::optional<RegistryValue> in_hive_file;
  } rows[] = {
      {"SOFTWARE\\Quelby\\Replay\\Kept", "Base", RegistryValue{reg_type::dword, reg_dword_bytes(3)},
       RegistryValue{reg_type::dword, reg_dword_bytes(2)}},
      {"SOFTWARE\\Quelby\\Replay\\Kept", "Added", RegistryValue{reg_type::dword, reg_dword_bytes(12)}, {}},
      {"SOFTWARE\\Quelby\\Replay\\Sibling7\\Below", "Word", {}, {}},
      {"SOFTWARE\\Quelby\\Replay\\Sibling7\\Again", "Word", RegistryValue{reg_type::sz, reg_sz_bytes("second")}, {}},
      {"SOFTWARE\\Quelby\\Replay\\Sibling10", "N", RegistryValue{reg_type::dword, reg_dword_bytes(10)}, {}},
      {"SOFTWARE\\Quelby\\Replay\\Sibling290", "N", RegistryValue{reg_type::dword, reg_dword_bytes(290)}, {}},
      {"SOFTWARE\\Quelby\\Replay\\Sibling11", "N", {}, {}},
  };
  const auto value_at = [](const char* key, const char* name) -> std::optional<RegistryValue> {
    auto value = get_value(hklm, key, name);
    if (value) return *value;
    EXPECT_EQ(value.error().code, win_error::file_not_found) << key << " " << name << ": " << value.error().text();
    return std::nullopt;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " " + row.name);
    EXPECT_EQ(value_at(row.key, row.name), row.replayed);
  }
  auto sibling7 = open_key(hklm, "SOFTWARE\\Quelby\\Replay\\Sibling7");
  ASSERT_TRUE(sibling7);
  EXPECT_EQ(sibling7->subkey_names(), std::vector<std::string>{"Again"});
  // The journal as the fold left it, under a new inode: read again over the hive file kept from
  // before, which none of the child's writes may have reached.
  const auto swap = journal.string() + ".swap";
  {
    std::ofstream(swap, std::ios::binary) << folded_journal;
  }
  ::chmod(swap.c_str(), 0644);
  ASSERT_EQ(::rename(swap.c_str(), journal.c_str()), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("over the hive file alone: ") + row.key + " " + row.name);
    EXPECT_EQ(value_at(row.key, row.name), row.in_hive_file);
  }
  EXPECT_EQ(open_key(hklm, "SOFTWARE\\Quelby\\Replay\\Sibling7")->subkey_names(), std::vector<std::string>{});
}

// Threads of one process writing and reading one hive while it folds: each reads its own last write
// and every other thread's values are there at the end.
TEST_F(RegistryTest, ThreadsWritingLargeValuesReadTheirOwnLastWrite) {
  created(hklm, "SOFTWARE\\Quelby\\ThreadsBig");
  const std::string big(30u << 10, 't');
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto key = open_key(hklm, "SOFTWARE\\Quelby\\ThreadsBig", RegistryAccess::read_write);
      if (!key) { ++wrong; return; }
      for (uint32_t k = 0; k < 25; ++k) {
        const std::string name = "t" + std::to_string(t);
        if (!key->set_dword(name, k) || key->read_dword(name) != k) ++wrong;
        if (k % 5 == 0 && !key->set_string(name + "big", big)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto key = open_key(hklm, "SOFTWARE\\Quelby\\ThreadsBig");
  ASSERT_TRUE(key);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(key->read_dword("t" + std::to_string(t)), 24u);
}

std::filesystem::path machine_lock_path() { return registry_hive_file(hklm).parent_path() / "HKLM.lock"; }

OsStatus write_dword(RegistryHive hive, std::string_view path, std::string_view name) {
  auto key = open_key(hive, path, RegistryAccess::read_write);
  if (!key) return std::unexpected(key.error());
  return key->set_dword(name, 1);
}

TEST_F(RegistryTest, NoOtherAccountCanOpenAHiveLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  // A lock file an earlier version left open to all is closed by the next write.
  ASSERT_TRUE(create_key(hklm, "SOFTWARE\\Quelby"));
  ASSERT_EQ(::chmod(machine_lock_path().c_str(), 0644), 0);
  ASSERT_TRUE(create_key(hklm, "SOFTWARE\\Quelby\\Host"));
  std::filesystem::path user_lock;
  {
    ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
    ASSERT_TRUE(create_key(hkcu, "Software\\Mine"));
    user_lock = registry_hive_file(hkcu).parent_path() / "hive.lock";
  }
  quelby::testing::open_pipe_namespace_to_everyone(root());
  for (const auto& lock : {machine_lock_path(), user_lock}) {
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0) << lock;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << lock;
    const std::string path = lock.string();
    // As the other account: no descriptor, so no flock to hold.
    EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] {
                int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) return 0;
                ::close(fd);
                return 1;
              }),
              0)
        << path << " opened by another account";
  }
}

// A process holding a file's flock until it is released: as this account, or as `uid` when given.
class LockHolder {
 public:
  LockHolder(const std::string& path, std::optional<uid_t> uid) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (pid_ == 0) {
      char ok = 0;
      if (!uid || (::setgroups(0, nullptr) == 0 && ::setgid(*uid) == 0 && ::setuid(*uid) == 0)) {
        int fd = ::open(path.c_str(), (uid ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
      }
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool holds() const { return holds_; }
  void release() {
    if (pid_ <= 0) return;
    quelby::testing::signal_own_child(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

// A uid no account on the machine has and no other test here runs as.
constexpr uid_t lock_holder_uid = 61083;

TEST_F(RegistryTest, AnOldOpenLockAnotherAccountHoldsStallsNoWriteOnceItIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  // An earlier version left the machine lock open to all, and another account opened it and took
  // its flock before this version's first write.
  ASSERT_TRUE(create_key(hklm, "SOFTWARE\\Quelby"));
  ASSERT_EQ(::chmod(machine_lock_path().c_str(), 0644), 0);
  quelby::testing::open_pipe_namespace_to_everyone(root());
  const std::string lock = machine_lock_path().string();
  LockHolder holder(lock, lock_holder_uid);
  ASSERT_TRUE(holder.holds()) << "the other account could not open and lock the old lock";
  // The first write may wait for the old lock once; after it, no write waits for that holder. The
  // holder keeps the lock until after the writes, so a write that waited for it ends only at its
  // limit, and fails.
  (void)write_dword(hklm, "SOFTWARE\\Quelby", "first");
  std::vector<std::string> failed;
  for (const char* name : {"second", "third"}) {
    if (!write_dword(hklm, "SOFTWARE\\Quelby", name)) failed.push_back(name);
  }
  holder.release();
  EXPECT_TRUE(failed.empty()) << "a write waited for the lock another account held open: " << failed.front();
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(machine_lock_path().parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".new")) << "left behind: " << entry.path();
  }
}

TEST_F(RegistryTest, ThreadsOfOneProcessWritingOneHiveLoseNoValue) {
  ASSERT_TRUE(create_key(hklm, "SOFTWARE\\Quelby"));
  // The writers also meet an old lock open to others at once, and replace it between them.
  ASSERT_EQ(::chmod(machine_lock_path().c_str(), 0644), 0);
  constexpr int threads = 4;
  constexpr int each = 40;
  std::vector<std::future<int>> writers;
  for (int t = 0; t < threads; ++t) {
    writers.push_back(std::async(std::launch::async, [t] {
      int failures = 0;
      for (int k = 0; k < each; ++k) {
        if (!write_dword(hklm, "SOFTWARE\\Quelby", "v" + std::to_string(t) + "_" + std::to_string(k))) ++failures;
      }
      return failures;
    }));
  }
  for (auto& writer : writers) EXPECT_EQ(quelby::testing::value_within(writer, "each writer's writes"), 0);

  auto key = open_key(hklm, "SOFTWARE\\Quelby", RegistryAccess::read);
  ASSERT_TRUE(key);
  int missing = 0;
  for (int t = 0; t < threads; ++t) {
    for (int k = 0; k < each; ++k) {
      if (!key->query_value("v" + std::to_string(t) + "_" + std::to_string(k))) ++missing;
    }
  }
  EXPECT_EQ(missing, 0) << "values lost between threads writing one hive";
}

TEST_F(RegistryTest, AHeldMachineLockStallsNoOtherHiveAndItsWaitEnds) {
  ASSERT_TRUE(create_key(hklm, "SOFTWARE\\Quelby"));
  ASSERT_TRUE(create_key(hkcu, "Software\\Mine"));
  // Another holder of the machine hive's lock that never lets go.
  LockHolder holder(machine_lock_path().string(), std::nullopt);
  ASSERT_TRUE(holder.holds());
  auto release = [&] { holder.release(); };

  const auto started = std::chrono::steady_clock::now();
  auto machine_write = std::async(std::launch::async, [] { return write_dword(hklm, "SOFTWARE\\Quelby", "stalled"); });
  // This process's own hive is written while the machine writer waits.
  auto user_write = std::async(std::launch::async, [] { return write_dword(hkcu, "Software\\Mine", "free"); });
  if (user_write.wait_for(quelby::testing::eventually_limit) != std::future_status::ready) {
    release();
    FAIL() << "a write to the account's own hive waited for the machine hive's lock";
  }
  EXPECT_TRUE(user_write.get());
  EXPECT_EQ(machine_write.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  if (machine_write.wait_for(quelby::testing::eventually_limit) != std::future_status::ready) {
    release();
    FAIL() << "the machine write waited for the held lock without end";
  }
  auto stalled = machine_write.get();
  release();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code, win_error::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  // With the holder gone, the write goes through.
  EXPECT_TRUE(write_dword(hklm, "SOFTWARE\\Quelby", "stalled"));
}

TEST_F(RegistryTest, AFifoAtAnAccountsHiveStallsNoReaderActingForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
  ASSERT_TRUE(create_key(hkcu, "Software"));
  const std::string hive = registry_hive_file(hkcu).string();
  quelby::testing::open_pipe_namespace_to_everyone(root());
  // The account replaces its own hive by a FIFO nobody writes.
  ASSERT_EQ(quelby::testing::run_as_account(1000, [&] {
              if (::unlink(hive.c_str()) != 0) return 1;
              return ::mkfifo(hive.c_str(), 0600) == 0 ? 0 : 2;
            }),
            0);
  auto read = std::async(std::launch::async, [] { return open_key(hkcu, "Software"); });
  if (read.wait_for(quelby::testing::eventually_limit) != std::future_status::ready) {
    int unblock = ::open(hive.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (unblock >= 0) ::close(unblock);
    FAIL() << "a FIFO at the hive stalled the read";
  }
  auto key = read.get();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().code, reg_error::baddb);
}


// A hive rewritten in place by another writer, at the same size and within the same tick of the
// file system's clock, keeps its inode, size and change times: its cached parse may not be used.
TEST_F(RegistryTest, AHiveRewrittenInPlaceAtTheSameSizeIsReadAfresh) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\InPlace");
  const auto hive = registry_hive_file(hklm);
  // Hive files as another program would write them in place, with no journal beside them.
  auto text_of = [](uint32_t value) {
    return R"({"format":1,"generation":7,"root":{"name":"","values":[],"subkeys":[{"name":"SOFTWARE","values":[],)"
           R"("subkeys":[{"name":"Quelby","values":[],"subkeys":[{"name":"InPlace","values":[{"name":"Turn","type":4,)"
           R"("data":"0)" +
           std::to_string(value) + R"(000000"}],"subkeys":[]}]}]}]}})";
  };
  const std::string one = text_of(1);
  const std::string two = text_of(2);
  ASSERT_EQ(one.size(), two.size());
  ASSERT_EQ(::unlink(registry_hive_journal_file(hklm).c_str()), 0);
  int fd = ::open(hive.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int turn = 0; turn < 50; ++turn) {
    ASSERT_EQ(::pwrite(fd, one.data(), one.size(), 0), static_cast<ssize_t>(one.size()));
    ASSERT_EQ(key.read_dword("Turn"), 1u) << "turn " << turn;
    ASSERT_EQ(::pwrite(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    ASSERT_EQ(key.read_dword("Turn"), 2u) << "turn " << turn;
  }
  ::close(fd);
}

// A line a writer had to take back in place (cut off after a reader saw it) and another write's line
// in its place, as long or longer: the reader that saw the first reads the second, not its own
// memory of the first.
TEST_F(RegistryTest, ALineTakenBackInPlaceIsNeverReadInPlaceOfTheLineAfterIt) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\TakenBack");
  const auto journal = registry_hive_journal_file(hklm);
  auto line = [](int turn, const std::string& id) {
    return R"({"changes":[{"data":"0)" + std::to_string(turn) + R"(000000","key":["SOFTWARE","Quelby","TakenBack"],)"
           R"("name":"Turn","op":"set","type":4}],"line":")" + id + "\"}\n";
  };
  for (const std::string& next_id : {std::string(16, 'b'), std::string(40, 'c')}) {
    SCOPED_TRACE("the next line's id: " + next_id);
    ASSERT_TRUE(key.set_dword("Turn", 0));
    ASSERT_EQ(key.read_dword("Turn"), 0u);
    const auto before = std::filesystem::file_size(journal);
    std::ofstream(journal, std::ios::app | std::ios::binary) << line(1, std::string(16, 'a'));
    ASSERT_EQ(key.read_dword("Turn"), 1u);
    ASSERT_EQ(::truncate(journal.c_str(), static_cast<off_t>(before)), 0);
    std::ofstream(journal, std::ios::app | std::ios::binary) << line(2, next_id);
    EXPECT_EQ(key.read_dword("Turn"), 2u);
  }
}

// The bytes of a file of the hive, as they are.
std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts `bytes` at `path` as a new file, so that this process reads it afresh as a new process would.
::testing::AssertionResult put_afresh(const std::filesystem::path& path, const std::string& bytes) {
  const auto fresh = path.string() + ".test";
  std::ofstream(fresh, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(fresh.c_str(), 0644);
  if (::rename(fresh.c_str(), path.c_str()) != 0) return ::testing::AssertionFailure() << "cannot put " << path;
  return ::testing::AssertionSuccess();
}

// A journal line the disk damaged (a whole line that no longer reads, with the writes after it
// intact) costs that one write alone: the writes after it still read, the next write folds them into
// the hive, and the damaged journal is kept beside the hive as it was, for whoever repairs it.
TEST_F(RegistryTest, AJournalLineDamagedOnDiskLosesNoLaterWriteAndTheJournalIsKeptAsItWas) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Damaged");
  ASSERT_TRUE(key.set_dword("First", 1));
  ASSERT_TRUE(key.set_dword("Second", 2));
  ASSERT_TRUE(key.set_dword("Third", 3));
  const auto journal = registry_hive_journal_file(hklm);
  std::string text = bytes_of(journal);
  const auto second = text.find("\"Second\"");
  ASSERT_NE(second, std::string::npos);
  const auto line_start = text.rfind('\n', second) + 1;
  text[line_start] = '#';
  ASSERT_TRUE(put_afresh(journal, text));

  EXPECT_EQ(key.read_dword("First"), 1u);
  EXPECT_EQ(key.read_dword("Third"), 3u);
  ASSERT_TRUE(key.set_dword("Fourth", 4));
  EXPECT_EQ(key.read_dword("Third"), 3u);
  EXPECT_EQ(key.read_dword("Fourth"), 4u);
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(journal.filename().string() + ".damaged")) {
      EXPECT_EQ(bytes_of(entry.path()), text) << name;
      kept.push_back(name);
    }
  }
  EXPECT_EQ(kept.size(), 1u) << "the damaged journal is not kept beside the hive";
  // Once folded the hive holds what the journal held; a further write keeps nothing more aside.
  ASSERT_TRUE(key.set_dword("Fifth", 5));
  std::size_t copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path())) {
    copies += entry.path().filename().string().starts_with(journal.filename().string() + ".damaged");
  }
  EXPECT_EQ(copies, 1u);
}

// A crash in the middle of a write's line leaves the journal cut at any byte of its last line: every
// cut reads as the hive before that write (never a refusal, never a damaged journal kept aside),
// and the next write, here and in a new process, keeps every earlier value.
TEST_F(RegistryTest, AJournalCutAtEveryByteOfItsLastLineReadsAsTheHiveBeforeThatWrite) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Faults");
  for (uint32_t k = 0; k < 5; ++k) ASSERT_TRUE(key.set_dword("Kept" + std::to_string(k), k));
  ASSERT_TRUE(key.set_dword("Turn", 0));
  const auto journal = registry_hive_journal_file(hklm);
  // Each state a new process must read as this one does (every cut, and the next write after it) is
  // kept as a copy of the hive's files under a machine root of its own, and one new process reads
  // them all at the end: a new process started for each state, two for every byte of the line, was
  // nearly all of this test's time (a quarter of a second each under the sanitizers, far more on a
  // loaded machine), and what each proves is a reading with nothing of an earlier one kept, which a
  // path never read before gives as well.
  const std::filesystem::path kept_states = root() / "kept-states";
  const std::filesystem::path kept_list = kept_states / "list";
  std::filesystem::create_directories(kept_states);
  std::size_t kept_count = 0;
  auto keep_for_a_new_process = [&](uint32_t kept_turn, const std::string& trace) {
    const std::filesystem::path kept_root = kept_states / std::to_string(kept_count++);
    const std::filesystem::path kept_dir = kept_root / std::filesystem::relative(journal.parent_path(), root());
    std::filesystem::create_directories(kept_dir);
    for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path()))
      if (entry.is_regular_file() && entry.path().filename().string().starts_with("HKLM."))
        std::filesystem::copy_file(entry.path(), kept_dir / entry.path().filename());
    std::ofstream(kept_list, std::ios::app | std::ios::binary)
        << kept_turn << '\t' << kept_root.string() << '\t' << trace << '\n';
  };
  uint32_t turn = 0;
  for (std::size_t cut = 0;; ++cut) {
    ASSERT_TRUE(key.set_dword("Lost", static_cast<uint32_t>(cut)));
    const std::string text = bytes_of(journal);
    ASSERT_TRUE(text.ends_with("\n"));
    const auto line_start = text.rfind('\n', text.size() - 2) + 1;
    const std::size_t line = text.size() - line_start;
    if (cut >= line) break;
    const std::string trace = "cut after " + std::to_string(cut) + " of " + std::to_string(line) + " bytes";
    ASSERT_TRUE(put_afresh(journal, text.substr(0, line_start + cut))) << trace;
    const auto lost = get_value(hklm, "SOFTWARE\\Quelby\\Faults", "Lost");
    EXPECT_FALSE(lost) << trace << ": the cut line was applied";
    if (!lost) {
      EXPECT_EQ(lost.error().code, win_error::file_not_found) << trace << ": " << lost.error().text();
    }
    expect_turn_here(turn, trace);
    keep_for_a_new_process(turn, trace);
    ASSERT_TRUE(write_turn(++turn)) << trace;
    expect_turn_here(turn, trace + ", the next write");
    keep_for_a_new_process(turn, trace + ", the next write");
    for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().find(".damaged") != std::string::npos)
          << trace << ": a crash's tear was kept aside as damage: " << entry.path();
  }
  EXPECT_GT(turn, 50u);
  ScopedEnv listed(kept_states_env, kept_list.string());
  EXPECT_EQ(run_self("RegistryChild.ReadsTheTurnOfEachStateKeptForIt"), 0)
      << "a new process read a kept state otherwise (its failures above name the cut)";
}

// A journal whose first line the disk damaged no longer says which hive it belongs to: its writes
// are never dropped as an older journal's, nor is it written over by the next write. Every read and
// write of the hive is refused, naming the journal, and the journal stays as it is.
TEST_F(RegistryTest, AJournalWhoseHeaderNoLongerReadsIsNamedInEveryRefusalAndLeftAsItIs) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Damaged");
  ASSERT_TRUE(key.set_dword("First", 1));
  ASSERT_TRUE(key.set_dword("Second", 2));
  const auto journal = registry_hive_journal_file(hklm);
  std::string text = bytes_of(journal);
  const auto generation = text.find("\"generation\":");
  ASSERT_NE(generation, std::string::npos);
  const auto digit = generation + std::string_view("\"generation\":").size();
  std::string later = text;
  later[digit] = static_cast<char>(later[digit] + 1);  // names a generation the hive never reached
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"a byte changed", '#' + text.substr(1)}, {"a later generation", later}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(put_afresh(journal, c.bytes));
    const OsResult<RegistryValue> read = get_value(hklm, "SOFTWARE\\Quelby\\Damaged", "First");
    const OsStatus written = key.set_dword("Other", 2);
    for (const OsError* refused : {read ? nullptr : &read.error(), written ? nullptr : &written.error()}) {
      ASSERT_NE(refused, nullptr) << "a journal that does not say its hive was taken for none";
      EXPECT_EQ(refused->code, reg_error::baddb);
      EXPECT_EQ(refused->text(), "The configuration registry database is corrupt. " + journal.string() +
                                     " does not read as a hive (os error 1009)");
    }
    EXPECT_EQ(bytes_of(journal), c.bytes);
  }
}

// A hive file the disk damaged (or one that is no hive) is never taken for an empty hive nor written
// over: every read and write of the hive is refused with the registry's own code, saying which file
// does not read, and the file stays as it is for whoever repairs it.
TEST_F(RegistryTest, ADamagedHiveFileIsNamedInEveryRefusalAndLeftAsItIs) {
  auto key = created(hklm, "SOFTWARE\\Quelby\\Damaged");
  ASSERT_TRUE(key.set_string("Big", std::string(300u << 10, 'x')));
  ASSERT_TRUE(key.set_dword("Kept", 1));  // the big value's line made the journal due: folded here
  const auto hive = registry_hive_file(hklm);
  std::string text = bytes_of(hive);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"a byte changed", text.substr(0, text.size() / 2) + '\x01' + text.substr(text.size() / 2 + 1)},
               {"torn", text.substr(0, text.size() / 3)},
               {"zero filled", std::string(4096, '\0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(put_afresh(hive, c.bytes));
    const OsResult<RegistryValue> read = get_value(hklm, "SOFTWARE\\Quelby\\Damaged", "Kept");
    const OsStatus written = key.set_dword("Other", 2);
    for (const OsError* refused : {read ? nullptr : &read.error(), written ? nullptr : &written.error()}) {
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->code, reg_error::baddb);
      EXPECT_EQ(refused->text(),
                "The configuration registry database is corrupt. " + hive.string() + " does not read as a hive (os error 1009)");
    }
    EXPECT_EQ(bytes_of(hive), c.bytes);
  }
}

using quelby::testing::ScopedUmask;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every account reads the machine hive and only its writers may change it: its file and its journal
// are readable by all and writable by their owner alone, whatever the umask of the process that
// wrote them (an open umask would let any account append a line of its own to the journal, a tight
// one would lock every other account out of the machine's settings). Files an earlier writer left
// open to all are closed by the next write.
TEST_F(RegistryTest, TheMachineHivesFilesAreReadableByAllAndWritableByTheirWritersAloneWhateverTheUmask) {
  const auto hive = registry_hive_file(hklm);
  const auto journal = registry_hive_journal_file(hklm);
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::filesystem::remove(hive);
    std::filesystem::remove(journal);
    {
      ScopedUmask umask(mask);
      ASSERT_TRUE(create_key(hklm, "SOFTWARE\\Quelby\\Umask"));  // a fold: a new hive file and journal
      ASSERT_TRUE(created(hklm, "SOFTWARE\\Quelby\\Umask").set_dword("Turn", 1));  // an append
    }
    EXPECT_EQ(mode_of(hive), 0644u);
    EXPECT_EQ(mode_of(journal), 0644u);
  }
  // A group write the readers trust (the Administrators group's) is taken away by the next write;
  // one they do not trust is refused (AHivePartAGroupOrAnotherAccountMayWriteIsNeitherReadNorReplaced).
  if (::geteuid() != 0) return;
  for (const auto& part : {hive, journal}) {
    ASSERT_EQ(::chown(part.c_str(), static_cast<uid_t>(-1), 0), 0);
    ASSERT_EQ(::chmod(part.c_str(), 0664), 0);
  }
  ASSERT_TRUE(created(hklm, "SOFTWARE\\Quelby\\Umask").set_dword("Turn", 2));
  EXPECT_EQ(mode_of(hive), 0644u);
  EXPECT_EQ(mode_of(journal), 0644u);
  EXPECT_EQ(get_value(hklm, "SOFTWARE\\Quelby\\Umask", "Turn")->data, reg_dword_bytes(2));
}

// What a group or another account may write could be theirs: a hive file or journal that one of
// them may write is refused by every reader (access denied, no value read from it), and every write,
// which reads the hive first, fails too, so no write replaces it and what it held: once its access
// is what the hive's writers give it again, the values it held read back. A write the readers trust
// (a mask that withholds it, the Administrators group's) is read as the hive.
TEST_F(RegistryTest, AHivePartAGroupOrAnotherAccountMayWriteIsNeitherReadNorReplaced) {
  const char* key_path = "SOFTWARE\\Quelby\\Grants";
  uint32_t turn = 0;
  for (const RegistryHive hive : {hklm, hkcu}) {
    for (const bool journal : {false, true}) {
      for (const auto& grant : quelby::testing::write_grants()) {
        SCOPED_TRACE(std::string(hive == hklm ? "machine" : "account") + (journal ? " journal, " : " hive file, ") +
                     grant.name);
        ++turn;
        ASSERT_TRUE(created(hive, key_path).set_dword("Turn", turn));
        const auto part = journal ? registry_hive_journal_file(hive) : registry_hive_file(hive);
        struct stat before {};
        ASSERT_EQ(::stat(part.c_str(), &before), 0);
        if (!quelby::testing::give_write_grant(part, grant)) {
          std::cout << "[  SKIPPED ] " << grant.name << ": access lists or another group are not to be had here\n";
          continue;
        }
        auto read = get_value(hive, key_path, "Turn");
        if (grant.trusted) {
          ASSERT_TRUE(read) << read.error().text();
          EXPECT_EQ(read->data, reg_dword_bytes(turn));
          ASSERT_TRUE(created(hive, key_path).set_dword("Turn", turn));
          continue;
        }
        ASSERT_FALSE(read) << "read a hive another may have written";
        EXPECT_EQ(read.error().code, win_error::access_denied);
        // Whoever is shown the refusal learns which file was not taken.
        EXPECT_NE(read.error().text().find(part.string() + " may be written by another account"), std::string::npos)
            << read.error().text();
        auto key = create_key(hive, key_path);
        const bool written = key && key->set_dword("Turn", turn + 1000).has_value();
        EXPECT_FALSE(written) << "a write replaced a hive another may have written";
        // Given back the hive's own access, it holds what it held.
        ASSERT_EQ(::chown(part.c_str(), static_cast<uid_t>(-1), before.st_gid), 0);
        acl_t own = ::acl_from_mode(before.st_mode & 0777);
        ASSERT_EQ(::acl_set_file(part.c_str(), ACL_TYPE_ACCESS, own), 0);
        ::acl_free(own);
        auto kept = get_value(hive, key_path, "Turn");
        ASSERT_TRUE(kept) << kept.error().text();
        EXPECT_EQ(kept->data, reg_dword_bytes(turn));
      }
    }
  }
}

// The folders above the machine hive are made with their own mode, whatever the umask: every
// account reads the machine hive through them, and another account can move nothing aside in them
// and make nothing there, so it cannot put a hive of its own in the machine hive's place. A folder
// an earlier run left open to all is closed by the next write.
TEST_F(RegistryTest, NoOtherAccountCanPutItsOwnMachineHiveInPlaceWhateverTheUmask) {
  namespace fs = std::filesystem;
  const fs::path state = stand_in_state_dir();
  const fs::path registry = registry_hive_file(hklm).parent_path();
  // Every folder on the way may be searched by all, as on a real machine.
  for (fs::path up = state.parent_path(); up != root().parent_path(); up = up.parent_path()) {
    ASSERT_EQ(::chmod(up.c_str(), 0755), 0) << up;
  }
  struct Case {
    const char* name;
    std::optional<mode_t> fresh_under;  // made anew under this umask; none: left open to all
  };
  uint32_t turn = 0;
  for (const Case& c : {Case{"made under umask 000", mode_t{0}}, Case{"made under umask 077", mode_t{077}},
                        Case{"a folder an earlier run left open", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    ++turn;
    if (c.fresh_under) {
      fs::remove_all(state);
      ScopedUmask umask(*c.fresh_under);
      ASSERT_TRUE(created(hklm, "SOFTWARE\\Quelby\\Owner").set_dword("Turn", turn));
    } else {
      ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
      ASSERT_TRUE(created(hklm, "SOFTWARE\\Quelby\\Owner").set_dword("Turn", turn));
    }
    EXPECT_EQ(mode_of(state), 0755u);
    EXPECT_EQ(mode_of(registry), 0755u);
    const fs::path hive = registry_hive_file(hklm);
    const int planted = quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] {
      const fs::path aside = registry.string() + ".aside";
      if (::rename(registry.c_str(), aside.c_str()) == 0) return 1;
      if (::mkdir((state / "planted").c_str(), 0755) == 0) return 2;
      const int fd = ::open(hive.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 3;
      ::close(fd);
      return 0;
    });
    EXPECT_EQ(planted, 0) << "1: the registry moved aside, 2: a name made beside it, 3: the hive unreadable";
    auto read = get_value(hklm, "SOFTWARE\\Quelby\\Owner", "Turn");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->data, reg_dword_bytes(turn));
  }
}

// On a file system that stamps whole seconds (ext4 with 128-byte inodes), writes of another process
// within one second, each of the same size, are each seen by this process's next read at once: a
// writer never rewrites a hive's file in place (its journal grows, its hive file is replaced), so
// the check never rests on the times. The file system is mounted in a mount namespace of a child's
// own.
TEST_F(RegistryTest, WritesWithinOneTickOfACoarseClockAreSeenAtOnce) {
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace)) {
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  }
  const auto image = root() / "coarse.img";
  const auto mounted = root() / "coarse";
  std::filesystem::create_directories(mounted);
  const std::string make = "mkfs.ext4 -q -F -I 128 " + image.string() + " 16M >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no mkfs.ext4 to make a file system of whole-second times";
  const std::string mount = "mount -o loop " + image.string() + " " + mounted.string() + " >/dev/null 2>&1";
  const int code = quelby::testing::run_in_forked_child(
      [&] { return quelby::testing::private_mount_namespace() && std::system(mount.c_str()) == 0; },
      [&] {
        const auto machine = mounted / "root";
        ::setenv(machine_root_env, machine.c_str(), 1);
        seed_machine_root(machine);
        auto key = create_key(hklm, "SOFTWARE\\Quelby\\Coarse");
        if (!key || !key->set_dword("Turn", 0)) return 10;
        struct stat st {};
        if (::stat(registry_hive_journal_file(hklm).c_str(), &st) != 0 || st.st_mtim.tv_nsec != 0) return 11;
        for (uint32_t turn = 1; turn <= 30; ++turn) {
          if (key->read_dword("Turn") != turn - 1) return 20;
          pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
          if (pid == 0) ::_exit(key->set_dword("Turn", turn) ? 0 : 1);
          int status = 0;
          ::waitpid(pid, &status, 0);
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 21;
          if (key->read_dword("Turn") != turn) return 22;
        }
        return 0;
      });
  if (code == quelby::testing::prepare_failed) GTEST_SKIP() << "this machine cannot mount a file system image (no loop device)";
  EXPECT_EQ(code, 0) << "10: no first write; 11: the times are not whole seconds; 20/22: a write not seen; 21: a write failed";
}

}  // namespace
}  // namespace quelby::platform
