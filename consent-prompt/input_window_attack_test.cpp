// Where the server hands a person's click that the prompt's window never heard, as another program
// on the display can arrange it: the prompt says what took it, truly, and Don't allow still refuses.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "consent-prompt/prompt_state.hpp"
#include "testing/scripted_desktop.hpp"

namespace quelby::consent_prompt {
namespace {

using platform::ButtonEdge;
using platform::ScreenRect;

constexpr platform::DesktopWindow below_id = 50;
constexpr platform::DesktopWindow prompt_id = 100;
constexpr ScreenPoint origin{500, 300};
constexpr std::uint32_t shown = 10000;
constexpr ScreenPoint on_allow{origin.x + 350, origin.y + 150};
constexpr ScreenPoint on_deny{origin.x + 223, origin.y + 152};

class InputWindowAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another program's window, listed by the window tree, under the prompt and wider than it.
    desktop_.add_window({below_id, {0, 0, 1920, 1080}});
    desktop_.add_window({prompt_id, {origin.x, origin.y, origin.x + 440, origin.y + 190}});
    desktop_.set_clock(shown);
    desktop_.set_screen(picture_);
    PromptState state;
    state.heading = "Let Ann see this window?";
    state.allow_label = "Allow";
    state.deny_label = "Don't allow";
    state.request = {"Ann", "Editor", "notes", "C:\\e.exe", false, std::nullopt};
    state.window = prompt_id;
    state.shown_at = shown;
    state.on_screen = true;
    state.seen_once = true;
    state.device_move = shown - 1;
    state.place = ScreenRect{origin.x, origin.y, origin.x + 440, origin.y + 190};
    state.notice_texts = notice_texts_of(language_row(0x0409));
    prompt_.store(state);
    prompt_.install_watches();
  }

  // A person's click at `at` that the server handed to `input_window`; the prompt's window heard
  // none of it. What the prompt wrote on standard error.
  // With windows_changed, the server told of windows changed between the press and the prompt's
  // question of where its input went.
  // An input_window of 0 is the root's: the server named no window there. With between, what
  // another program does after the press, before the release.
  std::string device_click(ScreenPoint at, std::uint32_t time, platform::DesktopWindow input_window,
                           bool windows_changed = false, const std::function<void()>& between = {}) {
    ::testing::internal::CaptureStderr();
    platform::ButtonEvent press{ButtonEdge::press, at.x, at.y, time, false};
    press.input_window = input_window;
    press.input_at_root = input_window == 0;
    press.windows_changed_since = windows_changed;
    desktop_.set_clock(time);
    desktop_.set_pointer(std::pair{at.x, at.y});
    desktop_.send_button(press);
    if (between) between();
    platform::ButtonEvent release{ButtonEdge::release, at.x, at.y, time + 100, false};
    release.input_window = input_window;
    release.input_at_root = input_window == 0;
    desktop_.set_clock(time + 110);
    desktop_.send_button(release);
    return ::testing::internal::GetCapturedStderr();
  }

  // A person's click on Allow at t that the prompt's window hears whole, as the server hands it.
  void heard_allow_click(std::uint32_t t) {
    desktop_.set_clock(t);
    desktop_.set_pointer(std::pair{on_allow.x, on_allow.y});
    desktop_.send_button({ButtonEdge::press, on_allow.x, on_allow.y, t, false, false, prompt_id});
    prompt_.on_window_press(on_allow.x - origin.x, on_allow.y - origin.y, t);
    desktop_.send_button({ButtonEdge::release, on_allow.x, on_allow.y, t + 100, false, false, prompt_id});
    desktop_.set_clock(t + 110);
    prompt_.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, t + 100);
  }

  // Whether the prompt's window heard the press of the click (none of them, unless a test says so).
  bool window_heard_ = false;
  testing::ScriptedDesktop desktop_;
  std::vector<std::uint32_t> picture_{0xFFFFFF, 0x2F6FED, 0xEEEEEE};
  ConsentPrompt prompt_{desktop_, PromptWindowHooks{[] {}, [] { return origin; },
                                                    [this]() -> const std::vector<std::uint32_t>& { return picture_; }, {},
                                                    [] {}, {}, [this](std::uint32_t) { return window_heard_; },
                                                    [](std::uint32_t) { return true; }}};
};

