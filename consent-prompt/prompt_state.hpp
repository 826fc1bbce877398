// The prompt's shared state and everything that turns the person's reaction into one answer: the
// window's events (button release, keys, closing, the two timers), the desktop-wide button watch,
// the guard that keeps the prompt on top, and the rules that make an Allow click trustworthy.
//
// One thread runs all of it. The state sits in one slot that each step takes for itself and gives
// back before it asks the desktop or the window anything; a step that finds the slot already taken
// is a broken invariant and ends the process at once, without an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consent-prompt/consent_request.hpp"
#include "consent-prompt/prompt_layout.hpp"
#include "platform/desktop_windows.hpp"

namespace quelby::consent_prompt {

enum class Answer : std::uint8_t { allow = 0, deny = 1, timeout = 2, unset = 255 };
// "allow", "deny", "timeout"; an unset answer is "deny".
const char* answer_word(Answer answer);

// One left-button press or release as the watch saw it.
struct ClickSample {
  bool valid = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t time = 0;  // server milliseconds
  ScreenPoint origin;      // the prompt's client corner on the screen when the sample was taken
  bool device = false;     // from a device, not a program's made-up input, whatever else voids it
  // A press only: the prompt's picture had been on the screen, and no window covered the prompt,
  // when the press was taken; such a press over the prompt is the window's to hear.
  bool uncovered = false;
  // The device drives another pointer than the one the prompt follows: x, y are not its place.
  bool other_pointer = false;
  // The server handed the pointer's input at this sample to a top-level window other than the
  // prompt's (the compositing overlay window made to take input, say, which no question of the
  // window tree lists): the prompt's window was never going to hear it.
  bool input_elsewhere = false;
  std::uint64_t input_window = 0;  // that window, when input_elsewhere
  // That window is one the window tree lists under the prompt: another program cut the prompt's
  // input shape away, and the click went through the prompt to what lies beneath it.
  bool input_below = false;
  // That window is one the window tree lists over the prompt that shows nothing (a window of input
  // only): the person reads the prompt's own face through it.
  bool input_listed_over = false;
  // Another program's windows changed between the event and the prompt's question of where its
  // input went: the answer is of a later moment than the event's.
  bool windows_changed = false;
};

// What the prompt's face says of a click that did not count: another program drew over it,
// changed the pointer, holds the mouse, covers it with a window of input only that takes the
// clicks (while the prompt sees it there), held the screen, cut the prompt's input away so that the
// click went through it, had a window over it during the click, or changed the prompt's own shape
// (the screen shows what lies under it where it was cut); or the click came before the prompt was
// ready.
enum class Notice : std::uint8_t {
  none,
  drawn,
  cursor,
  mouse_held,
  covered,
  early,
  screen_held,
  through,
  covered_during,
  shape_cut
};

// The face's texts for each notice, in the prompt's language.
struct NoticeTexts {
  std::string drawn;
  std::string cursor;
  std::string mouse_held;
  std::string covered;
  std::string early;
  std::string screen_held;
  std::string through;
  std::string covered_during;
  std::string shape_cut;
};
// The notices of a row of the catalog.
NoticeTexts notice_texts_of(const LanguageRow& row);

struct PromptState {
  std::string heading;
  std::string allow_label;
  std::string deny_label;
  NoticeTexts notice_texts;
  Request request;  // the cleaned texts, the control flag and the target as given
  ClickSample press;
  ClickSample release;
  // The window's own press and release of the left button: client points, as the server put them
  // when the button moved (later moves of the pointer or the prompt change nothing in them).
  ClickSample window_press;
  ClickSample window_release;
  platform::DesktopWindow window = 0;
  // The prompt's rectangle as last seen; a press counts only at the place it was made on.
  std::optional<ScreenRect> place;
  // When the screen was first seen showing the prompt's own picture, whole, where it stands, since
  // it last did not; the arming delay counts from then.
  std::uint32_t shown_at = 0;
  // The screen showed that picture when it was last read back.
  bool on_screen = false;
  // The latest moves of the pointer over the prompt: by a device, and by a program.
  std::optional<std::uint32_t> device_move;
  std::optional<std::uint32_t> program_move;
  // The latest left-button press or release that a program made up (XTEST): the click it falls
  // within, its own stamps included, is not one person's alone.
  std::optional<std::uint32_t> injected_button;
  // When the prompt lifted itself over other windows, within the last raise_window_ms, and
  // whether it has given up doing so for now.
  std::vector<std::uint32_t> raises;
  bool conceded = false;
  // The latest time a window was found over the prompt that it lifted itself over (or gave up
  // lifting itself over): a press its window heard before then, whose click ends after it, had
  // another program's window come over the prompt during the click.
  std::optional<std::uint32_t> lifted_at;
  // The screen has shown the prompt's picture at least once.
  bool seen_once = false;
  // The latest drawing by another program over the prompt, and the latest time the screen showed
  // a cursor other than the prompt's own over it: a press within the arming delay after either
  // does not count.
  std::optional<std::uint32_t> drawn_at;
  std::optional<std::uint32_t> cursor_at;
  // When the server last served the prompt again after another program had held it (a grab of
  // the whole display) for longest_server_wait_ms or longer: what the person saw and did
  // meanwhile the prompt could not look at, so a press within the arming delay after it, or
  // during the hold, does not count.
  std::optional<std::uint32_t> held_until;
  // The prompt's own cursor, as its window set it (none: not checked), and the server's numbers
  // of the cursors found showing that picture.
  std::optional<platform::CursorPicture> own_cursor;
  std::vector<std::uint64_t> own_cursor_serials;
  // Another program's grab took the pointer from the prompt (a button grab made active by the
  // person's press, or a grab of the whole pointer) and has not let it go since.
  bool pointer_grabbed = false;
  // "Is holding the mouse" was told of a hold the prompt can ask about again (the whole pointer, or
  // a grab of the button set up on the root window or on the prompt's own): it stands while asking
  // still finds any of them. Any
  // other hold (a pointer of another program's that the mouse drives, a grab set up on a window no
  // question looks at) shows no end, and the notice stands once told.
  bool mouse_hold_asked = false;
  // Another program cut the prompt's shape (what it shows, or where it takes input) and has not
  // given it back whole since; and the latest time it was found cut, or given back after a cut (the
  // cut lasted until then). A click whose press comes within the arming delay after that time, or
  // before it, was made on a reshaped prompt, whatever its shape at the release.
  bool shape_cut_now = false;
  std::optional<std::uint32_t> shape_cut_at;
  // The latest press made before the screen could show the prompt's own face (not drawn yet, or
  // the new face of a notice not drawn yet), and the latest made while a window covered the
  // prompt: neither counts, and the person is told so at the release.
  std::optional<std::uint32_t> unready_press;
  std::optional<std::uint32_t> covered_press;
  // The latest press that a change of the prompt's place or visibility voided.
  std::optional<std::uint32_t> changed_press;
  // What the face says now, the press it was last told for, and the line standard error said last
  // (a standing cause is said again only after another was said).
  Notice notice = Notice::none;
  std::optional<std::uint32_t> told_press;
  std::string told_line;
  Answer answer = Answer::unset;
};

// Rules of a trusted Allow click.
inline constexpr std::uint32_t longest_hold_ms = 5000;
inline constexpr std::uint32_t longest_handling_delay_ms = 500;
inline constexpr std::uint32_t arming_delay_ms = 750;
inline constexpr std::uint32_t guard_interval_ms = 250;
inline constexpr std::uint32_t answer_timeout_ms = 60000;
inline constexpr std::size_t most_windows_examined = 512;
// At most this many raises within raise_window_ms; past them the prompt stays covered.
inline constexpr std::size_t most_raises_in_window = 8;
inline constexpr std::uint32_t raise_window_ms = 3000;
// A wait of the server at least this long, with the prompt ready to be served, is another
// program's hold, not a server slowed by a loaded machine.
inline constexpr std::uint32_t longest_server_wait_ms = 500;

// What the prompt needs of its window.
struct PromptWindowHooks {
  std::function<void()> destroy;              // destroys the window; harmless when already gone
  std::function<ScreenPoint()> client_origin;  // screen point of the client area's corner
  // The prompt's own picture, as the window puts it on the screen: 0xRRGGBB per pixel, rows top
  // first, prompt_width by prompt_height.
  std::function<const std::vector<std::uint32_t>&()> picture;
  // The windows the prompt's toolkit made inside its window; any other window there is another
  // program's.
  std::function<std::vector<platform::DesktopWindow>()> own_windows;
  // Draws the picture again over whatever covers it.
  std::function<void()> repaint;
  // The texts changed (a notice): the window makes its picture afresh and draws it.
  std::function<void()> texts_changed;
  // Whether the window has been given the left button's press stamped with this server time:
  // heard already, or waiting in the window's own queue after a round trip to the server.
  std::function<bool(std::uint32_t)> window_heard_press;
  // The same for a key press.
  std::function<bool(std::uint32_t)> window_heard_key;
};

class ConsentPrompt {
 public:
  ConsentPrompt(platform::DesktopWindows& desktop, PromptWindowHooks window);
  ConsentPrompt(const ConsentPrompt&) = delete;
  ConsentPrompt& operator=(const ConsentPrompt&) = delete;

