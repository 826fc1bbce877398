// Test support for the question whether another program holds the person's input: a private
// display with a relay in front of the asking connection, which runs a step before each request
// of the question reaches the server.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/x11_input_grabs.hpp"
#include "testing/alone_in_own_process.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
#include "testing/x_turn_counter.hpp"
// After the test framework: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quelby::held_input_tests {

// The window that holds `w` now (a window manager's frame, or any program's window it was put
// into), or the root window.
inline Window parent_of(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(d, w, &root, &parent, &children, &count);
  if (children != nullptr) XFree(children);
  return parent;
}

// The server's time now, from the stamp of a property change on a window of `display`'s own.
inline std::uint32_t server_now(Display* display) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                                      InputOnly, CopyFromParent, CWEventMask, &attributes);
  const Atom atom = XInternAtom(display, "_TEST_CLOCK", False);
  XChangeProperty(display, window, atom, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
  XEvent event{};
  XWindowEvent(display, window, PropertyChangeMask, &event);
  XDestroyWindow(display, window);
  return static_cast<std::uint32_t>(event.xproperty.time);
}

// A window of `d`'s covering its screen, shown and drawn, that hears `events`.
inline Window shown_over_the_screen(Display* d, long events) {
  const int screen = DefaultScreen(d);
  const Window window =
      XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                          static_cast<unsigned>(DisplayHeight(d, screen)), 0, 0, 0);
  XSelectInput(d, window, events | ExposureMask);
  XMapWindow(d, window);
  for (XEvent e{}; e.type != Expose;) XWindowEvent(d, window, ExposureMask, &e);
  XSync(d, False);
  return window;
}

// The presses and releases of `pressed` (a button, or a key's code) `other` heard until it heard a
// press of `last`; `ended` false when that never came.
struct PressesHeard {
  bool ended = false;
  int presses = 0;
  int releases = 0;
};
inline PressesHeard heard_until(Display* other, unsigned pressed, unsigned last) {
  PressesHeard heard;
  heard.ended = testing::eventually([&] {
    while (XPending(other) > 0) {
      XEvent e{};
      XNextEvent(other, &e);
      const unsigned what = e.type == ButtonPress || e.type == ButtonRelease ? e.xbutton.button : e.xkey.keycode;
      if ((e.type == ButtonPress || e.type == KeyPress) && what == last) return true;
      if (what != pressed) continue;
      heard.presses += e.type == ButtonPress || e.type == KeyPress ? 1 : 0;
      heard.releases += e.type == ButtonRelease || e.type == KeyRelease ? 1 : 0;
    }
    return false;
  });
  return heard;
}

inline constexpr platform::HeldInputQuestion everything{.pointer = true, .keyboard = true, .set_up_beforehand = true};

// `other_` is another program's connection and `asking_` the asking program's, both straight to a
// private display.
class TwoProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start()) GTEST_SKIP() << "no private display: Xvfb would not start here";
    other_ = XOpenDisplay(nullptr);
    asking_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(other_ != nullptr && asking_ != nullptr);
  }
  void TearDown() override {
    for (Display* d : {asking_, other_}) {
      if (d != nullptr) XCloseDisplay(d);
    }
  }

  testing::PrivateDisplay display_;
  Display* other_ = nullptr;
  Display* asking_ = nullptr;
};

