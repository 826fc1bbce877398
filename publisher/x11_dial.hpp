// Time-limited X connections for the clipboard: the display string read into an address, the
// MIT-MAGIC-COOKIE-1 cookie looked up in the X authority file, and a dial whose connect and
// handshake both give up at the caller's deadline ("timeout").
#pragma once

#include <chrono>
#include <expected>
#include <istream>
#include <string>

#include <xcb/xcb.h>

namespace quelby::publisher {

struct X11Address {
  std::string network;  // "unix" or "tcp" (or the protocol written)
  std::string address;  // socket path, or host:port
  std::string host;
  std::string number;  // display number as written
};

// An empty display means $DISPLAY.
std::expected<X11Address, std::string> parse_x11_display(std::string display);

// The cookie for the host and display number as 32 lowercase hex digits, or empty.
std::string find_x11_cookie(std::istream& authority, const std::string& host, const std::string& number);
std::string x11_auth_cookie(const X11Address& address);

// The answer to a selection request: the data lies in `property` of the requestor, or nowhere
// (XCB_ATOM_NONE).
xcb_selection_notify_event_t selection_notify(const xcb_selection_request_event_t& request, xcb_atom_t property);

// How long the clipboard's X conversations may take where their caller gives no limit of its own:
// a connection's handshake (never past the caller's deadline), the look for XFixes, and the setup
// of a watch.
struct X11ClipboardLimits {
  std::chrono::milliseconds handshake = std::chrono::seconds(2);
  std::chrono::milliseconds probe = std::chrono::seconds(5);
  std::chrono::milliseconds watch_setup = std::chrono::seconds(2);
};

// An X connection whose connect and handshake end at `deadline` with the error "timeout"; the
// handshake also ends `handshake` after it began.
std::expected<xcb_connection_t*, std::string> dial_x11(const std::string& display,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::milliseconds handshake = X11ClipboardLimits{}.handshake);

}  // namespace quelby::publisher
