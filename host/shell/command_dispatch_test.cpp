#include "host/shell/command_dispatch.hpp"

#include <gtest/gtest.h>

#include "host/common/company_setup.hpp"
#include "host/shell/desktop_app.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/recording_shell.hpp"

namespace quelby::shell {
namespace {

using Answer = quelby::testing::RecordingShell::Answer;

class CommandDispatchTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    common::app_removing().store(false);
    shell.set_invoke_handler(command_dispatcher(shell));
  }
  void TearDown() override {
    common::app_removing().store(false);
    MachineRootTest::TearDown();
  }
  std::optional<Answer> invoke(const std::string& command, const std::string& args = "{}") {
    return shell.invoke("main", command, args);
  }
  quelby::testing::RecordingShell shell;
};

bool same(const std::optional<Answer>& got, bool ok, const std::string& payload) {
  return got && got->ok == ok && got->payload == payload;
}

TEST_F(CommandDispatchTest, ShellPartsReachTheCommands) {
  EXPECT_TRUE(same(invoke("nvidia_driver_state"), true, R"({"offer":"none"})"));
  EXPECT_TRUE(same(invoke("HOST_STATUS"), false, "Command HOST_STATUS not found"));
  EXPECT_TRUE(same(invoke("host_status "), false, "Command host_status  not found"));

  request_update_check(shell);
  EXPECT_TRUE(same(invoke("take_pending_update_check"), true, "true"));
  EXPECT_TRUE(same(invoke("take_pending_update_check"), true, "false"));

  EXPECT_TRUE(same(invoke("factory_uninstall_quit"), false, "Quelby Host hasn't started removing itself"));
  EXPECT_EQ(shell.exit_code(), std::nullopt);
  common::app_removing().store(true);
  EXPECT_TRUE(same(invoke("factory_uninstall_quit"), true, "null"));
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace quelby::shell
