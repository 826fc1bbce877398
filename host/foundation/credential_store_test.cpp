/*
 * Exercises the credential store end to end: the tests write through the public functions, then
 * look at the result through the same functions, through the platform's list of credentials, or in
 * the vault's files on disk. SessionCreds stands for the caller's record and drives the typed
 * calls, while the text calls plant secrets that the record writer would not produce. The last two
 * tests form a pair, in which the first starts this same binary again to run only the second and
 * passes it the account key in an environment variable.
 */
#include "host/foundation/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/accounts.hpp"
#include "platform/credentials.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "quelby/build_settings.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/child_output.hpp"
#include "testing/torn_files.hpp"

namespace quelby::foundation {
namespace {

namespace fs = std::filesystem;

// A session record of the shape the sign-in keeps in the store.
struct SessionCreds {
  std::optional<std::string> bearer_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  bool operator==(const SessionCreds&) const = default;
};

// omit_when_none leaves an empty member out of the JSON altogether instead of writing a null. The
// exact texts expected below, such as "{}" for an empty record, depend on it.
const RecordSchema<SessionCreds>& json_schema(std::type_identity<SessionCreds>) {
  static const RecordSchema<SessionCreds> schema{"SessionCreds",
                                                 {
                                                     field("bearer_token", &SessionCreds::bearer_token).omit_when_none(),
                                                     field("client_id", &SessionCreds::client_id).omit_when_none(),
                                                     field("client_secret", &SessionCreds::client_secret).omit_when_none(),
                                                 }};
  return schema;
}

constexpr const char* child_env = "QUELBY_CREDENTIAL_CHILD_KEY";
const std::string key = coordinator_session_key("https://api.quelby.example");

// Worked out at each call rather than at static initialisation, so the path follows the state
// directory in force while the test runs.
fs::path vault_dir() { return platform::stand_in_state_dir() / "credentials" / platform::current_account_sid(); }

using CredentialStoreTest = testing::MachineRootTest;

TEST_F(CredentialStoreTest, MissingEntryReadsAsNoneAndDeletesFine) {
  auto read = credential_get<SessionCreds>(key);
  // The result has two layers: this line asks whether the read worked, the next whether an entry
  // was found.
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
  EXPECT_TRUE(credential_delete(key));
}

TEST_F(CredentialStoreTest, WritesOneEntryNamedForTheApplicationAndReplacesItsSecret) {
  ASSERT_TRUE(credential_set(key, SessionCreds{"first", std::nullopt, std::nullopt}));
  ASSERT_TRUE(credential_set(key, SessionCreds{"second", std::nullopt, std::nullopt}));

  auto all = platform::enumerate_credentials();
  ASSERT_TRUE(all);
  // Two writes under one key must leave a single credential. A count of two would mean that the
  // second write added an entry instead of replacing the first.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].target_name, key + "." + std::string(build::app_identifier));
  EXPECT_EQ((*all)[0].user_name, key);
  EXPECT_EQ(std::string((*all)[0].secret.begin(), (*all)[0].secret.end()), R"({"bearer_token":"second"})");

  auto read = credential_get<SessionCreds>(key);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->bearer_token, "second");
  ASSERT_TRUE(credential_delete(key));
  EXPECT_FALSE(*credential_get<SessionCreds>(key));
}

TEST_F(CredentialStoreTest, SecretTextsReadAsTheJsonReaderSays) {
  struct Case {
    std::string secret;
    std::optional<SessionCreds> record;  // none: the read fails
  };
  const std::vector<Case> cases = {
      {"{}", SessionCreds{}},
      {"{\"bearer_token\":\"t\"}\n", SessionCreds{"t", std::nullopt, std::nullopt}},
      {"{\"bearer_token\":\"t\"} \t\r\n", SessionCreds{"t", std::nullopt, std::nullopt}},
      {"{\"bearer_token\":\"t\"}x", std::nullopt},
      {"{\"bearer_token\":\"t\"}{}", std::nullopt},
      {"{\"bearer_token\":7}", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text form stores the secret without parsing it, so even malformed JSON is written
    // successfully and the failure appears only in the typed read.
    ASSERT_TRUE(credential_set_text(key, c.secret));
    auto read = credential_get<SessionCreds>(key);
    if (c.record) {
      ASSERT_TRUE(read) << c.secret << ": " << read.error();
      EXPECT_EQ(**read, *c.record) << c.secret;
    } else {
      ASSERT_FALSE(read) << c.secret;
      EXPECT_FALSE(read.error().empty());
      // The store itself worked, so the error has to be the JSON reader's own text. A "keychain"
      // prefix would mean that the failure came from the store instead.
      EXPECT_FALSE(read.error().starts_with("keychain")) << read.error();
    }
  }
  EXPECT_EQ(write_json_text(SessionCreds{}), "{}");
}

TEST_F(CredentialStoreTest, UnreadableSecretNamesMemberAndPlaceButNeverTheValue) {
  const std::string token = "qh_live_5f0c3e9b2a71d4e8";
  struct Case {
    std::string secret;
    std::string error;
  };
  // The columns follow from the texts. The bare token has 24 characters and two quotes, so its
  // string ends at column 26. In the second case the brace, the quoted name (14) and the colon
  // make 16, the last column before the array opens. In the third, 13 characters come before an
  // 11-digit number, which ends at column 24.
  const std::vector<Case> cases = {
      // A bare token where the session object belongs.
      {"\"" + token + "\"", "invalid type: string, expected struct SessionCreds at line 1 column 26"},
      {"{\"bearer_token\":[\"" + token + "\"]}",
       "invalid type: sequence, expected a string for field `bearer_token` at line 1 column 16"},
      {"{\"client_id\":71111111111}", "invalid type: integer, expected a string for field `client_id` at line 1 column 24"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(credential_set_text(key, c.secret));
    auto read = credential_get<SessionCreds>(key);
    ASSERT_FALSE(read) << c.secret;
    EXPECT_EQ(read.error(), c.error);
    EXPECT_EQ(read.error().find(token), std::string::npos);
    // Numbers must stay hidden as well as strings. The run of ones can only come from the stored
    // value, since the message's own line and column contain no such run.
    EXPECT_EQ(read.error().find("1111"), std::string::npos);
  }
}

// A credential's file that no longer opens (cut short, garbage, emptied, or another entry's sealed
// file in its place) is no "signed out": it is answered as a failure to load, and the file is left
// as it is.
TEST_F(CredentialStoreTest, ATornEntryIsAFailureToLoadAndIsLeftAsItIs) {
  const auto only_file = [] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(vault_dir())) files.push_back(entry.path());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // lambda that returns a path. The empty case is therefore handled on the next line.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files[0];
  };
  const std::string other_key = coordinator_session_key("https://other.quelby.example");
  // The other entry is written, copied and deleted before the tested one is created, so that
  // only_file finds exactly one file each time. Its bytes serve later as a well-formed file that
  // belongs to a different key.
  ASSERT_TRUE(credential_set(other_key, SessionCreds{"other", std::nullopt, std::nullopt}));
  const std::string other_entry = quelby::testing::bytes_of(only_file());
  ASSERT_TRUE(credential_delete(other_key));
  ASSERT_TRUE(credential_set(key, SessionCreds{"kept", std::nullopt, std::nullopt}));
  const fs::path file = only_file();
  // The damaged variants are all made from the intact file before the loop body first overwrites
  // it, so no variant builds on the damage of an earlier one.
  for (const auto& torn : quelby::testing::torn_files(quelby::testing::bytes_of(file), other_entry)) {
    SCOPED_TRACE(torn.what);
    quelby::testing::put_torn(file, torn.bytes);
    auto loaded = credential_get<SessionCreds>(key);
    ASSERT_FALSE(loaded) << "a torn entry was taken for none";
    EXPECT_TRUE(loaded.error().starts_with("keychain load: ")) << loaded.error();
    // Loading must not repair, replace or remove the damaged file.
    EXPECT_EQ(quelby::testing::bytes_of(file), torn.bytes);
  }
}

TEST_F(CredentialStoreTest, SecretIsNeverOnDiskInClearText) {
  const std::string token = "tok-6f1d2c9a-clear-text-probe";
  ASSERT_TRUE(credential_set(key, SessionCreds{token, std::nullopt, std::nullopt}));
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find(token), std::string::npos) << entry.path();
    // The key is searched for as well as the secret: neither the file's content nor any name
    // stored in it may show the session prefix.
    EXPECT_EQ(bytes.str().find("coordinator-session"), std::string::npos) << entry.path();
  }
}

