// Test side: a desktop whose windows, monitors, pointer and pictures a test sets by hand. Windows
// are listed topmost first; a capture item serves the window's or monitor's solid picture, or
// nothing at all when the test says the item never delivers.
#pragma once

#include <map>
#include <vector>

#include "panestream-helper/desktop.hpp"

namespace quelby::panestream::test {

struct FakeWindow {
  WindowHandle handle = 0;
  bool visible = true;
  bool iconic = false;
  std::optional<bool> cloaked = false;
  bool enabled = true;
  std::uint32_t style = ws_caption;
  std::uint32_t ex_style = 0;
  std::string class_name = "App";
  WindowHandle owner = 0;
  std::optional<WindowBounds> bounds = WindowBounds{0, 0, 100, 100};
  std::uint32_t pid = 1;
  std::string title = "Window";
  std::uint32_t bgra = 0xFF0000FF;  // the picture's colour, blue green red alpha from low byte up
  bool delivers = true;
};

struct FakeMonitor {
  MonitorHandle handle = 0;
  MonitorInfo info;
};

class FakeDesktop final : public Desktop {
 public:
  std::vector<FakeWindow> windows;  // topmost first
  std::vector<FakeMonitor> monitors;
  WindowHandle foreground = 0;
  std::optional<CursorInfo> cursor;
  std::map<std::uint64_t, std::string> cursor_names;

  std::vector<WindowHandle> enum_windows() override {
    std::vector<WindowHandle> out;
    for (const auto& w : windows) out.push_back(w.handle);
    return out;
  }
  bool is_window(WindowHandle h) override { return find(h) != nullptr; }
  bool is_window_visible(WindowHandle h) override { return find(h) && find(h)->visible; }
  bool is_iconic(WindowHandle h) override { return find(h) && find(h)->iconic; }
  bool is_window_enabled(WindowHandle h) override { return find(h) && find(h)->enabled; }
  std::optional<bool> is_cloaked(WindowHandle h) override { return find(h) ? find(h)->cloaked : std::nullopt; }
  std::uint32_t window_style(WindowHandle h) override { return find(h) ? find(h)->style : 0; }
  std::uint32_t window_ex_style(WindowHandle h) override { return find(h) ? find(h)->ex_style : 0; }
  std::string class_name(WindowHandle h) override { return find(h) ? find(h)->class_name : ""; }
  WindowHandle owner(WindowHandle h) override { return find(h) ? find(h)->owner : 0; }
  std::optional<WindowBounds> extended_frame_bounds(WindowHandle h) override {
    return find(h) ? find(h)->bounds : std::nullopt;
  }
  std::optional<WindowBounds> window_rect(WindowHandle h) override { return extended_frame_bounds(h); }
  std::uint32_t window_process_id(WindowHandle h) override { return find(h) ? find(h)->pid : 0; }
  std::string window_text(WindowHandle h, std::size_t) override { return find(h) ? find(h)->title : ""; }
  WindowHandle foreground_window() override { return foreground; }
  WindowHandle root_ancestor(WindowHandle h) override { return is_window(h) ? h : 0; }
  WindowHandle menu_owner_or_focus(WindowHandle) override { return foreground; }
  std::vector<MonitorHandle> enum_display_monitors() override {
    std::vector<MonitorHandle> out;
    for (const auto& m : monitors) out.push_back(m.handle);
    return out;
  }
  std::optional<MonitorInfo> monitor_info(MonitorHandle h) override {
    for (const auto& m : monitors) {
      if (m.handle == h) return m.info;
    }
    return std::nullopt;
  }
  std::pair<std::int32_t, std::int32_t> primary_screen_size() override { return {1920, 1080}; }
  WindowBounds virtual_screen() override { return {0, 0, 1920, 1080}; }
  std::optional<CursorInfo> cursor_info() override { return cursor; }
  std::optional<std::string> cursor_shape_name(std::uint64_t c) override {
    auto it = cursor_names.find(c);
    return it == cursor_names.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::expected<std::unique_ptr<CaptureItem>, std::string> capture_item_for_window(WindowHandle h) override {
    const FakeWindow* w = find(h);
    if (w == nullptr || !w->bounds) return std::unexpected("the window does not exist");
    return std::make_unique<Item>(w->bounds->width, w->bounds->height, w->bgra, w->delivers);
  }
  std::expected<std::unique_ptr<CaptureItem>, std::string> capture_item_for_monitor(MonitorHandle h) override {
    auto info = monitor_info(h);
    if (!info) return std::unexpected("the monitor does not exist");
    return std::make_unique<Item>(info->rect.width, info->rect.height, 0xFF808080, true);
  }
  std::expected<OwnedFrame, std::string> copy_screen(const WindowBounds& rect, bool) override {
    return Item(rect.width, rect.height, 0xFF808080, true).picture();
  }
  void suspend_screen_saver(bool) override {}

 private:
  class Item final : public CaptureItem {
   public:
    Item(std::int32_t w, std::int32_t h, std::uint32_t bgra, bool delivers) : w_(w), h_(h), bgra_(bgra), delivers_(delivers) {}
    std::expected<std::pair<std::int32_t, std::int32_t>, std::string> size() override { return std::pair{w_, h_}; }
    std::expected<std::optional<OwnedFrame>, std::string> read_frame(bool) override {
      if (!delivers_) return std::optional<OwnedFrame>{OwnedFrame{}};
      return std::optional<OwnedFrame>{picture()};
    }
    OwnedFrame picture() const {
      OwnedFrame frame;
      frame.width = static_cast<std::uint32_t>(std::max(w_, 1));
      frame.height = static_cast<std::uint32_t>(std::max(h_, 1));
      frame.pixels.resize(std::size_t{frame.width} * frame.height * 4);
      for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(bgra_ >> (8 * (i % 4)));
      return frame;
    }

   private:
    std::int32_t w_, h_;
    std::uint32_t bgra_;
    bool delivers_;
  };

  FakeWindow* find(WindowHandle h) {
    for (auto& w : windows) {
      if (w.handle == h) return &w;
    }
    return nullptr;
  }
};

}  // namespace quelby::panestream::test
