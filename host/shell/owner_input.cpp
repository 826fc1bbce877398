#include "host/shell/owner_input.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib's macros come with gdkx.h: this file keeps them away from the shell's own names.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace quelby::shell {

namespace {

// The server marks each device through which XTEST input enters with this property (and names it
// "... XTEST pointer" or "... XTEST keyboard").
bool is_test_extension_device(GdkDevice* device) {
  const char* name = gdk_device_get_name(device);
  if (name == nullptr || std::strstr(name, "XTEST") != nullptr) return true;
  GdkDisplay* display = gdk_device_get_display(device);
  if (!GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_DEVICE_XI2(device)) return true;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Atom marker = XInternAtom(x, "XTEST Device", True);
  if (marker == None) return false;  // no device was ever marked
  int count = 0;
  gdk_x11_display_error_trap_push(display);
  Atom* properties = XIListProperties(x, gdk_x11_device_get_id(device), &count);
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  const bool marked = properties != nullptr && std::find(properties, properties + count, marker) != properties + count;
  if (properties != nullptr) XFree(properties);
  // A device the server no longer lists cannot be shown to be one of its own.
  return failed || marked;
}

}  // namespace

bool is_owner_device_input(const GdkEvent* event) {
  if (event == nullptr || event->any.send_event) return false;
  // The device that made the event; without one the toolkit gives the master device, which
  // stands for every device at once and so proves nothing.
  GdkDevice* source = gdk_event_get_source_device(event);
  if (source == nullptr || gdk_device_get_device_type(source) == GDK_DEVICE_TYPE_MASTER) return false;
  return !is_test_extension_device(source);
}

InputHeld input_held_by_another_program(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return {};
  GdkDisplay* display = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  // The whole devices are asked for at a time after this one, so the question neither takes a
  // grab nor changes one the shell holds itself (a button held down over its own window, a menu).
  // Read where no other program hears it when the display can (see server_time_unheard).
  const auto unheard = platform::server_time_unheard(x);
  const std::uint32_t now = unheard ? *unheard : gdk_x11_get_server_time(window);
  gdk_x11_display_error_trap_push(display);
  // A mouse or keyboard of the window system's own grabbed alone (it floats meanwhile) is held too.
  InputHeld held = platform::input_held_elsewhere(
      x, DefaultRootWindow(x), now, {.pointer = true, .keyboard = true, .set_up_beforehand = true});
  gdk_x11_display_error_trap_pop_ignored(display);
  return held;
}

bool covered_by_another_window(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display);
  bool covered = false;
  // The dialog as the root window holds it: inside a window manager's frame, the frame.
  Window top = gdk_x11_window_get_xid(window);
  Window its_root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  while (XQueryTree(x, top, &its_root, &parent, &children, &count) != 0) {
    if (children != nullptr) XFree(children);
    children = nullptr;
    if (parent == root || parent == 0) break;
    top = parent;
  }
  XWindowAttributes own{};
  if (parent == root && XGetWindowAttributes(x, top, &own) != 0 &&
      XQueryTree(x, root, &its_root, &parent, &children, &count) != 0) {
    const int left = own.x, top_edge = own.y;
    const int right = own.x + own.width + 2 * own.border_width, bottom = own.y + own.height + 2 * own.border_width;
    bool above = false;
    for (unsigned int i = 0; i < count && !covered; ++i) {
      if (children[i] == top) {
        above = true;
        continue;
      }
      XWindowAttributes other{};
      if (!above || XGetWindowAttributes(x, children[i], &other) == 0) continue;
      if (other.map_state != IsViewable || other.c_class != InputOutput) continue;
      const int other_right = other.x + other.width + 2 * other.border_width;
      const int other_bottom = other.y + other.height + 2 * other.border_width;
      covered = other.x < right && left < other_right && other.y < bottom && top_edge < other_bottom;
    }
    if (children != nullptr) XFree(children);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return covered;
}

namespace {

GdkFilterReturn drawing_over_filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  return static_cast<DrawingOverWatch*>(data)->take(native) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

DrawingOverWatch::DrawingOverWatch(GdkWindow* window, void (*on_drawn)(void*), void* data)
    : on_drawn_(on_drawn), data_(data) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  display_ = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display_);
  int error = 0;
  int major = 1, minor = 1;
  if (!XDamageQueryExtension(x, &damage_event_, &error) || !XDamageQueryVersion(x, &major, &minor)) return;
  // Every drawing that reaches the screen damages the root window where it lands, each box of it
  // told as it comes: another program's drawing through the root over every window too.
  gdk_x11_display_error_trap_push(display_);
  const Damage damage = XDamageCreate(x, DefaultRootWindow(x), XDamageReportRawRectangles);
  XSync(x, False);
  if (gdk_x11_display_error_trap_pop(display_) != 0) return;
  damage_ = damage;
  gdk_window_add_filter(nullptr, drawing_over_filter, this);
}

DrawingOverWatch::~DrawingOverWatch() {
  if (damage_ == 0) return;
  gdk_window_remove_filter(nullptr, drawing_over_filter, this);
  gdk_x11_display_error_trap_push(display_);
  XDamageDestroy(gdk_x11_display_get_xdisplay(display_), static_cast<Damage>(damage_));
  gdk_x11_display_error_trap_pop_ignored(display_);
}

void DrawingOverWatch::set_place(int x, int y, int width, int height) {
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
}

void DrawingOverWatch::begin_own_paint() {
  if (damage_ == 0) return;
  spans_[next_span_] = Span{NextRequest(gdk_x11_display_get_xdisplay(display_)), 0};
  painting_ = true;
}

void DrawingOverWatch::end_own_paint() {
  if (damage_ == 0 || !painting_) return;
  spans_[next_span_].last = NextRequest(gdk_x11_display_get_xdisplay(display_)) - 1;
  painting_ = false;
  next_span_ = (next_span_ + 1) % std::size(spans_);
}

// The server stamps each report with the number of the shell's latest request it had carried out:
// drawing reported while it carried out a frame's requests is the shell's own.
bool DrawingOverWatch::is_own(unsigned long serial) const {
  if (painting_ && serial >= spans_[next_span_].first) return true;
  return std::any_of(std::begin(spans_), std::end(spans_), [serial](const Span& span) {
    return span.last >= span.first && span.first != 0 && serial >= span.first && serial <= span.last;
  });
}

bool DrawingOverWatch::take(const void* native) {
  const auto& event = *static_cast<const XEvent*>(native);
  if (damage_ == 0 || event.type != damage_event_ + XDamageNotify) return false;
  const auto& notice = *reinterpret_cast<const XDamageNotifyEvent*>(&event);
  if (notice.damage != static_cast<Damage>(damage_)) return false;
  const XRectangle& box = notice.area;
  const bool over = width_ > 0 && height_ > 0 && box.x < x_ + width_ && x_ < box.x + box.width &&
                    box.y < y_ + height_ && y_ < box.y + box.height;
  if (over && !is_own(notice.serial) && on_drawn_ != nullptr) on_drawn_(data_);
  return true;
}

}  // namespace quelby::shell
