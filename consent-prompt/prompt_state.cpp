#include "consent-prompt/prompt_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/bounded_log.hpp"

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

// True when something happened at `at` within the arming delay before the press, or after it.
bool voids_press(const std::optional<std::uint32_t>& at, std::uint32_t press) {
  if (!at) return false;
  const std::uint32_t since = press - *at;
  return since < arming_delay_ms || since > latest_armed_difference;
}

constexpr const char* covered_line =
    "quelby-consent-prompt: another window covered the prompt, so the click on Allow did not count\n";
constexpr const char* warped_line =
    "quelby-consent-prompt: another program moved the pointer onto the prompt, so the click on Allow did not count\n";
constexpr const char* changed_line =
    "quelby-consent-prompt: the prompt was moved or changed during the click, so the click on Allow did not count; a "
    "click again counts\n";
constexpr const char* made_up_line =
    "quelby-consent-prompt: another program made up mouse input during the click, so the click on Allow did not "
    "count\n";
constexpr const char* held_long_line =
    "quelby-consent-prompt: the button was held down too long, so the click on Allow did not count; a click again "
    "counts\n";
// A window no list of windows shows (the compositing overlay made to take input) lies over the
// prompt and takes the clicks itself: the prompt's window hears none while it stays.
constexpr const char* taken_over_line =
    "quelby-consent-prompt: another program is covering the prompt with a window that takes its clicks and that no "
    "list of windows shows, so the click did not count\n";
// A window of input only, which the tree lists over the prompt, takes the clicks: it shows
// nothing, so the person reads the prompt's own face through it.
constexpr const char* invisible_cover_line =
    "quelby-consent-prompt: another program is covering the prompt with an invisible window that takes its clicks, "
    "so the click did not count\n";
// The same window, gone by the time the prompt got to the release of the click it took.
constexpr const char* invisible_cover_gone_line =
    "quelby-consent-prompt: another program had an invisible window over the prompt that took the click, and it has "
    "gone since, so the click did not count\n";
// Another program cut the prompt's input shape away: the clicks go through the prompt to a window
// the tree lists under it, which shows nothing of the prompt.
constexpr const char* through_line =
    "quelby-consent-prompt: another program changed the prompt's shape so that the click went through it to the "
    "window under it, so the click did not count\n";
constexpr const char* through_deny_line =
    "quelby-consent-prompt: another program changed the prompt's shape so that clicks go through it; the click on "
    "Don't allow was taken from the device\n";
constexpr const char* taken_over_deny_line =
    "quelby-consent-prompt: another program is covering the prompt with a window that takes its clicks; the click on "
    "Don't allow was taken from the device\n";
// Another program mapped, unmapped, moved or restacked windows during the click, and the press
// never reached the prompt: a window over it at the press took it, and has gone or moved since.
constexpr const char* windows_changed_line =
    "quelby-consent-prompt: another program changed its windows over the prompt during the click, and a window of "
    "its took the click, so the click did not count\n";
constexpr const char* windows_changed_deny_line =
    "quelby-consent-prompt: another program changed its windows over the prompt during the click; the click on "
    "Don't allow was taken from the device\n";
// A window that takes input came over the prompt after the press had reached it, before the click
// ended: it took none of the click, but the prompt was not alone on the screen through it.
constexpr const char* window_during_click_line =
    "quelby-consent-prompt: another program put a window over the prompt during the click, so the click did not "
    "count\n";
// The person's mouse drives a pointer another program made, not the one the prompt follows.
constexpr const char* other_pointer_line =
    "quelby-consent-prompt: the mouse moves another program's pointer, not the prompt's\n"
    "quelby-consent-prompt: another program is holding the mouse, so the click did not reach the prompt\n";
// Another program cut the prompt's shape during the click (where it takes input, say, which shows
// nothing on the screen): the click was made on a prompt that was not wholly itself.
constexpr const char* reshaped_line =
    "quelby-consent-prompt: another program changed the prompt's shape during the click, so the click on Allow did "
    "not count\n";
constexpr const char* unmoved_line =
    "quelby-consent-prompt: the mouse has not moved the pointer onto the prompt since it was shown, so the click on "
    "Allow did not count; move it onto Allow and click again\n";

// The pointer lies over the prompt's place (false when either cannot be told).
bool lies_over(const std::optional<ScreenRect>& rect,
               const std::optional<std::pair<std::int32_t, std::int32_t>>& pointer) {
  return rect && pointer && contains(*rect, pointer->first, pointer->second);
}

// The device's press and release both lay on Don't allow, with the prompt where it was seen.
bool on_deny_of(const PromptState& s) {
  if (!s.place || !s.press.device || !s.release.device) return false;
  const ScreenRect deny{s.place->left + deny_button.left, s.place->top + deny_button.top,
                        s.place->left + deny_button.right, s.place->top + deny_button.bottom};
  return contains(deny, s.press.x, s.press.y) && contains(deny, s.release.x, s.release.y);
}

void say(const char* line) {
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, std::strlen(line));
}

