#include "host/records/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/accounts.hpp"
#include "platform/security.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/write_grants.hpp"
#include "platform/abandoned_files.hpp"

namespace quelby::records {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class PrivateFiles : public testing::MachineRootTest {
 protected:
  fs::path dir() const { return root() / "private"; }
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(dir());
  }
};

TEST_F(PrivateFiles, PrivacyCountsOnlyTheAccountSystemAndAdministrators) {
  const fs::path file = dir() / "state.json";
  ASSERT_TRUE(replace_private_file(file, "{}", private_file_steps("state")));
  EXPECT_TRUE(is_private_to_current_user(file));
  const std::string other = platform::sid_for_uid(54321);
  ASSERT_TRUE(platform::apply_protected_dacl(file, "D:P(A;;FA;;;" + platform::current_account_sid() + ")(A;;FR;;;" +
                                                       other + ")"));
  EXPECT_FALSE(is_private_to_current_user(file));
  ASSERT_TRUE(restrict_to_current_user(file));
  EXPECT_TRUE(is_private_to_current_user(file));
  EXPECT_FALSE(is_private_to_current_user(dir() / "missing.json"));
}

TEST_F(PrivateFiles, ALinkIsNeitherRestrictedNorRead) {
  const fs::path target = dir() / "target";
  fs::create_directories(target);
  fs::permissions(target, fs::perms::all);
  const fs::path link = dir() / "link";
  fs::create_directory_symlink(target, link);
  EXPECT_FALSE(restrict_to_current_user(link));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_all, fs::perms::others_all);

  std::ofstream(dir() / "real.json") << "{}";
  fs::create_symlink(dir() / "real.json", dir() / "linked.json");
  EXPECT_FALSE(read_private_file(dir() / "linked.json"));
  EXPECT_TRUE(read_private_file(dir() / "real.json"));
  auto capped = read_private_file(dir() / "real.json", 1);
  ASSERT_FALSE(capped);
}

// A folder that could not be looked at is refused with the look's cause: taken for a file, it would
// get a list its later files do not inherit, and each of them would be open to whoever its parent
// lets in.
TEST_F(PrivateFiles, AFolderWhoseLookFailsIsNotRestrictedAsAFile) {
  const fs::path folder = dir() / "kept";
  fs::create_directories(folder);
  {
    quelby::testing::FileFaultScope failing({.nth = 1, .text = folder.string() + "$", .error = EIO, .looks = true});
    auto restricted = restrict_to_current_user(folder);
    ASSERT_FALSE(restricted) << "a folder whose look failed was restricted as a file";
    EXPECT_EQ(restricted.error().code, platform::os_error_from_errno(EIO).code);
  }
  ASSERT_TRUE(restrict_to_current_user(folder));
  ASSERT_TRUE(replace_private_file(folder / "later.json", "{}", private_file_steps("later")));
  EXPECT_TRUE(is_private_to_current_user(folder / "later.json"));
}

TEST_F(PrivateFiles, TheTemporarySiblingIsNamedAfterTheFileAndTheProcess) {
  auto sibling = private_temporary_sibling(dir() / "setup.json");
  EXPECT_EQ(sibling.parent_path(), dir());
  EXPECT_THAT(sibling.filename().string(), StartsWith(".setup.json." + platform::temporary_writer_tag() + "."));
  EXPECT_TRUE(sibling.filename().string().ends_with(".tmp"));
}

// A private file is the signed-in account's own: one every account may write, and whatever another
// account left at the name in a folder it could write (a file of its own, a link, a FIFO, a second
// name of a file it may write), is refused at once with access denied or the link's error; the
// account's own file is still read.
TEST_F(PrivateFiles, WhatAnotherAccountLeftOrEveryAccountMayWriteIsNeverRead) {
  const fs::path own = dir() / "own.json";
  ASSERT_TRUE(replace_private_file(own, "{}", private_file_steps("own")));
  EXPECT_EQ(read_private_file(own).value_or("refused"), "{}");
  ASSERT_EQ(::chmod(own.c_str(), 0666), 0);
  auto open_to_all = read_private_file(own);
  ASSERT_FALSE(open_to_all) << "a file every account may write was read";
  EXPECT_EQ(open_to_all.error().code, platform::win_error::access_denied);

  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  namespace qt = quelby::testing;
  const fs::path shared = dir() / "shared";
  fs::create_directories(shared);
  const fs::path linkable = dir() / "linkable.json";
  ASSERT_TRUE(replace_private_file(linkable, "{\"planted\":true}", private_file_steps("linkable")));
  ASSERT_EQ(::chmod(linkable.c_str(), 0666), 0);
  const fs::path path = shared / "state.json";
  for (const auto kind : qt::every_planted) {
    SCOPED_TRACE(qt::planted_name(kind));
    fs::remove(path);
    const std::string what = kind == qt::Planted::file ? "{\"planted\":true}" : linkable.string();
    ASSERT_TRUE(qt::plant_as_account(qt::other_account_uid, kind, path, what));
    auto refused = read_private_file(path);
    ASSERT_FALSE(refused) << "taken for the account's own file";
    if (kind != qt::Planted::link) {
      EXPECT_EQ(refused.error().code, platform::win_error::access_denied);
    }
  }
  fs::remove(path);
  ASSERT_TRUE(replace_private_file(path, "{}", private_file_steps("state")));
  EXPECT_EQ(read_private_file(path).value_or("refused"), "{}");
}

// A private file is written by no one but the account (and root, the service account and the
// Administrators group): one its group, or another account or a group named in its access list, may
// write is refused by both readers with access denied; a mask that withholds the write, or a
// read-only entry, takes nothing from the owner's rule, while the reader of files private to the
// account still refuses any grant to another.
TEST_F(PrivateFiles, AFileAGroupOrANamedEntryMayWriteIsNeverRead) {
  const fs::path file = dir() / "granted.json";
  for (const auto& grant : quelby::testing::write_grants()) {
    SCOPED_TRACE(grant.name);
    fs::remove(file);
    ASSERT_TRUE(replace_private_file(file, "{}", private_file_steps("granted")));
    if (!quelby::testing::give_write_grant(file, grant)) GTEST_SKIP() << "this file system keeps no access lists here";
    auto read = read_private_file(file);
    EXPECT_EQ(read.has_value(), grant.trusted);
    if (!read) {
      EXPECT_EQ(read.error().code, platform::win_error::access_denied);
    }
    auto private_read = read_file_private_to_current_user(file);
    EXPECT_EQ(private_read.has_value(), grant.trusted && grant.private_still);
    if (!private_read) {
      EXPECT_EQ(private_read.error().code, platform::win_error::access_denied);
    }
  }
}

}  // namespace
}  // namespace quelby::records
