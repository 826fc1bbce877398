/*
 * Builds input records and does the arithmetic behind their fields: pixels to the 0…65535 range
 * and back, scroll distances to wheel amounts, and fractions to pixel offsets. The functions keep
 * no state. Out-of-range numbers are clamped and NaN becomes 0, so values from a command can be
 * passed in as they are.
 */
#include "panestream-helper/input_events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace quelby::panestream {
namespace {

std::int32_t absolute_axis(std::int32_t value, std::int32_t origin, std::int32_t extent) {
  if (extent <= 0) return 0;
  const std::int64_t p = std::clamp<std::int64_t>(std::int64_t{value} - origin, 0, std::int64_t{extent} - 1);
  // Takes the centre of the pixel, not its left edge, so that rounding down still maps back to the
  // same pixel. With extent 1920, pixel 100 gives 201 * 65536 / 3840 = 3430. The product needs 64
  // bits.
  const std::int64_t a = (2 * p + 1) * 65536 / (2 * std::int64_t{extent});
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(a, 0, 65535));
}

std::int32_t pixel_axis(std::int32_t absolute, std::int32_t origin, std::int32_t extent) {
  if (extent <= 0) return origin;
  // For extent 1920, 3430 * 1920 / 65536 is 100.49, which floors to pixel 100 again.
  const std::int64_t a = std::clamp<std::int64_t>(absolute, 0, 65535);
  // The pixel p whose centre (2p+1)·65536/(2n) floors to a: p = floor(a·n / 65536) finds it for
  // every a this side produced, and clamps anything else in.
  const std::int64_t p = std::clamp<std::int64_t>(a * extent / 65536, 0, std::int64_t{extent} - 1);
  return static_cast<std::int32_t>(origin + p);
}

std::int32_t saturate_round(double value) {
  if (!std::isfinite(value)) return 0;
  const double rounded = std::round(value);
  // The limits are compared before the cast, because converting a double outside the 32-bit range
  // is undefined.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

double clamp_scroll(double value) { return std::isfinite(value) ? std::clamp(value, -500.0, 500.0) : 0.0; }

}  // namespace

AbsolutePoint absolute_point(const VirtualScreen& screen, std::int32_t x, std::int32_t y) {
  return {absolute_axis(x, screen.left, screen.width), absolute_axis(y, screen.top, screen.height)};
}

std::pair<std::int32_t, std::int32_t> pixel_of_absolute(const VirtualScreen& screen, std::int32_t ax,
                                                        std::int32_t ay) {
  return {pixel_axis(ax, screen.left, screen.width), pixel_axis(ay, screen.top, screen.height)};
}

WheelAmounts wheel_amounts(double dx, double dy) {
  // A dy of 100 gives -120, one notch toward the user; the sign flips because content movement and
  // wheel direction are opposite. The clamp to 500 limits one event to 600 units, or five notches.
  return {saturate_round(clamp_scroll(dx) * 1.2), saturate_round(clamp_scroll(dy) * -1.2)};
}

std::int32_t fraction_offset(double n, std::int32_t extent) {
  if (extent < 2) return 0;
  double offset = std::floor(n * static_cast<double>(extent));
  // NaN must go before the clamp, which would pass it through to the cast. For extent 1920, n =
  // 0.5 gives 960, and n = 1 gives 1920, which the last line brings back to 1919.
  if (std::isnan(offset)) offset = 0;
  offset = std::clamp(offset, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  // A fraction outside 0…1 lands on the nearest edge pixel, never outside the target.
  return std::clamp(static_cast<std::int32_t>(offset), 0, extent - 1);
}

InputEvent scan_code_event(std::uint16_t scan, bool extended, bool release) {
  InputEvent event;
  event.type = InputEvent::Type::keyboard;
  event.scan = scan;
  event.flags = key_scan_code | (extended ? key_extended : 0) | (release ? key_up : 0);
  return event;
}

void append_typed_unit(InputEvents& events, char16_t unit) {
  InputEvent event;
  event.type = InputEvent::Type::keyboard;
  // With key_unicode set, scan carries the UTF-16 unit instead of a scan code. A character outside
  // the basic plane is two units and so becomes four events.
  event.scan = static_cast<std::uint16_t>(unit);
  event.flags = key_unicode;
  events.push_back(event);
  event.flags = key_unicode | key_up;
  events.push_back(event);
}

void append_typed_units(InputEvents& events, std::u16string_view units) {
  for (char16_t unit : units) append_typed_unit(events, unit);
}

InputEvent absolute_mouse_event(AbsolutePoint point, std::uint32_t flags, std::int32_t data) {
  InputEvent event;
  event.dx = point.x;
  event.dy = point.y;
  event.mouse_data = data;
  event.flags = flags;
  return event;
}

// Leaves dx and dy at 0, so a button event built here acts wherever the pointer is now.
InputEvent bare_mouse_event(std::uint32_t flags) {
  InputEvent event;
  event.flags = flags;
  return event;
}

}  // namespace quelby::panestream