// The standard-error line of each notice that has none of its own.
const char* notice_line(Notice notice) {
  switch (notice) {
    case Notice::drawn:
      return "quelby-consent-prompt: another program is drawing over the prompt, so the click on Allow did not count\n";
    case Notice::cursor:
      return "quelby-consent-prompt: another program changed the mouse pointer over the prompt, so the click on Allow "
             "did not count\n";
    case Notice::mouse_held:
      return "quelby-consent-prompt: another program is holding the mouse, so the click did not reach the prompt\n";
    case Notice::covered: return invisible_cover_line;
    case Notice::through: return through_line;
    case Notice::covered_during: return covered_line;
    case Notice::early:
      return "quelby-consent-prompt: the click on Allow came before the prompt was ready, so it did not count; a "
             "click again counts\n";
    case Notice::screen_held:
      return "quelby-consent-prompt: another program held the screen, so the click on Allow did not count\n";
    case Notice::shape_cut:
      return "quelby-consent-prompt: another program changed the prompt's shape, so the screen showed what lies under "
             "it, and the click on Allow did not count\n";
    case Notice::none: break;
  }
  return nullptr;
}

}  // namespace

NoticeTexts notice_texts_of(const LanguageRow& row) {
  return {std::string(row.drawn_notice),       std::string(row.cursor_notice),
          std::string(row.mouse_held_notice),  std::string(row.covered_notice),
          std::string(row.early_notice),       std::string(row.screen_held_notice),
          std::string(row.through_notice),     std::string(row.covered_during_notice),
          std::string(row.shape_notice)};
}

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
  // means no click is ever trusted; the prompt goes on either way, but for the hold watch.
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
  // Without these the read-backs alone tell what the screen showed, and the cursor is only
  // compared where the desktop can show it.
  if (auto own = window()) (void)desktop_.watch_drawing(*own, [this](std::uint32_t time) { on_drawn(time); });
  // Without this watch the shape is asked at each press and release only: one cut and given back
  // between them goes unseen, and what it showed meanwhile is told as drawing.
  if (auto own = window()) {
    (void)desktop_.watch_shape(*own, [this](std::uint32_t time, bool shaped) { on_shape_changed(time, shaped); });
  }
  (void)desktop_.watch_cursor([this](std::uint32_t time, std::uint64_t serial) { on_cursor_change(time, serial); });
  (void)desktop_.watch_device_keys([this](const platform::DeviceKey& key) { on_device_key(key); });
  // Without this watch a click made while another program holds the server would count, and
  // another program can keep it from starting (it takes every connection the display has left):
  // the prompt asks nothing then, and says why.
  if (auto holds = desktop_.watch_server_holds(
          longest_server_wait_ms, [this](std::uint32_t from, std::uint32_t until) { on_server_held(from, until); });
      !holds) {
    refuse_without_hold_watch(holds.error());
    return;
  }
  // Without this watch a grab of a button that another program set up beforehand goes untold: the
  // press never reaches the prompt, so nothing counts, but the person is not told why.
  if (auto own = window()) {
    (void)desktop_.watch_pointer_grabs(*own, [this](std::uint32_t time, bool began) { on_pointer_grab(time, began); });
  }
  check_place();
}

void ConsentPrompt::remove_watches() { desktop_.stop_watches(); }

bool ConsentPrompt::refuse_without_hold_watch(const std::string& why) {
  const std::string line =
      "quelby-consent-prompt: the prompt cannot watch for holds of the screen (" + platform::outside_text(why) +
      "), so it was taken as Don't allow\n";
  say(line.c_str());
  finish_prompt(Answer::deny);
  return true;
}

// The watch can also go after it started (its connection closed by another program): the same
// as one that never started, from then on.
bool ConsentPrompt::refuse_once_hold_watch_lost() {
  auto lost = desktop_.hold_watch_lost();
  return lost && refuse_without_hold_watch(*lost);
}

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
  return window_is_obscured_at(own_rect(), check_point, point);
}

bool ConsentPrompt::window_is_obscured_at(const std::optional<ScreenRect>& own_rect, bool check_point,
                                          ScreenPoint point) {
  return covered_at(own_rect, check_point, point, false);
}

bool ConsentPrompt::covered_at(const std::optional<ScreenRect>& own_rect, bool check_point, ScreenPoint point,
                               bool input_only_counts) {
  auto own_window = window();
  if (!own_window) return false;
  // Without its own place no overlap can be ruled out, so the prompt counts as covered.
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
  if (above.size() > most_windows_examined) return true;
  // Asked about together: one wait for the server, not one a window.
  const auto facts_above = desktop_.facts_of_each(above);
  for (std::size_t i = 0; i < above.size(); ++i) {
    const auto& facts = facts_above[i];
    if (!facts.rect) continue;
    const ScreenRect& r = *facts.rect;
    if (r.left >= own.right || r.right <= own.left || r.top >= own.bottom || r.bottom <= own.top) continue;
    if (facts.visible && !desktop_.is_cloaked(above[i])) return true;
    // A window of input only shows nothing, so the person reads the prompt's face through it while
    // it takes their clicks; one whose input shape is cut to nothing takes none.
    if (input_only_counts && facts.input_only && desktop_.takes_input(above[i])) return true;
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
    s->lifted_at = now;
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
  bool drawn = false;
  // The server's time after the read: the picture was there by then at the latest.
  std::uint32_t now = 0;
  if (auto own_window = window(); own_window && hooks_.picture) {
    // One look: the place, the work area, the read, the clock, the pointer and the cursor, asked
    // of the server together (another program keeping it busy makes each wait long).
    const auto look = desktop_.look_at(*own_window);
    now = look.time;
    // Partly off the screen, or under a panel, the prompt shows only part of what it asks.
    if (look.rect && lies_within(*look.rect, look.work_area)) {
      shows = look.seen && !look.moved && shows_picture(*look.seen, hooks_.picture(), desktop_.colour_bits());
      // Once the picture has been seen, a read that finds other pixels there found another
      // program's drawing (or window) over it; a read made while the prompt moved found the
      // place it left, which the watch of its place tells.
      drawn = !shows && !look.moved;
    }
    // What the person sees there includes the cursor over it.
    if (shows && !cursor_is_own(now, look.rect, look.pointer, look.cursor)) shows = false;
  }
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    if (drawn && s->seen_once && !own_paint_ && !picture_pending_) s->drawn_at = now;
    if (shows && !s->on_screen) s->shown_at = now;
    s->seen_once = s->seen_once || shows;
    s->on_screen = shows;
  });
  if (!shows && repaint && hooks_.repaint) hooks_.repaint();
  return shows;
}