TEST_F(CredentialStoreTest, FailuresCarryTheirPrefixes) {
  auto empty_key = credential_get_text("");
  ASSERT_FALSE(empty_key);
  EXPECT_TRUE(empty_key.error().starts_with("keychain entry: ")) << empty_key.error();
  EXPECT_TRUE(credential_set_text("", "{}").error().starts_with("keychain entry: "));
  EXPECT_TRUE(credential_delete("").error().starts_with("keychain entry: "));

  // More than the credential manager holds in one secret.
  auto too_big = credential_set_text(key, "{\"bearer_token\":\"" + std::string(3000, 'a') + "\"}");
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().starts_with("keychain save: ")) << too_big.error();

  // A vault that other accounts could enter is refused rather than trusted.
  ASSERT_TRUE(credential_set_text(key, "{}"));
  // The entry is written first, while the directory still has its original mode. Mode 0755 then
  // lets the group and others read and enter the vault, and both the load and the delete must
  // report that instead of treating the entry as missing.
  ASSERT_EQ(::chmod(vault_dir().c_str(), 0755), 0);
  auto load = credential_get_text(key);
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().starts_with("keychain load: ")) << load.error();
  auto forget = credential_delete(key);
  ASSERT_FALSE(forget);
  EXPECT_TRUE(forget.error().starts_with("keychain forget: ")) << forget.error();
}