// Another program empties the prompt's input shape: the person's clicks fall through the prompt to
// the window the tree lists under it (run on a nested X server: that window got the press). The
// prompt says the clicks went to a window "that no list of windows shows" lying "over the prompt":
// neither is so (the window is listed, and under the prompt), and the face it shows "inside" that
// window is drawn under the prompt, out of sight. Allow must not count, what is said must be true,
// and Don't allow still refuses.
TEST_F(InputWindowAttack, ClicksThroughThePromptToAListedWindowBelowAreToldTruly) {
  const std::string on_allow_said = device_click(on_allow, shown + 2000, below_id);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << on_allow_said;
  EXPECT_EQ(on_allow_said.find("no list of windows shows"), std::string::npos)
      << "a listed window under the prompt was told as an unlisted one over it:\n" << on_allow_said;
  EXPECT_NE(on_allow_said.find("another program"), std::string::npos) << on_allow_said;
  const std::string on_deny_said = device_click(on_deny, shown + 4000, below_id);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::deny) << on_deny_said;
}

// The window under the prompt shows nothing of it: no copy of the prompt's face goes there, the
// face says the click went through the prompt (nothing was drawn), and each click is told so.
// A window the tree does not list that takes the clicks is still one over the prompt.
TEST_F(InputWindowAttack, ClicksThroughThePromptDrawNoCopyUnderItAndSayThePromptWasChanged) {
  const std::string said = device_click(on_allow, shown + 2000, below_id);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::through) << said;
  EXPECT_NE(said.find("changed the prompt's shape"), std::string::npos) << said;
  EXPECT_TRUE(desktop_.copies_shown_inside().empty()) << "a copy of the face was drawn under the prompt";
  constexpr platform::DesktopWindow unlisted = 7000;
  const std::string over = device_click(on_allow, shown + 4000, unlisted);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << over;
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::covered_during) << over;
  EXPECT_NE(over.find("no list of windows shows"), std::string::npos) << over;
  EXPECT_EQ(desktop_.copies_shown_inside(), std::vector<platform::DesktopWindow>{unlisted});
}

// Another program maps a window of input only over the prompt: it shows nothing, so the person
// reads the prompt's own face through it, and it takes the clicks. The window tree lists it (over
// the prompt), so what is said of it must not be that no list shows it; no copy of the face goes
// inside it (a window of input only holds no picture), the face the person reads through it says
// another program covers the prompt, and Don't allow still refuses.
TEST_F(InputWindowAttack, AnInputOnlyWindowListedOverThePromptIsToldAsAListedCover) {
  constexpr platform::DesktopWindow input_only = 60;
  desktop_.add_window(
      {input_only, {origin.x - 20, origin.y - 20, origin.x + 460, origin.y + 210}, true, false, 0, true, true});
  const std::string said = device_click(on_allow, shown + 2000, input_only);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::covered) << said;
  EXPECT_EQ(said.find("no list of windows shows"), std::string::npos)
      << "a window the tree lists over the prompt was told as one no list shows:\n" << said;
  EXPECT_NE(said.find("another program is covering the prompt with an invisible window that takes its clicks"),
            std::string::npos)
      << said;
  EXPECT_TRUE(desktop_.copies_shown_inside().empty()) << "a copy of the face was put inside a window of input only";
  const std::string on_deny_said = device_click(on_deny, shown + 4000, input_only);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::deny) << on_deny_said;
}

// Another program's window of input only lay over the prompt at the press and took it, and went
// (unmapped, lowered or moved) before the prompt asked where the press's input went: the server
// then names the prompt's own window. The prompt cannot tell which window took the press, but it
// saw the windows change meanwhile: it says so, never that another program holds the mouse (no
// grab was made), and Don't allow still refuses. With no change of windows seen, a press the window
// never heard is still told as the mouse held.
struct WindowsChangedCase {
  bool windows_changed;
  const char* told;
  const char* never_told;
};
void PrintTo(const WindowsChangedCase& c, std::ostream* out) { *out << (c.windows_changed ? "changed" : "unchanged"); }
class InputWindowsChangedAttack : public InputWindowAttack, public ::testing::WithParamInterface<WindowsChangedCase> {};