void ConsentPrompt::on_prompt_changed() {
  with_state([](PromptState* s) {
    if (s == nullptr) return;
    if (s->press.valid) s->changed_press = s->press.time;
    s->press.valid = false;
  });
  mark_shown();
}

std::optional<ScreenRect> ConsentPrompt::check_place() {
  const auto rect = own_rect();
  if (!rect) return rect;
  const bool changed = with_state([&](PromptState* s) { return s != nullptr && s->place != rect; });
  if (changed) on_prompt_changed();
  return rect;
}

bool ConsentPrompt::click_is_trusted(std::int32_t origin_x, std::int32_t origin_y, std::uint32_t now) {
  return judge_click(origin_x, origin_y, now) == Verdict::trusted;
}

bool ConsentPrompt::click_was_early(std::int32_t origin_x, std::int32_t origin_y, std::uint32_t now) {
  return judge_click(origin_x, origin_y, now) == Verdict::early;
}

ConsentPrompt::Verdict ConsentPrompt::judge_click(std::int32_t origin_x, std::int32_t origin_y, std::uint32_t now) {
  // The shape as it is now, beside the changes the watch told: a cut where the prompt takes input
  // shows nothing on the screen, and one given back before the release is seen by the watch alone.
  note_shape(now);
  return with_state([&](PromptState* s) {
    constexpr Verdict void_ = Verdict::void_;
    if (s == nullptr || !s->press.valid || !s->release.valid) return void_;
    // The press counts only where it was made: on Allow with the prompt where it is now.
    if (s->press.origin != ScreenPoint{origin_x, origin_y}) return void_;
    // The watch tells a device from a program but reads the pointer only when it gets to the
    // event, by which time another program may have moved it; the window's own events carry the
    // points the server gave them. Both must be of the same click.
    if (!s->window_press.valid || s->window_press.time != s->press.time ||
        !contains(allow_button, s->window_press.x, s->window_press.y)) {
      return void_;
    }
    if (!s->window_release.valid || s->window_release.time != s->release.time) return void_;
    const ScreenRect button{origin_x + allow_button.left, origin_y + allow_button.top, origin_x + allow_button.right,
                            origin_y + allow_button.bottom};
    if (!contains(button, s->press.x, s->press.y)) return void_;
    // The screen showed the prompt's own picture at the press and since, nothing was drawn over
    // it within the arming delay before the press or after it (whether or not a read-back caught
    // it), and no other cursor showed over it then.
    if (!s->on_screen) return void_;
    if (voids_press(s->drawn_at, s->press.time) || voids_press(s->cursor_at, s->press.time)) return void_;
    // Nor was the server held by another program then, when the prompt could not look.
    if (voids_press(s->held_until, s->press.time)) return void_;
    // Nor did another program change the prompt's shape then: a cut of where it takes input shows
    // nothing that a read of the screen finds, given back whole before the release or not.
    if (s->shape_cut_now || voids_press(s->shape_cut_at, s->press.time)) return void_;
    // The device brought the pointer here: its move is the latest, and no program moved the
    // pointer within the arming delay before the press, nor after it.
    if (!s->device_move) return void_;
    if (s->program_move) {
      const std::uint32_t since_program = s->press.time - *s->program_move;
      if (since_program < arming_delay_ms || since_program > latest_armed_difference) return void_;
      const std::uint32_t device_after = *s->device_move - *s->program_move;
      if (device_after == 0 || device_after > latest_armed_difference) return void_;
    }
    // Server times are compared by their difference on the clock's circle: a click that spans the
    // clock's wrap is held for its few milliseconds, and a release older than its press is held
    // for most of the circle.
    const std::uint32_t held = s->release.time - s->press.time;
    if (held > longest_hold_ms) return void_;
    // The watch and the window pair their samples by the server's stamp of the one device event
    // they both come from; a made-up press or release at one of those stamps, or between them,
    // could be either, so the click is void.
    if (s->injected_button && *s->injected_button - s->press.time <= held) return void_;
    if (!contains(button, s->release.x, s->release.y)) return void_;
    if (now - s->release.time > longest_handling_delay_ms) return void_;
    // Everything else holds: a press before the prompt was armed is early, not void.
    const std::uint32_t since_shown = s->press.time - s->shown_at;
    return since_shown >= arming_delay_ms && since_shown <= latest_armed_difference ? Verdict::trusted
                                                                                     : Verdict::early;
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
    if (s != nullptr) s->window_release = ClickSample{true, x, y, time, {}, true};
  });
  // The window's own release can come before the watch has its sample and before the notices of
  // what happened to the prompt during the click: take them all in first.
  desktop_.catch_up();
  if (refuse_once_hold_watch_lost()) return;
  const auto place = check_place();
  const ScreenPoint origin = hooks_.client_origin ? hooks_.client_origin() : ScreenPoint{};
  if (window_is_obscured_at(place, true, {origin.x + x, origin.y + y})) {
    // Said in the past: the prompt lifts itself over the window now. A prompt whose shape was cut
    // during the click (where it takes input, so that the point reads as another window's) is told
    // as reshaped: no window need have come over it.
    if (with_state([](PromptState* s) { return s != nullptr && s->press.device; })) {
      if (shape_cut_during_click(time)) {
        tell(Notice::shape_cut, reshaped_line);
      } else {
        tell(Notice::covered_during, covered_line);
      }
    }
    return raise_prompt();
  }
  const bool shows = check_screen(true);
  // The release's own time stands for the moment the window was told of it, as the window
  // system's message time does: how long the prompt took to get to it, on a loaded machine, does
  // not void the person's click.
  if (shows && click_is_trusted(origin.x, origin.y, time)) return finish_prompt(Answer::allow);
  const auto [why, line] = why_click_void(shows, origin, time);
  if (why != Notice::none) tell(why, line);
}

