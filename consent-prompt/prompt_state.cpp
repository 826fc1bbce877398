#include "consent-prompt/prompt_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <utility>

namespace quelby::consent_prompt {
namespace {

// The screen shows the picture when every pixel is the picture's as nearly as a screen of
// colour_bits a channel can show it: exactly at 8 bits, within one of its own steps at fewer
// (a 16-bit screen keeps 5 or 6), within one at more.
bool shows_picture(const std::vector<std::uint32_t>& seen, const std::vector<std::uint32_t>& picture,
                   unsigned colour_bits) {
  if (seen.size() != picture.size()) return false;
  if (colour_bits == 8) return seen == picture;
  const int slack = colour_bits < 8 ? 1 << (8 - colour_bits) : 1;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    for (int shift : {16, 8, 0}) {
      const int a = static_cast<int>((seen[i] >> shift) & 0xFFu), b = static_cast<int>((picture[i] >> shift) & 0xFFu);
      if (std::abs(a - b) > slack) return false;
    }
  }
  return true;
}

constexpr platform::WindowNotice watched_notices[] = {platform::WindowNotice::shown, platform::WindowNotice::reordered,
                                                      platform::WindowNotice::moved, platform::WindowNotice::uncloaked};

// The newest tick at which a press still counts as after the prompt was shown: half the clock's
// range, so that a press from before the show (a wrapped difference) never does.
constexpr std::uint32_t latest_armed_difference = 2147483646u;

}  // namespace

const char* answer_word(Answer answer) {
  switch (answer) {
    case Answer::allow: return "allow";
    case Answer::timeout: return "timeout";
    case Answer::deny:
    case Answer::unset: break;
  }
  return "deny";
}

ConsentPrompt::ConsentPrompt(platform::DesktopWindows& desktop, PromptWindowHooks window)
    : desktop_(desktop), hooks_(std::move(window)) {}

void ConsentPrompt::enter() {
  if (busy_) {
    static const char message[] = "quelby-consent-prompt: internal fault: the prompt state was used while in use\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
    std::abort();
  }
  busy_ = true;
}

void ConsentPrompt::store(PromptState state) {
  with_state([&](PromptState*) { state_ = std::move(state); });
}

void ConsentPrompt::install_watches() {
  // A watch that cannot start only weakens the guard (the timer still runs) or, for the buttons,
  // means no click is ever trusted; the prompt goes on either way.
  (void)desktop_.watch_left_button([this](const platform::ButtonEvent& event) { on_button_event(event); });
  for (auto kind : watched_notices) {
    (void)desktop_.watch_windows(kind, [this](platform::WindowNotice notice) { on_window_notice(notice); });
  }
  // Without this watch no press is trusted: where the pointer came from cannot be told.
  if (auto own = window()) {
    (void)desktop_.watch_pointer_moves(*own, [this](const platform::PointerMove& move) { on_pointer_move(move); });
  }
  // Without this watch the place is still compared at every press, notice, guard tick and release.
  if (auto own = window()) (void)desktop_.watch_window_changes(*own, [this] { on_prompt_changed(); });
  check_place();
}

void ConsentPrompt::remove_watches() { desktop_.stop_watches(); }

std::optional<platform::DesktopWindow> ConsentPrompt::window() {
  return with_state([](PromptState* s) -> std::optional<platform::DesktopWindow> {
    if (s == nullptr) return std::nullopt;
    return s->window;
  });
}

std::optional<ScreenRect> ConsentPrompt::own_rect() {
  auto own_window = window();
  if (!own_window) return std::nullopt;
  return desktop_.facts_of(*own_window).rect;
}

