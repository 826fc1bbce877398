// A window that shows the time: the wall clock in milliseconds (low 32 bits) as a row of 32
// squares of 16 x 16 pixels, white for a one bit and black for a zero, most significant first,
// repainted every millisecond. Each picture is drawn off screen and copied in one request, so a
// grab never sees half of one code and half of another. The wall clock, since a browser that
// reads the code can compare it with nothing else. It exits when its standard input ends.
//   time_code_window X Y
#include <poll.h>
#include <unistd.h>
#include <time.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int cell = 16, bits = 32, width = cell * bits, height = cell;

std::uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  xcb_window_t window = xcb_generate_id(conn);
  std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
  // Override-redirect: no window manager moves or decorates it.
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(std::atoi(argv[1])),
                    static_cast<std::int16_t>(std::atoi(argv[2])), width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_pixmap_t picture = xcb_generate_id(conn);
  xcb_create_pixmap(conn, screen->root_depth, picture, window, width, height);
  xcb_gcontext_t white = xcb_generate_id(conn), black = xcb_generate_id(conn);
  std::uint32_t white_value = screen->white_pixel, black_value = screen->black_pixel;
  xcb_create_gc(conn, white, picture, XCB_GC_FOREGROUND, &white_value);
  xcb_create_gc(conn, black, picture, XCB_GC_FOREGROUND, &black_value);
  xcb_map_window(conn, window);
  xcb_flush(conn);
  std::printf("%u\n", window);
  std::fflush(stdout);
  std::vector<xcb_rectangle_t> ones, zeros;
  pollfd input{0, POLLIN, 0};
  for (;;) {
    if (::poll(&input, 1, 1) > 0) {
      char byte;
      if (::read(0, &byte, 1) <= 0) return 0;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) std::free(event);
    if (xcb_connection_has_error(conn)) return 1;
    const std::uint32_t code = now_ms();
    ones.clear();
    zeros.clear();
    for (int bit = 0; bit < bits; ++bit) {
      xcb_rectangle_t square{static_cast<std::int16_t>(bit * cell), 0, cell, cell};
      ((code >> (bits - 1 - bit)) & 1 ? ones : zeros).push_back(square);
    }
    xcb_poly_fill_rectangle(conn, picture, white, static_cast<std::uint32_t>(ones.size()), ones.data());
    xcb_poly_fill_rectangle(conn, picture, black, static_cast<std::uint32_t>(zeros.size()), zeros.data());
    xcb_copy_area(conn, picture, window, black, 0, 0, 0, 0, width, height);
    // Waits for the server, so the clock in the picture is never far ahead of the screen.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  }
}
