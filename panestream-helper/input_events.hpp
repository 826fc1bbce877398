// The input records handed to the desktop's injection call, in the desktop's own vocabulary, and
// the pure conversions from screen pixels and scroll distances into their fields.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::panestream {

// Mouse flags.
inline constexpr std::uint32_t mouse_move = 0x0001;
inline constexpr std::uint32_t mouse_left_down = 0x0002;
inline constexpr std::uint32_t mouse_left_up = 0x0004;
inline constexpr std::uint32_t mouse_right_down = 0x0008;
inline constexpr std::uint32_t mouse_right_up = 0x0010;
inline constexpr std::uint32_t mouse_middle_down = 0x0020;
inline constexpr std::uint32_t mouse_middle_up = 0x0040;
inline constexpr std::uint32_t mouse_wheel = 0x0800;
inline constexpr std::uint32_t mouse_hwheel = 0x1000;
inline constexpr std::uint32_t mouse_virtual_desk = 0x4000;
inline constexpr std::uint32_t mouse_absolute = 0x8000;
// Keyboard flags.
inline constexpr std::uint32_t key_extended = 0x0001;
inline constexpr std::uint32_t key_up = 0x0002;
inline constexpr std::uint32_t key_unicode = 0x0004;
inline constexpr std::uint32_t key_scan_code = 0x0008;

struct InputEvent {
  enum class Type { mouse, keyboard };
  Type type = Type::mouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint16_t virtual_key = 0;
  std::uint16_t scan = 0;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

using InputEvents = std::vector<InputEvent>;

// The virtual desktop: origin and extent in physical pixels.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct AbsolutePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const AbsolutePoint&, const AbsolutePoint&) = default;
};

// The 0…65535 coordinate addressing the centre of pixel (x, y); points outside are clamped in.
AbsolutePoint absolute_point(const VirtualScreen& screen, std::int32_t x, std::int32_t y);

// The inverse used by the X11 injector: the pixel whose centre the absolute coordinate names.
std::pair<std::int32_t, std::int32_t> pixel_of_absolute(const VirtualScreen& screen, std::int32_t ax,
                                                        std::int32_t ay);

struct WheelAmounts {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;
  friend bool operator==(const WheelAmounts&, const WheelAmounts&) = default;
};

// Scroll distances (content movement, as a browser's wheel event gives them) to wheel amounts:
// 120 per notch, positive vertical is away from the user.
WheelAmounts wheel_amounts(double dx, double dy);

// Pixel offset of a fraction into a span: floor(n * extent) kept within the span; spans
// below 2 pixels give 0.
std::int32_t fraction_offset(double n, std::int32_t extent);

InputEvent scan_code_event(std::uint16_t scan, bool extended, bool release);
// One UTF-16 unit typed: down and up.
void append_typed_unit(InputEvents& events, char16_t unit);
void append_typed_units(InputEvents& events, std::u16string_view units);
InputEvent absolute_mouse_event(AbsolutePoint point, std::uint32_t flags, std::int32_t data = 0);
InputEvent bare_mouse_event(std::uint32_t flags);

}  // namespace quelby::panestream