bool ConsentPrompt::window_is_obscured(bool check_point, ScreenPoint point) {
  auto own_window = window();
  if (!own_window) return false;
  // Without its own place no overlap can be ruled out, so the prompt counts as covered.
  const auto own_rect = desktop_.facts_of(*own_window).rect;
  if (!own_rect) return true;
  const ScreenRect own = *own_rect;
  // A window inside the prompt that its toolkit did not make is another program's: it can show
  // anything over the buttons while letting the clicks through.
  {
    const auto toolkit = hooks_.own_windows ? hooks_.own_windows() : std::vector<platform::DesktopWindow>{};
    // One more than the prompt's own tells whether there is another.
    for (platform::DesktopWindow inside : desktop_.windows_inside(*own_window, toolkit.size() + 1)) {
      if (std::find(toolkit.begin(), toolkit.end(), inside) == toolkit.end()) return true;
    }
  }
  // One more than the examined windows tells whether the walk was cut short.
  auto above = desktop_.windows_above(*own_window, most_windows_examined + 1);
  for (std::size_t i = 0; i < above.size(); ++i) {
    if (i == most_windows_examined) return true;
    auto facts = desktop_.facts_of(above[i]);
    if (!facts.visible || desktop_.is_cloaked(above[i]) || !facts.rect) continue;
    const ScreenRect& r = *facts.rect;
    if (r.left < own.right && r.right > own.left && r.top < own.bottom && r.bottom > own.top) return true;
  }
  if (check_point) {
    auto at = desktop_.top_level_at(point.x, point.y);
    if (!at || (*at != *own_window && desktop_.top_level_of(*at) != desktop_.top_level_of(*own_window))) return true;
  }
  return false;
}

void ConsentPrompt::raise_prompt() {
  auto own_window = window();
  if (!own_window) return;
  // A window that lifts itself over the prompt each time (another prompt, or a program that keeps
  // raising itself) would have the two lift each other without end. Past the bound the prompt
  // stops raising and stays covered, with every press void, until the other window is gone or
  // lets it be on top: two prompts take turns.
  const std::uint32_t now = desktop_.now_ms();
  const bool may_raise = with_state([&](PromptState* s) {
    if (s == nullptr) return false;
    std::erase_if(s->raises, [now](std::uint32_t at) { return now - at >= raise_window_ms; });
    if (s->conceded || s->raises.size() >= most_raises_in_window) {
      s->on_screen = false;
      return false;
    }
    s->raises.push_back(now);
    return true;
  });
  if (!may_raise) {
    const bool first = with_state([](PromptState* s) { return s != nullptr && !std::exchange(s->conceded, true); });
    // Said once each time it gives up.
    if (first) {
      static const char message[] =
          "quelby-consent-prompt: another window keeps covering the prompt; it stays covered and answers nothing "
          "until that window is gone\n";
      [[maybe_unused]] auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
    }
    return;
  }
  desktop_.raise(*own_window);
  mark_shown();
}

void ConsentPrompt::mark_shown() {
  const auto rect = own_rect();
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    s->on_screen = false;
    if (rect) s->place = rect;
  });
  check_screen(false);
}

bool ConsentPrompt::check_screen(bool repaint) {
  bool shows = false;
  if (auto own_window = window(); own_window && hooks_.picture) {
    const auto rect = desktop_.facts_of(*own_window).rect;
    if (rect) {
      // Partly off the screen, or under a panel, the prompt shows only part of what it asks.
      const ScreenRect work = desktop_.work_area_for(*rect);
      const bool inside = work.left <= rect->left && work.top <= rect->top && rect->right <= work.right &&
                          rect->bottom <= work.bottom;
      if (inside) {
        const auto seen = desktop_.read_screen(*rect);
        shows = seen && shows_picture(*seen, hooks_.picture(), desktop_.colour_bits());
      }
    }
  }
  // The server's time after the read: the picture was there by then at the latest.
  const std::uint32_t now = shows ? desktop_.now_ms() : 0;
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    if (shows && !s->on_screen) s->shown_at = now;
    s->on_screen = shows;
  });
  if (!shows && repaint && hooks_.repaint) hooks_.repaint();
  return shows;
}

