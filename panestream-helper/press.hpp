// Pressing a control of the granted window through the accessibility tree: the control under the
// point is found first, the grant job makes its last checks, and only then is it invoked. Nothing
// is pressed unless it is an enabled button-like control of the granted window's own process.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include "panestream-helper/desktop.hpp"

namespace quelby::panestream {

// A control found at a point, ready to be invoked once.
class PressTarget {
 public:
  virtual ~PressTarget() = default;
  // Empty on success, else a refusal code ("input_failed" when the invoke fails).
  virtual std::string invoke() = 0;
};

// Where the controls come from: the accessibility bus under X11, a scripted tree in tests.
class PressBackend {
 public:
  virtual ~PressBackend() = default;
  // The pressable control at screen point (x, y) of `process_id`, inside the top-level window that
  // covers `window_bounds`; "not_pressable" when there is none, "input_failed" when the tree cannot
  // be read.
  virtual std::expected<std::unique_ptr<PressTarget>, std::string> locate(std::int32_t x, std::int32_t y,
                                                                          std::uint32_t process_id,
                                                                          const WindowBounds& window_bounds) = 0;
};

// How long a press waits for each of its steps: the lookup of the control, the grant job's word to
// invoke it, and the invoke's answer. The invoke's is no failure when it ends: a control that opens
// a modal dialog blocks its invoke, and the press counts as done.
struct PressLimits {
  std::chrono::milliseconds ready{1500};
  std::chrono::milliseconds go{3000};
  std::chrono::milliseconds result{1500};
};

// The backend every press uses, with the limits its steps take; the accessibility bus and the
// limits above by default. Tests put their own in.
std::shared_ptr<PressBackend> press_backend();
PressLimits press_limits();
void set_press_backend(std::shared_ptr<PressBackend> backend, PressLimits limits = {});
std::shared_ptr<PressBackend> make_atspi_press_backend();

// A press whose control was found; dropping it without await_press cancels the press.
struct PressHandle {
  std::promise<bool> go;
  std::future<std::string> result;
  std::chrono::milliseconds result_limit = PressLimits{}.result;
};

std::expected<PressHandle, std::string> start_press(std::int32_t x, std::int32_t y, std::uint32_t process_id,
                                                    const WindowBounds& window_bounds);
// Empty when the press counts as done, else the refusal code.
std::string await_press(PressHandle handle);

}  // namespace quelby::panestream
