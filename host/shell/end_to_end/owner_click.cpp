/*
 * Turns a window's client point into a screen point and makes clicks and key strokes through
 * XTEST, each call over its own connection to the display DISPLAY names.
 */
#include "host/shell/end_to_end/interface_window_for_tests.hpp"

// Xlib's macros (None, Bool, Status) would clash with the names above: after them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quelby::shell::test_support {

std::pair<int, int> on_window(GtkShell& shell, const std::string& label, int x, int y) {
  auto handle = shell.native_window_handle(label);
  Display* d = XOpenDisplay(nullptr);
  int sx = 0, sy = 0;
  ::Window child = 0;
  // Without a display or a handle the result stays 0, 0.
  if (d != nullptr && handle) {
    XTranslateCoordinates(d, static_cast<::Window>(*handle), DefaultRootWindow(d), x, y, &sx, &sy, &child);
  }
  if (d != nullptr) XCloseDisplay(d);
  return {sx, sy};
}

void owner_click(std::pair<int, int> at) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // The motion goes first, as button events carry no position; -1 keeps the pointer's current
  // screen.
  XTestFakeMotionEvent(d, -1, at.first, at.second, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
}

void owner_keys(const std::vector<unsigned long>& keysyms) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (unsigned long keysym : keysyms) {
    // XTEST takes keycodes, not keysyms; no Shift is pressed for a keysym that needs it.
    const KeyCode code = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
  }
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace quelby::shell::test_support