  // Fills the slot; from now on the events act on the state.
  void store(PromptState state);
  // Starts the button watch and the window watches; ones that cannot start are left out, but
  // for the watch of holds of the server: without it the prompt ends at once as Don't allow.
  void install_watches();
  void remove_watches();

  // The window's events. Client points are taken as unsigned 16-bit numbers, as the window
  // system delivers them; times are the server's.
  void on_window_press(std::int32_t client_x, std::int32_t client_y, std::uint32_t time);
  void on_button_release(std::int32_t client_x, std::int32_t client_y, std::uint32_t time);
  // A release that another program sent to the window: Deny only.
  void on_sent_release(std::int32_t client_x, std::int32_t client_y);
  void on_escape();
  void on_close();
  void on_timeout_timer();
  void on_guard_timer();
  void on_pointer_move(const platform::PointerMove& move);
  // The window is about to draw itself, and has drawn: drawing told between the two is the
  // prompt's own, and the screen is read back after it.
  void begin_own_paint();
  void end_own_paint();
  // A new face (a notice's) is made and not yet drawn: the screen still shows the old one.
  bool face_waits_to_be_drawn() const { return picture_pending_; }

  // The desktop's events.
  void on_button_event(const platform::ButtonEvent& event);
  void on_window_notice(platform::WindowNotice notice);
  void on_drawn(std::uint32_t time);
  void on_cursor_change(std::uint32_t time, std::uint64_t serial);
  void on_device_key(const platform::DeviceKey& key);
  void on_pointer_grab(std::uint32_t time, bool began);
  // Another program changed the prompt's shape at the server time: set one (shaped), or gave it
  // back whole.
  void on_shape_changed(std::uint32_t time, bool shaped);
  // The server served the prompt nothing between the two times: another program held it.
  void on_server_held(std::uint32_t from, std::uint32_t until);
  // The prompt was moved, resized, hidden or shown again: the press so far no longer counts and
  // the arming delay starts again.
  void on_prompt_changed();

