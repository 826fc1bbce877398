#include "publisher/x11_input.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/process.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/x11_source.hpp"
#include "publisher/x11_test_client_for_tests.hpp"
#include "testing/private_display.hpp"
#include "testing/eventually.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;

TEST(X11InputRules, KeysymsButtonsAndScroll) {
  EXPECT_EQ(keysym_for("Shift", "ShiftRight"), "Shift_R");
  EXPECT_EQ(keysym_for("Meta", "MetaRight"), "Super_R");
  EXPECT_EQ(keysym_for("Enter", "Enter"), "Return");
  EXPECT_EQ(keysym_for("~", ""), "asciitilde");
  EXPECT_EQ(keysym_for(" ", "Space"), "space");
  EXPECT_EQ(keysym_for("q", "KeyQ"), "q");
  EXPECT_EQ(rune_keysym(U'é'), "U00E9");
  EXPECT_EQ(rune_keysym(U'-'), "minus");
  for (const char* bad : {"--help", "ctrl+alt+Delete", "", "a b", "x;y", "ThisNameIsFarLongerThanThirtyTwoChars"}) {
    EXPECT_FALSE(safe_keysym(keysym_for(bad, ""))) << bad;
  }
  for (const char* good : {"a", "F5", "Shift_R", "U00E9", "minus"}) EXPECT_TRUE(safe_keysym(good)) << good;

  EXPECT_EQ(x_button_for(0), 1);
  EXPECT_EQ(x_button_for(1), 2);
  EXPECT_EQ(x_button_for(2), 3);
  EXPECT_EQ(x_button_for(7), 1);

  EXPECT_TRUE(type_as_text(false, {.text = "", .kind = "key", .action = "down", .key = "é", .code = ""}));
  EXPECT_FALSE(type_as_text(true, {.text = "", .kind = "key", .action = "down", .key = "é", .code = ""}));
  EXPECT_FALSE(type_as_text(false, {.text = "", .kind = "key", .action = "down", .key = "a", .code = ""}));
  EXPECT_TRUE(type_as_text(false, {.text = "", .kind = "key", .action = "down", .key = "a", .code = "", .typed = true}));
  EXPECT_FALSE(typed_rune("\xEF\xBF\xBD"));
  EXPECT_FALSE(typed_rune("ab"));

  ScrollAccumulator scroll;
  auto c = scroll.add(0, 100);
  EXPECT_EQ(c.vertical, 2);
  EXPECT_EQ(scroll.y, 20);
  EXPECT_EQ(scroll.add(0, 20).vertical, 1);
  ScrollAccumulator back;
  EXPECT_EQ(back.add(0, -30).vertical, 0);
  EXPECT_EQ(back.y, -30);
  ScrollAccumulator big;
  EXPECT_EQ(big.add(5000, 5000).vertical, 20);
  EXPECT_EQ(big.y, 400);
}

