// The accessibility press on a real tree: a GTK 3 button and label on a private X server with a
// private session bus, which starts the accessibility bus on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "panestream-helper/helper_program_for_tests.hpp"
#include "panestream-helper/press.hpp"
#include "platform/process.hpp"
#include "testing/display_programs.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"

namespace quelby::panestream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string refusal(const std::expected<std::unique_ptr<PressTarget>, std::string>& found) {
  return found ? std::string("found") : found.error();
}

void stop(platform::Process& process) {
  if (process.pid() <= 0) return;
  process.kill();
  (void)process.wait_for(quelby::testing::eventually_limit);
}

class AtspiPressTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing: no accessibility bus can be started here";
    ASSERT_TRUE(display_.start());
    // The display sets NO_AT_BRIDGE for the other toolkit tests; this one needs the bridge.
    bridge_ = std::make_unique<testing::ScopedEnv>("NO_AT_BRIDGE", "0");
    const fs::path socket = root() / "session-bus";
    bus_env_ = std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    // The bus, and the accessibility bus it starts on demand, end with the test however it ends.
    bus_ = quelby::testing::start_outside_daemon("/usr/bin/dbus-daemon",
                                                 {"--session", "--nofork", "--address=unix:path=" + socket.string()});
    ASSERT_GT(bus_, 0) << "the private session bus could not be started";
    if (!quelby::testing::eventually([&] { return fs::exists(socket); }))
      GTEST_SKIP() << "the private session bus did not start";
  }

  void TearDown() override {
    stop(app_);
    if (bus_ > 0) quelby::testing::end_outside_daemon(bus_);
    MachineRootTest::TearDown();
  }

  testing::PrivateDisplay display_;
  std::unique_ptr<testing::ScopedEnv> bridge_;
  std::unique_ptr<testing::ScopedEnv> bus_env_;
  pid_t bus_ = -1;
  platform::Process app_;
};

TEST_F(AtspiPressTest, PressesAButtonAndRefusesALabel) {
  const fs::path marker = root() / "pressed.txt";
  app_ = start_quiet(PANESTREAM_GTK_BUTTON_PATH, {marker.string()});
  ASSERT_GT(app_.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(app_.pid());
  const WindowBounds screen{0, 0, 1280, 1024};
  auto backend = make_atspi_press_backend();

  // The window sits at the top left, 200x100: the button over the upper half, the label below.
  std::expected<std::unique_ptr<PressTarget>, std::string> target = std::unexpected(std::string("not yet"));
  quelby::testing::eventually(
      [&] {
        target = backend->locate(50, 25, pid, screen);
        return target.has_value();
      },
      quelby::testing::eventually_limit, 200ms);
  if (!target && target.error() == "input_failed") GTEST_SKIP() << "the accessibility bus could not be reached here";
  ASSERT_TRUE(target) << target.error();

  EXPECT_EQ(refusal(backend->locate(50, 75, pid, screen)), "not_pressable");
  EXPECT_EQ(refusal(backend->locate(50, 25, pid + 1, screen)), "not_pressable");
  // The top-level window must lie within the granted window's bounds.
  EXPECT_EQ(refusal(backend->locate(50, 25, pid, WindowBounds{0, 0, 60, 60})), "not_pressable");
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EQ((*target)->invoke(), "");
  // The program makes the file before it writes to it: wait for what it says, not for the name.
  auto said = [&] {
    std::ifstream file(marker);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  EXPECT_TRUE(quelby::testing::eventually([&] { return said() == "pressed"; })) << said();
}

// Without a bus every press fails, and keeps failing without bringing the helper down.
TEST(AtspiPressWithoutBus, EveryPressFails) {
  testing::ScopedEnv no_display("DISPLAY", ":9999");
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quelby-bus");
  testing::ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/quelby-a11y-bus");
  auto backend = make_atspi_press_backend();
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(refusal(backend->locate(10, 10, 1, WindowBounds{0, 0, 100, 100})), "input_failed") << attempt;
}

}  // namespace
}  // namespace quelby::panestream
