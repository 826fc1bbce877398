// A small X11 client for the capture tests. Each argument describes one window:
//   kind:x:y:width:height:rrggbb[:title]
// kinds: "main" (a normal window with WM_CLASS and _NET_WM_PID), "tool" (a utility window),
// "popup" (an override-redirect popup menu owned by the first main window), "argb" (a normal
// window with a 32-bit visual, half transparent). It prints the window ids, one line, in
// argument order, keeps the windows painted, and exits when its standard input ends. Once the
// server has drawn a window's first picture it prints "painted ID", one line per window.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Spec {
  std::string kind;
  int x = 0, y = 0, width = 0, height = 0;
  std::uint32_t colour = 0;
  std::string title;
};

Spec parse(const std::string& text) {
  Spec spec;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 6) {
    std::fprintf(stderr, "bad window: %s\n", text.c_str());
    std::exit(2);
  }
  spec.kind = parts[0];
  spec.x = std::atoi(parts[1].c_str());
  spec.y = std::atoi(parts[2].c_str());
  spec.width = std::atoi(parts[3].c_str());
  spec.height = std::atoi(parts[4].c_str());
  spec.colour = static_cast<std::uint32_t>(std::strtoul(parts[5].c_str(), nullptr, 16));
  if (parts.size() > 6) spec.title = parts[6];
  return spec;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return value;
}

xcb_visualid_t argb_visual(xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
    if (depths.data->depth != 32) continue;
    auto visuals = xcb_depth_visuals_iterator(depths.data);
    if (visuals.rem) return visuals.data->visual_id;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t wm_pid = atom(c, "_NET_WM_PID");
  const xcb_atom_t wm_name = atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  const xcb_atom_t wm_type = atom(c, "_NET_WM_WINDOW_TYPE");
  const xcb_atom_t type_utility = atom(c, "_NET_WM_WINDOW_TYPE_UTILITY");
  const xcb_atom_t type_popup = atom(c, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());

  struct Made {
    xcb_window_t window;
    xcb_gcontext_t gc;
    Spec spec;
    bool painted = false;
  };
  std::vector<Made> made;
  xcb_window_t first_main = 0;
  for (int i = 1; i < argc; ++i) {
    const Spec spec = parse(argv[i]);
    const xcb_window_t window = xcb_generate_id(c);
    const bool argb = spec.kind == "argb";
    const bool popup = spec.kind == "popup";
    std::uint8_t depth = XCB_COPY_FROM_PARENT;
    xcb_visualid_t visual = screen->root_visual;
    std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    std::vector<std::uint32_t> values = {spec.colour | (argb ? 0x80000000u : 0u), 0, popup ? 1u : 0u,
                                         XCB_EVENT_MASK_EXPOSURE};
    if (argb) {
      visual = argb_visual(screen);
      depth = 32;
      const xcb_colormap_t colormap = xcb_generate_id(c);
      xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
      mask |= XCB_CW_COLORMAP;
      values.push_back(colormap);
      // Half transparent, premultiplied.
      const std::uint32_t r = ((spec.colour >> 16) & 0xFF) / 2, g = ((spec.colour >> 8) & 0xFF) / 2, b = (spec.colour & 0xFF) / 2;
      values[0] = 0x80000000u | (r << 16) | (g << 8) | b;
    }
    xcb_create_window(c, depth, window, screen->root, static_cast<std::int16_t>(spec.x), static_cast<std::int16_t>(spec.y),
                      static_cast<std::uint16_t>(spec.width), static_cast<std::uint16_t>(spec.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values.data());
    const std::string title = spec.title.empty() ? spec.kind : spec.title;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, wm_name, utf8, 8, static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const char wm_class[] = "quelbytest\0QuelbyTest";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    // Place the window where asked, whatever the window manager would choose.
    const std::uint32_t hints[18] = {1 | 4 | 8, 0, 0, 0, 0};  // USPosition | PPosition | PSize
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    if (spec.kind == "tool") xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, wm_type, XCB_ATOM_ATOM, 32, 1, &type_utility);
    if (popup) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, wm_type, XCB_ATOM_ATOM, 32, 1, &type_popup);
      if (first_main != 0)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &first_main);
    }
    if (spec.kind == "main" && first_main == 0) first_main = window;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t gc_values[] = {values[0]};
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, gc_values);
    xcb_map_window(c, window);
    made.push_back({window, gc, spec, false});
  }
  xcb_flush(c);
  for (std::size_t i = 0; i < made.size(); ++i) std::printf("%s%u", i ? " " : "", made[i].window);
  std::printf("\n");
  std::fflush(stdout);

  pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7F) == XCB_EXPOSE) {
        const auto* expose = reinterpret_cast<xcb_expose_event_t*>(event);
        for (auto& m : made) {
          if (m.window != expose->window) continue;
          const xcb_rectangle_t all = {0, 0, static_cast<std::uint16_t>(m.spec.width), static_cast<std::uint16_t>(m.spec.height)};
          xcb_poly_fill_rectangle(c, m.window, m.gc, 1, &all);
          if (m.painted) continue;
          // A round trip: the server has drawn the fill before the line says so.
          std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
          m.painted = true;
          std::printf("painted %u\n", m.window);
          std::fflush(stdout);
        }
        xcb_flush(c);
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return 1;
    if (poll(fds, 2, 1000) < 0) continue;
    if (fds[0].revents != 0) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) break;
    }
  }
  xcb_disconnect(c);
  return 0;
}