void ConsentPrompt::on_prompt_changed() {
  with_state([](PromptState* s) {
    if (s != nullptr) s->press.valid = false;
  });
  mark_shown();
}

void ConsentPrompt::check_place() {
  const auto rect = own_rect();
  if (!rect) return;
  const bool changed = with_state([&](PromptState* s) { return s != nullptr && s->place != rect; });
  if (changed) on_prompt_changed();
}

bool ConsentPrompt::click_is_trusted(std::int32_t origin_x, std::int32_t origin_y, std::uint32_t now) {
  return with_state([&](PromptState* s) {
    if (s == nullptr || !s->press.valid || !s->release.valid) return false;
    // The press counts only where it was made: on Allow with the prompt where it is now.
    if (s->press.origin != ScreenPoint{origin_x, origin_y}) return false;
    // The watch tells a device from a program but reads the pointer only when it gets to the
    // event, by which time another program may have moved it; the window's own events carry the
    // points the server gave them. Both must be of the same click.
    if (!s->window_press.valid || s->window_press.time != s->press.time ||
        !contains(allow_button, s->window_press.x, s->window_press.y)) {
      return false;
    }
    if (!s->window_release.valid || s->window_release.time != s->release.time) return false;
    const ScreenRect button{origin_x + allow_button.left, origin_y + allow_button.top, origin_x + allow_button.right,
                            origin_y + allow_button.bottom};
    if (!contains(button, s->press.x, s->press.y)) return false;
    // The screen showed the prompt's own picture at the press and since.
    if (!s->on_screen) return false;
    // The device brought the pointer here: its move is the latest, and no program moved the
    // pointer within the arming delay before the press, nor after it.
    if (!s->device_move) return false;
    if (s->program_move) {
      const std::uint32_t since_program = s->press.time - *s->program_move;
      if (since_program < arming_delay_ms || since_program > latest_armed_difference) return false;
      const std::uint32_t device_after = *s->device_move - *s->program_move;
      if (device_after == 0 || device_after > latest_armed_difference) return false;
    }
    const std::uint32_t held = s->release.time - s->press.time;
    if (held > longest_hold_ms || s->release.time < s->press.time) return false;
    if (!contains(button, s->release.x, s->release.y)) return false;
    if (now - s->release.time > longest_handling_delay_ms) return false;
    const std::uint32_t since_shown = s->press.time - s->shown_at;
    return since_shown >= arming_delay_ms && since_shown <= latest_armed_difference;
  });
}

void ConsentPrompt::finish_prompt(Answer answer) {
  with_state([&](PromptState* s) {
    if (s != nullptr && s->answer == Answer::unset) s->answer = answer;
  });
  if (hooks_.destroy) hooks_.destroy();
}

void ConsentPrompt::on_window_press(std::int32_t client_x, std::int32_t client_y, std::uint32_t time) {
  const std::int32_t x = static_cast<std::uint16_t>(client_x);
  const std::int32_t y = static_cast<std::uint16_t>(client_y);
  with_state([&](PromptState* s) {
    if (s != nullptr) s->window_press = ClickSample{true, x, y, time, {}};
  });
}

void ConsentPrompt::on_button_release(std::int32_t client_x, std::int32_t client_y, std::uint32_t time) {
  const std::int32_t x = static_cast<std::uint16_t>(client_x);
  const std::int32_t y = static_cast<std::uint16_t>(client_y);
  if (contains(deny_button, x, y)) return finish_prompt(Answer::deny);
  if (!contains(allow_button, x, y)) return;
  with_state([&](PromptState* s) {
    if (s != nullptr) s->window_release = ClickSample{true, x, y, time, {}};
  });
  // The window's own release can come before the watch has its sample and before the notices of
  // what happened to the prompt during the click: take them all in first.
  desktop_.catch_up();
  check_place();
  const ScreenPoint origin = hooks_.client_origin ? hooks_.client_origin() : ScreenPoint{};
  if (window_is_obscured(true, {origin.x + x, origin.y + y})) return raise_prompt();
  if (!check_screen(true)) return;
  const std::uint32_t now = desktop_.now_ms();
  if (click_is_trusted(origin.x, origin.y, now)) finish_prompt(Answer::allow);
}

