// Test support for the question whether another program holds the person's input: a private
// display with a relay in front of the asking connection, which runs a step before each request
// of the question reaches the server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/x11_input_grabs.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
#include "testing/x_turn_counter.hpp"
// After the test framework: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quelby::held_input_tests {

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
  }
  void TearDown() override {
    if (relay_) relay_->before_each_request(nullptr);
    for (Display* d : {asking_, person_, other_}) {
      if (d != nullptr) XCloseDisplay(d);
    }
  }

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

  testing::PrivateDisplay display_;
  std::unique_ptr<testing::XTurnCounter> relay_;
  Display* other_ = nullptr;
  Display* person_ = nullptr;
  Display* asking_ = nullptr;
};

}  // namespace quelby::held_input_tests
