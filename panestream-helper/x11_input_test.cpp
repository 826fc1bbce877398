// The built helper injecting into an xterm that runs `cat` into a file, on a private X server with
// openbox: keys (typed and by scan code), paste with line ends and a character above U+FFFF, mouse
// and scroll answers, activation, and the release of held input when standard input closes.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "panestream-helper/helper_program_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"

namespace quelby::panestream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

class X11InputTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!fs::exists("/usr/bin/xterm") || !fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xterm or xdotool missing";
    ASSERT_TRUE(display_.start_with("1280x1024x24", true));
  }

  void TearDown() override {
    if (terminal_.pid() > 0) {
      terminal_.kill();
      (void)terminal_.wait_for(5s);
    }
    MachineRootTest::TearDown();
  }

  // An xterm whose shell copies its input into `output`; answers its window id.
  std::uint32_t start_terminal(const fs::path& output) {
    platform::ProcessOptions options;
    options.program = "/usr/bin/xterm";
    options.args = {"-u8", "-geometry", "80x20+100+100", "-e", "/bin/sh", "-c", "exec cat > '" + output.string() + "'"};
    options.env_set = {{"LC_ALL", "C.UTF-8"}};
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    auto started = platform::start_process(options);
    if (!started) return 0;
    terminal_ = std::move(*started);
    const std::string pid = std::to_string(terminal_.pid());
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string found = run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", pid}).value_or("");
      if (!found.empty()) {
        std::this_thread::sleep_for(300ms);
        return static_cast<std::uint32_t>(std::stoul(found));
      }
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  testing::PrivateDisplay display_;
  platform::Process terminal_;
};

std::string input_line(std::uint32_t window, const json& event) {
  return json{{"cmd", "input"}, {"id", window}, {"event", event}}.dump();
}

constexpr std::string_view ok = R"({"ok":true,"type":"input"})";

TEST_F(X11InputTest, KeysPasteMouseAndScrollReachTheTerminal) {
  const fs::path output = root() / "typed.txt";
  const std::uint32_t window = start_terminal(output);
  ASSERT_NE(window, 0u);
  HelperProgram helper;
  EXPECT_EQ(helper.ask(json{{"cmd", "activate"}, {"id", window}}.dump()), R"({"ok":true,"type":"activate"})");
  EXPECT_EQ(run_tool("/usr/bin/xdotool", {"getactivewindow"}).value_or(""), std::to_string(window) + "\n");
  EXPECT_EQ(helper.ask(R"({"cmd":"activate","id":12345})"), R"({"error":"window_gone","ok":false,"type":"activate"})");

  for (const json& event : {json{{"kind", "key"}, {"code", "KeyH"}, {"key", "h"}},
                            json{{"kind", "key"}, {"code", "KeyH"}, {"key", "h"}, {"action", "up"}},
                            json{{"kind", "key"}, {"code", "KeyE"}, {"key", "é"}, {"typed", true}},
                            json{{"kind", "key"}, {"code", "KeyE"}, {"action", "up"}},
                            json{{"kind", "paste"}, {"text", "a\r\nb"}},
                            json{{"kind", "paste"}, {"text", "\xF0\x9F\x98\x80x"}},
                            json{{"kind", "key"}, {"code", "Enter"}, {"key", "Enter"}},
                            json{{"kind", "key"}, {"code", "Enter"}, {"key", "Enter"}, {"action", "up"}},
                            json{{"kind", "mouse"}, {"nx", 0.25}, {"ny", 0.5}},
                            json{{"kind", "scroll"}, {"dy", 100}, {"nx", 0.25}}}) {
    EXPECT_EQ(helper.ask(input_line(window, event)), ok) << event.dump();
  }
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "key"}, {"code", "Pause"}})),
            R"({"error":"unknown_key","ok":false,"type":"input"})");
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "tap"}})), R"({"error":"bad_kind","ok":false,"type":"input"})");
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "paste"}, {"text", ""}})),
            R"({"error":"invalid_paste","ok":false,"type":"input"})");
  EXPECT_EQ(helper.ask(input_line(777, {{"kind", "mouse"}})), R"({"error":"window_gone","ok":false,"type":"input"})");

  std::string typed;
  for (int attempt = 0; attempt < 50 && typed != "hé" "a\nb\xF0\x9F\x98\x80x\n"; ++attempt) {
    std::this_thread::sleep_for(100ms);
    typed = read_file(output);
  }
  EXPECT_EQ(typed, "hé" "a\nb\xF0\x9F\x98\x80x\n");
  // The mouse went where the fraction says: a quarter across the window.
  const std::string location = run_tool("/usr/bin/xdotool", {"getmouselocation", "--shell"}).value_or("");
  const std::string geometry = run_tool("/usr/bin/xdotool", {"getwindowgeometry", "--shell", std::to_string(window)}).value_or("");
  auto value = [](const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size() + 1));
  };
  // The target rectangle holds the frame border too.
  EXPECT_NEAR(value(location, "X"), value(geometry, "X") + value(geometry, "WIDTH") / 4, 4) << location << geometry;
}

TEST_F(X11InputTest, ShiftAndThePrimaryButtonAreReleasedWhenInputCloses) {
  const fs::path output = root() / "held.txt";
  const std::uint32_t window = start_terminal(output);
  ASSERT_NE(window, 0u);
  HelperProgram helper;
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "key"}, {"code", "ShiftLeft"}, {"key", "Shift"}})), ok);
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "mouse"}, {"action", "down"}, {"button", 0}})), ok);

  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(connection), 0);
  const xcb_window_t root_window = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  auto held = [&] {
    std::pair<bool, bool> state{false, false};
    if (auto* keys = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr)) {
      state.first = (keys->keys[50 / 8] & (1 << (50 % 8))) != 0;  // left Shift
      std::free(keys);
    }
    if (auto* pointer = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root_window), nullptr)) {
      state.second = (pointer->mask & XCB_BUTTON_MASK_1) != 0;
      std::free(pointer);
    }
    return state;
  };
  EXPECT_EQ(held(), std::make_pair(true, true));
  helper.process().close_stdin();
  auto status = helper.process().wait_for(5s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  EXPECT_EQ(held(), std::make_pair(false, false));
  xcb_disconnect(connection);
}

}  // namespace
}  // namespace quelby::panestream
