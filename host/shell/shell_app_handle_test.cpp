/*
 * Runs shared helpers through a ShellAppHandle and checks what reaches the recording shell, along
 * with both sources of the resource folder.
 */
#include "host/shell/shell_app_handle.hpp"

#include <gtest/gtest.h>

#include "host/common/opener_commands.hpp"
#include "host/common/shell_helpers.hpp"
#include "testing/recording_shell.hpp"

namespace quelby::shell {
namespace {

TEST(ShellAppHandle, CarriesHelpersToTheShell) {
  testing::RecordingShell shell;
  ShellAppHandle app(shell, std::filesystem::path("/opt/quelby/resources"));
  common::emit_setup_log(app, "lume", "step one");
  ASSERT_TRUE(common::open_coordinator_ui(app, {"https://app.example", "https://example.com/d"}));
  EXPECT_EQ(app.resource_dir(), std::filesystem::path("/opt/quelby/resources"));
  // With no folder given, the answer is the folder of the test program itself, which varies, so
  // only its presence is checked.
  EXPECT_TRUE(ShellAppHandle(shell).resource_dir().has_value());
  auto events = shell.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "setup://log");
  EXPECT_EQ(events.back().payload, R"({"line":"step one","step":"lume"})");
  EXPECT_EQ(shell.opened_urls().back(), "https://app.example");
}

}  // namespace
}  // namespace quelby::shell