std::pair<Notice, const char*> ConsentPrompt::why_click_void(bool shows, ScreenPoint origin, std::uint32_t time) {
  // Say why, when another program is why. Once the prompt has drawn its picture, a screen that
  // shows other pixels there at the person's release shows another program's drawing, even when
  // no read ever saw the picture (it was drawn over from the start).
  const bool drawn_over = !shows && painted_ && !picture_pending_;
  // A prompt whose own shape another program cut shows what lies under it there, which a read of
  // the screen finds as other pixels: nothing was drawn over it. Asked now, as the notice is told,
  // and judged over the whole click: a shape given back whole before the release still showed what
  // lies under the prompt while it was cut.
  const bool shape_cut = shape_cut_during_click(time);
  // Another cursor over the prompt also makes the read count as not showing it: told first. What
  // the prompt saw (a cursor, drawing, its shape cut, a window, the pointer moved, made-up input)
  // is told before what it inferred (a hold of the server, from an answer that came late).
  Notice why = with_state([&](PromptState* s) {
    if (s == nullptr || !s->press.device) return Notice::none;
    // Over a cut in the prompt's shape the screen shows what lies under it, its cursor too.
    if (voids_press(s->cursor_at, s->press.time)) {
      if (shape_cut) return Notice::shape_cut;
      return Notice::cursor;
    }
    if (drawn_over || voids_press(s->drawn_at, s->press.time)) {
      if (shape_cut) return Notice::shape_cut;
      return Notice::drawn;
    }
    return Notice::none;
  });
  if (why != Notice::none) return {why, nullptr};
  // A window came over the prompt after the press its window heard: the prompt lifted itself over
  // it and arms again from then, so the click reads as early, but what voided it is that window.
  // Its own shape cut meanwhile is told as what it was, not as a window.
  if (window_came_during_click()) {
    if (shape_cut) return {Notice::shape_cut, reshaped_line};
    return {Notice::covered_during, window_during_click_line};
  }
  // Its shape cut during the click where nothing on the screen showed it (where it takes input):
  // told as what it was, never as early.
  if (shape_cut) return {Notice::shape_cut, reshaped_line};
  // The person's own click, sound in every way but that it came before the prompt was ready: they
  // are told so and may click again.
  if (shows && click_was_early(origin.x, origin.y, time)) return {Notice::early, nullptr};
  return with_state([&](PromptState* s) -> std::pair<Notice, const char*> {
    if (s == nullptr || !s->press.device) return {Notice::none, nullptr};
    // A press on the prompt's old face while its new one (a notice) was still on its way to the
    // screen, or before its first picture got there: a loaded machine can take seconds to draw
    // it. Not ready, as a click within the arming delay.
    if (s->unready_press == s->press.time) return {Notice::early, nullptr};
    if (s->covered_press == s->press.time) return {Notice::covered_during, covered_line};
    if (s->changed_press == s->press.time) return {Notice::early, changed_line};
    // Another program put the pointer on Allow, or the mouse never brought it there.
    if (s->program_move) {
      const std::uint32_t since_program = s->press.time - *s->program_move;
      const std::uint32_t device_after = s->device_move ? *s->device_move - *s->program_move : 0;
      if (since_program < arming_delay_ms || since_program > latest_armed_difference || device_after == 0 ||
          device_after > latest_armed_difference) {
        return {Notice::cursor, warped_line};
      }
    }
    if (!s->device_move) return {Notice::early, unmoved_line};
    const std::uint32_t held = s->release.time - s->press.time;
    if (s->injected_button && *s->injected_button - s->press.time <= held) return {Notice::cursor, made_up_line};
    if (s->release.valid && held > longest_hold_ms) return {Notice::early, held_long_line};
    // A hold of the server is only inferred, from an answer that came late (a server starved on a
    // loaded machine answers late as well): told when nothing the prompt saw says why.
    if (voids_press(s->held_until, s->press.time)) return {Notice::screen_held, nullptr};
    // What is left is no click on Allow of this prompt: pressed elsewhere (Don't allow, say) and
    // released on Allow, or the window's press and release of another click than the watch's.
    return {Notice::none, nullptr};
  });
}

void ConsentPrompt::tell(Notice notice, const char* line) {
  if (line == nullptr) line = notice_line(notice);
  struct Told {
    bool changed = false;
    bool say = false;
  };
  const Told told = with_state([&](PromptState* s) -> Told {
    if (s == nullptr) return {};
    Told t;
    t.changed = s->notice != notice;
    s->notice = notice;
    const bool first_for_press = s->told_press != s->press.time;
    s->told_press = s->press.time;
    // A click's own cause (early, drawn over, …) is told for each click. A cause that stands until
    // another program ends it (its window over the prompt taking every click) is said once while
    // it lasts: the person trying again adds no line, another cause said between says it again.
    const bool lasting = line == taken_over_line || line == invisible_cover_line;
    t.say = first_for_press && line != nullptr && (!lasting || s->told_line != std::string_view(line));
    if (t.say) s->told_line = line;
    // The face changes: it is armed again once the new picture has been seen for the delay.
    if (t.changed) s->on_screen = false;
    return t;
  });
  if (told.say) say(line);
  if (told.changed && hooks_.texts_changed) {
    // Until the new picture is drawn the screen shows the old one, which is no other program's.
    picture_pending_ = true;
    hooks_.texts_changed();
  }
}