TEST(X11InputRules, QueueCoalescesMovesAndCollapsesWhenSaturated) {
  InputQueue queue(4);
  QueuedInput move{{.text = "", .kind = "mouse", .action = "move", .nx = 0.1, .key = "", .code = ""}, {}};
  QueuedInput later_move{{.text = "", .kind = "mouse", .action = "move", .nx = 0.2, .key = "", .code = ""}, {}};
  QueuedInput key{{.text = "", .kind = "key", .action = "down", .key = "a", .code = ""}, {}};
  EXPECT_TRUE(queue.push(move));
  EXPECT_TRUE(queue.push(later_move));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.pop()->event.nx, 0.2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.push(key));
  EXPECT_TRUE(queue.push(move));
  EXPECT_TRUE(queue.push(move));  // saturated: a move is dropped
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_TRUE(queue.push(key));  // the move makes room
  EXPECT_FALSE(queue.push(key));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.pop()->event.kind, "release_all");
  queue.close();
  EXPECT_FALSE(queue.pop());
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start_with("640x480x24", true)) GTEST_SKIP() << "no Xvfb";
    // A typed character missing from the keymap is sent on a keycode lent to it for the moment of
    // the press and release, and the recorder reads a keycode's symbol only when it gets round to
    // the event: on a loaded machine the loan may be over by then. The character the test types
    // therefore has a keycode of its own.
    ASSERT_EQ(std::system("xmodmap -e 'keycode any = eacute' >/dev/null 2>&1"), 0);
    // As large as the screen, so that wherever the window manager places it, it lies under the
    // points the tests click.
    ASSERT_TRUE(recorder_.start(X11_INPUT_RECORDER_PATH, {"0", "0", "640", "480"}));
    // The window comes up once the window manager has mapped it, which a loaded machine may delay.
    ASSERT_FALSE(recorder_.next_line(60s).empty());
    X11SourceConfig config;
    config.display = std::getenv("DISPLAY");
    config.width = 640;
    config.height = 480;
    config.tool_limit = testing::wide_step_limit();
    source_ = std::make_unique<X11Source>(config);
    source_->publish_data = [this](const std::string& payload) {
      std::lock_guard lock(mu_);
      sent_.push_back(payload);
    };
    source_->start_input();
  }
  void TearDown() override { source_.reset(); }

  // The next lines the window receives, up to `count`, each waited for generously.
  std::vector<std::string> lines(std::size_t count) { return recorder_.lines(count, quelby::testing::eventually_limit); }

  quelby::testing::PrivateDisplay display_;
  TestClient recorder_;
  std::unique_ptr<X11Source> source_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(X11InputTest, ClicksWheelAndKeysReachTheWindow) {
  // A click at (160, 120) of the 640×480 display: X button 3 for the browser's right button.
  source_->send_input(R"({"kind":"mouse","action":"down","button":2,"nx":0.25,"ny":0.25})");
  source_->send_input(R"({"kind":"mouse","action":"up","button":2,"nx":0.25,"ny":0.25})");
  EXPECT_EQ(lines(2), (std::vector<std::string>{"press 3 160 120", "release 3"}));

  // 100 units give two wheel clicks down and keep 20; 20 more give the third.
  source_->send_input(R"({"kind":"scroll","dx":0,"dy":100,"nx":0.25,"ny":0.25})");
  EXPECT_EQ(lines(4), (std::vector<std::string>{"press 5 160 120", "release 5", "press 5 160 120", "release 5"}));
  source_->send_input(R"({"kind":"scroll","dx":0,"dy":20,"nx":0.25,"ny":0.25})");
  EXPECT_EQ(lines(2), (std::vector<std::string>{"press 5 160 120", "release 5"}));

  // Give the window the keyboard, then a key and a key typed as text.
  source_->send_input(R"({"kind":"mouse","action":"down","button":0,"nx":0.25,"ny":0.25})");
  source_->send_input(R"({"kind":"mouse","action":"up","button":0,"nx":0.25,"ny":0.25})");
  EXPECT_EQ(lines(2).size(), 2u);
  source_->send_input(R"({"kind":"key","action":"down","key":"a","code":"KeyA"})");
  source_->send_input(R"({"kind":"key","action":"up","key":"a","code":"KeyA"})");
  EXPECT_EQ(lines(2), (std::vector<std::string>{"key_down 0x61", "key_up 0x61"}));
  source_->send_input(R"({"kind":"key","action":"down","key":"é","code":"","typed":true})");
  source_->send_input(R"({"kind":"key","action":"up","key":"é","code":""})");
  auto typed = lines(2);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0], "key_down 0xe9");
  EXPECT_EQ(typed[1], "key_up 0xe9");
  // Nothing more: the typed key's release was swallowed, and an option-like key never ran.
  source_->send_input(R"({"kind":"key","action":"down","key":"--version","code":""})");
  EXPECT_TRUE(lines(0).empty());
}

TEST_F(X11InputTest, PausedAndStaleInputIsDroppedButReleasesPass) {
  source_->send_input(R"({"kind":"mouse","action":"down","button":0,"nx":0.25,"ny":0.25})");
  EXPECT_EQ(lines(1), (std::vector<std::string>{"press 1 160 120"}));
  source_->set_paused(true);
  source_->send_input(R"({"kind":"mouse","action":"down","button":1,"nx":0.25,"ny":0.25})");
  // The pause released what was held.
  EXPECT_EQ(lines(1), (std::vector<std::string>{"release 1"}));
  EXPECT_TRUE(lines(0).empty());
  source_->set_paused(false);
  std::string huge = R"({"kind":"mouse","action":"down","button":0,"nx":0.25,"ny":0.25,"pad":")";
  huge += std::string(65536 - huge.size() - 2, 'x') + "\"}";
  ASSERT_EQ(huge.size(), 65536u);
  source_->send_input(huge + " ");
  EXPECT_TRUE(lines(0).empty());
  source_->send_input(huge);
  EXPECT_EQ(lines(1), (std::vector<std::string>{"press 1 160 120"}));
}

}  // namespace
}  // namespace quelby::publisher
