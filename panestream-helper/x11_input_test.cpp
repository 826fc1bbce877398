// The built helper injecting into an xterm that runs `cat` into a file, on a private X server with
// openbox: keys (typed and by scan code), paste with line ends and a character above U+FFFF, mouse
// and scroll answers, activation, and the release of held input when standard input closes.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/foundation/unicode.hpp"
#include "panestream-helper/helper_program_for_tests.hpp"
#include "panestream-helper/injector.hpp"
#include "platform/sessions.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "platform/x11_connection.hpp"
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
      (void)terminal_.wait_for(quelby::testing::eventually_limit);
    }
    MachineRootTest::TearDown();
  }

  // An xterm whose shell copies its input into `output`; answers its window id.
  std::uint32_t start_terminal(const fs::path& output) {
    terminal_ = start_quiet("/usr/bin/xterm",
                            {"-u8", "-geometry", "80x20+100+100", "-e", "/bin/sh", "-c",
                             "exec cat > '" + output.string() + "'"},
                            {{"LC_ALL", "C.UTF-8"}});
    if (terminal_.pid() <= 0) return 0;
    const std::string pid = std::to_string(terminal_.pid());
    // Ready once its window shows and its shell has opened the output for `cat`.
    std::string found;
    const bool shown = quelby::testing::eventually(
        [&] { return !(found = run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", pid}).value_or("")).empty(); },
        quelby::testing::eventually_limit, 100ms);
    if (!shown || !quelby::testing::eventually([&] { return fs::exists(output); }, quelby::testing::eventually_limit, 50ms))
      return 0;
    return static_cast<std::uint32_t>(std::stoul(found));
  }

  // Brings the terminal to the front and waits until the window manager has given it the focus.
  void activate(HelperProgram& helper, std::uint32_t window) {
    EXPECT_EQ(helper.ask(json{{"cmd", "activate"}, {"id", window}}.dump()), R"({"ok":true,"type":"activate"})");
    // The window manager moves the focus in its own time; keys go where the focus is.
    const std::string wanted = std::to_string(window) + "\n";
    std::string active;
    (void)quelby::testing::eventually(
        [&] {
          active = run_tool("/usr/bin/xdotool", {"getactivewindow"}).value_or("");
          return active == wanted;
        },
        quelby::testing::eventually_limit, 50ms);
    EXPECT_EQ(active, wanted);
  }

  // The terminal's output once it reads `expected`, or whatever it holds after a generous wait.
  static std::string output_once(const fs::path& output, const std::string& expected) {
    std::string typed;
    (void)quelby::testing::eventually([&] { return (typed = read_file(output)) == expected; },
                                      quelby::testing::eventually_limit, 50ms);
    return typed;
  }

  // The terminal, recorded at medium integrity so that grants may drive it; 0 when it would not start.
  std::uint32_t start_grantable_terminal(const fs::path& output) {
    const std::uint32_t window = start_terminal(output);
    if (window == 0) return 0;
    platform::SessionsRecord record;
    record.integrity[platform::RecordedProcess::of(terminal_.pid())] = platform::integrity_medium;
    return platform::write_sessions_record(record) ? window : 0;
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
  // Shifted and unshifted characters of the keyboard's own keys and characters without a key, typed
  // faster than the terminal reads them.
  const std::string long_paste = " The quick brown fox\tjumps over the lazy dog, 0123456789 ÀÉÎÕÜ";
  activate(helper, window);
  EXPECT_EQ(helper.ask(R"({"cmd":"activate","id":12345})"), R"({"error":"window_gone","ok":false,"type":"activate"})");

  for (const json& event : {json{{"kind", "key"}, {"code", "KeyH"}, {"key", "h"}},
                            json{{"kind", "key"}, {"code", "KeyH"}, {"key", "h"}, {"action", "up"}},
                            json{{"kind", "key"}, {"code", "KeyE"}, {"key", "é"}, {"typed", true}},
                            json{{"kind", "key"}, {"code", "KeyE"}, {"action", "up"}},
                            json{{"kind", "paste"}, {"text", "a\r\nb"}},
                            json{{"kind", "paste"}, {"text", "\xF0\x9F\x98\x80x"}},
                            json{{"kind", "paste"}, {"text", long_paste}},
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

  const std::string expected = "hé" "a\nb\xF0\x9F\x98\x80x" + long_paste + "\n";
  EXPECT_EQ(output_once(output, expected), expected);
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

TEST_F(X11InputTest, TypedTextComesOutAsWrittenWithShiftHeldAndPastTheBorrowedKeycodes) {
  const fs::path output = root() / "typed.txt";
  const std::uint32_t window = start_terminal(output);
  ASSERT_NE(window, 0u);
  HelperProgram helper;
  activate(helper, window);
  auto paste = [&](const std::string& text) {
    EXPECT_EQ(helper.ask(input_line(window, {{"kind", "paste"}, {"text", text}})), ok) << text;
  };
  // The remote person holds Shift: typed characters are not shifted by it.
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "key"}, {"code", "ShiftLeft"}, {"key", "Shift"}})), ok);
  paste("aB1!\n");
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "key"}, {"code", "ShiftLeft"}, {"key", "Shift"}, {"action", "up"}})), ok);
  std::string expected = "aB1!\n";
  EXPECT_EQ(output_once(output, expected), expected);
  // More characters without a key than the keyboard map has empty keycodes to lend: each is typed
  // once the terminal has read the one before, so every keycode is lent again in turn.
  const std::u32string letters = U"αβγδεζηθικλμνξοπρστυφχψωБГДЖЗИЛ";
  for (char32_t letter : letters) {
    const std::string line = foundation::encode_utf8(letter) + "\n";
    paste(line);
    expected += line;
    ASSERT_EQ(output_once(output, expected), expected);
  }
}