bool ConsentPrompt::pointer_over_prompt() { return lies_over(own_rect(), desktop_.pointer_now()); }

bool ConsentPrompt::cursor_is_own(std::uint32_t now, const std::optional<ScreenRect>& rect,
                                  const std::optional<std::pair<std::int32_t, std::int32_t>>& pointer,
                                  const std::optional<platform::ShownCursor>& shown) {
  const bool checked = with_state([](PromptState* s) { return s != nullptr && s->own_cursor.has_value(); });
  if (!checked || !lies_over(rect, pointer)) return true;
  if (!shown) return true;
  return with_state([&](PromptState* s) {
    if (s == nullptr) return true;
    if (shown->picture == *s->own_cursor) {
      if (std::find(s->own_cursor_serials.begin(), s->own_cursor_serials.end(), shown->serial) ==
          s->own_cursor_serials.end()) {
        s->own_cursor_serials.push_back(shown->serial);
      }
      return true;
    }
    s->cursor_at = now;
    return false;
  });
}

void ConsentPrompt::on_cursor_change(std::uint32_t time, std::uint64_t serial) {
  if (!window()) return;
  const bool known = with_state([&](PromptState* s) {
    return s == nullptr || !s->own_cursor ||
           std::find(s->own_cursor_serials.begin(), s->own_cursor_serials.end(), serial) != s->own_cursor_serials.end();
  });
  if (known) return;
  // Outside the prompt every cursor is the desktop's business.
  const auto rect = own_rect();
  const auto pointer = desktop_.pointer_now();
  if (!lies_over(rect, pointer)) return;
  const auto shown = desktop_.shown_cursor();
  if (shown && shown->serial == serial && cursor_is_own(time, rect, pointer, shown)) return;
  // Another cursor showed over the prompt, if only for a moment: disarmed.
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    s->cursor_at = time;
    s->on_screen = false;
  });
}

void ConsentPrompt::on_drawn(std::uint32_t time) {
  // The display cannot tell who drew; the prompt's own painting is told between the two marks
  // around it and read back after it.
  if (own_paint_) return;
  const bool presenting = std::exchange(awaiting_presentation_, false);
  bool marked = false;
  std::optional<std::uint32_t> before;
  with_state([&](PromptState* s) {
    if (s == nullptr || !s->seen_once) return;
    s->on_screen = false;
    // Drawing is told with a time no earlier than it was drawn, which may be earlier than drawing
    // already known (a read of the screen that found it): the latest is kept.
    if (s->drawn_at && time - *s->drawn_at - 1u >= 0x80000000u) return;
    before = s->drawn_at;
    s->drawn_at = time;
    marked = true;
  });
  // The first drawing after a frame of its own is most likely a compositing manager presenting
  // it: read the screen now, so that the arming delay starts when the picture came, not at the
  // next guard tick. Only once per frame, so that drawing without end costs no read each. When
  // that read finds the prompt's own picture, the arming delay starts at the read, which is no
  // earlier than this drawing: whatever it was, no press within the delay after it counts either
  // way, and a click then is told as early rather than as another program's drawing.
  if (presenting && check_screen(false) && marked) {
    with_state([&](PromptState* s) {
      if (s != nullptr && s->drawn_at == time) s->drawn_at = before;
    });
  }
}

void ConsentPrompt::begin_own_paint() {
  // What was drawn before this is another program's.
  desktop_.catch_up();
  own_paint_ = true;
}

void ConsentPrompt::end_own_paint() {
  desktop_.catch_up();
  // Read back while still marked as its own. A compositing manager shows the new picture a moment
  // later by drawing it onto the screen, which disarms like any other drawing: the screen is read
  // again at the first drawing told after this frame, so that the prompt arms again from then
  // rather than at the next guard tick.
  check_screen(false);
  awaiting_presentation_ = true;
  own_paint_ = false;
  picture_pending_ = false;
  painted_ = true;
}

void ConsentPrompt::on_device_key(const platform::DeviceKey& key) {
  // Escape is a refusal wherever the keyboard's input goes now: when another program holds the
  // keyboard, grabs Escape alone, or has the keyboard's input moved to a window of its own, the
  // window never hears it, and the prompt takes it from the device watch instead.
  if (!key.escape || !window()) return;
  if (desktop_.keyboard_held_elsewhere()) {
    say("quelby-consent-prompt: another program is holding the keyboard; Escape was taken as Don't allow\n");
    return finish_prompt(Answer::deny);
  }
  if (!hooks_.window_heard_key || hooks_.window_heard_key(key.time)) return;
  say("quelby-consent-prompt: Escape went to another program (a grab of the key or of the keyboard itself, or the "
      "keyboard's input moved to another window); it was taken as Don't allow\n");
  finish_prompt(Answer::deny);
}

void ConsentPrompt::on_pointer_grab(std::uint32_t, bool began) {
  with_state([&](PromptState* s) {
    if (s != nullptr) s->pointer_grabbed = began;
  });
}