TEST_F(CredentialStoreTest, SessionSurvivesANewProcess) {
  ASSERT_TRUE(credential_set(key, SessionCreds{"kept-across-processes", std::nullopt, std::nullopt}));

  platform::ProcessOptions options;
  // On Linux this path names the running executable, so the child is this same test binary, and
  // the filter limits it to the one test that prints the token.
  options.program = "/proc/self/exe";
  options.args = {"--gtest_filter=CredentialStoreChild.PrintsStoredToken"};
  options.env_set = {{child_env, key}};
  options.stdout_target = platform::StdioTarget::pipe();
  auto child = platform::start_process(options);
  ASSERT_TRUE(child) << child.error().text();
  // The output is collected before the wait for the end, because a child blocked on a full pipe
  // could not finish.
  auto output = testing::stdout_of(*child);
  auto status = quelby::testing::ended_within(*child, "the child printing the stored token");
  ASSERT_TRUE(output && status);
  EXPECT_TRUE(status->success());
  // A search rather than a comparison, since the test runner prints its own lines around the
  // token.
  EXPECT_NE(output->find("stored token: kept-across-processes\n"), std::string::npos) << *output;
}

// Runs only inside the child process of the test above, on the machine root it inherits.
TEST(CredentialStoreChild, PrintsStoredToken) {
  const char* child_key = std::getenv(child_env);
  // An ordinary run of the whole binary also reaches this test. Without the variable there is no
  // key to read, so it is skipped instead of failing.
  if (child_key == nullptr) GTEST_SKIP() << "runs only as the child of SessionSurvivesANewProcess";
  auto read = credential_get<SessionCreds>(child_key);
  ASSERT_TRUE(read && *read && (*read)->bearer_token);
  std::cout << "stored token: " << *(*read)->bearer_token << std::endl;
}

}  // namespace
}  // namespace quelby::foundation
