#include "panestream-helper/grant.hpp"
#include "platform/pause.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "host/foundation/unicode.hpp"
#include "panestream-helper/activity_watcher.hpp"
#include "panestream-helper/press.hpp"
#include "panestream-helper/arguments.hpp"
#include "panestream-helper/enumerate.hpp"
#include "panestream-helper/output.hpp"
#include "panestream-helper/session_probes.hpp"
#include "platform/sessions.hpp"

namespace quelby::panestream {
namespace {

constexpr double max_idle = 86400;
constexpr auto settle = std::chrono::milliseconds(32);
constexpr std::size_t type_limit = 200;

std::int32_t tick_difference(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// Terminals take a right click as "paste"; the agent must never paste that way.
constexpr std::array terminal_classes = {
    std::string_view("PuTTY"),         std::string_view("mintty"),        std::string_view("ConsoleWindowClass"),
    std::string_view("VirtualConsoleClass"), std::string_view("CASCADIA_HOSTING_WINDOW_CLASS"),
    // The same kind of window under X11, by WM_CLASS class.
    std::string_view("XTerm"),         std::string_view("UXTerm"),        std::string_view("URxvt"),
    std::string_view("Gnome-terminal"), std::string_view("gnome-terminal-server"), std::string_view("konsole"),
    std::string_view("Xfce4-terminal"), std::string_view("kitty"),        std::string_view("Alacritty"),
};

struct Action {
  std::string kind;
  double nx = 0;
  double ny = 0;
  bool right = false;
  int count = 1;
  double dy = 0;
  InputEvents combo;
  std::string text;
};

// A finite number or boolean in [0, 1].
std::optional<double> unit_fraction(const nlohmann::json& event, const char* name) {
  const auto value = read_number(event, name);
  if (!value || !std::isfinite(*value) || *value < 0 || *value > 1) return std::nullopt;
  return value;
}

std::optional<std::int64_t> optional_integer(const nlohmann::json& event, const char* name, std::int64_t fallback) {
  if (!event.contains(name)) return fallback;
  return read_integer(event, name);
}

bool printable_type_text(const std::string& text) {
  if (text.empty() || !foundation::is_valid_utf8(text)) return false;
  const std::u32string scalars = foundation::decode_utf8_lossy(text);
  if (scalars.size() > type_limit) return false;
  return std::ranges::all_of(scalars, [](char32_t c) {
    return c == '\t' || c == '\n' || c == '\r' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F));
  });
}

std::expected<Action, std::string> read_action(const nlohmann::json& event) {
  const std::unexpected<std::string> bad(std::string("bad_kind"));
  if (!event.is_object() || !event.contains("kind") || !event["kind"].is_string()) return bad;
  Action action;
  action.kind = event["kind"].get<std::string>();
  if (action.kind == "press" || action.kind == "click" || action.kind == "scroll") {
    auto nx = unit_fraction(event, "nx"), ny = unit_fraction(event, "ny");
    if (!nx || !ny) return bad;
    action.nx = *nx;
    action.ny = *ny;
  }
  if (action.kind == "press") return action;
  if (action.kind == "click") {
    auto button = optional_integer(event, "button", 0), count = optional_integer(event, "count", 1);
    if (!button || (*button != 0 && *button != 2) || !count || (*count != 1 && *count != 2)) return bad;
    action.right = *button == 2;
    action.count = static_cast<int>(*count);
    return action;
  }
  if (action.kind == "scroll") {
    auto it = event.find("dy");
    if (it == event.end() || !it->is_number() || !std::isfinite(it->get<double>())) return bad;
    action.dy = std::clamp(it->get<double>(), -2000.0, 2000.0);
    return action;
  }
  if (action.kind == "combo") {
    auto events = combo_events(event);
    if (!events) return std::unexpected(events.error());
    action.combo = std::move(*events);
    return action;
  }
  if (action.kind == "type") {
    auto it = event.find("text");
    if (it == event.end() || !it->is_string() || !printable_type_text(it->get<std::string>())) return bad;
    action.text = it->get<std::string>();
    return action;
  }
  return bad;
}

AbsolutePoint absolute_on(Desktop& desktop, Point point) {
  const WindowBounds screen = desktop.virtual_screen();
  return absolute_point({screen.x, screen.y, screen.width, screen.height}, point.x, point.y);
}

std::string click(Injector& injector, Desktop& desktop, const GrantSnapshot& snapshot, const Action& action) {
  if (action.right && is_terminal_window(desktop, snapshot.window)) return "paste_refused";
  auto point = move_to_grant_point(injector, desktop, snapshot, action.nx, action.ny);
  if (!point) return point.error();
  if (action.count == 2 && root_or_self(desktop, injector.window_from_point(point->x, point->y)) != snapshot.window)
    return "point_outside_grant";
  const AbsolutePoint at = absolute_on(desktop, *point);
  const std::uint32_t down = action.right ? mouse_right_down : mouse_left_down;
  const std::uint32_t up = action.right ? mouse_right_up : mouse_left_up;
  InputEvents events;
  for (int i = 0; i < action.count; ++i) {
    events.push_back(absolute_mouse_event(at, down | mouse_virtual_desk | mouse_absolute));
    events.push_back(absolute_mouse_event(at, up | mouse_virtual_desk | mouse_absolute));
  }
  return send_agent_input(injector, events);
}

std::string scroll(Injector& injector, Desktop& desktop, const GrantSnapshot& snapshot, const Action& action) {
  const auto routing = injector.wheel_routing();
  const bool need_foreground = !(routing && *routing == 2);
  if (need_foreground)
    if (auto refusal = require_foreground(desktop, snapshot.window); !refusal.empty()) return refusal;
  auto point = move_to_grant_point(injector, desktop, snapshot, action.nx, action.ny);
  if (!point) return point.error();
  const std::int32_t amount = wheel_amounts(0, action.dy).vertical;
  if (amount == 0) return {};
  if (need_foreground)
    if (auto refusal = require_foreground(desktop, snapshot.window); !refusal.empty()) return refusal;
  return send_agent_input(injector,
                          {absolute_mouse_event(absolute_on(desktop, *point),
                                                mouse_wheel | mouse_virtual_desk | mouse_absolute, amount)});
}

std::string type_text(Injector& injector, Desktop& desktop, const GrantSnapshot& snapshot, const Action& action) {
  bool first = true;
  for (const TypeChunk& chunk : type_chunks(action.text)) {
    if (!first) {
      quelby::platform::pause_for(settle);
      if (auto refusal = recheck_grant(injector, desktop, snapshot); !refusal.empty()) return refusal;
    }
    first = false;
    if (auto refusal = require_foreground(desktop, snapshot.window); !refusal.empty()) return refusal;
    if (auto refusal = send_agent_input(injector, chunk_events(chunk)); !refusal.empty()) return refusal;
  }
  return {};
}

std::string press(Injector& injector, Desktop& desktop, const GrantSnapshot& snapshot, const Action& action) {
  if (!desktop.is_window_enabled(snapshot.window)) return "not_pressable";
  auto point = grant_point(injector, desktop, snapshot.window, action.nx, action.ny);
  if (!point) return point.error();
  const auto process_id = desktop.window_process_id(snapshot.window);
  if (process_id == 0) return "window_gone";
  const auto bounds = window_bounds(desktop, snapshot.window);
  if (!bounds) return "window_gone";
  auto handle = start_press(point->x, point->y, process_id, *bounds);
  if (!handle) return handle.error();
  // The person may have come back while the control was looked up: dropping the handle cancels.
  if (auto refusal = recheck_grant(injector, desktop, snapshot); !refusal.empty()) return refusal;
  return await_press(std::move(*handle));
}

}  // namespace