TEST_P(InputWindowsChangedAttack, APressTakenByAWindowGoneBeforeThePromptAskedIsToldTruly) {
  const WindowsChangedCase& c = GetParam();
  const std::string said = device_click(on_allow, shown + 2000, prompt_id, c.windows_changed);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
  EXPECT_NE(said.find(c.told), std::string::npos) << said;
  EXPECT_EQ(said.find(c.never_told), std::string::npos) << said;
  EXPECT_EQ(prompt_.snapshot()->notice, c.windows_changed ? Notice::covered_during : Notice::mouse_held);
  const std::string on_deny_said = device_click(on_deny, shown + 4000, prompt_id, c.windows_changed);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::deny) << on_deny_said;
  EXPECT_NE(on_deny_said.find("the click on Don't allow was taken from the device"), std::string::npos)
      << on_deny_said;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, InputWindowsChangedAttack,
    ::testing::Values(WindowsChangedCase{true, "another program changed its windows over the prompt during the click",
                                         "holding the mouse"},
                      WindowsChangedCase{false, "another program is holding the mouse", "changed its windows"}),
    [](const auto& info) { return std::string(info.param.windows_changed ? "Changed" : "Unchanged"); });

// The prompt's window heard the press, and the server, asked later (a prompt kept behind), names a
// window no list shows (the overlay, taken over the prompt after the press): that window took
// nothing of the click, which is never told as one it took, and no copy of the face goes inside
// it; the click still does not count, told as a window put over the prompt during it.
TEST_F(InputWindowAttack, AWindowTakenOverThePromptAfterAPressItsWindowHeardIsToldAsComingDuringTheClick) {
  constexpr platform::DesktopWindow unlisted = 70;
  window_heard_ = true;
  const std::string said = device_click(on_allow, shown + 2000, unlisted);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::covered_during) << said;
  EXPECT_NE(said.find("another program put a window over the prompt during the click"), std::string::npos) << said;
  EXPECT_EQ(said.find("takes its clicks"), std::string::npos) << "a window that took nothing was told as taking it:\n"
                                                              << said;
  EXPECT_TRUE(desktop_.copies_shown_inside().empty()) << "a copy of the face went inside a window that took nothing";
}


// A window of input only over the prompt takes the person's press and goes before the release: at
// the release the prompt finds nothing over it, so its face says another program covered it (what
// happened), never that one is covering it; the click does not count, and Don't allow refuses.
TEST_F(InputWindowAttack, AnInvisibleCoverGoneBeforeTheReleaseIsToldInThePast) {
  constexpr platform::DesktopWindow input_only = 60;
  desktop_.add_window(
      {input_only, {origin.x - 20, origin.y - 20, origin.x + 460, origin.y + 210}, true, false, 0, true, true});
  const std::string said =
      device_click(on_allow, shown + 2000, input_only, false, [&] { desktop_.remove_window(input_only); });
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::covered_during) << said;
  EXPECT_EQ(prompt_.texts()->notice, std::string(language_row(0x0409).covered_during_notice));
  EXPECT_EQ(said.find("is covering"), std::string::npos) << "a window gone was told as covering the prompt:\n" << said;
  EXPECT_NE(said.find("has gone since"), std::string::npos) << said;
  const std::string on_deny_said = device_click(on_deny, shown + 4000, prompt_id);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::deny) << on_deny_said;
}

// The prompt's window hears a press on Allow with its shape whole; before the release another
// program cuts the shape away under the pointer, so the server names the root (nothing under the
// prompt) or the window under it there, while the release still goes to the prompt's window, which
// holds the button. Allow does not count, and the face says another program did it.
TEST_F(InputWindowAttack, AShapeCutBetweenAPressTheWindowHeardAndItsReleaseVoidsTheClick) {
  struct Row {
    const char* name;
    platform::DesktopWindow release_to;  // 0: the root
  };
  std::uint32_t t = shown + 2000;
  for (const Row& row : {Row{"cut to the root", 0}, Row{"cut to the window under it", below_id}}) {
    SCOPED_TRACE(row.name);
    window_heard_ = true;
    desktop_.set_clock(t);
    desktop_.set_pointer(std::pair{on_allow.x, on_allow.y});
    ::testing::internal::CaptureStderr();
    desktop_.send_button({ButtonEdge::press, on_allow.x, on_allow.y, t, false, false, prompt_id});
    prompt_.on_window_press(on_allow.x - origin.x, on_allow.y - origin.y, t);
    platform::ButtonEvent release{ButtonEdge::release, on_allow.x, on_allow.y, t + 100, false, false, row.release_to};
    release.input_at_root = row.release_to == 0;
    desktop_.send_button(release);
    desktop_.set_clock(t + 110);
    prompt_.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, t + 100);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
    EXPECT_NE(said.find("another program"), std::string::npos) << said;
    t += 2000;
  }
}

