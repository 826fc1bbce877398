// Notices another program sends (XSendEvent) in the server's stead, against a private display: any
// client may send any event but the input extension's to a window another watches, an extension's
// notice too. The desktop facility tells only the server's own: each forged notice is sent first,
// then the server's own change is made, and once that change is told nothing else has been.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_windows.hpp"
#include "platform/desktop_windows_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
// After the test framework: Xlib's macros would clash with its names.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

namespace {

using namespace quelby::platform;

class ForgedNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.start());
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    auto desktop = open_x11_desktop(wide_desktop_limits());
    ASSERT_TRUE(desktop.has_value()) << desktop.error();
    desktop_ = std::move(*desktop);
    // The root window's structure notices, which the facility hears: a notice sent to the root
    // window for them reaches it whatever kind of event it is.
    ASSERT_TRUE(desktop_->watch_windows(WindowNotice::shown, [this](WindowNotice) { ++shown_; }).has_value());
    ASSERT_TRUE(desktop_->watch_windows(WindowNotice::moved, [this](WindowNotice) { ++moved_; }).has_value());
  }
  void TearDown() override {
    desktop_.reset();
    if (x_ != nullptr) XCloseDisplay(x_);
  }

  Window make_window(int x, int y, bool map) {
    Window win = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, 120, 80, 0, 0, 0xFFFFFF);
    if (map) XMapWindow(x_, win);
    XSync(x_, False);
    return win;
  }

  // Sends the event as another program may: to the root window, for its structure's watchers. An
  // extension's event is sent as it goes over the wire, made by hand: the library makes the wire
  // form of only some of them.
  void forge(XEvent& event) {
    event.xany.display = x_;
    ASSERT_NE(XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureNotifyMask, &event), 0);
    XSync(x_, False);
  }
  // The server hands another client's extension event sent with no mask to the program that made
  // the window it is sent to; the facility keeps a window of its own on the root window (the one
  // its question of a held mouse confines its grabs to), which any program finds there.
  void forge(const std::array<std::uint8_t, 32>& wire) {
    ASSERT_NE(own_window_, 0u);
    xcb_connection_t* c = XGetXCBConnection(x_);
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_send_event_checked(c, 0, static_cast<xcb_window_t>(own_window_), XCB_EVENT_MASK_NO_EVENT,
                                  reinterpret_cast<const char*>(wire.data())));
    EXPECT_EQ(error, nullptr) << "the server refused the sent notice, code " << (error ? int(error->error_code) : 0);
    std::free(error);
  }
  // The window of the facility's own that a question of the mouse made on the root window.
  void find_own_window(Window asked_for) {
    const auto children = [this] {
      std::vector<Window> found;
      Window root = 0, parent = 0, *listed = nullptr;
      unsigned int count = 0;
      if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &listed, &count) != 0) {
        found.assign(listed, listed + count);
        XFree(listed);
      }
      return found;
    };
    const auto before = children();
    (void)desktop_->mouse_held_elsewhere(asked_for);
    for (const Window w : children()) {
      if (std::find(before.begin(), before.end(), w) == before.end()) own_window_ = w;
    }
    ASSERT_NE(own_window_, 0u) << "the question of the mouse made no window of its own";
  }
  template <class Value>
  static void put(std::array<std::uint8_t, 32>& wire, std::size_t at, Value value) {
    std::memcpy(wire.data() + at, &value, sizeof value);
  }

  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = quelby::testing::eventually_deadline();
    while (std::chrono::steady_clock::now() < deadline) {
      desktop_->dispatch();
      if (done()) return true;
      pollfd p{desktop_->connection_fd(), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return false;
  }

  quelby::testing::PrivateDisplay display_;
  Display* x_ = nullptr;
  std::unique_ptr<X11DesktopWindows> desktop_;
  int shown_ = 0;
  int moved_ = 0;
  Window own_window_ = 0;
};

constexpr std::uint32_t forged_time = 4242;