ActivityState& activity_state() {
  static ActivityState state;
  return state;
}

std::atomic<bool>& raw_watch_on() {
  static std::atomic<bool> on{false};
  return on;
}

std::string send_agent_input(Injector& injector, const InputEvents& events) {
  ActivityState& state = activity_state();
  std::lock_guard lock(state.mutex);
  const std::uint32_t accepted = injector.send_input(events);
  state.injected_tick = injector.sent_tick();
  return accepted < events.size() ? "send_input_failed" : "";
}

bool refresh_person_activity(Injector& injector) {
  const auto tick = injector.last_input_tick();
  if (!tick) return false;
  ActivityState& state = activity_state();
  std::lock_guard lock(state.mutex);
  if (state.injected_tick) {
    const std::int32_t d = tick_difference(*tick, *state.injected_tick);
    if (d >= -16 && d <= 20) return true;
  }
  if (!state.person_tick || tick_difference(*tick, *state.person_tick) > 0) state.person_tick = *tick;
  return true;
}

double person_idle_seconds(Injector& injector) {
  ensure_activity_watcher();
  if (!refresh_person_activity(injector)) return 0;
  double a = max_idle;
  {
    ActivityState& state = activity_state();
    std::lock_guard lock(state.mutex);
    if (state.person_tick)
      a = std::min(max_idle, std::max(0, tick_difference(injector.tick_count(), *state.person_tick)) / 1000.0);
  }
  if (!raw_watch_on().load()) return a;
  const std::uint64_t mark = last_input_mark().load();
  double b = max_idle;
  if (mark != 0) {
    const std::uint64_t now = now_mark();
    b = std::min(max_idle, (now > mark ? static_cast<double>(now - mark) : 0.0) / 1000.0);
  }
  return std::min(a, b);
}

GrantSnapshot take_grant_snapshot(WindowHandle window) {
  ActivityState& state = activity_state();
  std::lock_guard lock(state.mutex);
  GrantSnapshot snapshot;
  snapshot.window = window;
  snapshot.person_tick = state.person_tick;
  snapshot.raw_watch_on = raw_watch_on().load();
  snapshot.raw_mark = snapshot.raw_watch_on ? last_input_mark().load() : 0;
  return snapshot;
}