  bool window_is_obscured(bool check_point, ScreenPoint point);
  // The same, with the prompt's place as just asked of the server (none when it could not say).
  bool window_is_obscured_at(const std::optional<ScreenRect>& own_rect, bool check_point, ScreenPoint point);
  // Reads back what the screen shows where the prompt stands and compares it with the prompt's
  // own picture; the prompt must also lie wholly inside one monitor's work area. The first match
  // after a mismatch starts the arming delay; a mismatch disarms (and, with repaint, draws the
  // picture again). True on a match.
  bool check_screen(bool repaint);
  void raise_prompt();
  // The window has just become visible or was changed: it is armed again only after the screen has
  // been seen showing its picture, and the arming delay then.
  void mark_shown();
  // Compares the prompt's rectangle now with the one last seen; a change counts as
  // on_prompt_changed.
  // Returns the place it read, for what is asked right after to take rather than ask again.
  std::optional<ScreenRect> check_place();
  // True when the stored press was taken with the prompt's client corner at origin, the watch's
  // press and release are the window's own (the same server times, the window's press on Allow),
  // and they make a valid Allow click there; now is the server time of the window's own release,
  // so that a thread kept busy by a loaded machine still counts the person's click.
  bool click_is_trusted(std::int32_t origin_x, std::int32_t origin_y, std::uint32_t now);
  // A click that click_is_trusted refuses for one reason only: its press came before the prompt
  // had been seen whole for the arming delay (on a loaded machine, or under a compositing manager
  // whose drawing is told late, that can be after the person saw it). The person is told to click
  // again; nothing else about the click is given the benefit of the doubt.
  bool click_was_early(std::int32_t origin_x, std::int32_t origin_y, std::uint32_t now);
  // Stores the answer when none is stored yet, and destroys the window in every case.
  void finish_prompt(Answer answer);