// A shape notice sent for the watched window, stamped as its sender likes, is not told: only the
// server's own notice of the cut that follows it.
TEST_F(ForgedNoticesTest, AShapeNoticeAnotherProgramSentIsNotTold) {
  int shape_event = 0, shape_error = 0;
  if (!XShapeQueryExtension(x_, &shape_event, &shape_error)) GTEST_SKIP() << "the display has no SHAPE extension";
  const Window win = make_window(100, 100, true);
  find_own_window(win);
  std::vector<std::pair<std::uint32_t, bool>> told;
  ASSERT_TRUE(desktop_->watch_shape(win, [&](std::uint32_t time, bool shaped) { told.emplace_back(time, shaped); })
                  .has_value());
  for (const bool shaped : {true, false}) {
    // ShapeNotify: type, kind, sequence, window, x, y, width, height, time, shaped.
    std::array<std::uint8_t, 32> wire{};
    wire[0] = static_cast<std::uint8_t>(shape_event + ShapeNotify);
    wire[1] = ShapeInput;
    put(wire, 4, static_cast<std::uint32_t>(win));
    put(wire, 12, std::uint16_t{10});
    put(wire, 14, std::uint16_t{10});
    put(wire, 16, forged_time);
    wire[20] = shaped ? 1 : 0;
    forge(wire);
  }
  XRectangle part{0, 0, 40, 40};
  XShapeCombineRectangles(x_, win, ShapeInput, 0, 0, &part, 1, ShapeSet, Unsorted);
  XSync(x_, False);
  ASSERT_TRUE(pump_until([&] { return !told.empty(); })) << "the server's own notice of the cut never came";
  desktop_->catch_up();
  ASSERT_EQ(told.size(), 1u) << "first told at " << told.front().first << " (the forged notices' time is "
                             << forged_time << ")";
  EXPECT_TRUE(told.front().second);
  EXPECT_NE(told.front().first, forged_time);
}

// A window shown or moved, by the word of a notice another program sent for the root window, is
// not told: only the server's own notice of the window shown or moved after it.
TEST_F(ForgedNoticesTest, AWindowNoticeAnotherProgramSentIsNotTold) {
  struct Case {
    const char* what;
    int type;
    int* count;
    std::function<void(Window)> change;
  };
  const Case cases[] = {
      {"shown", MapNotify, &shown_, [this](Window w) { XMapWindow(x_, w); }},
      {"moved", ConfigureNotify, &moved_, [this](Window w) { XMoveWindow(x_, w, 300, 200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Window win = make_window(50, 50, c.type != MapNotify);
    desktop_->catch_up();
    shown_ = 0;
    moved_ = 0;
    XEvent event{};
    event.type = c.type;
    if (c.type == MapNotify) {
      event.xmap.event = DefaultRootWindow(x_);
      event.xmap.window = win;
    } else {
      event.xconfigure.event = DefaultRootWindow(x_);
      event.xconfigure.window = win;
      event.xconfigure.x = 10;
      event.xconfigure.y = 10;
      event.xconfigure.width = 5;
      event.xconfigure.height = 5;
    }
    for (int i = 0; i < 3; ++i) forge(event);
    c.change(win);
    XSync(x_, False);
    ASSERT_TRUE(pump_until([&] { return *c.count > 0; })) << "the server's own notice never came";
    desktop_->catch_up();
    EXPECT_EQ(*c.count, 1);
    XDestroyWindow(x_, win);
    XSync(x_, False);
  }
}

// A change of the cursor shown, by the word of a notice another program sent, is not told: only
// the server's own notice of the cursor that changes after it.
TEST_F(ForgedNoticesTest, ACursorNoticeAnotherProgramSentIsNotTold) {
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(x_, &fixes_event, &fixes_error)) GTEST_SKIP() << "the display has no XFIXES extension";
  std::vector<std::pair<std::uint32_t, std::uint64_t>> told;
  ASSERT_TRUE(
      desktop_->watch_cursor([&](std::uint32_t time, std::uint64_t serial) { told.emplace_back(time, serial); })
          .has_value());
  find_own_window(make_window(400, 400, true));
  XWarpPointer(x_, None, DefaultRootWindow(x_), 0, 0, 0, 0, 20, 20);
  XSync(x_, False);
  desktop_->catch_up();
  told.clear();
  // XFixesCursorNotify: type, subtype, sequence, window, cursor serial, time, cursor name.
  std::array<std::uint8_t, 32> wire{};
  wire[0] = static_cast<std::uint8_t>(fixes_event + XFixesCursorNotify);
  wire[1] = XFixesDisplayCursorNotify;
  put(wire, 4, static_cast<std::uint32_t>(DefaultRootWindow(x_)));
  put(wire, 8, std::uint32_t{77777});
  put(wire, 12, forged_time);
  for (int i = 0; i < 3; ++i) forge(wire);
  // A window with a cursor of its own under the pointer: the cursor shown changes.
  const Window win = make_window(0, 0, true);
  const Cursor cross = XCreateFontCursor(x_, XC_crosshair);
  XDefineCursor(x_, win, cross);
  XSync(x_, False);
  ASSERT_TRUE(pump_until([&] { return !told.empty(); })) << "the server's own notice of the cursor never came";
  desktop_->catch_up();
  for (const auto& [time, serial] : told) {
    EXPECT_NE(serial, 77777u);
    EXPECT_NE(time, forged_time);
  }
  XFreeCursor(x_, cross);
}

}  // namespace
