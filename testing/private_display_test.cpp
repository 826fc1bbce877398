#include "testing/private_display.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/checked_signals.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/eventually.hpp"
#include "platform/process_facts.hpp"
#include "testing/ready_within.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the X server: reports the number it was asked for on descriptor 9 and makes its
// socket, then counts the SIGTERMs it gets. "late" ends (taking its socket away) only on the
// second one, as the real server does when the first came just before it went to sleep; "deaf"
// never ends on one.
constexpr const char* fake_server = R"(#!/bin/sh
dir=$(dirname "$0")
number=${1#:}
echo $$ > "$dir/pid"
mkdir -p /tmp/.X11-unix
: > /tmp/.X11-unix/X$number
terms=0
on_term() {
  terms=$((terms + 1))
  echo term >> "$dir/signals"
  if [ "$QUELBY_FAKE_X_MODE" = late ] && [ $terms -ge 2 ]; then
    rm -f /tmp/.X11-unix/X$number
    echo ended > "$dir/ended"
    exit 0
  fi
}
trap on_term TERM
echo "$number" >&9
exec 9>&-
while :; do
  sleep 0.1 &
  wait $!
done
)";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateDisplayStop, AServerThatMissesOrIgnoresSigtermIsStillEndedAndLeavesNoSocket) {
  struct Case {
    const char* mode;
    bool ends_itself;
  };
  for (const Case& c : {Case{"late", true}, Case{"deaf", false}}) {
    SCOPED_TRACE(c.mode);
    const fs::path dir = make_temp_dir("quelby-fake-x");
    {
      std::ofstream(dir / "Xvfb") << fake_server;
    }
    fs::permissions(dir / "Xvfb", fs::perms::owner_all);
    ScopedEnv path("PATH", dir.string() + ":" + std::getenv("PATH"));
    ScopedEnv mode("QUELBY_FAKE_X_MODE", c.mode);

    auto display = std::make_unique<PrivateDisplay>();
    ASSERT_TRUE(display->start_with("640x480x24", false));
    const std::string number = std::string(std::getenv("DISPLAY")).substr(1);
    const fs::path socket = "/tmp/.X11-unix/X" + number;
    ASSERT_TRUE(fs::exists(socket));
    // The deaf server is killed after a short limit; the late one must not need it.
    auto stopped = std::async(std::launch::async, [&] {
      display->stop(c.ends_itself ? quelby::testing::eventually_limit : std::chrono::milliseconds(1000));
    });
    const bool ended = stopped.wait_for(60s) == std::future_status::ready;
    if (!ended) {
      // Frees the stop that waits for ever, so that this fails instead of hanging.
      // The fake server is this process's own child, which the stop waiting for it has not reaped.
      signal_own_child(std::stoi(read_file(dir / "pid")), SIGKILL);
      stopped.wait();
      ::unlink(socket.c_str());
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(read_file(dir / "signals").size(), std::string("term\nterm\n").size());
    EXPECT_EQ(fs::exists(dir / "ended"), c.ends_itself);
    EXPECT_FALSE(fs::exists(socket));
    display.reset();
    fs::remove_all(dir);
  }
}

