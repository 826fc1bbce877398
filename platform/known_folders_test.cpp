#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include "platform/accounts.hpp"
#include "platform/error.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

using quelby::testing::MachineRootTest;
using quelby::testing::ScopedEnv;

class KnownFoldersTest : public MachineRootTest {};

TEST_F(KnownFoldersTest, AllFoldersResolveUnderTheMachineRoot) {
  for (auto folder : {KnownFolder::ProgramData, KnownFolder::ProgramFiles, KnownFolder::Windows, KnownFolder::Temp,
                      KnownFolder::LocalAppData, KnownFolder::RoamingAppData, KnownFolder::Profile}) {
    auto path = known_folder_path(folder);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_TRUE(path->string().starts_with(root().string())) << path->string();
  }
  EXPECT_EQ(*known_folder_path(KnownFolder::ProgramData), root() / "ProgramData");
}

TEST_F(KnownFoldersTest, MissingFolderFailsInTheShellForm) {
  std::filesystem::remove_all(root() / "Program Files");
  auto path = known_folder_path(KnownFolder::ProgramFiles);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "SHGetKnownFolderPath failed: 0x80070002");
}

TEST_F(KnownFoldersTest, UserHomeDirPrefersANonEmptyUserProfile) {
  {
    ScopedEnv profile("USERPROFILE", "/elsewhere/home");
    EXPECT_EQ(user_home_dir(), std::filesystem::path("/elsewhere/home"));
  }
  ScopedEnv empty("USERPROFILE", "");
  EXPECT_EQ(user_home_dir(), known_folder_location(KnownFolder::Profile));
}

TEST(OsErrorTest, TextCarriesTheWindowsCode) {
  struct Case {
    int err;
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, 2, "The system cannot find the file specified. (os error 2)"},
      {ENOTDIR, 3, "The system cannot find the path specified. (os error 3)"},
      {EACCES, 5, "Access is denied. (os error 5)"},
      {EPIPE, 109, "The pipe has been ended. (os error 109)"},
      {ECONNREFUSED, 10061, "No connection could be made because the target machine actively refused it. (os error 10061)"},
  };
  for (const auto& c : cases) {
    OsError e = os_error_from_errno(c.err);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text(), c.text);
  }
  EXPECT_EQ(os_error_from_code(231).text(), "All pipe instances are busy. (os error 231)");
  EXPECT_EQ(os_error_from_code(233).text(), "No process is on the other end of the pipe. (os error 233)");
}

TEST(AccountsTest, SidsFollowTheConfiguredServiceAccount) {
  ScopedEnv service("QUELBY_SERVICE_UID", "4242");
  EXPECT_EQ(sid_for_uid(4242), "S-1-5-18");
  EXPECT_EQ(sid_for_uid(0), "S-1-5-32-544");
  EXPECT_EQ(sid_for_uid(1000), std::string(account_sid_prefix) + "1000");
  EXPECT_EQ(uid_for_sid(sid_for_uid(1000)), 1000u);
  EXPECT_EQ(uid_for_sid("S-1-5-18"), 4242u);
  EXPECT_EQ(uid_for_sid("S-1-5-21-1-2-3-x"), std::nullopt);
}

}  // namespace
}  // namespace quelby::platform