void ConsentPrompt::on_shape_changed(std::uint32_t time, bool shaped) {
  // Told late, the change is judged by what it was, not by the shape asked now: one cut and given
  // back before the prompt got to it was a cut all the same. Nothing is asked of the server here,
  // so that a program changing the shape without pause costs the prompt no wait for each change;
  // whether it is cut now is asked where a click is judged.
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    // A shape set, or one given back after a cut: cut until this time.
    if (shaped || s->shape_cut_at) note_cut_until(*s, time);
  });
}

void ConsentPrompt::note_cut_until(PromptState& s, std::uint32_t time) {
  if (!s.shape_cut_at || static_cast<std::int32_t>(time - *s.shape_cut_at) > 0) s.shape_cut_at = time;
}

void ConsentPrompt::note_shape(std::uint32_t time) {
  const auto own_window = window();
  if (!own_window) return;
  const bool whole = desktop_.shape_is_whole(*own_window);
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    // A cut, or the end of one: the shape was cut until this time.
    if (!whole || s->shape_cut_now) note_cut_until(*s, time);
    s->shape_cut_now = !whole;
  });
}

bool ConsentPrompt::shape_cut_during_click(std::uint32_t now) {
  note_shape(now);
  return with_state([](PromptState* s) {
    if (s == nullptr) return false;
    return s->shape_cut_now || (s->press.device && voids_press(s->shape_cut_at, s->press.time));
  });
}

void ConsentPrompt::note_mouse_hold_asked(bool asked) {
  with_state([&](PromptState* s) {
    if (s != nullptr) s->mouse_hold_asked = asked;
  });
}