// A test program killed outright (by hand, at ctest's time limit) runs no destructor: every program
// of its displays (the server, a window manager on it, a server nested in it) still ends with it,
// so none is left keeping a display number or the output of whoever ran the test.
TEST(PrivateDisplayEnd, EveryProgramOfADisplayEndsWithATestProgramKilledOutright) {
  if (!PrivateDisplay::xephyr_installed() || !fs::exists("/usr/bin/openbox"))
    GTEST_SKIP() << "Xephyr or openbox is missing: scripts/setup installs them";
  int line[2];
  ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
  const pid_t test = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The killed test program: it tells what it started and waits to be killed.
    ::close(line[0]);
    PrivateDisplay outer, nested;
    std::string started = "\n";
    if (outer.start_with("640x480x24", true) && nested.start_nested("320x240x24")) {
      started = std::to_string(outer.server_pid()) + " " + std::to_string(outer.window_manager_pid()) + " " +
                std::to_string(nested.server_pid()) + "\n";
    }
    (void)!::write(line[1], started.data(), started.size());
    for (;;) ::pause();
  }
  ::close(line[1]);
  std::string told;
  char buffer[64];
  const auto deadline = eventually_deadline();
  while (told.find('\n') == std::string::npos && ready_within(line[0], POLLIN, deadline)) {
    const ssize_t got = ::read(line[0], buffer, sizeof buffer);
    if (got <= 0) break;
    told.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(line[0]);
  // Held while the test program still runs, so that the programs are the ones it started.
  struct Started {
    const char* what;
    std::optional<platform::HeldProcess> held;
  };
  std::vector<Started> programs;
  std::istringstream ids(told);
  for (const char* what : {"the server", "its window manager", "the nested server"}) {
    pid_t id = 0;
    if (!(ids >> id) || id <= 0) break;
    programs.push_back({what, platform::HeldProcess::of_shown(id, platform::proc_table_view())});
  }
  EXPECT_TRUE(quelby::testing::signal_own_child(test, SIGKILL));
  EXPECT_EQ(::waitpid(test, nullptr, 0), test);
  ASSERT_EQ(programs.size(), 3u) << "the displays would not start: " << told;
  for (const auto& program : programs) {
    ASSERT_TRUE(program.held.has_value()) << program.what << " was gone before the test program was killed";
    EXPECT_TRUE(program.held->ended_by(eventually_deadline())) << program.what << " outlived the killed test program";
    // Nothing outlives this test, whatever it found.
    if (!program.held->ended_by(std::chrono::steady_clock::now())) {
      program.held->signal(SIGKILL);
      program.held->ended_by(eventually_deadline());
    }
  }
}

// A server killed with the run that started it leaves its lock file (naming its pid) and its
// socket; the next start takes them for what they are, removes them and may use the number. A lock
// whose server still runs keeps its number taken.
TEST(PrivateDisplayStart, WhatAKilledServerLeftIsRemovedAndItsNumberIsFreeWhileALiveOnesIsKept) {
  const pid_t gone = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  fs::create_directories("/tmp/.X11-unix");
  struct Case {
    pid_t server;
    bool left;
  };
  for (const Case& c : {Case{gone, false}, Case{::getpid(), true}}) {
    SCOPED_TRACE(c.server);
    // A number nobody uses now (a start of another test takes its numbers one at a time too).
    int number = 100 + static_cast<int>(::getpid() % 800);
    while (PrivateDisplay::number_in_use(number)) number = 100 + (number - 99) % 800;
    const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    {
      std::ofstream(lock) << "      " << c.server << "\n";
      std::ofstream(socket) << "";
    }
    EXPECT_EQ(PrivateDisplay::number_in_use(number), c.left);
    EXPECT_EQ(fs::exists(lock), c.left);
    EXPECT_EQ(fs::exists(socket), c.left);
    fs::remove(lock);
    fs::remove(socket);
  }
}

// A client of a display that watches its root window's keys and asks the server for its time.
class KeyWatcher {
 public:
  explicit KeyWatcher(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &events);
    // No window stands over the root, so the focus there gives every key to it.
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, root_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  ~KeyWatcher() { xcb_disconnect(connection_); }
  bool connected() const { return xcb_connection_has_error(connection_) == 0; }

  // Whether the server says it repeats held keys.
  bool repeats() {
    auto* reply = xcb_get_keyboard_control_reply(connection_, xcb_get_keyboard_control(connection_), nullptr);
    const bool on = reply != nullptr && reply->global_auto_repeat == XCB_AUTO_REPEAT_MODE_ON;
    free(reply);
    return on;
  }
  void switch_repeat_on() {
    const uint32_t mode = XCB_AUTO_REPEAT_MODE_ON;
    xcb_change_keyboard_control(connection_, XCB_KB_AUTO_REPEAT_MODE, &mode);
    xcb_flush(connection_);
  }

