// Input injection in the desktop's vocabulary: the injection call that answers how many events the
// system took, the tick counter, the pointer, the window under a point, foreground changes and the
// wheel-routing setting. The helper runs over the X11 implementation (x11_injector.cpp, XTEST);
// tests can install a scriptable one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "panestream-helper/desktop.hpp"
#include "panestream-helper/input_events.hpp"

namespace quelby::panestream {

class Injector {
 public:
  virtual ~Injector() = default;
  // SendInput: the number of events the system accepted, in order.
  virtual std::uint32_t send_input(std::span<const InputEvent> events) = 0;
  // GetTickCount: milliseconds, wrapping at 32 bits.
  virtual std::uint32_t tick_count() = 0;
  // The tick that follows the events of the last send_input on the clock of the last-input tick:
  // the counter read right after the call, unless the system can say when the events took effect.
  virtual std::uint32_t sent_tick() { return tick_count(); }
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() = 0;
  // WindowFromPoint: the top-level window at a point (0: none).
  virtual WindowHandle window_from_point(std::int32_t x, std::int32_t y) = 0;
  virtual bool set_foreground_window(WindowHandle window) = 0;
  virtual void restore_window(WindowHandle window) = 0;
  virtual void bring_window_to_top(WindowHandle window) = 0;
  // SPI_GETMOUSEWHEELROUTING; nothing when the setting cannot be read.
  virtual std::optional<std::uint32_t> wheel_routing() = 0;
  // GetLastInputInfo: the tick of the last input of any kind; nothing when it cannot be read.
  virtual std::optional<std::uint32_t> last_input_tick() = 0;
  // Whether any key or mouse button is down now.
  virtual bool any_key_down() = 0;
  // Hands back whatever the injector borrowed from the keyboard map (at the end of the helper).
  virtual void restore_keyboard_map() {}
};

// An injector on the display that DISPLAY names, or nothing when it cannot be opened.
std::shared_ptr<Injector> open_x11_injector();

// The injector of the session, opened on first use (an injector that takes nothing when the
// display cannot be opened); tests install their own.
Injector* current_injector();
void install_injector(std::shared_ptr<Injector> injector);

// Scan code (set 1, extended flag) to the evdev key number the X server's keycodes follow.
std::optional<std::uint8_t> evdev_key_for_scan(std::uint16_t scan, bool extended);

// Wheel amounts become button clicks of 120 units each; what is left over waits for the next turn.
struct WheelCarry {
  std::int32_t remainder = 0;
  // Signed number of clicks for an amount (positive: away from the user / to the right).
  std::int32_t clicks(std::int32_t amount);
};

}  // namespace quelby::panestream
