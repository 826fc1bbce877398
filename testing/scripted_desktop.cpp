/*
 * Answers the platform's window questions from a table of windows and a stacking list that the
 * test fills. add_window and remove_window keep the two in step: a top-level window is in both, a
 * child in the table only, its place in the stack being that of its top-level window. Watches are
 * stored callbacks, which the send functions call at once, before they return.
 */
#include "testing/scripted_desktop.hpp"

#include <algorithm>

namespace quelby::testing {

using platform::DesktopWindow;
using platform::ScreenRect;

ScriptedDesktop::ScriptedDesktop() {
  monitors_.push_back(Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
}

void ScriptedDesktop::add_window(Window window) {
  windows_[window.id] = window;
  if (window.top_level == 0) stack_.push_back(window.id);
}

void ScriptedDesktop::remove_window(DesktopWindow id) {
  windows_.erase(id);
  std::erase(stack_, id);
}

void ScriptedDesktop::set_visible(DesktopWindow id, bool visible) {
  if (auto* w = find(id)) w->visible = visible;
}

void ScriptedDesktop::set_rect(DesktopWindow id, ScreenRect rect) {
  if (auto* w = find(id)) w->rect = rect;
}

// The pointer leads into the map's own node, so it stays good while other windows come and go,
// until this one is removed.
ScriptedDesktop::Window* ScriptedDesktop::find(DesktopWindow id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

void ScriptedDesktop::send_button(const platform::ButtonEvent& event) {
  if (on_button_) on_button_(event);
}

void ScriptedDesktop::send_notice(platform::WindowNotice kind) {
  if (auto it = notices_.find(kind); it != notices_.end()) it->second(kind);
}

ScreenRect ScriptedDesktop::work_area_for(const ScreenRect& target) {
  const Monitor* chosen = nullptr;
  std::int64_t best = 0;
  for (const auto& m : monitors_) {
    // Widened to 64 bits before subtracting. A target from 1900 to 2000 overlaps a monitor ending
    // at 1920 by 20; one that lies wholly beside it gives zero or less.
    std::int64_t w = std::int64_t{std::min(m.bounds.right, target.right)} - std::max(m.bounds.left, target.left);
    std::int64_t h = std::int64_t{std::min(m.bounds.bottom, target.bottom)} - std::max(m.bounds.top, target.top);
    // Both sides are tested because two negative ones would multiply to a positive area. On equal
    // areas the earlier monitor stays.
    if (w > 0 && h > 0 && w * h > best) {
      best = w * h;
      chosen = &m;
    }
  }
  if (chosen == nullptr) {
    for (const auto& m : monitors_)
      if (m.primary) chosen = &m;
  }
  return chosen != nullptr ? chosen->work_area : ScreenRect{0, 0, 1920, 1080};
}

DesktopWindow ScriptedDesktop::top_level_of(DesktopWindow window) {
  auto* w = find(window);
  return (w != nullptr && w->top_level != 0) ? w->top_level : window;
}

std::vector<DesktopWindow> ScriptedDesktop::windows_above(DesktopWindow window, std::size_t max_count) {
  std::vector<DesktopWindow> above;
  auto own = std::find(stack_.begin(), stack_.end(), top_level_of(window));
  if (own == stack_.end()) return above;
  // The list runs bottom first, so the nearest window above comes first; hidden ones count too.
  for (auto it = own + 1; it != stack_.end() && above.size() < max_count; ++it) above.push_back(*it);
  return above;
}

platform::WindowFacts ScriptedDesktop::facts_of(DesktopWindow window) {
  ++facts_queries_;
  auto* w = find(window);
  if (w == nullptr) return {};
  if (!w->rect_known) return {w->visible, std::nullopt};
  return {w->visible, w->rect};
}

bool ScriptedDesktop::is_cloaked(DesktopWindow window) {
  auto* w = find(window);
  return w != nullptr && w->cloaked;
}

std::optional<DesktopWindow> ScriptedDesktop::top_level_at(std::int32_t x, std::int32_t y) {
  // Walks from the top of the stack down, so the uppermost visible window wins. Right and bottom
  // edges are outside: 0 to 1920 holds 1919, not 1920.
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    const Window& w = windows_.at(*it);
    if (w.visible && w.rect.left <= x && x < w.rect.right && w.rect.top <= y && y < w.rect.bottom) return w.id;
  }
  return std::nullopt;
}

void ScriptedDesktop::raise(DesktopWindow window) {
  // Counted even when the window is unknown and nothing moves.
  ++raises_;
  DesktopWindow top = top_level_of(window);
  if (auto it = std::find(stack_.begin(), stack_.end(), top); it != stack_.end()) {
    stack_.erase(it);
    stack_.push_back(top);
  }
  if (auto* w = find(top)) w->visible = true;
}

std::expected<void, std::string> ScriptedDesktop::watch_left_button(
    std::function<void(const platform::ButtonEvent&)> on_event) {
  // A refusal leaves an earlier watch in place.
  if (refuse_buttons_) return std::unexpected("the button watch was refused");
  on_button_ = std::move(on_event);
  return {};
}

std::expected<void, std::string> ScriptedDesktop::watch_windows(platform::WindowNotice kind,
                                                                std::function<void(platform::WindowNotice)> on_notice) {
  if (refused_notices_.contains(kind)) return std::unexpected("the window watch was refused");
  notices_[kind] = std::move(on_notice);
  return {};
}

}  // namespace quelby::testing