void ConsentPrompt::on_server_held(std::uint32_t, std::uint32_t until) {
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    // The latest end counts: a hold told late never moves it back.
    if (!s->held_until || static_cast<std::int32_t>(until - *s->held_until) > 0) s->held_until = until;
    // Armed again only from a read of the screen after the hold.
    s->on_screen = false;
  });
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
  // A tick that comes late (a loaded machine, or a server held by another program) disarms
  // nothing by itself: what was drawn, shown or moved meanwhile is told by the server afterwards,
  // each with its own time.
  if (refuse_once_hold_watch_lost()) return;
  // Its place asked once: the covering check takes the one the place's check read.
  const auto place = check_place();
  if (needs_lifting(place)) return raise_prompt();
  // On top again: a prompt that had given up raising itself may do so again.
  with_state([](PromptState* s) {
    if (s != nullptr) s->conceded = false;
  });
  take_down_gone_notice(place);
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
  const auto place = check_place();
  bool ok = true;
  bool covered = false;
  bool unready = false;
  if (event.edge == platform::ButtonEdge::press && window_is_obscured_at(place, false, {})) {
    // A press on a covered prompt voids the sample and restarts the arming delay; the guard, not
    // the press, lifts the prompt.
    ok = false;
    covered = true;
    mark_shown();
  } else if (event.edge == platform::ButtonEdge::press && !check_screen(true)) {
    // What the person saw there was not the prompt's picture; when the prompt had not yet drawn
    // its own (its first, or a notice's new face), the picture there was its old one, or none.
    ok = false;
    unready = !painted_ || picture_pending_;
  }
  // The shape at the press: a cut given back before the release still voids the click, and is told.
  if (event.edge == platform::ButtonEdge::press && !event.injected) note_shape(event.time);
  // Where the server sends the pointer's input at the event: over a prompt that no listed window
  // covers, any top-level window but the prompt's own takes the click unseen by the window tree.
  bool input_elsewhere = false;
  bool input_below = false;
  bool input_listed_over = false;
  if ((event.input_window != 0 || event.input_at_root) && !covered && !event.injected) {
    const auto own_window = window();
    input_elsewhere = own_window && (event.input_at_root || event.input_window != desktop_.top_level_of(*own_window)) &&
                      lies_over(place, std::optional<std::pair<std::int32_t, std::int32_t>>{{event.x, event.y}}) &&
                      !window_is_obscured_at(place, false, {});
    // The root lies under every window: over the prompt, input that goes to it went through the
    // prompt's cut shape, as to a window the tree lists under it. No other program holds the mouse.
    if (input_elsewhere && event.input_at_root) {
      input_below = true;
    } else if (input_elsewhere) {
      // A window the tree lists with the prompt above it: the input went through the prompt, not
      // into a window over it.
      const auto own_top = desktop_.top_level_of(*own_window);
      const auto above = desktop_.windows_above(event.input_window, most_windows_examined + 1);
      input_below = std::find(above.begin(), above.end(), own_top) != above.end();
      // Listed over the prompt and yet no cover of it: a window that shows nothing.
      if (!input_below) {
        const auto over = desktop_.windows_above(own_top, most_windows_examined + 1);
        input_listed_over = std::find(over.begin(), over.end(), desktop_.top_level_of(event.input_window)) != over.end();
      }
    }
  }
  with_state([&](PromptState* s) {
    if (s == nullptr) return;
    const ScreenPoint origin = s->place ? ScreenPoint{s->place->left, s->place->top} : ScreenPoint{};
    ClickSample sample{ok && !event.injected && !event.other_pointer && s->place.has_value(),
                       event.x,
                       event.y,
                       event.time,
                       origin,
                       !event.injected,
                       !covered && s->seen_once && s->place.has_value(),
                       event.other_pointer,
                       input_elsewhere,
                       input_elsewhere ? event.input_window : 0,
                       input_below,
                       input_listed_over,
                       event.windows_changed_since && !event.injected};
    if (event.injected) s->injected_button = event.time;
    if (event.edge == platform::ButtonEdge::press && covered) s->covered_press = event.time;
    if (event.edge == platform::ButtonEdge::press && unready) s->unready_press = event.time;
    (event.edge == platform::ButtonEdge::press ? s->press : s->release) = sample;
  });
  if (event.edge != platform::ButtonEdge::release || event.injected) return;
  // Another program made a pointer of its own and moved the person's mouse onto it: where that
  // pointer stands, and what it shows, is beyond what the prompt follows, so a click it made on
  // the prompt (the window heard its press) cannot count. A click on Don't allow has refused
  // already, from the window's own release.
  if (other_pointer_click_on_prompt()) {
    note_mouse_hold_asked(false);
    return tell(Notice::mouse_held, other_pointer_line);
  }
  if (!pointer_over_prompt()) return;
  // The person's click over the prompt, with the button up again: when another program holds the
  // pointer the window heard none of it. A click on Don't allow still refuses; any other is told.
  // A grab of the button ends with the release that this event tells, so it is known from the
  // grab watch, which the server tells in order with the buttons: a grab that began and had not
  // let go by this release took the click. A grab set on the prompt's own window tells the window
  // nothing: the press it took is missing from what the window heard.
  const bool grabbed = with_state([](PromptState* s) { return s != nullptr && s->pointer_grabbed; });
  // A window the tree does not list (the compositing overlay made to take input) over the prompt
  // took the press or the release: the window heard nothing and never will while it stays.
  // The server asks where the input goes when the prompt handles the event, which a loaded machine
  // or another program's drawing can keep it from for a while: a window taken over the prompt after
  // the press (the overlay, say) is named then, though it took nothing. A press the prompt's window
  // heard went to it, and so did its release, which the server hands to the window of the press.
  const auto press_time = with_state([](PromptState* s) -> std::optional<std::uint32_t> {
    if (s == nullptr || !s->press.device || !s->release.device) return {};
    if (!s->press.input_elsewhere && !s->release.input_elsewhere) return {};
    return s->press.time;
  });
  const bool press_heard = press_time && hooks_.window_heard_press && hooks_.window_heard_press(*press_time);
  const bool taken_over = press_time && !press_heard;
  // Such a window came over the prompt during the click: nothing it did reached the window, but the
  // prompt saw it there, so the click does not count, and is told as what it was. A click on Don't
  // allow refuses from the window's own release.
  // Its own shape cut during the click sends the input elsewhere too: told as what it was.
  if (press_heard && !with_state([](PromptState* s) { return s == nullptr || on_deny_of(*s); })) {
    if (shape_cut_during_click(event.time)) return tell(Notice::shape_cut, reshaped_line);
    return tell(Notice::covered_during, window_during_click_line);
  }
  // Of those, one the tree lists under the prompt: the click went through the prompt's cut shape.
  const bool through = taken_over && with_state([](PromptState* s) {
    return s != nullptr && ((s->press.input_elsewhere && s->press.input_below) ||
                            (s->release.input_elsewhere && s->release.input_below));
  });
  // The press never reached the window, no grab is known to have taken it, and another program's
  // windows changed between the press and the prompt's question of where its input went: a window
  // there at the press (one of input only, say, gone since) most likely took it. What held the
  // input cannot be told after the fact, so the prompt says what it saw, never that the mouse is
  // held.
  const bool taken_from_window = !grabbed && !taken_over && press_taken_from_window();
  const bool held_elsewhere = !grabbed && !taken_over && !taken_from_window && desktop_.pointer_held_elsewhere();
  if (!grabbed && !taken_over && !taken_from_window && !held_elsewhere) return;
  const bool windows_changed = taken_from_window && with_state([](PromptState* s) {
    return s != nullptr && (s->press.windows_changed || s->release.windows_changed);
  }) && !desktop_.pointer_held_elsewhere();
  const bool on_deny = with_state([](PromptState* s) { return s != nullptr && on_deny_of(*s); });
  if (on_deny) {
    say(through             ? through_deny_line
        : taken_over        ? taken_over_deny_line
        : windows_changed   ? windows_changed_deny_line
                            : "quelby-consent-prompt: another program is holding the mouse; the click on Don't allow "
                              "was taken from the device\n");
    return finish_prompt(Answer::deny);
  }
  if (windows_changed) return tell(Notice::covered_during, windows_changed_line);
  // Asked again now, with the button up: a hold the question finds can be seen to end.
  if (!taken_over) {
    note_mouse_hold_asked(desktop_.mouse_held_elsewhere(window().value_or(0)));
    return tell(Notice::mouse_held);
  }
  // The window under the prompt shows nothing of it: no copy of the face goes there, and the face
  // says the click went through the prompt, nothing drawn.
  if (through) return tell(Notice::through, through_line);
  // One the tree lists over the prompt shows nothing: the face the person reads through it says so
  // itself, and no copy goes inside it.
  const bool invisible = with_state([](PromptState* s) {
    return s != nullptr && ((s->press.input_elsewhere && s->press.input_listed_over) ||
                            (s->release.input_elsewhere && s->release.input_listed_over));
  });
  // Said in the present tense only while the window is there: one gone before the release (the
  // press it took is told at the release) is told as what it did.
  if (invisible) {
    if (notice_stands(Notice::covered, check_place())) return tell(Notice::covered, invisible_cover_line);
    return tell(Notice::covered_during, invisible_cover_gone_line);
  }
  // A window no list shows: the prompt cannot see it go, so the face says what it saw at the click.
  tell(Notice::covered_during, taken_over_line);
  show_face_inside_cover();
}

