#include "panestream-helper/grab.hpp"
#include "platform/pause.hpp"

#include <png.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <thread>

#include "panestream-helper/arguments.hpp"
#include "panestream-helper/commands.hpp"
#include "panestream-helper/output.hpp"
#include "panestream-helper/pixels.hpp"
#include "panestream-helper/session_probes.hpp"

namespace quelby::panestream {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto grab_poll = std::chrono::milliseconds(4);

std::uint32_t rounded_edge(double value) {
  const double rounded = std::round(value);
  if (!(rounded >= 1)) return 1;
  if (rounded > 4294967295.0) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(rounded);
}

void write_frame(const GrabImage& image, double source_width) {
  const double scale = source_width < 1 ? 1.0 : image.width / source_width;
  write_line_with_payload({{"type", "frame"},
                           {"w", image.width},
                           {"h", image.height},
                           {"scale", std::isfinite(scale) ? nlohmann::json(scale) : nlohmann::json()},
                           {"len", image.bytes.size()},
                           {"format", image.format}},
                          image.bytes);
}

CommandResult grab_window(HelperState& state, std::uint32_t id, std::uint32_t largest_edge, bool raw) {
  if (auto session = require_interactive_session(); !session) return session;
  if (session_zero_agent_screen()) {
    return std::unexpected("window " + std::to_string(id) + ": window capture is unavailable on the Agent's own screen");
  }
  Desktop& desktop = *current_desktop();
  const WindowHandle window = handle_from_id(id);
  if (id == 0 || !desktop.is_window(window) || !is_listable_window(desktop, window)) {
    return std::unexpected("window " + std::to_string(id) + " not found");
  }
  if (desktop.is_iconic(window)) return std::unexpected("window " + std::to_string(id) + " is minimized");
  const auto bounds = window_bounds(desktop, window);
  const double source_width = bounds ? bounds->width : 0;
  const auto deadline = Clock::now() + grab_deadline;
  auto item = desktop.capture_item_for_window(window);
  if (!item) return std::unexpected("window " + std::to_string(id) + ": " + item.error());
  auto frame = capture_one_frame(state.grab_context, **item, false, deadline);
  if (!frame) return std::unexpected(frame.error());
  if (bounds) {
    composite_popups(desktop, state.grab_context, *frame, bounds->x, bounds->y, popups_above(desktop, window, *bounds));
  }
  auto image = encode_grab(*frame, largest_edge, raw, false);
  if (!image) return std::unexpected(image.error());
  write_frame(*image, source_width);
  return {};
}

CommandResult grab_display(HelperState& state, std::uint32_t id, std::uint32_t largest_edge, bool exact, bool raw) {
  if (auto session = require_interactive_session(); !session) return session;
  Desktop& desktop = *current_desktop();
  auto display = find_display(desktop, id, exact);
  if (!display) return std::unexpected("no display " + std::to_string(id));
  std::expected<OwnedFrame, std::string> frame;
  if (session_zero_agent_screen()) {
    frame = desktop.copy_screen(display->rect, true);
  } else {
    const auto deadline = Clock::now() + grab_deadline;
    auto item = desktop.capture_item_for_monitor(display->monitor);
    if (!item) return std::unexpected("display " + std::to_string(id) + ": " + item.error());
    frame = capture_one_frame(state.grab_context, **item, true, deadline);
  }
  if (!frame) return std::unexpected(frame.error());
  auto image = encode_grab(*frame, largest_edge, raw, true);
  if (!image) return std::unexpected(image.error());
  write_frame(*image, display->rect.width);
  return {};
}

// "max_px" of "grab_display": a number as a count, a boolean 0 or 1, anything else the default.
std::uint32_t display_edge(const nlohmann::json& command) {
  return static_cast<std::uint32_t>(read_count(command, "max_px", default_grab_edge));
}

}  // namespace

GrabDevice& grab_device(std::unique_ptr<GrabContext>& context) {
  static std::atomic<std::uint64_t> next_serial{1};
  if (dynamic_cast<GrabDevice*>(context.get()) == nullptr) context = std::make_unique<GrabDevice>(next_serial++);
  return static_cast<GrabDevice&>(*context);
}

std::expected<OwnedFrame, std::string> capture_one_frame(std::unique_ptr<GrabContext>& context, CaptureItem& item,
                                                         bool with_pointer, Clock::time_point deadline) {
  (void)grab_device(context);
  auto fail = [&](std::string error) -> std::expected<OwnedFrame, std::string> {
    context.reset();
    return std::unexpected(std::move(error));
  };
  auto size = item.size();
  if (!size) return fail(size.error());
  if (size->first <= 0 || size->second <= 0) return fail("capture target has no size");
  for (;;) {
    auto read = item.read_frame(with_pointer);
    if (read && *read && (*read)->width > 0 && (*read)->height > 0) return std::move(**read);
    if (Clock::now() >= deadline) return fail("capture produced no frame");
    quelby::platform::pause_for(grab_poll);
  }
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const std::vector<std::uint8_t>& rgba,
                                                                 std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0) {
    png_image_free(&image);
    return std::unexpected("PNG encode failed");
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::unexpected("PNG encode failed");
  }
  out.resize(size);
  return out;
}

