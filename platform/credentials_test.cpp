/*
 * Runs the credential store against a temporary machine root, through its public calls and by
 * handling the sealed files directly. The file tests write a credential, find its file by listing
 * the account's vault folder, then replace, copy or re-own that file and check what a read, a
 * listing or a deletion answers. A single read reports why a file was refused, while a listing
 * passes the file over and answers not_found if nothing else is left. The account acted for comes
 * from an environment variable in some tests, so vault paths are worked out while it is set.
 */
#include "platform/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/accounts.hpp"
#include "platform/data_protection.hpp"
#include "platform/machine_root.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/special_files.hpp"
#include "testing/write_grants.hpp"

namespace quelby::platform {
namespace {
namespace fs = std::filesystem;

using quelby::testing::MachineRootTest;
using quelby::testing::ScopedEnv;

class CredentialsTest : public MachineRootTest {};

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

GenericCredential credential(std::string target, std::string secret, std::string user = "user") {
  return {std::move(target), std::move(user), bytes(secret), ""};
}

// A failed listing gives an empty vector, so a size of 0 below also covers the not_found that an
// enumeration without matches answers.
std::vector<std::string> targets_of(const OsResult<std::vector<GenericCredential>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& c : *list) out.push_back(c.target_name);
  }
  return out;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CredentialsTest, WriteReadReplaceAndFindInAnyCase) {
  GenericCredential first{"coordinator-session:https://api.example.com.com.tarnholt.k2k.host",
                          "coordinator-session:https://api.example.com", bytes("{\"bearer_token\":\"one\"}"),
                          "session"};
  ASSERT_TRUE(write_credential(first));
  // Compares every field, and a result holding an error is never equal to a credential, so no
  // separate success check is needed.
  EXPECT_EQ(read_credential(first.target_name), first);

  GenericCredential second = first;
  // Differs only in ASCII case, so it folds to the same digest and the same file. The second write
  // therefore replaces the first, and even a read by the old spelling returns the new one.
  second.target_name = "COORDINATOR-SESSION:https://api.example.com.com.tarnholt.k2k.host";
  second.secret = bytes("{\"bearer_token\":\"two\"}");
  ASSERT_TRUE(write_credential(second));
  EXPECT_EQ(read_credential(first.target_name), second);
  EXPECT_EQ(enumerate_credentials()->size(), 1u);
}

