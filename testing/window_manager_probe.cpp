/*
 * Opens an X connection of its own, creates a small window on the first screen and polls until two
 * signs agree: the window's parent is no longer the root, and the root's client list names it. It
 * then destroys the window and polls until the list drops it. Both waits share one deadline, and
 * the helpers block for the server's reply to each question.
 */
#include "testing/window_manager_probe.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 50ms;

// The 0 has the server create the name if it is new, so the atom is usable even before a manager
// runs.
xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  auto* reply =
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// The probe's parent: the root until the manager puts it into a frame.
xcb_window_t parent_of(xcb_connection_t* conn, xcb_window_t window) {
  auto* reply = xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr);
  const xcb_window_t parent = reply ? reply->parent : xcb_window_t{XCB_WINDOW_NONE};
  std::free(reply);
  return parent;
}

bool client_list_holds(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t client_list, xcb_window_t window) {
  auto* reply = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, root, client_list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
  if (!reply) return false;
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  // The length is in bytes: 12 bytes make three 4-byte ids, and an absent property gives an empty
  // span.
  const std::span listed(ids, static_cast<std::size_t>(xcb_get_property_value_length(reply)) / sizeof(xcb_window_t));
  const bool held = std::ranges::find(listed, window) != listed.end();
  // The span points into the reply, so the search must finish first.
  std::free(reply);
  return held;
}

}  // namespace

bool wait_until_window_manager_manages(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  // A failed xcb_connect still returns an object, which has to be released too.
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t root = screen->root;
  const xcb_atom_t client_list = intern(conn, "_NET_CLIENT_LIST");
  const xcb_window_t probe = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  const char title[] = "window manager probe";
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, probe, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                      title);
  // A map request the manager lost leaves the probe unmapped, so it is asked again until the
  // manager has framed it; a manager that already has it takes a repeated request as a no-op.
  bool managed = false;
  while (!managed && Clock::now() < until && !xcb_connection_has_error(conn)) {
    // This only queues the request; waiting for the reply in parent_of sends it.
    xcb_map_window(conn, probe);
    const xcb_window_t parent = parent_of(conn, probe);
    managed = parent != XCB_WINDOW_NONE && parent != root && client_list_holds(conn, root, client_list, probe);
    if (!managed) std::this_thread::sleep_for(kPoll);
  }
  xcb_destroy_window(conn, probe);
  bool released = false;
  // With a limit of 2000 ms and 1500 spent on framing, 500 remain here.
  while (managed && !released && Clock::now() < until && !xcb_connection_has_error(conn)) {
    released = !client_list_holds(conn, root, client_list, probe);
    if (!released) std::this_thread::sleep_for(kPoll);
  }
  xcb_disconnect(conn);
  return managed && released;
}

}  // namespace quelby::testing
