#include "host/shell/end_to_end/interface_window_for_tests.hpp"

// Xlib's macros (None, Bool, Status) would clash with the names above: after them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "testing/eventually.hpp"

namespace quelby::shell::test_support {

namespace {

// The owner's screen of the test that runs now: the outer display drives the nested one's mouse.
OwnersScreen* current_screen = nullptr;

// The nested display's pointer as its server has it.
std::pair<int, int> nested_pointer(Display* nested) {
  ::Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(nested, DefaultRootWindow(nested), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

unsigned int nested_buttons(Display* nested) {
  ::Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(nested, DefaultRootWindow(nested), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask);
}

struct Connections {
  Display* outer = nullptr;
  Display* nested = nullptr;
  ~Connections() {
    if (outer != nullptr) XCloseDisplay(outer);
    if (nested != nullptr) XCloseDisplay(nested);
  }
};

}  // namespace

// The outer display is a little larger than the nested screen, which Xephyr shows in one window.
bool OwnersScreen::find_corner() {
  Display* outer = XOpenDisplay(outer_name().c_str());
  if (outer == nullptr) return false;
  const bool found = quelby::testing::eventually([&] {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool mapped = false;
    XQueryTree(outer, DefaultRootWindow(outer), &root, &parent, &children, &count);
    for (unsigned int i = 0; i < count && !mapped; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(outer, children[i], &a) && a.map_state == IsViewable && a.width >= 100) {
        ::Window child = 0;
        XTranslateCoordinates(outer, children[i], DefaultRootWindow(outer), 0, 0, &corner_.first, &corner_.second,
                              &child);
        mapped = true;
      }
    }
    if (children != nullptr) XFree(children);
    return mapped;
  });
  XCloseDisplay(outer);
  if (found) current_screen = this;
  return found;
}

void OwnersScreen::stop() {
  if (current_screen == this) current_screen = nullptr;
  nested_.stop();
}

std::pair<int, int> on_window(GtkShell& shell, const std::string& label, int x, int y) {
  auto handle = shell.native_window_handle(label);
  Display* d = XOpenDisplay(nullptr);
  int sx = 0, sy = 0;
  ::Window child = 0;
  if (d != nullptr && handle) {
    XTranslateCoordinates(d, static_cast<::Window>(*handle), DefaultRootWindow(d), x, y, &sx, &sy, &child);
  }
  if (d != nullptr) XCloseDisplay(d);
  return {sx, sy};
}

// The outer display's XTEST moves and presses the pointer over Xephyr's window, which Xephyr takes
// as its own mouse: on the nested display the press is a device's. The toolkit's loop is pumped
// while the nested server catches up, so the windows under test keep answering.
void owner_click(std::pair<int, int> at) {
  ASSERT_NE(current_screen, nullptr) << "no owner's screen: start an OwnersScreen first";
  Connections x{XOpenDisplay(current_screen->outer_name().c_str()), XOpenDisplay(current_screen->name().c_str())};
  ASSERT_NE(x.outer, nullptr);
  ASSERT_NE(x.nested, nullptr);
  const auto corner = current_screen->corner();
  XTestFakeMotionEvent(x.outer, -1, corner.first + at.first, corner.second + at.second, 0);
  XSync(x.outer, False);
  ASSERT_TRUE(pump_until([&] { return nested_pointer(x.nested) == at; }))
      << "the nested pointer never reached " << at.first << ", " << at.second;
  XTestFakeButtonEvent(x.outer, 1, True, 0);
  XSync(x.outer, False);
  ASSERT_TRUE(pump_until([&] { return nested_buttons(x.nested) == Button1Mask; })) << "the press never arrived";
  XTestFakeButtonEvent(x.outer, 1, False, 0);
  XSync(x.outer, False);
  ASSERT_TRUE(pump_until([&] { return nested_buttons(x.nested) == 0; })) << "the release never arrived";
}

bool key_down(Display* nested, KeyCode code) {
  char keys[32] = {};
  XQueryKeymap(nested, keys);
  return (keys[code / 8] & (1 << (code % 8))) != 0;
}

// Keys go where the outer display's focus is: with no window manager there, the window under the
// pointer, which is Xephyr's once the owner has clicked on the nested screen. Each key is down on
// the nested display before it is let go, as under a finger.
void owner_keys(const std::vector<unsigned long>& keysyms) {
  ASSERT_NE(current_screen, nullptr) << "no owner's screen: start an OwnersScreen first";
  Connections x{XOpenDisplay(current_screen->outer_name().c_str()), XOpenDisplay(current_screen->name().c_str())};
  ASSERT_NE(x.outer, nullptr);
  ASSERT_NE(x.nested, nullptr);
  const auto corner = current_screen->corner();
  ::Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(x.outer, DefaultRootWindow(x.outer), &root, &child, &rx, &ry, &wx, &wy, &mask);
  if (rx < corner.first || ry < corner.second)
    XTestFakeMotionEvent(x.outer, -1, corner.first + 1, corner.second + 1, 0);
  for (unsigned long keysym : keysyms) {
    const KeyCode code = XKeysymToKeycode(x.outer, keysym);
    const KeyCode nested_code = XKeysymToKeycode(x.nested, keysym);
    XTestFakeKeyEvent(x.outer, code, True, 0);
    XSync(x.outer, False);
    ASSERT_TRUE(pump_until([&] { return key_down(x.nested, nested_code); })) << "the key never arrived: " << keysym;
    XTestFakeKeyEvent(x.outer, code, False, 0);
    XSync(x.outer, False);
    ASSERT_TRUE(pump_until([&] { return !key_down(x.nested, nested_code); })) << "the key was never let go: " << keysym;
  }
}

// Another program on the owner's display: XTEST there makes presses of the server's own test
// devices.
void program_click(std::pair<int, int> at) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XTestFakeMotionEvent(d, -1, at.first, at.second, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
}

void program_keys(const std::vector<unsigned long>& keysyms) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (unsigned long keysym : keysyms) {
    const KeyCode code = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
  }
  XSync(d, False);
  XCloseDisplay(d);
}

std::optional<Place> popup_place() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::optional<Place> shown;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
  for (unsigned int i = 0; i < count && !shown; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect && a.width > 20 &&
        a.height > 20)
      shown = Place{a.x, a.y, a.width, a.height};
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(d);
  return shown;
}

}  // namespace quelby::shell::test_support
