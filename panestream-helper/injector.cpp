/*
 * Supplies the one injector that input goes through, and converts scan codes to evdev keys and
 * wheel amounts to clicks. The injector sits in a global behind a mutex and is opened on first
 * use; when no display can be opened, one that accepts nothing takes its place, so
 * current_injector never returns null. The mutex covers the choice of injector, not the calls made
 * on it.
 */
#include "panestream-helper/injector.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <mutex>

namespace quelby::panestream {
namespace {

class NoInjector final : public Injector {
 public:
  // Zero accepted events makes send_checked_input answer "send_input_failed" for any non-empty
  // send.
  std::uint32_t send_input(std::span<const InputEvent>) override { return 0; }
  std::uint32_t tick_count() override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() override { return std::nullopt; }
  WindowHandle window_from_point(std::int32_t, std::int32_t) override { return 0; }
  bool set_foreground_window(WindowHandle) override { return false; }
  void restore_window(WindowHandle) override {}
  void bring_window_to_top(WindowHandle) override {}
  std::optional<std::uint32_t> wheel_routing() override { return std::nullopt; }
  std::optional<std::uint32_t> last_input_tick() override { return std::nullopt; }
  bool any_key_down() override { return false; }
};

std::mutex injector_mutex;
std::shared_ptr<Injector> installed;

}  // namespace

Injector* current_injector() {
  std::lock_guard lock(injector_mutex);
  if (!installed) {
    installed = open_x11_injector();
    if (!installed) installed = std::make_shared<NoInjector>();
  }
  return installed.get();
}

void install_injector(std::shared_ptr<Injector> injector) {
  std::lock_guard lock(injector_mutex);
  // current_injector hands out a bare pointer, so one taken earlier stays valid only while another
  // owner keeps the old injector alive. After a null is installed, the next current_injector call
  // opens the X11 one again.
  installed = std::move(injector);
}

std::optional<std::uint8_t> evdev_key_for_scan(std::uint16_t scan, bool extended) {
  if (!extended) {
    // Set 1 and evdev agree up to F12; the rest are listed.
    if (scan >= 1 && scan <= 88 && scan != 84 && scan != 85) return static_cast<std::uint8_t>(scan);
    if (scan == 89) return 117;                                              // keypad =
    // Scan 100 gives 183 and scan 110 gives 193.
    if (scan >= 100 && scan <= 110) return static_cast<std::uint8_t>(183 + (scan - 100));  // F13…F23
    if (scan == 118) return 194;                                             // F24
    return std::nullopt;
  }
  struct Extended {
    std::uint16_t scan;
    std::uint8_t key;
  };
  constexpr std::array table = {
      Extended{28, 96},  Extended{29, 97},  Extended{53, 98},  Extended{55, 99},  Extended{56, 100},
      Extended{69, 69},  Extended{71, 102}, Extended{72, 103}, Extended{73, 104}, Extended{75, 105},
      Extended{77, 106}, Extended{79, 107}, Extended{80, 108}, Extended{81, 109}, Extended{82, 110},
      Extended{83, 111}, Extended{91, 125}, Extended{92, 126}, Extended{93, 127},
  };
  for (const auto& e : table)
    if (e.scan == scan) return e.key;
  return std::nullopt;
}

std::int32_t WheelCarry::clicks(std::int32_t amount) {
  // The division truncates toward zero, so the remainder keeps its sign: 100 left over plus 50
  // gives 1 click and keeps 30, while -150 from zero gives -1 and keeps -30.
  std::int64_t total = std::int64_t{remainder} + amount;
  const std::int64_t whole = total / 120;
  remainder = static_cast<std::int32_t>(total - whole * 120);
  return static_cast<std::int32_t>(whole);
}

}  // namespace quelby::panestream