  // The texts to draw, none while the slot is empty.
  std::optional<PromptTexts> texts();
  // The answer to print: the stored one, deny when unset or when there is no state.
  Answer final_answer();
  // A copy of the state for tests and for the end of the run.
  std::optional<PromptState> snapshot();

  // Runs step on the state in the slot (none when empty). Taking the slot while it is taken ends
  // the process.
  template <class Step>
  auto with_state(Step step) {
    enter();
    struct Leave {
      ConsentPrompt* self;
      ~Leave() { self->busy_ = false; }
    } leave{this};
    return step(state_ ? &*state_ : nullptr);
  }

 private:
  // Ends the prompt as Don't allow, saying why, when it cannot watch for holds of the server: a
  // click made during a hold would count. True when it ended.
  bool refuse_without_hold_watch(const std::string& why);
  bool refuse_once_hold_watch_lost();
  void enter();
  std::optional<platform::DesktopWindow> window();
  std::optional<ScreenRect> own_rect();
  // The pointer lies over the prompt now.
  bool pointer_over_prompt();
  // Whether the cursor shown (with the pointer at pointer and the prompt at rect) is the prompt's
  // own (true when it cannot be told, the pointer lies elsewhere or the prompt has none); a
  // foreign one is noted at now.
  bool cursor_is_own(std::uint32_t now, const std::optional<ScreenRect>& rect,
                     const std::optional<std::pair<std::int32_t, std::int32_t>>& pointer,
                     const std::optional<platform::ShownCursor>& shown);
  // Says on the face, and once per press on standard error (once while it lasts for a cause that
  // stands, such as another program's window over the prompt taking the clicks), why a click did
  // not count: the notice's own line, or `line` when given.
  void tell(Notice notice, const char* line = nullptr);
  // Why a click on Allow that the window heard, and that did not count, did not: every such click
  // is told, never dropped without a word. The notice and, for a reason the notice alone does not
  // say, the line for standard error.
  std::pair<Notice, const char*> why_click_void(bool shows, ScreenPoint origin, std::uint32_t time);
  // The person's press over the uncovered prompt never reached its window: another program's
  // grab took it there, unseen by the grab watch.
  bool press_taken_from_window();
  // The prompt lifted itself over a window that came over it after the press its window heard.
  bool window_came_during_click();
  // The person's click reached the window from a mouse that another program moved onto a pointer
  // of its own.
  bool other_pointer_click_on_prompt();
  void show_face_inside_cover();
  // Another program's window inside the prompt, or one over it that shows (or, with
  // input_only_counts, one of input only that takes clicks), or the point is another window's.
  bool covered_at(const std::optional<ScreenRect>& own_rect, bool check_point, ScreenPoint point,
                  bool input_only_counts);
  // A window over the prompt that it lifts itself over: one that shows, or one of input only.
  bool needs_lifting(const std::optional<ScreenRect>& place);
  // Whether what a notice says in the present tense ("is covering", "is holding") is so now; a
  // notice that tells of the past, or only says what to do, stands once told.
  bool notice_stands(Notice notice, const std::optional<ScreenRect>& place);
  // Takes down a notice in the present tense whose cause has gone.
  void take_down_gone_notice(const std::optional<ScreenRect>& place);
  // Asks whether the prompt's shape is whole now, noting a cut, or its end, at the server time.
  void note_shape(std::uint32_t time);
  // Notes that the shape was cut until the server time (the latest such time is kept).
  static void note_cut_until(PromptState& s, std::uint32_t time);
  // The prompt's shape was cut during the click (from the arming delay before its press on), as
  // asked at the server time now.
  bool shape_cut_during_click(std::uint32_t now);
  // Notes, as "is holding the mouse" is told, whether asking found the hold (and can see it end).
  void note_mouse_hold_asked(bool asked);
  enum class Verdict : std::uint8_t { trusted, early, void_ };
  Verdict judge_click(std::int32_t origin_x, std::int32_t origin_y, std::uint32_t now);

  platform::DesktopWindows& desktop_;
  PromptWindowHooks hooks_;
  bool own_paint_ = false;
  bool picture_pending_ = false;
  bool painted_ = false;  // the window has drawn its picture at least once
  // The window drew a frame and no drawing has been told since.
  bool awaiting_presentation_ = false;
  std::optional<PromptState> state_;
  bool busy_ = false;
};

}  // namespace quelby::consent_prompt