std::expected<GrabImage, std::string> encode_grab(const OwnedFrame& frame, std::uint32_t largest_edge, bool raw,
                                                  bool opaque) {
  const BgraFrame view{frame.pixels, frame.width, frame.height, std::size_t{frame.width} * 4};
  if (raw) {
    if (std::uint64_t{frame.width} * frame.height > raw_pixel_limit) return std::unexpected("capture exceeds pixel limit");
    return GrabImage{bgra_to_rgba(view, opaque), frame.width, frame.height, "RGBA"};
  }
  std::uint32_t width = std::max<std::uint32_t>(frame.width, 1);
  std::uint32_t height = std::max<std::uint32_t>(frame.height, 1);
  const std::uint32_t larger = std::max(frame.width, frame.height);
  if (largest_edge != 0 && larger > largest_edge) {
    const double factor = static_cast<double>(largest_edge) / larger;
    width = rounded_edge(frame.width * factor);
    height = rounded_edge(frame.height * factor);
  }
  std::vector<std::uint8_t> scaled;
  scale_bgra_box(view, width, height, scaled);
  const BgraFrame scaled_view{scaled, width, height, std::size_t{width} * 4};
  auto png = encode_png(bgra_to_rgba(scaled_view, opaque), width, height);
  if (!png) return std::unexpected(png.error());
  return GrabImage{std::move(*png), width, height, "PNG"};
}

void paint_popups(OwnedFrame& base, std::int32_t origin_x, std::int32_t origin_y, const std::vector<PopupFrame>& popups) {
  if (base.pixels.size() < std::size_t{base.width} * base.height * 4) return;
  for (const auto& popup : popups) {
    const OwnedFrame& source = popup.frame;
    if (source.pixels.size() < std::size_t{source.width} * source.height * 4) continue;
    const std::int64_t dx = std::int64_t{popup.x} - origin_x;
    const std::int64_t dy = std::int64_t{popup.y} - origin_y;
    const std::int64_t left = std::max<std::int64_t>(dx, 0);
    const std::int64_t right = std::min<std::int64_t>(dx + source.width, base.width);
    const std::int64_t top = std::max<std::int64_t>(dy, 0);
    const std::int64_t bottom = std::min<std::int64_t>(dy + source.height, base.height);
    if (left >= right || top >= bottom) continue;
    for (std::int64_t y = top; y < bottom; ++y) {
      for (std::int64_t x = left; x < right; ++x) {
        const std::uint8_t* s = source.pixels.data() + ((y - dy) * source.width + (x - dx)) * 4;
        std::uint8_t* d = base.pixels.data() + (y * base.width + x) * 4;
        const std::uint32_t inverse = 255 - s[3];
        for (int c = 0; c < 4; ++c) {
          const std::uint32_t value = s[c] + (((inverse * d[c] + 127) * 0x8081u) >> 23);
          d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
        }
      }
    }
  }
}

void composite_popups(Desktop& desktop, std::unique_ptr<GrabContext>& context, OwnedFrame& base, std::int32_t origin_x,
                      std::int32_t origin_y, const std::vector<PopupWindow>& popups) {
  const auto deadline = Clock::now() + grab_deadline;
  std::vector<PopupFrame> frames;
  for (const auto& popup : popups) {
    if (Clock::now() >= deadline) return;
    auto item = desktop.capture_item_for_window(popup.window);
    if (!item) return;
    auto frame = capture_one_frame(context, **item, false, deadline);
    if (!frame) return;
    frames.push_back(PopupFrame{std::move(*frame), popup.bounds.x, popup.bounds.y});
  }
  paint_popups(base, origin_x, origin_y, frames);
}

CommandResult handle_grab(HelperState& state, const nlohmann::json& command) {
  auto id = read_required_id(command, "id");
  if (!id) return std::unexpected("grab: missing id");
  return grab_window(state, *id, static_cast<std::uint32_t>(read_count(command, "max_px", default_grab_edge)), false);
}

CommandResult handle_grab_pixels(HelperState& state, const nlohmann::json& command) {
  auto id = read_required_id(command, "id");
  if (!id) return std::unexpected("grab: missing id");
  return grab_window(state, *id, 0, true);
}

CommandResult handle_grab_display(HelperState& state, const nlohmann::json& command) {
  return grab_display(state, read_optional_id(command, "id"), display_edge(command), read_flag(command, "exact"), false);
}

CommandResult handle_grab_display_pixels(HelperState& state, const nlohmann::json& command) {
  return grab_display(state, read_optional_id(command, "id"), 0, true, true);
}

}  // namespace quelby::panestream