  // The time of the server's next key press, read events counted; nothing within `limit`.
  std::optional<xcb_timestamp_t> next_press(std::chrono::milliseconds limit) {
    for (;;) {
      auto event = next_event(limit);
      if (!event) return std::nullopt;
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
        const xcb_timestamp_t time = reinterpret_cast<xcb_key_press_event_t*>(event.get())->time;
        ++presses_;
        return time;
      }
      count(*event);
    }
  }
  // The server's time now, from a property change it stamps; every key event it sent before is
  // counted on the way.
  std::optional<xcb_timestamp_t> server_time() {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(connection_);
    for (;;) {
      auto event = next_event(std::chrono::seconds(60));
      if (!event) return std::nullopt;
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        return reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
      }
      count(*event);
    }
  }
  int presses() const { return presses_; }

 private:
  std::unique_ptr<xcb_generic_event_t, decltype(&free)> next_event(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto* event = xcb_poll_for_event(connection_)) return {event, &free};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || xcb_connection_has_error(connection_) != 0) return {nullptr, &free};
      pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  void count(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x7f) == XCB_KEY_PRESS) ++presses_;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  int presses_ = 0;
};

// The presses a display reports for one key held down until the server's own clock is well past
// its repeat delay (660 ms, then 25 repeats a second): held by the server's time, not the test's,
// so however slowly a loaded machine runs the test, the server had the whole hold to repeat in.
// Empty when the display could not be watched.
std::optional<int> presses_of_a_held_key(const std::string& display, bool switch_repeat_on) {
  constexpr xcb_timestamp_t hold_ms = 2000;
  KeyWatcher watcher(display);
  if (!watcher.connected()) return std::nullopt;
  if (switch_repeat_on) watcher.switch_repeat_on();
  EXPECT_EQ(watcher.repeats(), switch_repeat_on);
  if (std::system(("DISPLAY=" + display + " xdotool keydown a").c_str()) != 0) return std::nullopt;
  const auto pressed = watcher.next_press(std::chrono::seconds(60));
  if (!pressed) return std::nullopt;
  std::optional<int> presses;
  for (;;) {
    const auto now = watcher.server_time();
    if (!now) break;
    if (*now - *pressed >= hold_ms) {
      presses = watcher.presses();
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(std::system(("DISPLAY=" + display + " xdotool keyup a").c_str()), 0);
  return presses;
}

TEST(PrivateDisplayKeys, AKeyHeldPastTheRepeatDelayIsPressedOnceOnEveryDisplayAndRepeatedOnlyWhereSwitchedOn) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is missing: scripts/setup installs it";
  struct Case {
    const char* name;
    bool nested;
    bool switch_repeat_on;  // the control: the same hold on a display that repeats is seen repeated
  };
  for (const Case& c : {Case{"Xvfb", false, false}, Case{"Xephyr", true, false}, Case{"Xvfb, repeat on", false, true}}) {
    SCOPED_TRACE(c.name);
    PrivateDisplay outer, nested;
    if (!outer.start()) GTEST_SKIP() << "Xvfb would not start";
    if (c.nested && !PrivateDisplay::xephyr_installed()) {
      ADD_FAILURE() << "Xephyr is missing: scripts/setup installs it (the package xserver-xephyr)";
      continue;
    }
    if (c.nested) {
      ASSERT_TRUE(nested.start_nested("320x240x24")) << "Xephyr would not start";
    }
    const auto presses = presses_of_a_held_key(c.nested ? nested.name() : outer.name(), c.switch_repeat_on);
    ASSERT_TRUE(presses.has_value()) << "the display's keys could not be watched";
    if (c.switch_repeat_on) {
      EXPECT_GT(*presses, 1);
    } else {
      EXPECT_EQ(*presses, 1);
    }
  }
}

}  // namespace
}  // namespace quelby::testing