// `other_` is another program's connection, `person_` the one that makes the person's presses,
// `asking_` the asking program's, through `relay_`.
class RelayedQuestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start()) GTEST_SKIP() << "no private display: Xvfb would not start here";
    relay_ = std::make_unique<testing::XTurnCounter>(std::stoi(display_.name().substr(1)));
    if (relay_->name().empty()) GTEST_SKIP() << "no free local display number for the relaying display";
    other_ = XOpenDisplay(nullptr);
    person_ = XOpenDisplay(nullptr);
    asking_ = XOpenDisplay(relay_->name().c_str());
    ASSERT_TRUE(other_ != nullptr && person_ != nullptr && asking_ != nullptr);
    // A connection the server dropped ends the process (Xlib goes no further with it): this one
    // says first whether the server itself ended, for the process that ran it to tell apart.
    watched_server() = display_.server_pid();
    previous_io_handler_ = XSetIOErrorHandler(end_at_connection_lost);
  }
  void TearDown() override {
    if (relay_) relay_->before_each_request(nullptr);
    for (Display* d : {asking_, person_, other_}) {
      if (d != nullptr) XCloseDisplay(d);
    }
    if (previous_io_handler_ != nullptr) XSetIOErrorHandler(previous_io_handler_);
    watched_server() = -1;
  }

  // A test that may meet its display server's end runs in a process of its own (true there), so
  // that the end costs the program no more than that test: this Xvfb crashes now and then while
  // master devices are added and removed around a question, in its own handling of the device
  // events after it, and the connections to it then end their process. The process that ran it
  // takes its verdict: a server that ended under it skips, saying so, as nothing after its end
  // could be checked.
  bool in_own_process() { return std::getenv(own_process_variable) != nullptr; }
  testing::AloneRun run_in_own_process() {
    return testing::run_this_test_alone({{std::string(own_process_variable), "1"}});
  }
  void take_verdict_of(const testing::AloneRun& run) {
    if (!run.ran) {
      ADD_FAILURE() << "the test could not be run in a process of its own";
      return;
    }
    std::cout << run.output << std::flush;
    if (run.code == display_ended_code) GTEST_SKIP() << "the test's own process said: " << ended_line_of(run.output);
    EXPECT_EQ(run.code, 0) << "the test failed in its own process (its output is above)";
  }
  static constexpr int display_ended_code = 77;
  static std::string ended_line_of(const std::string& output) {
    const auto at = output.find(ended_words);
    return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
  }
  static constexpr const char* ended_words = "the test display server";

  // The person presses and lets go of a key (by its code) or a button, carried out by the server
  // before this returns.
  void press_and_release(bool key, unsigned button_or_key) {
    if (key) {
      XTestFakeKeyEvent(person_, button_or_key, True, CurrentTime);
      XTestFakeKeyEvent(person_, button_or_key, False, CurrentTime);
    } else {
      XTestFakeButtonEvent(person_, button_or_key, True, CurrentTime);
      XTestFakeButtonEvent(person_, button_or_key, False, CurrentTime);
    }
    XSync(person_, False);
  }

  // What to say when the display server's process has ended (seen, not reaped, so that the
  // display's own end still finds it), empty while it runs.
  static std::string server_end_said(pid_t server) {
    if (server <= 0) return {};
    siginfo_t ended{};
    const auto look = [&] {
      ended = {};
      return ::waitid(P_PID, static_cast<id_t>(server), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == server;
    };
    // A connection the server dropped is lost a moment before its process is seen ended.
    if (!testing::eventually(look)) return {};
    const std::string how = ended.si_code == CLD_EXITED ? "with exit status " + std::to_string(ended.si_status)
                                                        : "by signal " + std::to_string(ended.si_status);
    return std::string(ended_words) + " ended under the test, " + how +
           ": a fault of the display server itself (its messages above say what it caught), not of the question; "
           "nothing after its end could be checked";
  }

  platform::InputHeldElsewhere ask(std::uint32_t now) {
    return platform::input_held_elsewhere(asking_, DefaultRootWindow(asking_), now, everything);
  }

  // How many requests a whole question sends when nothing is refused, asked twice with nothing
  // held: a connection's first question asks what it asks once. 0 when something was told held.
  int requests_of_a_whole_question(std::uint32_t now) {
    if (ask(now).any()) return 0;
    int requests = 0;
    relay_->before_each_request([&] { ++requests; });
    const bool held = ask(now).any();
    relay_->before_each_request(nullptr);
    return held ? 0 : requests;
  }

  static constexpr const char* own_process_variable = "QUELBY_HELD_INPUT_TEST_OWN_PROCESS";
  static pid_t& watched_server() {
    static pid_t server = -1;
    return server;
  }
  [[noreturn]] static int end_at_connection_lost(Display* d) {
    std::fprintf(stderr, "X connection to %s broken\n", DisplayString(d));
    const std::string ended = server_end_said(watched_server());
    if (ended.empty()) std::_Exit(1);
    std::printf("%s\n", ended.c_str());
    std::fflush(stdout);
    std::_Exit(display_ended_code);
  }

  testing::PrivateDisplay display_;
  XIOErrorHandler previous_io_handler_ = nullptr;
  std::unique_ptr<testing::XTurnCounter> relay_;
  Display* other_ = nullptr;
  Display* person_ = nullptr;
  Display* asking_ = nullptr;
};

}  // namespace quelby::held_input_tests
