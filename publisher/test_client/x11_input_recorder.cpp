// A small X11 client for the input tests: one window at the given place (x y width height) that
// prints its id, then one line per input event it receives, with root positions and keysyms:
//   press B X Y | release B | key_down 0xSYM | key_up 0xSYM
// It exits when its standard input ends.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The first keysym of a keycode, read afresh each time: xdotool maps spare keycodes on the fly.
unsigned keysym_of(xcb_connection_t* conn, xcb_keycode_t code) {
  auto* reply = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, code, 1), nullptr);
  if (!reply) return 0;
  unsigned sym = reply->keysyms_per_keycode > 0 ? xcb_get_keyboard_mapping_keysyms(reply)[0] : 0;
  std::free(reply);
  return sym;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  xcb_window_t window = xcb_generate_id(conn);
  std::uint32_t values[] = {screen->white_pixel,
                            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                                XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(std::atoi(argv[1])),
                    static_cast<std::int16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                    static_cast<std::uint16_t>(std::atoi(argv[4])), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn, window);
  xcb_flush(conn);
  // The id goes out once the window is on the screen and painted, so input sent after it lands.
  while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
    const bool exposed = (event->response_type & 0x7F) == XCB_EXPOSE;
    std::free(event);
    if (exposed) break;
  }
  std::printf("%u\n", window);
  std::fflush(stdout);
  pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      switch (event->response_type & 0x7F) {
        case XCB_BUTTON_PRESS: {
          auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
          std::printf("press %u %d %d\n", e->detail, e->root_x, e->root_y);
          break;
        }
        case XCB_BUTTON_RELEASE:
          std::printf("release %u\n", reinterpret_cast<xcb_button_release_event_t*>(event)->detail);
          break;
        case XCB_KEY_PRESS:
          std::printf("key_down 0x%x\n", keysym_of(conn, reinterpret_cast<xcb_key_press_event_t*>(event)->detail));
          break;
        case XCB_KEY_RELEASE:
          std::printf("key_up 0x%x\n", keysym_of(conn, reinterpret_cast<xcb_key_release_event_t*>(event)->detail));
          break;
      }
      std::fflush(stdout);
      std::free(event);
    }
    if (xcb_connection_has_error(conn)) return 1;
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}
