/*
 * Runs the queued input jobs one after another on a single thread and writes the replies for input
 * and paste. Each job is checked for a refusing session, resolved to a window or display, turned
 * into events and sent through send_checked_input or the key sender. The Worker lives as long as
 * the loop, so the state of held input carries over from job to job without a lock, and a release
 * job at the end lifts what is still down.
 */
#include "panestream-helper/input_worker.hpp"
#include "platform/pause.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "panestream-helper/arguments.hpp"
#include "panestream-helper/enumerate.hpp"
#include "panestream-helper/grant.hpp"
#include "panestream-helper/input_actions.hpp"
#include "panestream-helper/key_map.hpp"
#include "panestream-helper/output.hpp"
#include "panestream-helper/session_probes.hpp"

namespace quelby::panestream {
namespace {

// Counted in bytes of UTF-8, not characters: a two-byte letter such as é uses 2 of the 8192.
constexpr std::size_t paste_limit = 8192;
constexpr auto focus_poll = std::chrono::milliseconds(20);
constexpr auto focus_wait = std::chrono::milliseconds(500);
constexpr auto paste_pause = std::chrono::milliseconds(2);

void write_input_reply(const std::string& refusal) {
  if (refusal.empty())
    write_line({{"type", "input"}, {"ok", true}});
  else
    write_line({{"type", "input"}, {"ok", false}, {"error", refusal}});
}

// A missing fraction means the middle of the target.
double fraction_member(const nlohmann::json& event, const char* name) {
  return read_number(event, name).value_or(0.5);
}

// A missing or non-numeric distance counts as 0, which later adds no wheel event for that axis.
double distance_member(const nlohmann::json& event, const char* name) {
  auto it = event.find(name);
  return it != event.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string string_member(const nlohmann::json& event, const char* name) {
  auto it = event.find(name);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

struct Worker {
  InputState state;

  Injector& injector() { return *current_injector(); }
  Desktop& desktop() { return *current_desktop(); }

  // The first function checks the foreground window and returns a refusal text; the second sends
  // unchecked and tells whether all events were taken. Both capture this, so the sender must not
  // outlive the Worker.
  KeySender key_sender() {
    return {[this](const InputEvents& events) { return send_checked_input(injector(), desktop(), events, true, {}); },
            [this](const InputEvents& events) { return injector().send_input(events) == events.size(); }};
  }

  // Gives either a rectangle or a refusal text. A listed window whose bounds cannot be read counts
  // as gone as well.
  std::optional<WindowBounds> target_rect(const InputJob& job, std::string& refusal) {
    if (job.display_target) {
      auto display = find_display(desktop(), read_optional_id(job.command, "id"), false);
      if (!display) refusal = "no_display";
      return display ? std::optional(display->rect) : std::nullopt;
    }
    const WindowHandle window = handle_from_id(read_optional_id(job.command, "id"));
    std::optional<WindowBounds> bounds;
    if (window != 0 && desktop().is_window(window) && is_listable_window(desktop(), window))
      bounds = window_bounds(desktop(), window);
    if (!bounds) refusal = "window_gone";
    return bounds;
  }

  std::string mouse(const InputJob& job, const nlohmann::json& event, Point point) {
    const std::int64_t button_value = read_count(event, "button", 0);
    // The numbers follow the browser's order, 0 left, 1 middle, 2 right, and anything else counts
    // as left. The same index picks the flags and the held_buttons entry, so the arrays must keep
    // this order.
    const std::size_t b = button_value == 1 ? 1 : button_value == 2 ? 2 : 0;
    const std::string action = string_member(event, "action");
    constexpr std::array<std::uint32_t, 3> downs = {mouse_left_down, mouse_middle_down, mouse_right_down};
    constexpr std::array<std::uint32_t, 3> ups = {mouse_left_up, mouse_middle_up, mouse_right_up};
    std::uint32_t flags = mouse_move | mouse_virtual_desk | mouse_absolute;
    if (action == "down") {
      if (!job.display_target) {
        const WindowHandle window = handle_from_id(read_optional_id(job.command, "id"));
        // Checked before activation, so that an elevated window is not even brought to the front.
        // Only a press activates; moves and releases leave the foreground alone.
        if (any_window_elevated(desktop(), {window})) return "input_blocked_elevated";
        activate_window(injector(), desktop(), window);
      }
      flags |= downs[b];
    } else if (action == "up") {
      flags |= ups[b];
    }
    const WindowBounds screen = desktop().virtual_screen();
    const auto at = absolute_point({screen.x, screen.y, screen.width, screen.height}, point.x, point.y);
    // The press or release travels in the same event as the move, and only the window under the
    // point is checked, as pointer input goes there rather than to the foreground.
    std::string result = send_checked_input(injector(), desktop(), {absolute_mouse_event(at, flags)}, false, point);
    if (result.empty()) {
      // Recorded only after a successful send, so held_buttons matches what the system accepted.
      if (action == "down") state.held_buttons[b] = true;
      if (action == "up") state.held_buttons[b] = false;
    } else if (result == "input_blocked_elevated" && action == "up" && state.held_buttons[b]) {
      // A button must not stay down because an elevated window lies under the pointer now; the
      // window that holds the pointer decides.
      WindowHandle holder = 0;
      if (auto cursor = injector().cursor_pos()) holder = injector().window_from_point(cursor->first, cursor->second);
      holder = root_or_self(desktop(), holder);
      // This release carries no move, so it acts at the pointer's present place and not at the
      // refused point. The button stays marked as held if the event is not taken. The caller still
      // gets "input_blocked_elevated", because the requested move was refused.
      if (!any_window_elevated(desktop(), {holder}) && injector().send_input(InputEvents{bare_mouse_event(ups[b])}) == 1)
        state.held_buttons[b] = false;
    }
    return result;
  }

  std::string scroll(const nlohmann::json& event, Point point) {
    const WheelAmounts amounts = wheel_amounts(distance_member(event, "dx"), distance_member(event, "dy"));
    const WindowBounds screen = desktop().virtual_screen();
    const auto at = absolute_point({screen.x, screen.y, screen.width, screen.height}, point.x, point.y);
    // The move comes first so that the pointer is over the target when the wheel events arrive.
    // With both amounts 0 it is the only event.
    InputEvents events = {absolute_mouse_event(at, mouse_move | mouse_virtual_desk | mouse_absolute)};
    if (amounts.vertical != 0)
      events.push_back(absolute_mouse_event(at, mouse_wheel | mouse_virtual_desk | mouse_absolute, amounts.vertical));
    if (amounts.horizontal != 0)
      events.push_back(absolute_mouse_event(at, mouse_hwheel | mouse_virtual_desk | mouse_absolute, amounts.horizontal));
    const auto routing = injector().wheel_routing();
    // Unless the setting reads 2, the wheel may go to the focused window, so the foreground is
    // checked along with the window under the point. An unreadable setting is treated the same
    // way.
    const bool to_pointer = routing && *routing == 2;
    return send_checked_input(injector(), desktop(), events, !to_pointer, point);
  }

  std::string input(const InputJob& job) {
    // Stamped before any check, so a refused attempt still counts as a person's input.
    stamp_person_input();
    if (auto refusal = session_refusal()) return *refusal;
    const auto event_it = job.command.find("event");
    if (event_it == job.command.end() || !event_it->is_object()) return "bad_kind";
    const nlohmann::json& event = *event_it;
    const std::string kind = string_member(event, "kind");
    // Keys branch off before the target is resolved: they go to the foreground window, and the
    // command's id is not used here.
    if (kind == "key") return key_event(state, event, key_sender());
    if (kind != "mouse" && kind != "scroll") return "bad_kind";
    std::string refusal;
    const auto rect = target_rect(job, refusal);
    if (!rect) return refusal;
    // A rectangle at x 100 and 800 wide with nx 0.25 gives 100 + 200 = 300.
    const Point point{rect->x + fraction_offset(fraction_member(event, "nx"), rect->width),
                      rect->y + fraction_offset(fraction_member(event, "ny"), rect->height)};
    return kind == "mouse" ? mouse(job, event, point) : scroll(event, point);
  }

  WindowHandle foreground_root() { return root_or_self(desktop(), desktop().foreground_window()); }

  // Types text into one fixed target window piece by piece. A refusal in the middle leaves the
  // pieces already sent in place.
  std::string paste(const InputJob& job) {
    stamp_person_input();
    if (auto refusal = session_refusal()) return *refusal;
    std::string text;
    if (auto event = job.command.find("event"); event != job.command.end() && event->is_object())
      text = string_member(*event, "text");
    if (text.empty() || text.size() > paste_limit || text.find('\0') != std::string::npos) return "invalid_paste";
    // The worker is busy with this job until it returns, so a cancel cannot come through the
    // queue; it arrives through the shared atomic flag.
    const auto cancelled = [&] { return job.paste_cancel && job.paste_cancel->cancelled.load(); };
    WindowHandle target = 0;
    if (job.display_target) {
      // A display paste has no window of its own, so whatever is in front now becomes the target
      // for the whole paste.
      target = foreground_root();
      if (target == 0) return "no_focus";
    } else {
      target = handle_from_id(read_optional_id(job.command, "id"));
      if (target == 0 || !desktop().is_window(target) || !is_listable_window(desktop(), target)) return "window_gone";
      if (any_window_elevated(desktop(), {target})) return "input_blocked_elevated";
      activate_window(injector(), desktop(), target);
      const auto deadline = std::chrono::steady_clock::now() + focus_wait;
      // The foreground change may take effect late, so it is polled every 20 ms for up to 500 ms.
      // Typing before it is done would reach the previous window.
      while (foreground_root() != target) {
        if (cancelled()) return "cancelled";
        if (std::chrono::steady_clock::now() >= deadline) return "focus_changed";
        quelby::platform::pause_for(focus_poll);
      }
    }
    // For a display target this is the first elevation check; for a window it repeats the earlier
    // one after the wait.
    if (any_window_elevated(desktop(), {target})) return "input_blocked_elevated";
    for (const PasteEntry& entry : paste_pieces(text)) {
      if (cancelled()) return "cancelled";
      // Checked again for every piece, because the person may switch windows during a long paste
      // and the rest must not land there.
      if (foreground_root() != target) return "focus_changed";
      std::string result = send_checked_input(injector(), desktop(), paste_entry_events(entry), true, std::nullopt);
      // Paste has its own name for a failed send; other refusals pass through unchanged.
      if (result == "send_input_failed") return "type_failed";
      if (!result.empty()) return result;
      quelby::platform::pause_for(paste_pause);
    }
    return {};
  }

  void release(const InputJob& job) {
    // The events come from the state that mouse, key and grant jobs share, so this job must run on
    // the worker, after them.
    const InputEvents events = take_release_events(state);
    // Each up on its own, so a refused one does not keep the others down.
    for (const InputEvent& event : events) injector().send_input(std::span(&event, 1));
    // Only the end of the helper releases; the typed characters' keycodes go back now.
    injector().restore_keyboard_map();
    // Set last, so that whoever waits on it knows the releases were sent and the keyboard map was
    // handed back.
    if (job.released) job.released->set_value();
  }
};

}  // namespace

void input_worker(std::shared_ptr<InputQueue> queue) {
  Worker worker;
  // The loop ends when receive gives nothing. Leaving it lifts no keys or buttons, so a release
  // job has to be queued before the queue ends.
  while (auto job = queue->receive()) {
    switch (job->kind) {
      case InputJobKind::input:
        write_input_reply(worker.input(*job));
        break;
      case InputJobKind::paste:
        write_input_reply(worker.paste(*job));
        break;
      case InputJobKind::grant:
        grant_job(worker.state, job->command);
        break;
      case InputJobKind::release:
        worker.release(*job);
        break;
    }
  }
}

}  // namespace quelby::panestream
