#include "platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "platform/accounts.hpp"
#include "platform/error.hpp"
#include "testing/forked_child.hpp"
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

// An account id no test machine gives out.
constexpr uid_t unlisted_uid = 4199999;

TEST_F(KnownFoldersTest, TheProfileFollowsTheAccountTheProcessActsAs) {
  if (account_name(unlisted_uid)) GTEST_SKIP() << "this machine lists uid " << unlisted_uid;
  const auto root_name = account_name(0);
  ASSERT_TRUE(root_name.has_value());
  const struct {
    uid_t uid;
    std::string folder;
  } cases[] = {
      {0, *root_name},
      {unlisted_uid, "user" + std::to_string(unlisted_uid)},
      {0, *root_name},
  };
  for (const auto& c : cases) {
    ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(c.uid));
    EXPECT_EQ(known_folder_location(KnownFolder::Profile), root() / "Users" / c.folder) << c.uid;
    EXPECT_EQ(known_folder_location(KnownFolder::LocalAppData), root() / "Users" / c.folder / "AppData" / "Local");
    EXPECT_EQ(recent_account_name(c.uid), account_name(c.uid));
  }
}

// Runs `work` in a forked child whose view of the account file is `accounts` (bind-mounted over
// it in a mount namespace of the child's own, so the machine's file is never touched) and returns
// its exit code; `prepare_failed` when the system refuses the namespace or the bind mount.
int run_with_account_file(const std::filesystem::path& accounts, const std::function<int()>& work) {
  return quelby::testing::run_in_forked_child(
      [&] {
        return quelby::testing::private_mount_namespace() &&
               ::mount(accounts.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
      },
      work);
}

TEST_F(KnownFoldersTest, ARenamedAccountGetsItsNewProfileAtOnce) {
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace)) {
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  }
  if (account_name(unlisted_uid)) GTEST_SKIP() << "this machine lists uid " << unlisted_uid;
  std::ifstream machine_file("/etc/passwd", std::ios::binary);
  const std::string machine_accounts((std::istreambuf_iterator<char>(machine_file)), std::istreambuf_iterator<char>());
  const std::filesystem::path accounts = root() / "accounts";
  // Written in place: the bind mount shows this one file, whatever its content becomes.
  auto write_accounts = [&](const std::string& extra) {
    std::ofstream out(accounts, std::ios::binary | std::ios::trunc);
    out << machine_accounts << extra;
    return static_cast<bool>(out.flush());
  };
  const std::string id = std::to_string(unlisted_uid);
  ASSERT_TRUE(write_accounts("quelbyold:x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n"));
  ScopedEnv account("QUELBY_ACCOUNT_UID", id);
  const std::filesystem::path users = root() / "Users";

  const int code = run_with_account_file(accounts, [&] {
    // Asked twice, so that the second answer comes from what was kept.
    for (int i = 0; i < 2; ++i) {
      if (known_folder_location(KnownFolder::Profile) != users / "quelbyold") return 1;
    }
    // Renamed. The file is rewritten in place here, maybe within one tick of the clock that stamps
    // it, so the longer name is what tells the versions apart; tools that change accounts replace
    // the file instead.
    if (!write_accounts("quelbyrenamed:x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n")) return 2;
    if (known_folder_location(KnownFolder::Profile) != users / "quelbyrenamed") return 3;
    // Removed: the folder falls back to the uid's own name.
    if (!write_accounts("")) return 4;
    if (known_folder_location(KnownFolder::Profile) != users / ("user" + id)) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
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
