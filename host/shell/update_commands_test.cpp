// The update commands as the page reaches them through the shell and the dispatcher, against the
// loopback coordinator with signed releases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "host/common/company_setup.hpp"
#include "host/manifest/application_context.hpp"
#include "host/shell/command_dispatch.hpp"
#include "host/shell/shell_app_handle.hpp"
#include "host/update/update_for_tests.hpp"
#include "platform/windows_executable.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/recording_shell.hpp"

namespace quelby::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = quelby::testing::RecordingShell::Answer;
using ::testing::StartsWith;

class UpdateCommandsTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    common::app_removing().store(false);
    coordinator_ = std::make_unique<update::test::FakeUpdateCoordinator>(root());
    update::AppUpdateConfig config = coordinator_->config("1.3.0");
    config.windows_build = [] { return std::optional<std::uint32_t>(); };
    config.read_activity = [] { return std::optional<update::update_hold::Activity>(); };
    update::set_app_update_config(config);
    ASSERT_TRUE(shell.create_window(manifest::main_window_definition()).has_value());
    shell.set_invoke_handler(command_dispatcher(shell));
  }
  void TearDown() override {
    update::set_app_update_config(update::default_app_update_config());
    coordinator_.reset();
    MachineRootTest::TearDown();
  }
  std::optional<Answer> invoke(const std::string& command, const std::string& args = "{}") {
    return shell.invoke_and_wait("main", command, args, 60s);
  }
  static bool same(const std::optional<Answer>& got, bool ok, const std::string& payload) {
    return got && got->ok == ok && got->payload == payload;
  }

  std::unique_ptr<update::test::FakeUpdateCoordinator> coordinator_;
  quelby::testing::RecordingShell shell;
};

TEST_F(UpdateCommandsTest, InstallThroughTheShellEndsTheApplication) {
  const fs::path marker = root() / "installer-ran";
  coordinator_->offer_installer(
      platform::build_executable_image({}, "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n", 2048));
  auto checked = invoke("check_for_update");
  EXPECT_TRUE(same(checked, true,
                   R"({"available":true,"currentVersion":"1.3.0","latestVersion":"1.4.0","notes":"Fixes.","macosRequired":null})"))
      << (checked ? checked->payload : "no answer");

  auto installed = invoke("install_update");
  EXPECT_TRUE(same(installed, true, "null")) << (installed ? installed->payload : "no answer");
  EXPECT_EQ(shell.exit_code(), 0);
  bool progressed = false;
  for (const auto& event : shell.events()) progressed = progressed || event.event == "update://progress";
  EXPECT_TRUE(progressed);
  EXPECT_TRUE(quelby::testing::eventually([&] { return fs::exists(marker); }));
}

TEST_F(UpdateCommandsTest, ExactAnswersWithoutTheHostService) {
  EXPECT_TRUE(same(invoke("cancel_update_wait"), true, "null"));
  EXPECT_TRUE(same(invoke("update_tonight_available"), true, "false"));
  EXPECT_TRUE(same(invoke("scheduled_update"), true, "null"));
  EXPECT_TRUE(same(invoke("auto_update_status"), true, R"({"enabled":true,"supported":false,"perAccount":false})"));
  EXPECT_TRUE(same(invoke("automatic_update_check_due"), true, "true"));
  EXPECT_TRUE(same(invoke("automatic_update_check_due"), true, "false"));
  EXPECT_TRUE(same(invoke("auto_update_offered", R"({"version":"1.4.0"})"), true, "false"));
  const std::string windows =
      "On Windows, updates install when you choose Update now, because Windows asks for an administrator\u2019s approval.";
  EXPECT_TRUE(same(invoke("update_now_through_host_service", R"({"version":"1.4.0"})"), false, windows));
  EXPECT_TRUE(same(invoke("schedule_update_tonight", R"({"version":"1.4.0"})"), false, windows));
  EXPECT_TRUE(same(invoke("update_prompt", R"({"title":"t","text":"x","buttons":[]})"), false,
                   "the update question is asked this way on Linux only"));
  auto mistyped = invoke("update_prompt", R"({"title":"t","text":"x","buttons":[1]})");
  ASSERT_TRUE(mistyped.has_value());
  EXPECT_FALSE(mistyped->ok);
  EXPECT_THAT(mistyped->payload, StartsWith("invalid args `buttons` for command `update_prompt`"));
  coordinator_->offer("1.3.0", "x");
  EXPECT_TRUE(same(invoke("install_update"), false, "no update available"));
}

TEST_F(UpdateCommandsTest, TheHandleReachesTheMainWindowAndRestarts) {
  ShellAppHandle handle(shell);
  EXPECT_TRUE(handle.main_window_handle().has_value());
  quelby::testing::RecordingShell bare;
  EXPECT_FALSE(ShellAppHandle(bare).main_window_handle().has_value());
  EXPECT_TRUE(handle.restart());
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace quelby::shell