TEST_F(CredentialsTest, MissingCredentialsAreNotFound) {
  struct Case {
    std::string what;
    OsError error;
  };
  // No vault yet, then an empty vault.
  for (bool with_vault : {false, true}) {
    // The delete removes the file but leaves the vault folder, which is why the turn without a
    // vault has to come first.
    if (with_vault) {
      ASSERT_TRUE(write_credential(credential("other", "x")));
      ASSERT_TRUE(delete_credential("other"));
    }
    const std::vector<Case> cases = {
        {"read", read_credential("nope").error()},
        {"delete", delete_credential("nope").error()},
        {"enumerate", enumerate_credentials().error()},
        {"enumerate filtered", enumerate_credentials("nope*").error()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.code, win_error::not_found) << c.what << " vault " << with_vault;
  }
}

TEST_F(CredentialsTest, RefusesFieldsBeyondTheWindowsLimits) {
  // Each row breaks one limit. The secret here is 2561 bytes; the 2560 bytes written after the
  // loop are exactly at the limit and must be accepted.
  const std::vector<GenericCredential> cases = {
      credential("", "x"),
      credential("t", std::string(credential_max_secret_bytes + 1, 's')),
      credential("t", "x", std::string(credential_max_user_name_chars + 1, 'u')),
      {"t", "u", {}, std::string(credential_max_comment_chars + 1, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(write_credential(c).error().code, win_error::invalid_parameter);
  EXPECT_TRUE(write_credential(credential("t", std::string(credential_max_secret_bytes, 's'))));
}

TEST_F(CredentialsTest, NothingOfACredentialIsOnDiskInClear) {
  const std::string secret = "Sup3rS3cretBearerToken-7f3a9";
  GenericCredential c{"vault-target-name.com.tarnholt.k2k.host", "vault-user-name", bytes(secret), "vault-comment"};
  ASSERT_TRUE(write_credential(c));

  // The record holds the secret as hexadecimal text before it is sealed, so a search for the plain
  // secret alone would miss a record left in clear. 'S' (0x53), for example, becomes "53".
  std::string hex_secret;
  for (unsigned char ch : secret) {
    static constexpr char digits[] = "0123456789abcdef";
    hex_secret += digits[ch >> 4];
    hex_secret += digits[ch & 0xF];
  }
  size_t files = 0;
  // Covers the whole machine root, not just the vault, and checks folder and file names as well as
  // contents.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    for (const std::string& needle : {secret, hex_secret, c.target_name, c.user_name, c.comment}) {
      EXPECT_EQ(entry.path().string().find(needle), std::string::npos) << entry.path();
      if (entry.is_regular_file()) {
        EXPECT_EQ(file_bytes(entry.path()).find(needle), std::string::npos) << needle << " in " << entry.path();
      }
    }
    files += entry.is_regular_file() ? 1 : 0;
  }
  // Without a single file the searches above would pass while proving nothing.
  EXPECT_GT(files, 0u);
}

TEST_F(CredentialsTest, EnumerateFiltersByPrefixAndDeleteRemoves) {
  for (auto target : {"coordinator-session:b.com.tarnholt.k2k.host", "Coordinator-Session:a.com.tarnholt.k2k.host",
                      "other-app:x", "coordinator"}) {
    ASSERT_TRUE(write_credential(credential(target, "s")));
  }
  // The order ignores case: "coordinator" comes first as a prefix of the next two, then a before
  // b. A byte-wise sort would put the capital C first.
  EXPECT_EQ(targets_of(enumerate_credentials()),
            (std::vector<std::string>{"coordinator", "Coordinator-Session:a.com.tarnholt.k2k.host",
                                      "coordinator-session:b.com.tarnholt.k2k.host", "other-app:x"}));
  EXPECT_EQ(targets_of(enumerate_credentials("coordinator-session:*")),
            (std::vector<std::string>{"Coordinator-Session:a.com.tarnholt.k2k.host",
                                      "coordinator-session:b.com.tarnholt.k2k.host"}));
  // Without a trailing "*" the filter must equal the whole target, so the session entries that
  // merely start with it stay out.
  EXPECT_EQ(targets_of(enumerate_credentials("COORDINATOR")), (std::vector<std::string>{"coordinator"}));
  EXPECT_EQ(enumerate_credentials("*")->size(), 4u);

  ASSERT_TRUE(delete_credential("COORDINATOR-session:A.com.tarnholt.k2k.host"));
  EXPECT_EQ(read_credential("coordinator-session:a.com.tarnholt.k2k.host").error().code, win_error::not_found);
  EXPECT_EQ(targets_of(enumerate_credentials("coordinator-session:*")),
            (std::vector<std::string>{"coordinator-session:b.com.tarnholt.k2k.host"}));
}

// A device, a FIFO or a socket at a credential's name in the vault is no credential: deleting the
// credential leaves it as it stands and answers that it could not, naming it. Before, a plain removal
// took the node and the deletion answered done.
TEST_F(CredentialsTest, ANodeAtACredentialsNameStaysAndTheDeletionSaysSo) {
  const std::string target = "coordinator-session:node.com.tarnholt.k2k.host";
  std::size_t planted = 0;
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    // Written anew each turn so that the file's name can be taken from the vault instead of being
    // computed here. Every turn leaves the vault empty, which keeps the count of 1 below valid.
    ASSERT_TRUE(write_credential(credential(target, "s")));
    const fs::path vault = stand_in_state_dir() / "credentials" / current_account_sid();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(vault)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const fs::path file = files.front();
    ASSERT_EQ(::unlink(file.c_str()), 0);
    // A kind this machine cannot make is passed over; planted counts the others, so a run that
    // tested none is reported as skipped and not as passed.
    if (!quelby::testing::make_special_file(kind, file)) continue;
    ++planted;
    const auto before = quelby::testing::node_at(file);
    const auto deleted = delete_credential(target);
    quelby::testing::expect_node_stays(file, before);
    ASSERT_FALSE(deleted) << "answered as deleted";
    EXPECT_NE(deleted.error().text().find(file.string()), std::string::npos) << deleted.error().text();
    ASSERT_EQ(::unlink(file.c_str()), 0);
    // With the node gone nothing stands at the name, so the same call now answers that there is no
    // such credential, where before it answered a refusal.
    EXPECT_EQ(delete_credential(target).error().code, win_error::not_found);
  }
  if (planted == 0) GTEST_SKIP() << "this machine lets the test make no FIFO, socket or device node";
}

TEST_F(CredentialsTest, EachAccountHasItsOwnPrivateVault) {
  fs::path vault;
  {
    // The vault path depends on the acting account, so it is taken inside this scope and kept in
    // the outer variable for the copy further down.
    ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
    ASSERT_TRUE(write_credential(credential("shared-name", "of 1000")));
    vault = stand_in_state_dir() / "credentials" / current_account_sid();
    struct stat st {};
    ASSERT_EQ(::lstat(vault.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    // The mask 07777 keeps the set-id and sticky bits too, so the mode must be exactly 0700 with
    // none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& entry : fs::directory_iterator(vault)) {
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1000u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  ScopedEnv other("QUELBY_ACCOUNT_UID", "1001");
  EXPECT_EQ(read_credential("shared-name").error().code, win_error::not_found);
  // The same target gives the same file name in both vaults, so the copy below lands exactly on
  // this file.
  ASSERT_TRUE(write_credential(credential("shared-name", "of 1001")));
  EXPECT_EQ(read_credential("shared-name")->secret, bytes("of 1001"));

  // 1000's sealed file copied into 1001's vault does not open for 1001.
  fs::path mine = stand_in_state_dir() / "credentials" / current_account_sid();
  for (const auto& entry : fs::directory_iterator(vault)) {
    fs::copy_file(entry.path(), mine / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  // The file name matches, so the part of the seal bound to it fits; what differs is the account.
  // The code is invalid_data and not access_denied, so the file got past the owner check and
  // failed at its seal.
  EXPECT_EQ(read_credential("shared-name").error().code, protect_error::invalid_data);
}

TEST_F(CredentialsTest, ASealedFileMovedToAnotherTargetsNameDoesNotOpen) {
  ASSERT_TRUE(write_credential(credential("first", "one")));
  ASSERT_TRUE(write_credential(credential("second", "two")));
  fs::path vault = stand_in_state_dir() / "credentials" / current_account_sid();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(vault)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);
  // Listing order is unspecified, but either way one file keeps its own bytes and the other gets a
  // seal bound to a different name. So exactly one credential still opens.
  fs::copy_file(files[0], files[1], fs::copy_options::overwrite_existing);
  EXPECT_EQ(enumerate_credentials()->size(), 1u);

  // Lets other accounts into the folder. The vault is checked before any file in it, so the answer
  // is access_denied even if "first" is the file that was overwritten above.
  ASSERT_EQ(::chmod(vault.c_str(), 0755), 0);
  EXPECT_EQ(read_credential("first").error().code, win_error::access_denied);
}

// A vault file is the account's only while the account (or root, writing for it) owns it and no
// other account may write it: the same sealed bytes owned by another account, or open to every
// account's writes, are refused, in a read and in a listing; the account's own file still opens.
TEST_F(CredentialsTest, AVaultFileOfAnotherOwnerOrOpenToEveryAccountIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root to make them";
  ScopedEnv account("QUELBY_ACCOUNT_UID", "1000");
  ASSERT_TRUE(write_credential(credential("held", "of 1000")));
  const fs::path vault = stand_in_state_dir() / "credentials" / current_account_sid();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(vault)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const fs::path file = files[0];
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool opens;
  };
  // The two refused rows each change one thing from the first row, the owner or the mode, so each
  // refusal has a single cause. Root as owner is accepted because it may write for the account.
  const Case cases[] = {
      {"the account's own", 1000, 0600, true},
      {"root's, written for the account", 0, 0600, true},
      {"another account's", 1001, 0600, false},
      {"the account's, open to every account", 1000, 0666, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows reuse one file, so both owner and mode are set every time and nothing carries over
    // from the row before. The sealed bytes never change.
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto read = read_credential("held");
    // Asserted, since the branches below take the value or the error on the strength of it.
    ASSERT_EQ(read.has_value(), c.opens);
    if (c.opens) { EXPECT_EQ(read->secret, bytes("of 1000")); }
    else EXPECT_EQ(read.error().code, win_error::access_denied);
    // The vault holds just this file, so once it is refused the listing has nothing left and
    // counts 0.
    EXPECT_EQ(targets_of(enumerate_credentials()).size(), c.opens ? 1u : 0u);
  }
}

// A vault file a group, or another account or a group named in its access list, may write is no
// longer the account's: its seal is never tried (access denied), in a read and in a listing; a mask
// that withholds the write, or a read-only entry, leaves it the account's.
TEST_F(CredentialsTest, AVaultFileAGroupOrANamedEntryMayWriteIsNeverRead) {
  // Runs as the process's own account and changes no owner, so unlike the test above it does not
  // need root.
  ASSERT_TRUE(write_credential(credential("held", "mine")));
  const fs::path vault = stand_in_state_dir() / "credentials" / current_account_sid();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(vault)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  // Each grant carries its own expected answer in its trusted field: true where the entry gives no
  // effective write to others and the file must still open, false where it must be refused.
  for (const auto& grant : quelby::testing::write_grants()) {
    SCOPED_TRACE(grant.name);
    // Skipping returns from the whole test, so the first grant that cannot be set also ends the
    // rows after it.
    if (!quelby::testing::give_write_grant(files[0], grant)) GTEST_SKIP() << "this file system keeps no access lists here";
    auto read = read_credential("held");
    ASSERT_EQ(read.has_value(), grant.trusted);
    if (grant.trusted) { EXPECT_EQ(read->secret, bytes("mine")); }
    else EXPECT_EQ(read.error().code, win_error::access_denied);
    EXPECT_EQ(targets_of(enumerate_credentials()).size(), grant.trusted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quelby::platform