// A click on Allow that the prompt's window heard whole, while the screen showed other pixels where
// the prompt is: with the prompt's shape whole, another program drew there; with part of its shape
// cut away by another program, the screen shows what lies under the prompt there, and nothing was
// drawn over it. The face says which; the click counts in neither.
TEST_F(InputWindowAttack, OtherPixelsWhereThePromptsShapeWasCutAreToldAsTheShapeNeverAsDrawing) {
  struct Row {
    bool shape_whole;
    Notice notice;
    std::string_view LanguageRow::*face;
    const char* said;
  };
  for (const Row& row : {Row{true, Notice::drawn, &LanguageRow::drawn_notice, "drawing over the prompt"},
                         Row{false, Notice::shape_cut, &LanguageRow::shape_notice, "changed the prompt's shape"}}) {
    SCOPED_TRACE(row.said);
    desktop_.find(prompt_id)->shape_whole = row.shape_whole;
    prompt_.begin_own_paint();
    prompt_.end_own_paint();
    // What lies under the prompt where its question was, or another program's drawing there.
    desktop_.set_screen(std::vector<std::uint32_t>{0x000000, 0x2F6FED, 0xEEEEEE});
    window_heard_ = true;
    const std::uint32_t t = shown + (row.shape_whole ? 2000 : 4000);
    ::testing::internal::CaptureStderr();
    heard_allow_click(t);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
    EXPECT_EQ(prompt_.snapshot()->notice, row.notice) << said;
    EXPECT_EQ(prompt_.texts()->notice, std::string(language_row(0x0409).*row.face));
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    desktop_.set_screen(picture_);
  }
}

// Each notice the face can show, left up with its cause gone (nothing over the prompt, no grab, the
// screen showing the prompt's picture): one whose text says what another program is doing now is
// taken down at the guard's next tick; one that tells of the click, in the past, or only says what
// to do, stays, true as it is. "Is holding the mouse" is the one exception: a grab of the button
// that another program set up stays set up after the click it took, and no question of the server
// tells it, so what the face says of it is not seen to end.
TEST_F(InputWindowAttack, AFaceTextInThePresentTenseIsTakenDownOnceItsCauseHasGone) {
  const LanguageRow& english = language_row(0x0409);
  struct Row {
    Notice notice;
    std::string_view LanguageRow::*face;
  };
  const Row rows[] = {{Notice::drawn, &LanguageRow::drawn_notice},
                      {Notice::cursor, &LanguageRow::cursor_notice},
                      {Notice::mouse_held, &LanguageRow::mouse_held_notice},
                      {Notice::covered, &LanguageRow::covered_notice},
                      {Notice::early, &LanguageRow::early_notice},
                      {Notice::screen_held, &LanguageRow::screen_held_notice},
                      {Notice::through, &LanguageRow::through_notice},
                      {Notice::covered_during, &LanguageRow::covered_during_notice},
                      {Notice::shape_cut, &LanguageRow::shape_notice}};
  std::uint32_t now = shown + 1000;
  for (const Row& row : rows) {
    const std::string face(english.*row.face);
    SCOPED_TRACE(face);
    prompt_.with_state([&](PromptState* s) { s->notice = row.notice; });
    ASSERT_EQ(prompt_.texts()->notice, face);
    desktop_.set_clock(now += 250);
    prompt_.on_guard_timer();
    const bool says_now = face.find(" is ") != std::string::npos && face.find("ing ") != std::string::npos;
    const bool stands_unseen = row.notice == Notice::mouse_held;
    if (says_now && !stands_unseen) {
      EXPECT_EQ(prompt_.texts()->notice, "") << "the face still says what is no longer so";
    } else {
      EXPECT_EQ(prompt_.texts()->notice, face) << "a notice true of the click was taken down";
    }
  }
}

