// Opening an X connection. Every X connection a program opens goes through here: the X authority
// library keeps the authority file's name in one buffer for the whole process, which two threads
// opening their first connections at once free and replace under each other, so opening is done
// under one lock for the process.
#pragma once

#include <mutex>

#include <xcb/xcb.h>

namespace quelby::platform {

// As xcb_connect: the connection (check it with xcb_connection_has_error), and the screen number
// in `screen` when it is not null.
xcb_connection_t* connect_x11(const char* display, int* screen);

// Held while a connection is opened some other way (Xlib's XOpenDisplay).
std::unique_lock<std::mutex> x11_opening_lock();

}  // namespace quelby::platform
