// A scripted accessibility tree for press tests: controls with a screen rectangle, a process, a
// kind and an answer, and a record of what was pressed.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "panestream-helper/press.hpp"
#include "testing/gate.hpp"

namespace quelby::panestream::test {

struct FakeControl {
  std::string name;
  WindowBounds rect;
  std::uint32_t process_id = 0;
  bool pressable = true;  // a button, link or menu item with a click action; false for a label
  bool enabled = true;
  std::string invoke_answer{};  // empty = pressed
  std::shared_ptr<quelby::testing::Gate> invoke_gate{};  // the invoke waits here when set
};

class FakePressBackend final : public PressBackend {
 public:
  std::expected<std::unique_ptr<PressTarget>, std::string> locate(std::int32_t x, std::int32_t y,
                                                                  std::uint32_t process_id,
                                                                  const WindowBounds& window_bounds) override {
    std::shared_ptr<quelby::testing::Gate> gate;
    {
      std::lock_guard lock(mutex);
      gate = locate_gate;
    }
    if (gate) gate->pass();
    if (on_locate) on_locate();
    if (!bus_up) return std::unexpected(std::string("input_failed"));
    std::lock_guard lock(mutex);
    for (const auto& control : controls) {
      const auto& r = control.rect;
      if (control.process_id != process_id || x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height)
        continue;
      if (r.x < window_bounds.x || r.y < window_bounds.y || r.x + r.width > window_bounds.x + window_bounds.width ||
          r.y + r.height > window_bounds.y + window_bounds.height)
        continue;
      if (!control.pressable || !control.enabled) return std::unexpected(std::string("not_pressable"));
      return std::make_unique<Target>(*this, control);
    }
    return std::unexpected(std::string("not_pressable"));
  }

  std::vector<std::string> pressed() {
    std::lock_guard lock(mutex);
    return pressed_;
  }

  std::mutex mutex;
  std::vector<FakeControl> controls;
  std::atomic<bool> bus_up{true};
  // The lookup waits here when set (under `mutex`: press workers a test left behind read it).
  std::shared_ptr<quelby::testing::Gate> locate_gate;
  std::function<void()> on_locate;  // runs on the press worker while the control is looked up

 private:
  class Target final : public PressTarget {
   public:
    Target(FakePressBackend& backend, FakeControl control) : backend_(backend), control_(std::move(control)) {}
    std::string invoke() override {
      if (control_.invoke_gate) control_.invoke_gate->pass();
      std::lock_guard lock(backend_.mutex);
      if (control_.invoke_answer.empty()) backend_.pressed_.push_back(control_.name);
      return control_.invoke_answer;
    }

   private:
    FakePressBackend& backend_;
    FakeControl control_;
  };

  std::vector<std::string> pressed_;
};

// The press's own limits are fractions of a second, for a desktop's accessibility bus; on a loaded
// machine a press worker starts or answers later while nothing is wrong. Tests that do not wait for
// a limit's end take the suite's long bound for every step, and shorten on purpose the one whose
// end they wait for.
inline PressLimits wide_press_limits() {
  const auto wide = quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit);
  return PressLimits{wide, wide, wide};
}

}  // namespace quelby::panestream::test
