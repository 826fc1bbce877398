// One-shot pictures of a window or a display: the capture of a single frame, the popups painted
// over a window's picture, and the reply picture (PNG fitted to a largest edge, or raw RGBA).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "panestream-helper/cast.hpp"
#include "panestream-helper/desktop.hpp"
#include "panestream-helper/enumerate.hpp"

namespace quelby::panestream {

inline constexpr std::uint64_t raw_pixel_limit = 32'000'000;
inline constexpr std::uint32_t default_grab_edge = 1600;
inline constexpr auto grab_deadline = std::chrono::milliseconds(2500);

// The grab context: the picture reader kept between grabs. A failed one-shot capture empties it,
// so the next grab starts with a fresh one.
class GrabDevice final : public GrabContext {
 public:
  explicit GrabDevice(std::uint64_t serial) : serial(serial) {}
  const std::uint64_t serial;
};

// The context's device, created when there is none.
GrabDevice& grab_device(std::unique_ptr<GrabContext>& context);

std::expected<OwnedFrame, std::string> capture_one_frame(std::unique_ptr<GrabContext>& context, CaptureItem& item,
                                                         bool with_pointer,
                                                         std::chrono::steady_clock::time_point deadline);

struct GrabImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;
};

std::expected<GrabImage, std::string> encode_grab(const OwnedFrame& frame, std::uint32_t largest_edge, bool raw,
                                                  bool opaque);
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const std::vector<std::uint8_t>& rgba,
                                                                 std::uint32_t width, std::uint32_t height);

struct PopupFrame {
  OwnedFrame frame;
  std::int32_t x = 0;
  std::int32_t y = 0;
};
// Premultiplied source-over of each popup, in order, clipped to the base picture.
void paint_popups(OwnedFrame& base, std::int32_t origin_x, std::int32_t origin_y, const std::vector<PopupFrame>& popups);
// Grabs every popup and paints them all, or none when any cannot be grabbed in time.
void composite_popups(Desktop& desktop, std::unique_ptr<GrabContext>& context, OwnedFrame& base, std::int32_t origin_x,
                      std::int32_t origin_y, const std::vector<PopupWindow>& popups);

}  // namespace quelby::panestream