// Every click on Allow that the server handed elsewhere (or that the window heard with a window put
// over the prompt during it) is told on the face as what the prompt saw of it, in words that stay
// true: drawing is never said where nothing was drawn, and "is covering" only of a window the prompt
// watches go. Once the prompt sees such a window gone (it lifts itself over it, and then finds
// nothing over it) the notice is taken down; a person's click after that counts, whatever the
// cause of the one before.
struct SeenCase {
  const char* name;
  void (*setup)(testing::ScriptedDesktop&) = nullptr;
  platform::DesktopWindow input = 0;  // where the server handed the click
  bool windows_changed = false;
  bool heard = false;  // the prompt's window heard the press
  Notice notice = Notice::none;
  const char* said = "";
  std::string_view LanguageRow::*face = nullptr;  // the English face's notice
  bool stays = true;  // true after the fact: kept once nothing is over the prompt
};
void PrintTo(const SeenCase& c, std::ostream* out) { *out << c.name; }
class SeenClickAttack : public InputWindowAttack, public ::testing::WithParamInterface<SeenCase> {};

TEST_P(SeenClickAttack, TheFaceSaysWhatThePromptSawAndAClickAfterTheCauseIsGoneCounts) {
  const SeenCase& c = GetParam();
  if (c.setup != nullptr) c.setup(desktop_);
  window_heard_ = c.heard;
  const std::string said = device_click(on_allow, shown + 2000, c.input, c.windows_changed);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
  EXPECT_EQ(prompt_.snapshot()->notice, c.notice) << said;
  EXPECT_NE(said.find(c.said), std::string::npos) << said;
  const std::string face = prompt_.texts()->notice;
  EXPECT_EQ(face, std::string(language_row(0x0409).*c.face));
  EXPECT_EQ(face.find("drew"), std::string::npos) << "nothing was drawn, yet the face says so: " << face;
  // Two ticks of the guard: the first lifts the prompt over what covers it, the second finds nothing.
  desktop_.set_clock(shown + 2500);
  prompt_.on_guard_timer();
  desktop_.set_clock(shown + 2750);
  prompt_.on_guard_timer();
  EXPECT_EQ(desktop_.stack().back(), prompt_id) << "the prompt did not lift itself over the window";
  EXPECT_EQ(prompt_.snapshot()->notice, c.stays ? c.notice : Notice::none)
      << (c.stays ? "a notice true after the fact was taken down" : "the face still says a window gone covers it");
  // The face is drawn afresh, and a person's click on Allow that the window hears, past the arming
  // delay, allows.
  desktop_.set_clock(shown + 2800);
  prompt_.begin_own_paint();
  prompt_.end_own_paint();
  window_heard_ = true;
  const std::uint32_t t = shown + 4000;
  heard_allow_click(t);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::allow) << "the click after the cause went did not count";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SeenClickAttack,
    ::testing::Values(
        SeenCase{"ThroughTheCutInputShape", nullptr, below_id, false, false, Notice::through,
                 "went through it to the window under it", &LanguageRow::through_notice},
        // Nothing of another program's under the prompt: the server names no window, and the input
        // goes to the root, under every window.
        SeenCase{"ThroughTheCutInputShapeToTheRoot",
                 [](testing::ScriptedDesktop& d) { d.remove_window(below_id); }, 0, false, false, Notice::through,
                 "went through it to the window under it", &LanguageRow::through_notice},
        SeenCase{"AWindowNoListShows", nullptr, 7000, false, false, Notice::covered_during,
                 "that no list of windows shows", &LanguageRow::covered_during_notice},
        SeenCase{"AWindowPutOverItAfterThePress", nullptr, 7000, false, true, Notice::covered_during,
                 "put a window over the prompt during the click", &LanguageRow::covered_during_notice},
        SeenCase{"WindowsChangedDuringTheClick", nullptr, prompt_id, true, false, Notice::covered_during,
                 "changed its windows over the prompt during the click", &LanguageRow::covered_during_notice},
        SeenCase{"AnInputOnlyWindowOverIt",
                 [](testing::ScriptedDesktop& d) {
                   d.add_window({60, {origin.x - 20, origin.y - 20, origin.x + 460, origin.y + 210}, true, false, 0,
                                 true, true});
                 },
                 60, false, false, Notice::covered, "with an invisible window that takes its clicks",
                 &LanguageRow::covered_notice, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelby::consent_prompt