TEST_F(X11InputTest, ShiftAndThePrimaryButtonAreReleasedWhenInputCloses) {
  const fs::path output = root() / "held.txt";
  const std::uint32_t window = start_terminal(output);
  ASSERT_NE(window, 0u);
  HelperProgram helper;
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "key"}, {"code", "ShiftLeft"}, {"key", "Shift"}})), ok);
  EXPECT_EQ(helper.ask(input_line(window, {{"kind", "mouse"}, {"action", "down"}, {"button", 0}})), ok);

  xcb_connection_t* connection = platform::connect_x11(nullptr, nullptr);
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
  auto status = helper.process().wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  EXPECT_EQ(held(), std::make_pair(false, false));
  xcb_disconnect(connection);
}

// A person at the machine: a client whose input goes through a master device of its own.
class Person {
 public:
  Person() : connection_(platform::connect_x11(nullptr, nullptr)) {
    const std::string name = "person";
    std::vector<std::uint8_t> change(8 + 8, 0);
    xcb_input_add_master_t add{XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER, 4, static_cast<std::uint16_t>(name.size()), 1, 1};
    std::memcpy(change.data(), &add, sizeof add);
    std::memcpy(change.data() + 8, name.data(), name.size());
    xcb_input_xi_change_hierarchy(connection_, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change.data()));
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    auto* reply = xcb_input_xi_query_device_reply(
        connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr);
    if (reply == nullptr) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
      const std::string device(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
      if (device == "person pointer") pointer_ = it.data->deviceid;
    }
    std::free(reply);
    xcb_input_xi_set_client_pointer(connection_, XCB_NONE, pointer_);
    xcb_flush(connection_);
  }
  ~Person() { xcb_disconnect(connection_); }
  bool ready() const { return pointer_ != 0; }
  void move(std::int16_t x, std::int16_t y) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  // A key (by keycode) or button (by number) going down or up through the person's own master pair.
  void key(std::uint8_t keycode, bool down) { fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode); }
  void button(std::uint8_t number, bool down) { fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number); }

 private:
  void fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  xcb_connection_t* connection_;
  std::uint16_t pointer_ = 0;
};