std::string recheck_grant(Injector& injector, Desktop& desktop, const GrantSnapshot& snapshot) {
  if (auto refusal = session_refusal()) return *refusal;
  const WindowHandle window = snapshot.window;
  if (!desktop.is_window(window) || !is_listable_window(desktop, window) || desktop.is_iconic(window))
    return "window_gone";
  const std::uint32_t pid = desktop.window_process_id(window);
  if (pid == 0) return "window_elevated";
  const auto level = window_process_integrity(pid);
  if (!level || *level >= platform::integrity_high) return "window_elevated";
  if (!refresh_person_activity(injector)) return "person_active";
  {
    ActivityState& state = activity_state();
    std::lock_guard lock(state.mutex);
    if (state.person_tick != snapshot.person_tick) return "person_active";
  }
  const bool on = raw_watch_on().load();
  if (on != snapshot.raw_watch_on) return "person_active";
  if (on && last_input_mark().load() != snapshot.raw_mark) return "person_active";
  if (injector.any_key_down()) return "person_active";
  return {};
}

std::string require_foreground(Desktop& desktop, WindowHandle window) {
  return root_or_self(desktop, desktop.foreground_window()) == window ? "" : "window_not_in_front";
}

std::expected<Point, std::string> grant_point(Injector& injector, Desktop& desktop, WindowHandle window, double nx,
                                              double ny) {
  const auto bounds = window_bounds(desktop, window);
  if (!bounds) return std::unexpected(std::string("window_gone"));
  const Point point{bounds->x + fraction_offset(nx, bounds->width), bounds->y + fraction_offset(ny, bounds->height)};
  const WindowHandle at = root_or_self(desktop, injector.window_from_point(point.x, point.y));
  if (at != window && !(at != 0 && is_related_popup(desktop, at, window, *bounds)))
    return std::unexpected(std::string("point_outside_grant"));
  return point;
}

std::expected<Point, std::string> move_to_grant_point(Injector& injector, Desktop& desktop,
                                                      const GrantSnapshot& snapshot, double nx, double ny) {
  auto point = grant_point(injector, desktop, snapshot.window, nx, ny);
  if (!point) return point;
  const AbsolutePoint at = absolute_on(desktop, *point);
  if (auto refusal = send_agent_input(injector, {absolute_mouse_event(at, mouse_move | mouse_virtual_desk | mouse_absolute)});
      !refusal.empty())
    return std::unexpected(refusal);
  quelby::platform::pause_for(settle);
  if (auto refusal = recheck_grant(injector, desktop, snapshot); !refusal.empty()) return std::unexpected(refusal);
  const auto cursor = injector.cursor_pos();
  if (!cursor || std::abs(cursor->first - point->x) > 1 || std::abs(cursor->second - point->y) > 1)
    return std::unexpected(std::string("person_active"));
  auto again = grant_point(injector, desktop, snapshot.window, nx, ny);
  if (!again) return again;
  if (again->x != point->x || again->y != point->y) return std::unexpected(std::string("point_outside_grant"));
  return point;
}

bool is_terminal_window(Desktop& desktop, WindowHandle window) {
  std::string name = desktop.class_name(window);
  if (name.size() > 128) name.resize(128);
  return std::ranges::find(terminal_classes, name) != terminal_classes.end();
}

std::string run_grant(Injector& injector, Desktop& desktop, const InputState& state, std::uint32_t id,
                      const nlohmann::json& event) {
  ensure_activity_watcher();
  if (auto refusal = session_refusal()) return *refusal;
  auto action = read_action(event);
  if (!action) return action.error();
  const WindowHandle window = handle_from_id(id);
  if (id == 0 || !desktop.is_window(window) || !is_listable_window(desktop, window)) return "window_gone";
  if (!state.held_codes.empty() || std::ranges::any_of(state.held_buttons, [](bool b) { return b; }))
    return "person_active";
  if (!refresh_person_activity(injector)) return "person_active";
  const GrantSnapshot snapshot = take_grant_snapshot(window);
  if (auto refusal = recheck_grant(injector, desktop, snapshot); !refusal.empty()) return refusal;
  if (action->kind == "press") return press(injector, desktop, snapshot, *action);
  if (action->kind == "click") return click(injector, desktop, snapshot, *action);
  if (action->kind == "scroll") return scroll(injector, desktop, snapshot, *action);
  if (action->kind == "combo") {
    if (auto refusal = require_foreground(desktop, window); !refusal.empty()) return refusal;
    return send_agent_input(injector, action->combo);
  }
  return type_text(injector, desktop, snapshot, *action);
}

void grant_job(const InputState& state, const nlohmann::json& command) {
  Injector& injector = *current_injector();
  const std::string refusal =
      run_grant(injector, *current_desktop(), state, read_optional_id(command, "id"),
                command.contains("event") ? command["event"] : nlohmann::json());
  const double idle = person_idle_seconds(injector);
  nlohmann::json reply = {{"type", "grant_input"}, {"ok", refusal.empty()}};
  reply["person_idle"] = std::isfinite(idle) ? nlohmann::json(idle) : nlohmann::json(nullptr);
  if (!refusal.empty()) reply["error"] = refusal;
  write_line(reply);
}

}  // namespace quelby::panestream
