/*
 * Sends input only after checking that the windows it would reach are not elevated, brings windows
 * to the front, and keeps the time mark of a person's last input. Window checks work on root
 * windows, so a child counts as its top-level window. activate_window uses the checked send for
 * its own unlocking event.
 */
#include "panestream-helper/input_actions.hpp"

#include <chrono>
#include <vector>

#include "panestream-helper/session_probes.hpp"

namespace quelby::panestream {

std::uint64_t now_mark() {
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The added 1 keeps 0 free for "no input seen": a call in the first millisecond gives 1.
  return elapsed.count() < 0 ? 1 : static_cast<std::uint64_t>(elapsed.count()) + 1;
}

std::atomic<std::uint64_t>& last_input_mark() {
  static std::atomic<std::uint64_t> mark{0};
  return mark;
}

void stamp_person_input() {
  const std::uint64_t now = now_mark();
  auto& mark = last_input_mark();
  std::uint64_t seen = mark.load();
  // A failed exchange reloads seen, and the loop stops once the mark is as late as now, so
  // concurrent stamps never move it back.
  while (seen < now && !mark.compare_exchange_weak(seen, now)) {
  }
}

WindowHandle root_or_self(Desktop& desktop, WindowHandle window) {
  if (window == 0) return 0;
  const WindowHandle root = desktop.root_ancestor(window);
  return root == 0 ? window : root;
}

std::string send_checked_input(Injector& injector, Desktop& desktop, const InputEvents& events, bool check_foreground,
                               std::optional<Point> check_point) {
  std::vector<WindowHandle> windows;
  if (check_foreground) windows.push_back(root_or_self(desktop, desktop.foreground_window()));
  if (check_point) windows.push_back(root_or_self(desktop, injector.window_from_point(check_point->x, check_point->y)));
  if (any_window_elevated(desktop, windows)) return "input_blocked_elevated";
  // A short count is reported as failure although the first events may already have taken effect.
  if (injector.send_input(events) < events.size()) return "send_input_failed";
  return {};
}

WindowHandle activate_window(Injector& injector, Desktop& desktop, WindowHandle window) {
  if (desktop.is_iconic(window)) injector.restore_window(window);
  // The call's own success is not enough; the foreground root must really be this window, so
  // callers pass a root window.
  if (injector.set_foreground_window(window) && root_or_self(desktop, desktop.foreground_window()) == window)
    return window;
  // Unlock the foreground change with one harmless event.
  if (auto cursor = injector.cursor_pos()) {
    // With dx and dy 0 and no absolute flag, this move leaves the pointer where it is. Its result
    // is ignored, as the second attempt follows either way.
    send_checked_input(injector, desktop, {bare_mouse_event(mouse_move)}, false, Point{cursor->first, cursor->second});
  } else {
    InputEvent unassigned;
    unassigned.type = InputEvent::Type::keyboard;
    unassigned.virtual_key = 0xE8;
    unassigned.flags = key_up;
    send_checked_input(injector, desktop, {unassigned}, true, std::nullopt);
  }
  injector.set_foreground_window(window);
  injector.bring_window_to_top(window);
  return root_or_self(desktop, desktop.foreground_window());
}

}  // namespace quelby::panestream
