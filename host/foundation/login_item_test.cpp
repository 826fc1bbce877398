#include "host/foundation/login_item.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "host/foundation/messages.hpp"
#include "platform/registry.hpp"
#include "quelby/build_settings.hpp"
#include "platform/error.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::foundation {
namespace {

namespace fs = std::filesystem;
using platform::RegistryHive;

ExePathSource exe_at(fs::path path) {
  return [path] { return std::expected<fs::path, std::string>(path); };
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class LoginItemTest : public testing::MachineRootTest {
 protected:
  fs::path folder() const { return root() / "roaming-config"; }
  fs::path marker() const { return folder() / std::string(login_marker_file); }
  const fs::path exe = "/opt/Quelby Host/quelby-host";
  const std::string value_text = "\"/opt/Quelby Host/quelby-host\" --background";
};

TEST_F(LoginItemTest, FirstStartTurnsOnWithQuotedPathAndWritesMarker) {
  ASSERT_FALSE(read_login_item());
  apply_login_item_default(folder(), exe_at(exe));

  EXPECT_EQ(read_login_item(), value_text);
  auto raw = platform::get_value(RegistryHive::current_user, login_run_key, build::app_identifier);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, platform::reg_type::sz);
  EXPECT_EQ(read_file(marker()), "{\"defaultApplied\":true}\n");
  EXPECT_EQ(read_file(marker()).size(), 24u);
}

TEST_F(LoginItemTest, FailedFirstStartReportsOnStandardErrorAndTriesAgainNextTime) {
  // A hive that cannot be read as a hive makes the Run key unwritable.
  const fs::path hive = platform::registry_hive_file(RegistryHive::current_user);
  fs::create_directories(hive.parent_path());
  // The account's hive folder is private to it; one others could enter is never trusted.
  fs::permissions(hive.parent_path(), fs::perms::owner_all);
  std::ofstream(hive) << "not a hive";

  ::testing::internal::CaptureStderr();
  apply_login_item_default(folder(), exe_at(exe));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(errors.starts_with("could not turn on opening at login: ")) << errors;
  EXPECT_TRUE(errors.ends_with("\n"));
  EXPECT_FALSE(fs::exists(marker()));

  fs::remove(hive);
  apply_login_item_default(folder(), exe_at(exe));
  EXPECT_EQ(read_login_item(), value_text);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(LoginItemTest, UnknownExecutablePathIsReportedAndNothingChanges) {
  ::testing::internal::CaptureStderr();
  apply_login_item_default(folder(), [] { return std::expected<fs::path, std::string>(std::unexpected("gone")); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "could not turn on opening at login: gone\n");
  EXPECT_FALSE(read_login_item());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(LoginItemTest, OwnersChoiceOfOffSurvivesLaterStarts) {
  ASSERT_TRUE(mark_login_default_applied(folder()));
  apply_login_item_default(folder(), exe_at(exe));
  ensure_login_item_default(folder(), false, exe_at(exe));
  EXPECT_FALSE(login_item_enabled());
}

TEST_F(LoginItemTest, MovedExecutableIsFollowedAndAMatchingValueIsNotRewritten) {
  apply_login_item_default(folder(), exe_at("/old/place/quelby-host"));
  apply_login_item_default(folder(), exe_at(exe));
  EXPECT_EQ(read_login_item(), value_text);

  const fs::path hive = platform::registry_hive_file(RegistryHive::current_user);
  const ino_t before = inode_of(hive);
  apply_login_item_default(folder(), exe_at(exe));
  EXPECT_EQ(inode_of(hive), before);  // every registry write replaces the hive file
}

// A moved program whose new place cannot be written is said on the standard error, and followed
// at the next start once the disk takes it.
TEST_F(LoginItemTest, AMovedExecutableThatCannotBeFollowedIsReportedAndFollowedLater) {
  apply_login_item_default(folder(), exe_at("/old/place/quelby-host"));
  // A write reaches the disk as its line in the hive's journal.
  const std::string hive = platform::registry_hive_journal_file(RegistryHive::current_user).filename().string();
  std::string errors;
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = hive, .error = EIO, .sticky = true});
    ::testing::internal::CaptureStderr();
    apply_login_item_default(folder(), exe_at(exe));
    errors = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_TRUE(errors.starts_with("could not point opening at login at the moved program: ")) << errors;
  EXPECT_EQ(read_login_item(), "\"/old/place/quelby-host\" --background");
  apply_login_item_default(folder(), exe_at(exe));
  EXPECT_EQ(read_login_item(), value_text);
}

TEST_F(LoginItemTest, WithoutFolderOrMarkerNothingHappensWhenAsked) {
  apply_login_item_default(std::nullopt, exe_at(exe));
  ensure_login_item_default(folder(), true, exe_at(exe));
  EXPECT_FALSE(login_item_enabled());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(LoginItemTest, ValueOfWrongTypeReadsAsOffAndIsDeletedBySettingOff) {
  auto key = platform::create_key(RegistryHive::current_user, login_run_key);
  ASSERT_TRUE(key);
  const std::vector<uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(key->set_binary(build::app_identifier, bytes));
  EXPECT_FALSE(login_item_enabled());
  EXPECT_EQ(write_json_text(login_item_status()), R"({"supported":true,"enabled":false,"iconPlace":"taskbar"})");

  auto answer = set_login_item(false, {}, exe_at(exe));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(key->query_value(build::app_identifier));
}

TEST_F(LoginItemTest, SetLoginItemAnswersTheStateReadBackMarksTheChoiceAndRebuildsTheTray) {
  int rebuilt = 0;
  auto on = set_login_item(true, [&] { ++rebuilt; }, exe_at(exe));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(write_json_text(*on), R"({"supported":true,"enabled":true,"iconPlace":"taskbar"})");
  EXPECT_EQ(read_login_item(), value_text);
  EXPECT_EQ(rebuilt, 1);
  auto config = roaming_config_dir();
  ASSERT_TRUE(config);
  EXPECT_TRUE(fs::exists(*config / std::string(login_marker_file)));

  auto off = set_login_item(false, {}, exe_at(exe));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(write_json_text(*off), R"({"supported":true,"enabled":false,"iconPlace":"taskbar"})");
  // Turning off what is already off succeeds too.
  EXPECT_TRUE(set_login_item(false, {}, exe_at(exe)));
}

TEST_F(LoginItemTest, SetLoginItemFailsWithTheSystemsTextAndLeavesTheStateAlone) {
  auto missing_exe = set_login_item(true, {}, [] { return std::expected<fs::path, std::string>(std::unexpected("no exe")); });
  ASSERT_FALSE(missing_exe);
  EXPECT_EQ(missing_exe.error(), "no exe");

  const fs::path hive = platform::registry_hive_file(RegistryHive::current_user);
  fs::create_directories(hive.parent_path());
  // The account's hive folder is private to it; one others could enter is never trusted.
  fs::permissions(hive.parent_path(), fs::perms::owner_all);
  std::ofstream(hive) << "not a hive";
  int rebuilt = 0;
  auto broken = set_login_item(true, [&] { ++rebuilt; }, exe_at(exe));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("(os error "), std::string::npos) << broken.error();
  EXPECT_EQ(rebuilt, 0);
}

// The owner's "off" on a disk that cannot take the marker is answered as a failure and changes
// nothing, so no later start applies the first-start default over a choice that looked kept.
TEST_F(LoginItemTest, ChoiceWhoseMarkerCannotBeStoredIsAnsweredAndChangesNothing) {
  auto config = roaming_config_dir();
  ASSERT_TRUE(config);
  const fs::path config_marker = *config / std::string(login_marker_file);
  const std::string text = "login-item.";  // the marker and its temporary sibling
  ASSERT_TRUE(write_login_item(true, exe));
  const auto steps =
      quelby::testing::count_file_steps(text, [&] { ASSERT_TRUE(set_login_item(false, {}, exe_at(exe))); });
  ASSERT_GE(steps.size(), 3u);
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), text)) {
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    fs::remove(config_marker);
    ASSERT_TRUE(write_login_item(true, exe));
    std::expected<LoginItemStatus, std::string> answer;
    {
      quelby::testing::FileFaultScope armed(fault);
      answer = set_login_item(false, {}, exe_at(exe));
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    if (answer) {
      // Only a fault on a step after the marker was in place may pass: the marker must be there.
      EXPECT_TRUE(fs::exists(config_marker));
      EXPECT_FALSE(login_item_enabled());
      continue;
    }
    EXPECT_EQ(answer.error(), platform::os_error_from_errno(fault.error).text());
    EXPECT_FALSE(fs::exists(config_marker));
    EXPECT_EQ(read_login_item(), value_text);
  }
  // With the disk back the choice is stored, and the next start keeps it.
  fs::remove(config_marker);
  ASSERT_TRUE(set_login_item(false, {}, exe_at(exe)));
  apply_login_item_default(*config, exe_at(exe));
  EXPECT_FALSE(login_item_enabled());
}

TEST(StartedInBackground, LooksAtEveryArgumentAfterTheProgramName) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  };
  const std::vector<Case> cases = {
      {{"quelby-host"}, false},
      {{"quelby-host", "--background"}, true},
      {{"quelby-host", "quelby://connect?x=1", "--background"}, true},
      {{"--background"}, false},
      {{"quelby-host", "--background=1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(started_in_background(c.args), c.background) << c.args.size();
}

TEST(CurrentExePath, NamesThisTestProgram) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::exists(*exe));
}

}  // namespace
}  // namespace quelby::foundation
