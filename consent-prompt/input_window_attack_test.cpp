// Where the server hands a person's click that the prompt's window never heard, as another program
// on the display can arrange it: the prompt says what took it, truly, and Don't allow still refuses.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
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
    prompt_.store(state);
    prompt_.install_watches();
  }

  // A person's click at `at` that the server handed to `input_window`; the prompt's window heard
  // none of it. What the prompt wrote on standard error.
  // With windows_changed, the server told of windows changed between the press and the prompt's
  // question of where its input went.
  std::string device_click(ScreenPoint at, std::uint32_t time, platform::DesktopWindow input_window,
                           bool windows_changed = false) {
    ::testing::internal::CaptureStderr();
    platform::ButtonEvent press{ButtonEdge::press, at.x, at.y, time, false};
    press.input_window = input_window;
    press.windows_changed_since = windows_changed;
    desktop_.set_clock(time);
    desktop_.set_pointer(std::pair{at.x, at.y});
    desktop_.send_button(press);
    platform::ButtonEvent release{ButtonEdge::release, at.x, at.y, time + 100, false};
    release.input_window = input_window;
    desktop_.set_clock(time + 110);
    desktop_.send_button(release);
    return ::testing::internal::GetCapturedStderr();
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
// face says another program changed the prompt (the drawn-over notice), and each click is told so.
// A window the tree does not list that takes the clicks is still one over the prompt.
TEST_F(InputWindowAttack, ClicksThroughThePromptDrawNoCopyUnderItAndSayThePromptWasChanged) {
  const std::string said = device_click(on_allow, shown + 2000, below_id);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << said;
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::drawn) << said;
  EXPECT_NE(said.find("changed the prompt's shape"), std::string::npos) << said;
  EXPECT_TRUE(desktop_.copies_shown_inside().empty()) << "a copy of the face was drawn under the prompt";
  constexpr platform::DesktopWindow unlisted = 7000;
  const std::string over = device_click(on_allow, shown + 4000, unlisted);
  EXPECT_EQ(prompt_.snapshot()->answer, Answer::unset) << over;
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::covered) << over;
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
  desktop_.add_window({input_only, {origin.x - 20, origin.y - 20, origin.x + 460, origin.y + 210}});
  desktop_.set_visible(input_only, false);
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
  EXPECT_EQ(prompt_.snapshot()->notice, c.windows_changed ? Notice::covered : Notice::mouse_held);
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
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::covered) << said;
  EXPECT_NE(said.find("another program put a window over the prompt during the click"), std::string::npos) << said;
  EXPECT_EQ(said.find("takes its clicks"), std::string::npos) << "a window that took nothing was told as taking it:\n"
                                                              << said;
  EXPECT_TRUE(desktop_.copies_shown_inside().empty()) << "a copy of the face went inside a window that took nothing";
}

}  // namespace
}  // namespace quelby::consent_prompt