TEST_F(X11InputTest, OnlyAPersonsInputMakesThePersonActive) {
  const std::uint32_t window = start_grantable_terminal(root() / "person.txt");
  ASSERT_NE(window, 0u);
  HelperProgram helper;
  auto idle = [&] { return json::parse(helper.ask(R"({"cmd":"person_idle"})"))["seconds"].get<double>(); };
  idle();  // starts the watcher
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(idle(), 1.0);
  // The helper's own agent input does not count.
  const json scroll = {{"cmd", "grant_input"}, {"id", window}, {"event", {{"kind", "scroll"}, {"nx", 0.5}, {"ny", 0.5}, {"dy", 0}}}};
  const json reply = json::parse(helper.ask(scroll.dump()));
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_GE(reply["person_idle"].get<double>(), 1.0) << reply.dump();
  EXPECT_GE(idle(), 1.0);
  // A person's does.
  Person person;
  ASSERT_TRUE(person.ready());
  const auto moved = std::chrono::steady_clock::now();
  person.move(10, 10);
  person.move(20, 20);
  // However late a loaded machine lets the helper see the moves, its idle time counts from them
  // (before them it had been idle for over a second more than this); the slack covers the
  // millisecond ticks the helper counts in.
  auto since_moved = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count() + 0.05;
  };
  double seen = idle();
  for (const auto end = moved + 60s; seen > since_moved() && std::chrono::steady_clock::now() < end; seen = idle()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(seen, since_moved());

  // A person who keeps using the mouse while an agent types: a re-check stops the typing. The hand
  // moves until the answer is in, however long a loaded machine takes to give it (bounded).
  std::atomic<bool> busy{true};
  std::thread hand([&] {
    int i = 0;
    (void)quelby::testing::eventually(
        [&] {
          if (!busy) return true;
          person.move(static_cast<std::int16_t>(30 + i++ % 50), 30);
          return false;
        },
        120s, 5ms);
  });
  const json type = {{"cmd", "grant_input"}, {"id", window}, {"event", {{"kind", "type"}, {"text", std::string(40, 'q')}}}};
  const json refused = json::parse(helper.ask(type.dump()));
  busy = false;
  hand.join();
  EXPECT_EQ(refused["error"], "person_active") << refused.dump();
  EXPECT_LT(refused["person_idle"].get<double>(), 0.6) << refused.dump();
}

TEST_F(X11InputTest, TheFirstGrantAfterAFreshStartIsNotRefused) {
  const std::uint32_t window = start_grantable_terminal(root() / "first.txt");
  ASSERT_NE(window, 0u);
  // The grant is the helper's first use of the activity watcher: a watcher that came on between the
  // grant's snapshot and its re-check would be taken for a person. Nobody touches the machine here.
  const json scroll = {{"cmd", "grant_input"}, {"id", window}, {"event", {{"kind", "scroll"}, {"nx", 0.5}, {"ny", 0.5}, {"dy", 0}}}};
  for (int start = 0; start < 24; ++start) {
    HelperProgram helper;
    const json reply = json::parse(helper.ask(scroll.dump()));
    ASSERT_EQ(reply["ok"], true) << "start " << start << ": " << reply.dump();
  }
}

