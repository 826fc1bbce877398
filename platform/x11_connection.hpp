// Opening an X connection. Every X connection a program opens goes through here: the X authority
// library keeps the authority file's name in one buffer for the whole process, which two threads
// opening their first connections at once free and replace under each other, so opening is done
// under one lock for the process.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <xcb/xcb.h>

namespace quelby::platform {

// As xcb_connect: the connection (check it with xcb_connection_has_error), and the screen number
// in `screen` when it is not null. A local display (`:N`, `unix:N`) is sent its handshake, which
// carries this account's cookie, only when its server runs as this account or root: any account
// may take a display's socket name while no server holds it, and such a display comes back as a
// connection in error. A display on another host is not opened (a connection in error): libxcb
// reads the authority file's name from the environment only after the network answered.
xcb_connection_t* connect_x11(const char* display, int* screen);

// What opening a display takes from the process's environment: the display's name ($DISPLAY when
// none is given) and, for a local display, this account's cookie from the authority file
// ($XAUTHORITY, else the home folder's). Read on one thread, it lets another thread open the
// connection later without reading the environment, which the toolkit changes as it starts: a read
// of it beside such a change can read an entry the change has just freed.
struct X11Opening {
  std::string display;  // empty: none was given and $DISPLAY is not set
  std::optional<int> local_number;
  int screen = 0;
  std::optional<std::pair<std::string, std::string>> cookie;  // its kind's name and its data
};
X11Opening prepare_x11_opening(const char* display);
// As connect_x11 above, from an opening prepared earlier.
xcb_connection_t* connect_x11(const X11Opening& opening, int* screen);

// Whether a connection opened some other way (Xlib, the toolkit) may be made to `display` (null:
// $DISPLAY): false when it is local and its server is not of this account or root, or nobody
// serves it. The server is asked nothing; the name cannot pass to another account while its
// server holds it.
bool x11_display_is_own(const char* display);

// Held while a connection is opened some other way (Xlib's XOpenDisplay).
std::unique_lock<std::mutex> x11_opening_lock();

}  // namespace quelby::platform
