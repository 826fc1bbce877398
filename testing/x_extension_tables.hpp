// Xlib's extension libraries keep, for the whole process, a table of the displays that use an
// extension: made on the extension's first use with no lock around the making, and for the input
// extension dropped again when its last display closes. Two threads that each use an extension on
// a display of their own for the first time at once both make the table, and one of them is lost
// (a leak the sanitizer reports at exit); a thread whose display closes last drops the table under
// another that still reads it. A test that starts a thread talking to an X server through Xlib holds
// one of these, made on the starting thread before the thread starts and kept until it has ended:
// every such table is made once, before any thread runs, and stays while the threads use it.
#pragma once

#include <string>

// Xlib's words are macros: after everything else.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace quelby::testing {

class XExtensionTables {
 public:
  // `display`: a display the test's server serves (empty: $DISPLAY). Where it cannot be opened, the
  // threads find it as closed too, and there is nothing to keep.
  explicit XExtensionTables(const std::string& display)
      : display_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    if (display_ == nullptr) return;
    // The input extension's first use also makes the generic events' table it answers through.
    int major = 2, minor = 2;
    XIQueryVersion(display_, &major, &minor);
    int event = 0, error = 0;
    XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  ~XExtensionTables() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XExtensionTables(const XExtensionTables&) = delete;
  XExtensionTables& operator=(const XExtensionTables&) = delete;

 private:
  Display* display_;
};

}  // namespace quelby::testing
