#include "publisher/x11_window_grabber.hpp"
#include "platform/pause.hpp"

#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "publisher/publisher_log.hpp"
#include "platform/quiet_writes.hpp"
#include "platform/x11_connection.hpp"

namespace quelby::publisher {

namespace {

std::string x_error_text(xcb_generic_error_t* error) {
  std::string text = "x error " + std::to_string(error ? error->error_code : 0);
  std::free(error);
  return text;
}

}  // namespace

std::expected<std::unique_ptr<WindowGrabber>, std::string> WindowGrabber::open(const std::string& display,
                                                                                 std::uint32_t window, int width,
                                                                                 int height) {
  std::unique_ptr<WindowGrabber> grabber(new WindowGrabber());
  grabber->window_ = window;
  grabber->width_ = width;
  grabber->height_ = height;
  grabber->conn_ = platform::connect_x11(display.c_str(), nullptr);
  if (xcb_connection_has_error(grabber->conn_)) {
    return std::unexpected("x connect " + display + ": connection failed");
  }
  auto* composite = xcb_composite_query_version_reply(
      grabber->conn_, xcb_composite_query_version(grabber->conn_, 0, 4), nullptr);
  if (!composite) return std::unexpected(std::string("composite ext: not available"));
  std::free(composite);
  xcb_generic_error_t* error = nullptr;
  auto* fixes = xcb_xfixes_query_version_reply(grabber->conn_, xcb_xfixes_query_version(grabber->conn_, 4, 0), &error);
  grabber->cursor_ = fixes != nullptr && error == nullptr;
  std::free(fixes);
  std::free(error);
  // The redirection's outcome does not matter: a window already redirected by a compositor still
  // has a pixmap to name.
  std::free(xcb_request_check(grabber->conn_,
                              xcb_composite_redirect_window_checked(grabber->conn_, window,
                                                                    XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
  if (auto named = grabber->name(); !named) return std::unexpected(named.error());
  return grabber;
}

WindowGrabber::~WindowGrabber() {
  if (!conn_) return;
  if (named_) xcb_free_pixmap(conn_, pixmap_);
  // Closing the connection also ends its redirection.
  xcb_disconnect(conn_);
}

std::expected<void, std::string> WindowGrabber::name() {
  std::uint32_t id = xcb_generate_id(conn_);
  if (id == static_cast<std::uint32_t>(-1)) return std::unexpected(std::string("new pixmap id: no ids left"));
  if (auto* error = xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, window_, id))) {
    return std::unexpected("name window pixmap (window " + std::to_string(window_) +
                           " gone/unredirected?): " + x_error_text(error));
  }
  if (named_) xcb_free_pixmap(conn_, pixmap_);
  pixmap_ = id;
  named_ = true;
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> WindowGrabber::grab(bool draw_pointer) {
  xcb_generic_error_t* error = nullptr;
  auto* image = xcb_get_image_reply(
      conn_,
      xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, 0, 0, static_cast<std::uint16_t>(width_),
                    static_cast<std::uint16_t>(height_), ~0u),
      &error);
  if (!image) return std::unexpected(x_error_text(error));
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image));
  const auto expected = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
  if (length != expected) {
    std::string text = "image size " + std::to_string(length) + " != " + std::to_string(expected) + " (" +
                       std::to_string(width_) + "x" + std::to_string(height_) +
                       " BGRX depth=" + std::to_string(image->depth) + ")";
    std::free(image);
    return std::unexpected(text);
  }
  std::vector<std::uint8_t> frame(xcb_get_image_data(image), xcb_get_image_data(image) + length);
  std::free(image);
  if (cursor_ && draw_pointer) {
    auto* cursor = xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr);
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    auto* origin = xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window_, root, 0, 0), nullptr);
    if (cursor && origin) {
      blend_cursor(frame, width_, height_, cursor->x - origin->dst_x - cursor->xhot,
                   cursor->y - origin->dst_y - cursor->yhot, cursor->width, cursor->height,
                   {xcb_xfixes_get_cursor_image_cursor_image(cursor),
                    static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(cursor))});
    }
    std::free(cursor);
    std::free(origin);
  }
  return frame;
}

bool WindowGrabber::alive() {
  auto* geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window_), nullptr);
  std::free(geometry);
  return geometry != nullptr;
}

void blend_cursor(std::span<std::uint8_t> frame, int width, int height, int left, int top, int cursor_width,
                  int cursor_height, std::span<const std::uint32_t> pixels) {
  if (width < 0 || height < 0 || frame.size() != static_cast<std::size_t>(width) * height * 4) return;
  if (cursor_width < 0 || cursor_height < 0 ||
      pixels.size() != static_cast<std::size_t>(cursor_width) * static_cast<std::size_t>(cursor_height)) {
    return;
  }
  for (int i = 0; i < cursor_height; ++i) {
    const int y = top + i;
    if (y < 0 || y >= height) continue;
    for (int j = 0; j < cursor_width; ++j) {
      const int x = left + j;
      if (x < 0 || x >= width) continue;
      const std::uint32_t p = pixels[static_cast<std::size_t>(i) * cursor_width + j];
      const std::uint32_t a = p >> 24;
      auto* out = &frame[(static_cast<std::size_t>(y) * width + x) * 4];
      for (int k = 0; k < 3; ++k) {
        std::uint32_t value = (out[k] * (255 - a) + 127) / 255 + ((p >> (8 * k)) & 0xFF);
        out[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
      }
    }
  }
}

void feed_window_pixmap(const std::string& display, std::uint32_t window, int width, int height,
                        std::int64_t interval_ns, int sink, const std::atomic<bool>& stop,
                        const std::function<bool()>& draw_pointer) {
  struct CloseSink {
    int fd;
    ~CloseSink() { ::close(fd); }
  } close_sink{sink};
  auto grabber = WindowGrabber::open(display, window, width, height);
  if (!grabber) {
    log_line("x11 window " + std::to_string(window) + ": composite capture unavailable (" + grabber.error() +
             ") — ending window cast");
    return;
  }
  log_line("x11 window " + std::to_string(window) + ": composite capture " + std::to_string(width) + "x" +
           std::to_string(height));
  const std::int64_t every = interval_ns <= 0 ? 1 : std::max<std::int64_t>(1'000'000'000 / interval_ns, 1);
  const auto interval = std::chrono::nanoseconds(std::max<std::int64_t>(interval_ns, 1'000'000));
  auto next = std::chrono::steady_clock::now();
  for (std::int64_t tick = 1; !stop.load(); ++tick) {
    next += interval;
    quelby::platform::pause_until(next);
    if (stop.load()) return;
    if (tick % every == 0 && !(*grabber)->alive()) {
      log_line("x11 window " + std::to_string(window) + ": window gone — ending window cast");
      return;
    }
    auto frame = (*grabber)->grab(draw_pointer ? draw_pointer() : true);
    if (!frame) {
      log_line("x11 window " + std::to_string(window) + ": grab failed (" + frame.error() + ") — ending window cast");
      return;
    }
    // The encoder may have ended (killed at a switch, or failed); its input then answers EPIPE.
    if (!platform::write_all_without_sigpipe(
            sink, std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size())))
      return;
    // A late ticker does not try to catch up with a burst of frames.
    if (std::chrono::steady_clock::now() > next + interval) next = std::chrono::steady_clock::now();
  }
}

}  // namespace quelby::publisher
