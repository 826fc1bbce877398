// The sending operations the input rules share: the checked send that refuses to reach an
// elevated window, the agent's send that records its own injection, and bringing a window to the
// front.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "panestream-helper/desktop.hpp"
#include "panestream-helper/injector.hpp"
#include "panestream-helper/input_events.hpp"

namespace quelby::panestream {

// Milliseconds since the first use, plus 1: 0 never occurs (it means "no input seen").
std::uint64_t now_mark();
// The last time a person (the remote one through "input", or one at the machine) used input.
std::atomic<std::uint64_t>& last_input_mark();
void stamp_person_input();

// Empty: sent; else "input_blocked_elevated" or "send_input_failed".
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
std::string send_checked_input(Injector& injector, Desktop& desktop, const InputEvents& events, bool check_foreground,
                               std::optional<Point> check_point);

// The root of a window (the window itself when it has none).
WindowHandle root_or_self(Desktop& desktop, WindowHandle window);

WindowHandle activate_window(Injector& injector, Desktop& desktop, WindowHandle window);

}  // namespace quelby::panestream