void ConsentPrompt::on_sent_release(std::int32_t client_x, std::int32_t client_y) {
  if (contains(deny_button, static_cast<std::uint16_t>(client_x), static_cast<std::uint16_t>(client_y))) {
    finish_prompt(Answer::deny);
  }
}

void ConsentPrompt::on_escape() { finish_prompt(Answer::deny); }
void ConsentPrompt::on_close() { finish_prompt(Answer::deny); }
void ConsentPrompt::on_timeout_timer() { finish_prompt(Answer::timeout); }

void ConsentPrompt::on_guard_timer() {
  // A tick that comes late, or whose questions to the server take long, means the server served
  // others only (a grab) or none: what the screen showed meanwhile cannot be told, so the prompt
  // counts as shown only from the next read that matches.
  const auto started = std::chrono::steady_clock::now();
  const bool late = last_tick_ && started - *last_tick_ > std::chrono::milliseconds(2 * guard_interval_ms);
  last_tick_ = started;
  check_place();
  const bool obscured = window_is_obscured(false, {});
  if (late || std::chrono::steady_clock::now() - started > std::chrono::milliseconds(longest_server_stall_ms)) {
    last_tick_ = std::chrono::steady_clock::now();
    mark_shown();
  }
  if (obscured) return raise_prompt();
  // On top again: a prompt that had given up raising itself may do so again.
  with_state([](PromptState* s) {
    if (s != nullptr) s->conceded = false;
  });
  // Something drawn over the prompt without a window, or a picture not yet on the screen.
  check_screen(true);
}

void ConsentPrompt::on_pointer_move(const platform::PointerMove& move) {
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    (move.by_device ? s->device_move : s->program_move) = move.time;
  });
}

void ConsentPrompt::on_button_event(const platform::ButtonEvent& event) {
  if (!window()) return;
  // A move that the watch has not told yet still voids what came before it.
  check_place();
  bool ok = true;
  if (event.edge == platform::ButtonEdge::press && window_is_obscured(false, {})) {
    // A press on a covered prompt voids the sample and restarts the arming delay; the guard, not
    // the press, lifts the prompt.
    ok = false;
    mark_shown();
  } else if (event.edge == platform::ButtonEdge::press && !check_screen(true)) {
    // What the person saw there was not the prompt's picture.
    ok = false;
  }
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    const ScreenPoint origin = s->place ? ScreenPoint{s->place->left, s->place->top} : ScreenPoint{};
    ClickSample sample{ok && !event.injected && s->place.has_value(), event.x, event.y, event.time, origin};
    (event.edge == platform::ButtonEdge::press ? s->press : s->release) = sample;
  });
}

void ConsentPrompt::on_window_notice(platform::WindowNotice) {
  if (!window()) return;
  check_place();
  if (window_is_obscured(false, {})) raise_prompt();
}

std::optional<PromptTexts> ConsentPrompt::texts() {
  return with_state([](PromptState* s) -> std::optional<PromptTexts> {
    if (s == nullptr) return std::nullopt;
    return PromptTexts{s->heading, second_line(s->request), s->request.program, s->allow_label, s->deny_label};
  });
}

Answer ConsentPrompt::final_answer() {
  return with_state([](PromptState* s) { return s == nullptr ? Answer::deny : s->answer; });
}

std::optional<PromptState> ConsentPrompt::snapshot() {
  return with_state([](PromptState* s) -> std::optional<PromptState> {
    if (s == nullptr) return std::nullopt;
    return *s;
  });
}

}  // namespace quelby::consent_prompt
