// A desktop whose windows, monitors, clock and mouse a test sets by hand: the stacking order is a
// list (bottom first), the clock only moves when the test moves it, and button events and window
// notices reach the watches when the test sends them. It records every raise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_windows.hpp"

namespace quelby::testing {

class ScriptedDesktop final : public platform::DesktopWindows {
 public:
  struct Window {
    platform::DesktopWindow id = 0;
    platform::ScreenRect rect;
    bool visible = true;
    bool cloaked = false;
    platform::DesktopWindow top_level = 0;  // 0: the window is a top-level window itself
    bool rect_known = true;                   // false: the server cannot tell the window's place
    // Of input only (shown as not visible), taking input unless its input shape is cut to nothing.
    bool input_only = false;
    bool takes_input = true;
    // false: another program cut part of the window's shape away.
    bool shape_whole = true;
  };
  struct Monitor {
    platform::ScreenRect bounds;
    platform::ScreenRect work_area;
    bool primary = false;
  };

  ScriptedDesktop();

  // Monitors (the default is one 1920x1080 primary monitor with a work area 1920x1040).
  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }

  // Adds a top-level window on top of the stack (or a child of an existing top-level window).
  void add_window(Window window);
  void remove_window(platform::DesktopWindow id);
  void set_visible(platform::DesktopWindow id, bool visible);
  void set_rect(platform::DesktopWindow id, platform::ScreenRect rect);
  // Ids in stacking order, bottom first.
  const std::vector<platform::DesktopWindow>& stack() const { return stack_; }
  Window* find(platform::DesktopWindow id);

  void set_clock(std::uint32_t ms) { clock_ = ms; }
  void advance_clock(std::uint32_t ms) { clock_ += ms; }

  // Watches that refuse to be installed.
  void refuse_button_watch() { refuse_buttons_ = true; }
  void refuse_notice(platform::WindowNotice kind) { refused_notices_.insert(kind); }
  void refuse_hold_watch() { refuse_holds_ = true; }
  // Tells the hold watch that the server served nothing between the two times.
  void send_hold(std::uint32_t from, std::uint32_t until) {
    if (on_hold_) on_hold_(from, until);
  }

  // Sends to the watches (nothing happens when no watch is installed).
  void send_button(const platform::ButtonEvent& event);
  void send_notice(platform::WindowNotice kind);
  bool has_button_watch() const { return static_cast<bool>(on_button_); }
  bool has_notice_watch(platform::WindowNotice kind) const { return notices_.contains(kind); }

  // What read_screen answers (none: the screen cannot be read), and the windows inside a window.
  void set_screen(std::optional<std::vector<std::uint32_t>> pixels) { screen_ = std::move(pixels); }
  void set_windows_inside(platform::DesktopWindow window, std::vector<platform::DesktopWindow> inside) {
    inside_[window] = std::move(inside);
  }
  // Tells the pointer watch of a move (nothing happens when no watch is installed).
  void send_pointer_move(const platform::PointerMove& move) {
    if (on_move_) on_move_(move);
  }
  bool has_pointer_watch() const { return static_cast<bool>(on_move_); }
  // Where pointer_now finds the pointer (none: it cannot be told).
  void set_pointer(std::optional<std::pair<std::int32_t, std::int32_t>> at) { pointer_ = at; }

  int raise_count() const { return raises_; }
  int facts_queries() const { return facts_queries_; }
  // The windows a copy of the prompt's face was shown inside, in order.
  const std::vector<platform::DesktopWindow>& copies_shown_inside() const { return copies_inside_; }

  // platform::DesktopWindows
  platform::ScreenRect work_area_for(const platform::ScreenRect& target) override;
  platform::DesktopWindow top_level_of(platform::DesktopWindow window) override;
  std::vector<platform::DesktopWindow> windows_above(platform::DesktopWindow window, std::size_t max_count) override;
  platform::WindowFacts facts_of(platform::DesktopWindow window) override;
  bool is_cloaked(platform::DesktopWindow window) override;
  bool takes_input(platform::DesktopWindow window) override {
    auto* w = find(window);
    return w == nullptr || w->takes_input;
  }
  bool shape_is_whole(platform::DesktopWindow window) override {
    auto* w = find(window);
    return w == nullptr || w->shape_whole;
  }
  std::optional<platform::DesktopWindow> top_level_at(std::int32_t x, std::int32_t y) override;
  void raise(platform::DesktopWindow window) override;
  std::expected<void, std::string> watch_left_button(
      std::function<void(const platform::ButtonEvent&)> on_event) override;
  std::expected<void, std::string> watch_windows(platform::WindowNotice kind,
                                                 std::function<void(platform::WindowNotice)> on_notice) override;
  std::vector<platform::DesktopWindow> windows_inside(platform::DesktopWindow window, std::size_t max_count) override {
    auto it = inside_.find(window);
    if (it == inside_.end()) return {};
    return {it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(std::min(max_count, it->second.size()))};
  }
  std::optional<std::vector<std::uint32_t>> read_screen(const platform::ScreenRect&) override { return screen_; }
  void show_inside_cover(platform::DesktopWindow cover, const platform::ScreenRect&,
                         const std::vector<std::uint32_t>&) override {
    copies_inside_.push_back(cover);
  }
  std::expected<void, std::string> watch_pointer_moves(platform::DesktopWindow,
                                                       std::function<void(const platform::PointerMove&)> on_move) override {
    on_move_ = std::move(on_move);
    return {};
  }
  std::expected<void, std::string> watch_server_holds(std::uint32_t,
                                                      std::function<void(std::uint32_t, std::uint32_t)> on_hold) override {
    if (refuse_holds_) return std::unexpected("cannot open a second connection to the X display");
    on_hold_ = std::move(on_hold);
    return {};
  }
  void stop_watches() override {
    on_hold_ = nullptr;
    on_button_ = nullptr;
    on_move_ = nullptr;
    notices_.clear();
  }
  std::uint32_t now_ms() override { return clock_; }
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_now() override { return pointer_; }
  void dispatch() override {}

 private:
  std::vector<Monitor> monitors_;
  std::map<platform::DesktopWindow, Window> windows_;
  std::vector<platform::DesktopWindow> stack_;
  std::uint32_t clock_ = 0;
  bool refuse_buttons_ = false;
  std::set<platform::WindowNotice> refused_notices_;
  bool refuse_holds_ = false;
  std::function<void(std::uint32_t, std::uint32_t)> on_hold_;
  std::function<void(const platform::ButtonEvent&)> on_button_;
  std::map<platform::WindowNotice, std::function<void(platform::WindowNotice)>> notices_;
  std::optional<std::vector<std::uint32_t>> screen_;
  std::map<platform::DesktopWindow, std::vector<platform::DesktopWindow>> inside_;
  std::function<void(const platform::PointerMove&)> on_move_;
  int raises_ = 0;
  int facts_queries_ = 0;
  std::vector<platform::DesktopWindow> copies_inside_;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_;
};

}  // namespace quelby::testing
