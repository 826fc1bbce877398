#include "host/records/private_files.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/accounts.hpp"
#include "platform/security.hpp"
#include "testing/machine_root_fixture.hpp"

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

TEST_F(PrivateFiles, TheTemporarySiblingIsNamedAfterTheFileAndTheProcess) {
  auto sibling = private_temporary_sibling(dir() / "setup.json");
  EXPECT_EQ(sibling.parent_path(), dir());
  EXPECT_THAT(sibling.filename().string(), StartsWith(".setup.json." + std::to_string(::getpid()) + "."));
  EXPECT_TRUE(sibling.filename().string().ends_with(".tmp"));
}

}  // namespace
}  // namespace quelby::records
