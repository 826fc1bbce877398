#include "host/shell/owner_input.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib's macros come with gdkx.h: this file keeps them away from the shell's own names.
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cstring>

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

}  // namespace quelby::shell
