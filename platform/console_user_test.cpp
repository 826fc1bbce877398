/*
 * Writes seat state files under a temporary machine root and checks which of them yield a user.
 */
#include "platform/console_user.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

class ConsoleUserTest : public testing::MachineRootTest {
 protected:
  void seat(const std::string& text) {
    fs::create_directories(root() / "run" / "systemd" / "seats");
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next lookup.
    std::ofstream(root() / "run" / "systemd" / "seats" / "seat0") << text;
  }
};

TEST_F(ConsoleUserTest, ActiveUserOfSeat0UnderTheMachineRoot) {
  EXPECT_FALSE(console_user().has_value());
  seat("# This is private data. Do not parse.\nACTIVE=c2\nACTIVE_UID=0\nUIDS=0\n");
  auto user = console_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->gid, 0u);
  EXPECT_EQ(user->profile, root() / "Users" / "root");
  seat("ACTIVE_UID=\n");
  EXPECT_FALSE(console_user().has_value());
  seat("ACTIVE_UID=12x\n");
  EXPECT_FALSE(console_user().has_value());
  // Fits a 32-bit uid, so it parses; the account lookup is what finds nobody.
  seat("ACTIVE_UID=4000000000\n");
  EXPECT_FALSE(console_user().has_value());
}

}  // namespace
}  // namespace quelby::platform