TEST_F(X11InputTest, TheLastInputTickIsTheInjectionsUntilSomebodyElsesInputComes) {
  const auto injector = open_x11_injector();
  ASSERT_NE(injector, nullptr);
  Person person;
  ASSERT_TRUE(person.ready());
  auto later = [](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; };
  // Inputs within one millisecond are one input to the server's clock: each waits for it to move on.
  auto clock_passes = [&](std::uint32_t tick) {
    EXPECT_TRUE(quelby::testing::eventually([&] { return later(injector->tick_count(), tick); },
                                            quelby::testing::eventually_limit, 1ms))
        << "the server's clock stayed at " << tick;
  };
  std::optional<std::uint32_t> seen = injector->last_input_tick();
  ASSERT_TRUE(seen);
  for (std::int16_t i = 0; i < 10; ++i) {
    clock_passes(*seen);
    InputEvent nudge;
    nudge.flags = mouse_move;
    nudge.dx = i % 2 == 0 ? 1 : -1;
    ASSERT_EQ(injector->send_input({&nudge, 1}), 1u);
    const std::uint32_t sent = injector->sent_tick();
    // However late and often it is read, the injection has the tick it was sent with; a server held
    // up while it was asked may let the input before stand for it, never a newer one.
    for (int reading = 0; reading < 4; ++reading) {
      const auto tick = injector->last_input_tick();
      EXPECT_TRUE(tick == sent || tick == seen) << i << ": " << tick.value_or(0) << " " << sent;
    }
    // Another client's input, once the clock has moved on, is a newer one that stays put too.
    clock_passes(sent);
    person.move(static_cast<std::int16_t>(200 + i), 200);
    (void)quelby::testing::eventually(
        [&] { return later(*seen = injector->last_input_tick().value_or(sent), sent); },
        quelby::testing::eventually_limit, 1ms);
    EXPECT_TRUE(later(*seen, sent)) << *seen << " " << sent;
    EXPECT_EQ(injector->last_input_tick(), seen);
    EXPECT_FALSE(later(*seen, injector->tick_count()));
  }
}

// Any program may destroy the unmapped window whose property changes bring the injector the
// server's time. Another program destroys it before each reading: every reading still has the
// server's stamps, from a window made anew.
TEST_F(X11InputTest, TheClockWindowDestroyedByAnotherProgramIsMadeAnewAndEveryReadingHasItsStamps) {
  const auto injector = open_x11_injector();
  ASSERT_NE(injector, nullptr);
  xcb_connection_t* other = platform::connect_x11(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  // The injector's clock window: the one unmapped input-only window of one pixel at (-1, -1).
  const auto destroy_clock_windows = [&] {
    int destroyed = 0;
    auto* tree = xcb_query_tree_reply(other, xcb_query_tree(other, root), nullptr);
    if (tree == nullptr) return destroyed;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* geometry = xcb_get_geometry_reply(other, xcb_get_geometry(other, children[i]), nullptr);
      auto* attributes =
          xcb_get_window_attributes_reply(other, xcb_get_window_attributes(other, children[i]), nullptr);
      if (geometry != nullptr && attributes != nullptr && geometry->x == -1 && geometry->y == -1 &&
          geometry->width == 1 && geometry->height == 1 && attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
        xcb_destroy_window(other, children[i]);
        ++destroyed;
      }
      std::free(geometry);
      std::free(attributes);
    }
    std::free(tree);
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    return destroyed;
  };
  for (int reading = 0; reading < 6; ++reading) {
    EXPECT_EQ(destroy_clock_windows(), 1) << "reading " << reading;
    EXPECT_TRUE(injector->last_input_tick().has_value()) << "reading " << reading << " had no stamps";
  }
  xcb_disconnect(other);
}

TEST_F(X11InputTest, AKeyOrButtonHeldOnAnyMasterCountsAsDown) {
  const auto injector = open_x11_injector();
  ASSERT_NE(injector, nullptr);
  EXPECT_FALSE(injector->any_key_down());
  Person person;
  ASSERT_TRUE(person.ready());
  person.key(50, true);  // left Shift, on the person's keyboard and not the main one
  EXPECT_TRUE(injector->any_key_down());
  person.key(50, false);
  EXPECT_FALSE(injector->any_key_down());
  person.button(1, true);
  EXPECT_TRUE(injector->any_key_down());
  person.button(1, false);
  EXPECT_FALSE(injector->any_key_down());
}

}  // namespace
}  // namespace quelby::panestream
