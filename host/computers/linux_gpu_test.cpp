/*
 * Checks how a driver run's output and exit code become either a restart flag or a message for the
 * owner. The table feeds output and code straight to linux_gpu_message, while the second test
 * starts real child processes through install_nvidia_driver_ubuntu and expects the same wording
 * from it. No row needs a GPU or an administrator's password.
 */
#include "host/computers/linux_gpu.hpp"

#include <gtest/gtest.h>

namespace quelby::computers {
namespace {

const std::string journal = "Details: journalctl -t quelby-host-nvidia-driver.";

// The wording for a reason that has no sentence of its own. An empty reason still leaves its
// brackets, so failed("") reads "install ().".
std::string failed(std::string reason) { return "The NVIDIA driver didn't install (" + reason + "). " + journal; }

// A reason is cut down before it is shown: "disk full!" becomes "diskfull", 70 letters become 64,
// and "!!" becomes nothing. A result line must start its line and hold nothing but blanks after
// the JSON, and a valid line after an unreadable one doesn't count. Codes 126 and 127 without a
// result mean the password wasn't given, while code 1 gives "no_result".
TEST(LinuxGpuMessage, ResultTable) {
  const std::string busy = "Ubuntu is installing other software right now. Try again in a few minutes.";
  struct Case {
    std::string output;
    int code;
    // Equality also compares which alternative is held, so the refusal for no_nvidia_gpu must come
    // back as a flag of false and not as a message, despite its exit code 1.
    GpuOutcome outcome;
  } cases[] = {
      {"result: {\"state\":\"installed\"}\n", 0, RestartFlag{true}},
      {"log\nresult: {\"state\":\"done\",\"reason\":\"already_loaded\"}  \r\n", 0, RestartFlag{false}},
      {"result: {\"state\":\"done\",\"reason\":\"restart_pending\"}", 0, RestartFlag{true}},
      {"result: {\"state\":\"refused\",\"reason\":\"no_nvidia_gpu\",\"extra\":1}", 1, RestartFlag{false}},
      {"result: {\"state\":\"done\"}", 0, failed("unknown")},
      {"result: {\"state\":\"refused\",\"reason\":\"update_in_progress\"}", 1, busy},
      {"result: {\"state\":\"refused\",\"reason\":\"package_manager_busy\"}", 1, busy},
      {"result: {\"state\":\"refused\",\"reason\":\"packages_half_configured\"}", 1, busy},
      {"result: {\"state\":\"refused\",\"reason\":\"driver_not_loading\"}", 1,
       std::string("The NVIDIA driver is installed but didn't start after the restart. Details: journalctl -k -g nvidia.")},
      {"result: {\"state\":\"refused\",\"reason\":\"no_signed_driver\"}", 1,
       std::string("Ubuntu has no signed, ready-built NVIDIA server driver for this GPU and kernel, so nothing was "
                   "installed.")},
      {"result: {\"state\":\"refused\",\"reason\":\"nvidia_run_installer\"}", 1,
       std::string("An NVIDIA driver from NVIDIA's own installer is on this computer, so Quelby Host leaves drivers "
                   "to it.")},
      {"result: {\"state\":\"refused\",\"reason\":\"desktop_use_additional_drivers\"}", 1,
       std::string("This computer's screen may run on its NVIDIA GPU, so install the driver from Ubuntu's Software & "
                   "Updates, under Additional Drivers, then restart.")},
      {"result: {\"state\":\"Installed\",\"reason\":\"disk full!\"}", 1, failed("diskfull")},
      {"result: {\"state\":\"x\",\"reason\":\"" + std::string(70, 'a') + "\"}", 1, failed(std::string(64, 'a'))},
      {"result: {\"state\":\"x\",\"reason\":\"!!\"}", 1, failed("")},
      {"result: not json\nresult: {\"state\":\"installed\"}\n", 1, failed("no_result")},
      {"  result: {\"state\":\"installed\"}\n", 1, failed("no_result")},
      {"result: {\"state\":\"installed\"} x\n", 1, failed("no_result")},
      {"", 126, std::string("Ubuntu didn't get an administrator password, so the NVIDIA driver wasn't installed.")},
      {"nothing\n", 127, std::string("Ubuntu didn't get an administrator password, so the NVIDIA driver wasn't installed.")},
      {"nothing\n", 1, failed("no_result")},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_gpu_message(c.output, c.code), c.outcome) << c.output;
}

TEST(LinuxGpuMessage, UbuntuRunThroughAPkexecStandIn) {
  // The shell takes the place of pkexec and its arguments that of the installer's path. The
  // "working" line shows that ordinary output ahead of the result is skipped.
  auto restart = install_nvidia_driver_ubuntu("/bin/sh", {"-c", "echo working; echo 'result: {\"state\":\"installed\"}'"});
  ASSERT_TRUE(restart) << restart.error();
  EXPECT_EQ(*restart, R"({"restart":true})");
  auto dismissed = install_nvidia_driver_ubuntu("/bin/sh", {"-c", "exit 126"});
  EXPECT_EQ(dismissed.error(), "Ubuntu didn't get an administrator password, so the NVIDIA driver wasn't installed.");
  // A program that can't be started leaves no exit code to read, so this failure has its own
  // message. Only its start is compared, leaving the cause in the brackets open.
  auto missing = install_nvidia_driver_ubuntu("/nonexistent/pkexec", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Couldn't ask Ubuntu for your password (")) << missing.error();
}

}  // namespace
}  // namespace quelby::computers