void ConsentPrompt::show_face_inside_cover() {
  // The face the person would read is under the window that takes the clicks: a copy of it is
  // shown inside that window, where it can be seen, saying why Allow is not counted.
  const auto [cover, place] = with_state([](PromptState* s) -> std::pair<std::uint64_t, std::optional<ScreenRect>> {
    if (s == nullptr) return {0, std::nullopt};
    return {s->release.input_elsewhere ? s->release.input_window : s->press.input_window, s->place};
  });
  if (cover == 0 || !place || !hooks_.picture) return;
  const ScreenRect face{place->left, place->top, place->left + prompt_width, place->top + prompt_height};
  desktop_.show_inside_cover(cover, face, hooks_.picture());
}

bool ConsentPrompt::window_came_during_click() {
  return with_state([](PromptState* s) {
    if (s == nullptr || !s->press.device || !s->lifted_at) return false;
    // Only a press the window heard: one it did not was taken elsewhere, and is told as such.
    if (!s->window_press.valid || s->window_press.time != s->press.time) return false;
    // Lifted at the press or after it (by the difference on the clock's circle).
    return *s->lifted_at - s->press.time <= latest_armed_difference;
  });
}

bool ConsentPrompt::other_pointer_click_on_prompt() {
  const auto press = with_state([](PromptState* s) -> std::optional<std::uint32_t> {
    if (s == nullptr || !s->press.device || !s->release.device) return {};
    if (!s->press.other_pointer && !s->release.other_pointer) return {};
    return s->press.time;
  });
  return press && hooks_.window_heard_press && hooks_.window_heard_press(*press);
}

bool ConsentPrompt::press_taken_from_window() {
  if (!hooks_.window_heard_press) return false;
  // Only a press the window was bound to hear: by a device, over the prompt as the screen showed
  // it, with no window over it (a press on a covering window, or before the prompt was there,
  // went elsewhere by right).
  const auto press = with_state([](PromptState* s) -> std::optional<std::uint32_t> {
    if (s == nullptr || !s->place || !s->press.device || !s->press.uncovered || !s->release.device) return {};
    if (!contains(*s->place, s->press.x, s->press.y)) return {};
    return s->press.time;
  });
  if (!press || window_is_obscured(false, {})) return false;
  return !hooks_.window_heard_press(*press);
}

void ConsentPrompt::on_window_notice(platform::WindowNotice) {
  if (!window()) return;
  const auto place = check_place();
  if (needs_lifting(place)) raise_prompt();
}

bool ConsentPrompt::needs_lifting(const std::optional<ScreenRect>& place) { return covered_at(place, false, {}, true); }

bool ConsentPrompt::notice_stands(Notice notice, const std::optional<ScreenRect>& place) {
  switch (notice) {
    // A window over the prompt that it lifts itself over; only such a one can take its clicks
    // unseen on the face.
    case Notice::covered: return needs_lifting(place);
    // Told of the click it took: a hold of the whole pointer, or a grab of the button set up on the
    // root window or on the prompt's own, which stays set up after the click it made active, stands
    // while asking still finds it (any of them: one let go of while another stays still holds the
    // mouse); another (a pointer of its own that the mouse drives) shows no end, and stands.
    case Notice::mouse_held: {
      const bool asked = with_state([](PromptState* s) { return s != nullptr && s->mouse_hold_asked; });
      return !asked || desktop_.mouse_held_elsewhere(window().value_or(0));
    }
    // Said in the past, or only what to do: true once told.
    case Notice::none:
    case Notice::drawn:
    case Notice::cursor:
    case Notice::early:
    case Notice::screen_held:
    case Notice::through:
    case Notice::covered_during:
    case Notice::shape_cut: break;
  }
  return true;
}

void ConsentPrompt::take_down_gone_notice(const std::optional<ScreenRect>& place) {
  const Notice shown = with_state([](PromptState* s) { return s == nullptr ? Notice::none : s->notice; });
  if (shown == Notice::none || notice_stands(shown, place)) return;
  const bool taken_down = with_state([&](PromptState* s) {
    // The face may have changed since it was read (a click told meanwhile): only the notice found
    // gone is taken down.
    if (s == nullptr || s->notice != shown) return false;
    s->notice = Notice::none;
    // The face changes: armed again once the new picture has been seen for the delay.
    s->on_screen = false;
    return true;
  });
  if (taken_down && hooks_.texts_changed) {
    picture_pending_ = true;
    hooks_.texts_changed();
  }
}

std::optional<PromptTexts> ConsentPrompt::texts() {
  return with_state([](PromptState* s) -> std::optional<PromptTexts> {
    if (s == nullptr) return std::nullopt;
    PromptTexts texts{s->heading, second_line(s->request), s->request.program, s->allow_label, s->deny_label, {}};
    switch (s->notice) {
      case Notice::drawn: texts.notice = s->notice_texts.drawn; break;
      case Notice::cursor: texts.notice = s->notice_texts.cursor; break;
      case Notice::mouse_held: texts.notice = s->notice_texts.mouse_held; break;
      case Notice::covered: texts.notice = s->notice_texts.covered; break;
      case Notice::early: texts.notice = s->notice_texts.early; break;
      case Notice::screen_held: texts.notice = s->notice_texts.screen_held; break;
      case Notice::through: texts.notice = s->notice_texts.through; break;
      case Notice::covered_during: texts.notice = s->notice_texts.covered_during; break;
      case Notice::shape_cut: texts.notice = s->notice_texts.shape_cut; break;
      case Notice::none: break;
    }
    return texts;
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
