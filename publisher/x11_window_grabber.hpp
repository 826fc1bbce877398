// Window pictures for a window cast: the window is kept redirected off-screen through Composite,
// its backing pixmap read once per frame, and the pointer blended in when viewers cannot draw it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace quelby::publisher {

class WindowGrabber {
 public:
  static std::expected<std::unique_ptr<WindowGrabber>, std::string> open(const std::string& display,
                                                                          std::uint32_t window, int width, int height);
  ~WindowGrabber();
  WindowGrabber(const WindowGrabber&) = delete;
  WindowGrabber& operator=(const WindowGrabber&) = delete;

  // Names the window's backing pixmap (again).
  std::expected<void, std::string> name();
  // One BGRX frame of width × height pixels.
  std::expected<std::vector<std::uint8_t>, std::string> grab(bool draw_pointer);
  bool alive();

 private:
  WindowGrabber() = default;
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint32_t pixmap_ = 0;
  int width_ = 0, height_ = 0;
  bool named_ = false;
  bool cursor_ = false;
};

// Premultiplied-alpha "over" of an ARGB pointer image into a BGRX frame, clipped to the frame.
void blend_cursor(std::span<std::uint8_t> frame, int width, int height, int left, int top, int cursor_width,
                  int cursor_height, std::span<const std::uint32_t> pixels);

// The window feed of a window cast: one frame per interval into `sink` (the encoder's standard
// input) until `stop` is set, the window is gone or a grab fails. Closes `sink` on every way out.
void feed_window_pixmap(const std::string& display, std::uint32_t window, int width, int height,
                        std::int64_t interval_ns, int sink, const std::atomic<bool>& stop,
                        const std::function<bool()>& draw_pointer);

}  // namespace quelby::publisher
