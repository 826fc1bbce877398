#include "panestream-helper/desktop.hpp"

#include <mutex>

namespace quelby::panestream {
namespace {

// The desktop of a helper whose display cannot be opened: nothing to list, nothing to capture.
class NoDesktop final : public Desktop {
 public:
  explicit NoDesktop(std::string cause) : cause_(std::move(cause)) {}
  std::vector<WindowHandle> enum_windows() override { return {}; }
  bool is_window(WindowHandle) override { return false; }
  bool is_window_visible(WindowHandle) override { return false; }
  bool is_iconic(WindowHandle) override { return false; }
  bool is_window_enabled(WindowHandle) override { return false; }
  std::optional<bool> is_cloaked(WindowHandle) override { return std::nullopt; }
  std::uint32_t window_style(WindowHandle) override { return 0; }
  std::uint32_t window_ex_style(WindowHandle) override { return 0; }
  std::string class_name(WindowHandle) override { return {}; }
  WindowHandle owner(WindowHandle) override { return 0; }
  std::optional<WindowBounds> extended_frame_bounds(WindowHandle) override { return std::nullopt; }
  std::optional<WindowBounds> window_rect(WindowHandle) override { return std::nullopt; }
  std::uint32_t window_process_id(WindowHandle) override { return 0; }
  std::string window_text(WindowHandle, std::size_t) override { return {}; }
  WindowHandle foreground_window() override { return 0; }
  WindowHandle root_ancestor(WindowHandle) override { return 0; }
  WindowHandle menu_owner_or_focus(WindowHandle) override { return 0; }
  std::vector<MonitorHandle> enum_display_monitors() override { return {}; }
  std::optional<MonitorInfo> monitor_info(MonitorHandle) override { return std::nullopt; }
  std::pair<std::int32_t, std::int32_t> primary_screen_size() override { return {0, 0}; }
  WindowBounds virtual_screen() override { return {}; }
  std::optional<CursorInfo> cursor_info() override { return std::nullopt; }
  std::optional<std::string> cursor_shape_name(std::uint64_t) override { return std::nullopt; }
  std::expected<std::unique_ptr<CaptureItem>, std::string> capture_item_for_window(WindowHandle) override {
    return std::unexpected(cause_);
  }
  std::expected<std::unique_ptr<CaptureItem>, std::string> capture_item_for_monitor(MonitorHandle) override {
    return std::unexpected(cause_);
  }
  std::expected<OwnedFrame, std::string> copy_screen(const WindowBounds&, bool) override {
    return std::unexpected("the screen has no device context");
  }
  void suspend_screen_saver(bool) override {}

 private:
  std::string cause_;
};

std::mutex desktop_mutex;
std::shared_ptr<Desktop>& desktop_slot() {
  static std::shared_ptr<Desktop> desktop;
  return desktop;
}

}  // namespace

Desktop* current_desktop() {
  std::lock_guard lock(desktop_mutex);
  auto& slot = desktop_slot();
  if (!slot) {
    auto opened = open_x11_desktop();
    slot = opened ? *opened : std::make_shared<NoDesktop>(opened.error());
  }
  return slot.get();
}

void install_desktop(std::shared_ptr<Desktop> desktop) {
  std::lock_guard lock(desktop_mutex);
  desktop_slot() = std::move(desktop);
}

}  // namespace quelby::panestream
