#include "consent-prompt/prompt_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/scripted_desktop.hpp"

namespace quelby::consent_prompt {
namespace {

using platform::ButtonEdge;
using platform::ButtonEvent;
using platform::ScreenRect;
using platform::WindowNotice;

constexpr platform::DesktopWindow prompt_id = 100;
constexpr ScreenPoint origin{500, 300};
constexpr std::uint32_t shown = 10000;
// A screen point inside the Allow button.
constexpr ScreenPoint on_allow{origin.x + 350, origin.y + 150};

class ConsentPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.add_window({50, {0, 0, 1920, 1080}});  // something below the prompt
    desktop_.add_window({prompt_id, {origin.x, origin.y, origin.x + 440, origin.y + 190}});
    desktop_.set_clock(shown);
    desktop_.set_screen(picture_);
    prompt_.store(make_state());
    prompt_.install_watches();
  }

  static PromptState make_state() {
    PromptState state;
    state.heading = "Let Ann see this window?";
    state.allow_label = "Allow";
    state.deny_label = "Don't allow";
    state.request = {"Ann", "Editor", "notes", "C:\\e.exe", false, std::nullopt};
    state.window = prompt_id;
    state.shown_at = shown;
    state.on_screen = true;
    state.device_move = shown - 1;  // the person's mouse brought the pointer there
    state.place = ScreenRect{origin.x, origin.y, origin.x + 440, origin.y + 190};
    return state;
  }

  // Moves the prompt on the desktop, as another program could.
  void move_prompt(ScreenPoint to, std::int32_t width = 440, std::int32_t height = 190) {
    desktop_.set_rect(prompt_id, {to.x, to.y, to.x + width, to.y + height});
    origin_now_ = to;
  }

  void send(ButtonEdge edge, ScreenPoint at, std::uint32_t time, bool injected = false) {
    desktop_.send_button({edge, at.x, at.y, time, injected});
  }

  // A press and a release at the given times and points, each seen by the watch and by the window
  // (at the press point, and on the Allow button for the release), the release handled
  // `handled_after` ms after it.
  void click(std::uint32_t press_time, std::uint32_t release_time, ScreenPoint press_at = on_allow,
             ScreenPoint release_at = on_allow, std::uint32_t handled_after = 10) {
    send(ButtonEdge::press, press_at, press_time);
    prompt_.on_window_press(press_at.x - origin_now_.x, press_at.y - origin_now_.y, press_time);
    send(ButtonEdge::release, release_at, release_time);
    desktop_.set_clock(release_time + handled_after);
    prompt_.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, release_time);
  }

  Answer answer() { return prompt_.snapshot()->answer; }

  // An early click's notice changes the face, which arms again only once seen for the delay; the
  // tests of the delay's bounds put back the face as it was, shown from the same time.
  void face_without_notice() {
    auto state = *prompt_.snapshot();
    state.notice = Notice::none;
    state.on_screen = true;
    prompt_.store(state);
  }

  testing::ScriptedDesktop desktop_;
  int destroyed_ = 0;
  int repaints_ = 0;
  ScreenPoint origin_now_ = origin;
  // Stands for the prompt's picture; the scripted screen shows it unless a test paints over it.
  std::vector<std::uint32_t> picture_{0xFFFFFF, 0x2F6FED, 0xEEEEEE};
  ConsentPrompt prompt_{desktop_, PromptWindowHooks{[this] { ++destroyed_; }, [this] { return origin_now_; },
                                                    [this]() -> const std::vector<std::uint32_t>& { return picture_; }, {},
                                                    [this] { ++repaints_; }, {},
                                                    [this](std::uint32_t time) { return heard_(time); },
                                                    [this](std::uint32_t time) { return key_heard_(time); }}};
  // Whether the window had the press, or the key press, at a time: yes, unless a test takes it
  // from the window.
  std::function<bool(std::uint32_t)> heard_ = [](std::uint32_t) { return true; };
  std::function<bool(std::uint32_t)> key_heard_ = [](std::uint32_t) { return true; };
};

// Another program's grab on the prompt's own window takes the person's press with no word to the
// window: the device watch sees the click over the prompt, the window never had its press. A
// click on Don't allow then refuses from the device and any other is told as the mouse held; a
// press the window had, one on a covered prompt, one made off the prompt, or made-up input, is not
// another program's taking.
// A device's Escape that the window never heard (another program grabbed that key alone, or moved
// the keyboard's input to a window of its own) is still a refusal; one the window heard is its own
// to take, and any other key is nothing.
TEST_F(ConsentPromptTest, ADevicesEscapeTheWindowNeverHadStillRefuses) {
  struct Case {
    const char* what;
    bool escape;
    bool window_had_it;
    Answer answer;
  };
  for (const Case& c : {Case{"taken from the window", true, false, Answer::deny},
                        Case{"heard by the window", true, true, Answer::unset},
                        Case{"another key, taken", false, false, Answer::unset}}) {
    SCOPED_TRACE(c.what);
    prompt_.store(make_state());
    std::vector<std::uint32_t> asked;
    key_heard_ = [&](std::uint32_t time) {
      asked.push_back(time);
      return c.window_had_it;
    };
    prompt_.on_device_key({shown + 900, c.escape});
    EXPECT_EQ(prompt_.snapshot()->answer, c.answer);
    if (c.escape) {
      EXPECT_EQ(asked, std::vector<std::uint32_t>{shown + 900});
    }
  }
}

// A sound click on Allow in every way but that its mouse drives another program's pointer, not the
// one the prompt follows: it never allows, and is told when the window heard its press (the click
// was on the prompt); a click the window never had is no business of this rule.
TEST_F(ConsentPromptTest, AClickFromAMouseOnAnotherPointerNeverAllowsAndIsTold) {
  struct Case {
    const char* what;
    bool press_other, release_other, window_had_it;
    Answer answer;
    Notice notice;
  };
  for (const Case& c : {Case{"both on another pointer", true, true, true, Answer::unset, Notice::mouse_held},
                        Case{"moved onto it during the click", false, true, true, Answer::unset, Notice::mouse_held},
                        Case{"the prompt's own pointer", false, false, true, Answer::allow, Notice::none}}) {
    SCOPED_TRACE(c.what);
    prompt_.store(make_state());
    heard_ = [&](std::uint32_t) { return c.window_had_it; };
    desktop_.set_clock(shown + 1000);
    desktop_.set_pointer(std::pair{on_allow.x, on_allow.y});
    desktop_.send_button({ButtonEdge::press, on_allow.x, on_allow.y, shown + 1000, false, c.press_other});
    prompt_.on_window_press(on_allow.x - origin.x, on_allow.y - origin.y, shown + 1000);
    desktop_.send_button({ButtonEdge::release, on_allow.x, on_allow.y, shown + 1100, false, c.release_other});
    desktop_.set_clock(shown + 1110);
    prompt_.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, shown + 1100);
    EXPECT_EQ(answer(), c.answer);
    EXPECT_EQ(prompt_.snapshot()->notice, c.notice);
  }
}

TEST_F(ConsentPromptTest, APressTheWindowNeverHadIsToldAndDontAllowStillRefuses) {
  const ScreenPoint on_deny{origin.x + 223, origin.y + 152};
  const ScreenPoint off_prompt{origin.x - 20, origin.y + 152};
  struct Case {
    const char* what;
    bool window_had_it;
    ScreenPoint press_at;
    ScreenPoint release_at;
    bool covered;
    bool injected;
    Answer answer;
    Notice notice;
  };
  for (const Case& c : {
           Case{"taken on Allow", false, on_allow, on_allow, false, false, Answer::unset, Notice::mouse_held},
           Case{"taken on Don't allow", false, on_deny, on_deny, false, false, Answer::deny, Notice::none},
           Case{"pressed on Don't allow, released on Allow", false, on_deny, on_allow, false, false, Answer::unset,
                Notice::mouse_held},
           Case{"heard by the window", true, on_allow, on_allow, false, false, Answer::unset, Notice::none},
           Case{"on a covered prompt", false, on_deny, on_deny, true, false, Answer::unset, Notice::none},
           Case{"pressed off the prompt", false, off_prompt, on_deny, false, false, Answer::unset, Notice::none},
           Case{"made up", false, on_deny, on_deny, false, true, Answer::unset, Notice::none},
       }) {
    SCOPED_TRACE(c.what);
    prompt_.store(make_state());
    std::vector<std::uint32_t> asked;
    heard_ = [&](std::uint32_t time) {
      asked.push_back(time);
      return c.window_had_it;
    };
    if (c.covered) desktop_.add_window({200, {origin.x + 100, origin.y + 100, origin.x + 300, origin.y + 180}});
    desktop_.set_clock(shown + 1000);
    desktop_.set_pointer(std::pair{c.press_at.x, c.press_at.y});
    send(ButtonEdge::press, c.press_at, shown + 1000, c.injected);
    desktop_.set_pointer(std::pair{c.release_at.x, c.release_at.y});
    desktop_.set_clock(shown + 1100);
    send(ButtonEdge::release, c.release_at, shown + 1100, c.injected);
    EXPECT_EQ(answer(), c.answer);
    EXPECT_EQ(prompt_.snapshot()->notice, c.notice);
    if (c.window_had_it) {
      EXPECT_EQ(asked, std::vector<std::uint32_t>{shown + 1000}) << "the window was not asked for the watch's press";
    }
    if (c.covered) desktop_.remove_window(200);
  }
}

// A window no list of windows shows (the compositing overlay made to take input) lies over the
// prompt and takes the person's clicks itself. A click on Allow is told as the prompt covered, on
// its face (as covered during the click: the prompt cannot see that window go) and on standard error; standard error says so once while the cause stays, again only
// after another cause was said; a click on Don't allow still refuses, saying why.
TEST_F(ConsentPromptTest, AWindowTakingTheClicksOverThePromptIsToldOnceAsCoveringAndDontAllowRefuses) {
  constexpr std::uint64_t overlay = 999;
  const ScreenPoint on_deny{origin.x + 223, origin.y + 152};
  const std::string covering = "another program is covering the prompt with a window that takes its clicks and that "
                               "no list of windows shows, so the click did not count";
  const std::string held = "another program is holding the mouse, so the click did not reach the prompt";
  auto count = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  heard_ = [](std::uint32_t) { return false; };
  // A click the server handed to `taken_by` (0: to the prompt, whose window never heard it).
  auto taken_click = [&](ScreenPoint at, std::uint32_t time, std::uint64_t taken_by) {
    desktop_.set_pointer(std::pair{at.x, at.y});
    desktop_.set_clock(time);
    desktop_.send_button({ButtonEdge::press, at.x, at.y, time, false, false, taken_by});
    desktop_.set_clock(time + 100);
    desktop_.send_button({ButtonEdge::release, at.x, at.y, time + 100, false, false, taken_by});
  };
  ::testing::internal::CaptureStderr();
  taken_click(on_allow, shown + 1000, overlay);
  EXPECT_EQ(answer(), Answer::unset);
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::covered_during);
  taken_click(on_allow, shown + 2000, overlay);
  taken_click(on_allow, shown + 3000, overlay);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(said, covering), 1) << "said at each click while the cause stayed:\n" << said;
  EXPECT_EQ(count(said, held), 0) << "told in the held mouse's words:\n" << said;
  // Another cause in between (a grab the window never told of), then the covering window again.
  ::testing::internal::CaptureStderr();
  taken_click(on_allow, shown + 4000, 0);
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::mouse_held);
  taken_click(on_allow, shown + 5000, overlay);
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::covered_during);
  taken_click(on_deny, shown + 6000, overlay);
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(said, held), 1) << said;
  EXPECT_EQ(count(said, covering), 1) << "a cause said again after another was not said:\n" << said;
  EXPECT_NE(said.find("covering the prompt with a window that takes its clicks; the click on Don't allow was taken "
                      "from the device"),
            std::string::npos)
      << said;
  EXPECT_EQ(answer(), Answer::deny);
}

// Another program moves or resizes the prompt while the button is down on Don't allow, so that the
// press point lies in Allow at the new place: the press no longer counts and the arming delay
// starts again, whether a notice told of the change or only the release found it.
TEST_F(ConsentPromptTest, AChangeOfPlaceBetweenPressAndReleaseVoidsThePress) {
  const ScreenPoint on_deny{origin.x + 223, origin.y + 152};
  const ScreenPoint moved{on_deny.x - 360, on_deny.y - 152};  // Allow's middle under the press
  struct Case {
    const char* what;
    bool notice;
    std::int32_t width;
  };
  for (const Case& c : {Case{"moved, with a notice", true, 440}, Case{"moved, no notice", false, 440},
                        Case{"moved and resized", true, 500}}) {
    move_prompt(origin);
    prompt_.store(make_state());
    desktop_.set_clock(shown + 2000);
    send(ButtonEdge::press, on_deny, shown + 2000);
    prompt_.on_window_press(223, 152, shown + 2000);
    desktop_.set_clock(shown + 2040);
    move_prompt(moved, c.width);
    if (c.notice) desktop_.send_notice(WindowNotice::moved);
    send(ButtonEdge::release, on_deny, shown + 2100);
    desktop_.set_clock(shown + 2110);
    prompt_.on_button_release(360, 152, shown + 2100);
    EXPECT_EQ(answer(), Answer::unset) << c.what;
    EXPECT_FALSE(prompt_.snapshot()->press.valid) << c.what;
    EXPECT_GE(prompt_.snapshot()->shown_at, shown + 2040) << c.what << ": the arming delay starts again";
    // The person is told, and clicks again.
    EXPECT_EQ(prompt_.snapshot()->notice, Notice::early) << c.what;
    // A whole click on Allow at the new place, once the face with the notice is armed, counts.
    desktop_.set_clock(shown + 2200);
    prompt_.on_guard_timer();
    const std::uint32_t again = prompt_.snapshot()->shown_at + arming_delay_ms;
    send(ButtonEdge::press, on_deny, again);
    prompt_.on_window_press(360, 152, again);
    send(ButtonEdge::release, on_deny, again + 50);
    desktop_.set_clock(again + 60);
    prompt_.on_button_release(360, 152, again + 50);
    EXPECT_EQ(answer(), Answer::allow) << c.what;
  }
}

// A click that is the person's own in every way but that it came within the arming delay is told
// as early, on the face, so that the person clicks again; a click again once the prompt is armed
// counts. A click that is void for any other reason is never told as early: after another
// program's warp onto Allow it is told as the pointer changed.
TEST_F(ConsentPromptTest, AClickBeforeThePromptIsReadySaysSoAndAClickAgainCounts) {
  struct Case {
    const char* what;
    std::uint32_t press_after_shown;
    bool injected;
    std::optional<std::uint32_t> warp_after_shown;
    Notice said;
  };
  for (const Case& c : {Case{"at once", 10, false, std::nullopt, Notice::early},
                        Case{"just before armed", arming_delay_ms - 1, false, std::nullopt, Notice::early},
                        Case{"a made-up click", 10, true, std::nullopt, Notice::none},
                        Case{"after a warp onto Allow", 300, false, 200, Notice::cursor}}) {
    prompt_.store(make_state());
    if (c.warp_after_shown) prompt_.on_pointer_move({shown + *c.warp_after_shown, false});
    const std::uint32_t press = shown + c.press_after_shown;
    send(ButtonEdge::press, on_allow, press, c.injected);
    prompt_.on_window_press(on_allow.x - origin.x, on_allow.y - origin.y, press);
    send(ButtonEdge::release, on_allow, press + 100, c.injected);
    desktop_.set_clock(press + 110);
    prompt_.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, press + 100);
    EXPECT_EQ(answer(), Answer::unset) << c.what;
    EXPECT_EQ(prompt_.snapshot()->notice, c.said) << c.what;
  }
  // The person clicks again once the face with the notice has been seen for the arming delay.
  prompt_.store(make_state());
  click(shown + 10, shown + 110);
  ASSERT_EQ(prompt_.snapshot()->notice, Notice::early);
  desktop_.set_clock(shown + 400);
  prompt_.on_guard_timer();
  const std::uint32_t armed = prompt_.snapshot()->shown_at + arming_delay_ms;
  prompt_.on_pointer_move({armed - 100, true});
  click(armed, armed + 100);
  EXPECT_EQ(answer(), Answer::allow);
}

// A notice changes the prompt's face, and the toolkit draws the new face only when the machine
// and the server let it: seconds later on a busy one. A click on the old face meanwhile does not
// count and is told as early, on the face and on standard error, never dropped without a word;
// once the new face is on the screen and armed, a click counts. So too for a click before the
// first picture was drawn.
TEST_F(ConsentPromptTest, AClickBeforeThePromptsOwnFaceIsDrawnIsToldAsEarly) {
  for (const bool first_face : {false, true}) {
    SCOPED_TRACE(first_face ? "before the first picture was drawn" : "before a notice's face was drawn");
    desktop_.set_screen(picture_);
    std::vector<std::uint32_t> face = picture_;
    ConsentPrompt faced(desktop_, PromptWindowHooks{[] {}, [] { return origin; },
                                                    [&]() -> const std::vector<std::uint32_t>& { return face; }, {},
                                                    [] {}, [&] { face.back() ^= 0xFFu; }, // the notice's face
                                                    [](std::uint32_t) { return true; },
                                                    [](std::uint32_t) { return true; }});
    faced.store(make_state());
    faced.install_watches();
    auto click_at = [&](std::uint32_t press) {
      desktop_.set_clock(press);
      desktop_.send_button({ButtonEdge::press, on_allow.x, on_allow.y, press, false});
      faced.on_window_press(on_allow.x - origin.x, on_allow.y - origin.y, press);
      desktop_.send_button({ButtonEdge::release, on_allow.x, on_allow.y, press + 100, false});
      desktop_.set_clock(press + 110);
      faced.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, press + 100);
    };
    auto draw_face = [&] {
      desktop_.set_screen(face);
      faced.begin_own_paint();
      faced.end_own_paint();
    };
    std::uint32_t now = shown;
    ::testing::internal::CaptureStderr();
    if (first_face) {
      // Nothing of the prompt's own is on the screen yet.
      desktop_.set_screen(std::vector<std::uint32_t>{0, 0, 0});
    } else {
      draw_face();
      click_at(now + 10);  // early: the face changes to say so, and is not drawn yet
      ASSERT_EQ(faced.snapshot()->notice, Notice::early);
      ASSERT_NE(face, picture_);
    }
    now += 5000;  // long past the arming delay: only the undrawn face keeps the click from counting
    click_at(now);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(faced.final_answer(), Answer::unset);
    EXPECT_EQ(faced.snapshot()->notice, Notice::early);
    EXPECT_EQ(faced.snapshot()->told_press, now) << "the click on the undrawn face was not told: " << said;
    std::size_t told = 0;
    for (auto at = said.find("came before the prompt was ready"); at != std::string::npos;
         at = said.find("came before the prompt was ready", at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, first_face ? 1u : 2u) << "standard error did not tell each click: " << said;
    desktop_.set_clock(now += 200);
    draw_face();
    click_at(now + arming_delay_ms);
    EXPECT_EQ(faced.final_answer(), Answer::allow);
  }
}

// A person's click on Allow that the window heard and that does not count is told on the face and
// on standard error, whatever the reason, never dropped without a word.
TEST_F(ConsentPromptTest, EveryClickOnAllowThatDoesNotCountIsTold) {
  const std::uint32_t t = shown + 2000;
  const ScreenRect over_prompt{origin.x + 100, origin.y + 20, origin.x + 160, origin.y + 60};
  struct Case {
    const char* what;
    std::function<void(PromptState&)> before;  // on the stored state
    std::function<void()> at_press;            // after the press, before the release
    std::uint32_t held;
    Notice notice;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"held down too long", {}, {}, longest_hold_ms + 1, Notice::early, "held down too long"},
      {"made-up input during the click", {},
       [&] { send(ButtonEdge::release, on_allow, t + 50, true); }, 100, Notice::cursor,
       "made up mouse input during the click"},
      {"the mouse never brought the pointer there", [](PromptState& s) { s.device_move.reset(); }, {}, 100,
       Notice::early, "has not moved the pointer onto the prompt"},
      {"another program warped the pointer onto Allow", [&](PromptState& s) { s.program_move = t - 100; }, {}, 100,
       Notice::cursor, "moved the pointer onto the prompt"},
      // Gone by the release, or lifted off by the prompt as it tells the click: the face says what
      // happened during the click, never that a window is covering it now.
      {"a window covered the prompt at the press",
       [&](PromptState&) { desktop_.add_window({300, over_prompt}); }, [&] { desktop_.remove_window(300); }, 100,
       Notice::covered_during, "another window covered the prompt"},
      {"a window covers the prompt at the release", {}, [&] { desktop_.add_window({300, over_prompt}); }, 100,
       Notice::covered_during, "another window covered the prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PromptState state = make_state();
    if (c.before) c.before(state);
    prompt_.store(state);
    desktop_.set_clock(t);
    ::testing::internal::CaptureStderr();
    send(ButtonEdge::press, on_allow, t);
    prompt_.on_window_press(on_allow.x - origin.x, on_allow.y - origin.y, t);
    if (c.at_press) c.at_press();
    send(ButtonEdge::release, on_allow, t + c.held);
    desktop_.set_clock(t + c.held + 10);
    prompt_.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, t + c.held);
    const std::string said = ::testing::internal::GetCapturedStderr();
    desktop_.remove_window(300);
    EXPECT_EQ(answer(), Answer::unset);
    EXPECT_EQ(prompt_.snapshot()->notice, c.notice);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

// The watch's samples count only as the window's own click: its press on Allow at the same server
// time, and its release at the release's time. Another program may move the pointer between the
// button going down and the watch reading where it is; the window's events carry the server's
// points of that moment.
TEST_F(ConsentPromptTest, TheWatchsSamplesMustBeTheWindowsOwnClick) {
  struct Case {
    const char* what;
    bool window_press;
    ScreenPoint window_press_at;  // client point
    std::uint32_t window_press_time;
    std::uint32_t window_release_time;
    bool trusted;
  };
  const std::uint32_t t = shown + 1000;
  const std::vector<Case> cases = {
      {"the same click", true, {350, 150}, t, t + 100, true},
      {"the window's press was on Don't allow", true, {223, 152}, t, t + 100, false},
      {"the window's press was between the buttons", true, {293, 150}, t, t + 100, false},
      {"the window's press is of another click", true, {350, 150}, t - 1, t + 100, false},
      {"the window's release is of another click", true, {350, 150}, t, t + 101, false},
      {"no press of the window's own", false, {350, 150}, t, t + 100, false},
  };
  for (const auto& c : cases) {
    prompt_.store(make_state());
    send(ButtonEdge::press, on_allow, t);
    if (c.window_press) prompt_.on_window_press(c.window_press_at.x, c.window_press_at.y, c.window_press_time);
    send(ButtonEdge::release, on_allow, t + 100);
    desktop_.set_clock(t + 110);
    prompt_.on_button_release(350, 150, c.window_release_time);
    EXPECT_EQ(answer(), c.trusted ? Answer::allow : Answer::unset) << c.what;
  }
}

// A press counts only with the prompt where it was when the press was taken.
TEST_F(ConsentPromptTest, APressKeepsThePlaceItWasMadeAt) {
  send(ButtonEdge::press, on_allow, shown + 1000);
  prompt_.on_window_press(350, 150, shown + 1000);
  EXPECT_EQ(prompt_.snapshot()->press.origin, origin);
  EXPECT_FALSE(prompt_.click_is_trusted(origin.x + 1, origin.y, shown + 1000));
  send(ButtonEdge::release, on_allow, shown + 1050);
  prompt_.on_button_release(350, 150, shown + 1050);
  prompt_.store([&] {
    auto state = *prompt_.snapshot();
    state.answer = Answer::unset;
    return state;
  }());
  EXPECT_FALSE(prompt_.click_is_trusted(origin.x, origin.y - 1, shown + 1060));
  EXPECT_TRUE(prompt_.click_is_trusted(origin.x, origin.y, shown + 1060));
}

TEST_F(ConsentPromptTest, ArmsOnlyAfterTheShownAtDelay) {
  click(shown + 749, shown + 800);
  EXPECT_EQ(answer(), Answer::unset);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(prompt_.snapshot()->notice, Notice::early);
  face_without_notice();
  click(shown + 750, shown + 800);
  EXPECT_EQ(answer(), Answer::allow);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(ConsentPromptTest, EveryRaiseRestartsTheArmingDelay) {
  desktop_.set_clock(shown + 5000);
  prompt_.raise_prompt();
  EXPECT_EQ(prompt_.snapshot()->shown_at, shown + 5000);
  click(shown + 5749, shown + 5800);
  EXPECT_EQ(answer(), Answer::unset);
  face_without_notice();
  click(shown + 5750, shown + 5800);
  EXPECT_EQ(answer(), Answer::allow);
}

TEST_F(ConsentPromptTest, TrustRulesAtTheirBoundaries) {
  struct Case {
    const char* what;
    std::uint32_t press_time;
    std::uint32_t release_time;
    ScreenPoint press_at;
    ScreenPoint release_at;
    std::uint32_t handled_after;
    bool trusted;
  };
  const std::uint32_t t = shown + 1000;
  const std::vector<Case> cases = {
      {"held 5000 ms", t, t + 5000, on_allow, on_allow, 0, true},
      {"held 5001 ms", t, t + 5001, on_allow, on_allow, 0, false},
      {"handled 500 ms after the release", t, t + 10, on_allow, on_allow, 500, true},
      // The window's own release time stands for the handling, as the window system's message
      // time does: a thread kept busy by a loaded machine still counts the click.
      {"handled 501 ms after the release", t, t + 10, on_allow, on_allow, 501, true},
      {"handled 5000 ms after the release", t, t + 10, on_allow, on_allow, 5000, true},
      {"press at the button's left and top edge", t, t + 10, {origin.x + 300, origin.y + 134}, on_allow, 0, true},
      {"press at the last pixel", t, t + 10, {origin.x + 419, origin.y + 169}, on_allow, 0, true},
      {"press left of the button", t, t + 10, {origin.x + 299, origin.y + 150}, on_allow, 0, false},
      {"press at the right edge", t, t + 10, {origin.x + 420, origin.y + 150}, on_allow, 0, false},
      {"press above the button", t, t + 10, {origin.x + 350, origin.y + 133}, on_allow, 0, false},
      {"press at the bottom edge", t, t + 10, {origin.x + 350, origin.y + 170}, on_allow, 0, false},
      {"release outside the button", t, t + 10, on_allow, {origin.x + 200, origin.y + 150}, 0, false},
      {"release below the button", t, t + 10, on_allow, {origin.x + 350, origin.y + 170}, 0, false},
      {"release before the press", t, t - 1, on_allow, on_allow, 0, false},
  };
  for (const auto& c : cases) {
    prompt_.store(make_state());
    click(c.press_time, c.release_time, c.press_at, c.release_at, c.handled_after);
    EXPECT_EQ(answer(), c.trusted ? Answer::allow : Answer::unset) << c.what;
  }
}

// Drawing by another program over the prompt, or another cursor shown over it, within the arming
// delay before the press or during the click voids the press, whether or not a read-back caught it.
TEST_F(ConsentPromptTest, DrawingOrAnotherCursorWithinTheArmingDelayVoidsThePress) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> drawn_at;
    std::optional<std::uint32_t> cursor_at;
    bool trusted;
  };
  const std::uint32_t t = shown + 5000;
  const std::vector<Case> cases = {
      {"drawn 750 ms before the press", t - 750, std::nullopt, true},
      {"drawn 749 ms before the press", t - 749, std::nullopt, false},
      {"drawn at the press", t, std::nullopt, false},
      {"drawn during the click", t + 5, std::nullopt, false},
      {"another cursor 750 ms before the press", std::nullopt, t - 750, true},
      {"another cursor 749 ms before the press", std::nullopt, t - 749, false},
      {"another cursor during the click", std::nullopt, t + 5, false},
  };
  for (const auto& c : cases) {
    auto state = make_state();
    state.drawn_at = c.drawn_at;
    state.cursor_at = c.cursor_at;
    prompt_.store(state);
    click(t, t + 10);
    EXPECT_EQ(answer(), c.trusted ? Answer::allow : Answer::unset) << c.what;
  }
  // Told by the desktop: another program's drawing once the picture was seen, but not the prompt's
  // own painting.
  for (bool own : {false, true}) {
    auto state = make_state();
    state.seen_once = true;
    prompt_.store(state);
    if (own) prompt_.begin_own_paint();
    prompt_.on_drawn(t - 100);
    if (own) prompt_.end_own_paint();
    click(t, t + 10);
    EXPECT_EQ(answer(), own ? Answer::allow : Answer::unset) << (own ? "own painting" : "another's drawing");
  }
}

// Another program's hold of the server that ended within the arming delay before the press, or
// after it, voids the press, and the click on Allow is told as the screen held; one that ended
// longer ago does not. After a hold the prompt is armed again from its next read of the screen.
TEST_F(ConsentPromptTest, AHoldOfTheServerWithinTheArmingDelayVoidsThePressAndIsTold) {
  struct Case {
    const char* what;
    std::uint32_t held_until;
    bool trusted;
  };
  const std::uint32_t t = shown + 5000;
  for (const Case& c : {Case{"held until 750 ms before the press", t - 750, true},
                        Case{"held until 749 ms before the press", t - 749, false},
                        Case{"held over the press", t + 5, false},
                        Case{"held until long after the click", t + 3000, false}}) {
    prompt_.store(make_state());
    desktop_.set_clock(c.held_until);
    prompt_.on_server_held(c.held_until - 4000, c.held_until);
    EXPECT_FALSE(prompt_.snapshot()->on_screen) << c.what;
    prompt_.on_guard_timer();
    click(t, t + 10);
    const auto after = *prompt_.snapshot();
    EXPECT_EQ(after.answer, c.trusted ? Answer::allow : Answer::unset) << c.what;
    EXPECT_EQ(after.notice, c.trusted ? Notice::none : Notice::screen_held) << c.what;
  }
}

// A click during which another program cut the prompt's shape, and after which the server's answer
// came late (held by another program, or starved on a loaded machine), is told as the shape cut:
// the prompt saw the cut, and only inferred the hold. So too for a window that came over the prompt
// during the click, and for the pointer moved by another program: each is told as what was seen.
TEST_F(ConsentPromptTest, ACauseThePromptSawIsToldBeforeAHoldItInferred) {
  const std::uint32_t t = shown + 5000;
  struct Case {
    const char* what;
    std::function<void()> during;  // between the press and the release
    Notice notice;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"its shape cut and given back",
       [&] {
         prompt_.on_shape_changed(t + 3, true);
         prompt_.on_shape_changed(t + 6, false);
       },
       Notice::shape_cut, "changed the prompt's shape"},
      {"its shape cut and still cut", [&] { desktop_.find(prompt_id)->shape_whole = false; }, Notice::shape_cut,
       "changed the prompt's shape"},
      {"the pointer moved by another program",
       [&] {
         auto state = *prompt_.snapshot();
         state.program_move = t - 100;
         prompt_.store(state);
       },
       Notice::cursor, "moved the pointer onto the prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prompt_.store(make_state());
    desktop_.find(prompt_id)->shape_whole = true;
    desktop_.set_clock(t);
    ::testing::internal::CaptureStderr();
    send(ButtonEdge::press, on_allow, t);
    prompt_.on_window_press(on_allow.x - origin.x, on_allow.y - origin.y, t);
    c.during();
    prompt_.on_server_held(t + 1, t + 8);
    send(ButtonEdge::release, on_allow, t + 10);
    desktop_.set_clock(t + 20);
    prompt_.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, t + 10);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer(), Answer::unset);
    EXPECT_EQ(prompt_.snapshot()->notice, c.notice);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  desktop_.find(prompt_id)->shape_whole = true;
}

// The shape's notices can come out of order with the prompt's own questions: one stamped earlier
// than a cut already known never moves the cut's end back, and one stamped earlier than a cut
// given back long ago never brings it within the click.
TEST_F(ConsentPromptTest, AShapeNoticeWithAnOldTimeNeverMovesTheCutBack) {
  const std::uint32_t t = shown + 20000;
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, bool>> notices;  // server time, shaped
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"cut during the click, then an old notice", {{t + 3, true}, {t + 6, false}, {t - 9000, true}}, false},
      {"cut during the click, then an old given back", {{t + 3, true}, {t - 9000, false}}, false},
      {"cut long ago, then an older notice", {{t - 5000, true}, {t - 4000, false}, {t - 9000, true}}, true},
      {"cut long ago, then an older given back", {{t - 5000, true}, {t - 4000, false}, {t - 8000, false}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prompt_.store(make_state());
    desktop_.set_clock(t);
    send(ButtonEdge::press, on_allow, t);
    prompt_.on_window_press(on_allow.x - origin.x, on_allow.y - origin.y, t);
    for (const auto& [time, shaped] : c.notices) prompt_.on_shape_changed(time, shaped);
    ::testing::internal::CaptureStderr();
    send(ButtonEdge::release, on_allow, t + 10);
    desktop_.set_clock(t + 20);
    prompt_.on_button_release(on_allow.x - origin.x, on_allow.y - origin.y, t + 10);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer(), c.trusted ? Answer::allow : Answer::unset);
    EXPECT_EQ(prompt_.snapshot()->notice, c.trusted ? Notice::none : Notice::shape_cut);
  }
}

TEST_F(ConsentPromptTest, InjectedInputIsNeverTrusted) {
  for (bool press_injected : {true, false}) {
    prompt_.store(make_state());
    send(ButtonEdge::press, on_allow, shown + 1000, press_injected);
    prompt_.on_window_press(350, 150, shown + 1000);
    send(ButtonEdge::release, on_allow, shown + 1100, !press_injected);
    desktop_.set_clock(shown + 1110);
    prompt_.on_button_release(350, 150, shown + 1100);
    EXPECT_EQ(answer(), Answer::unset);
    EXPECT_FALSE(prompt_.snapshot()->press.valid == press_injected);
  }
}

// The watch's samples and the window's events are paired by the server's stamp of the one device
// event they come from. A press or release that a program made up at one of those stamps, handled
// before or after the device's own, or during the click, could be either: the click is void.
TEST_F(ConsentPromptTest, AMadeUpButtonEventAtOrWithinTheClicksStampsVoidsIt) {
  enum When { before_the_press, before_the_release };
  struct Made {
    ButtonEdge edge;
    std::uint32_t time;
    When handled;
  };
  struct Case {
    const char* what;
    std::vector<Made> made;
    bool trusted;
  };
  const std::uint32_t t = shown + 1000;
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"a program's press and release at the press's stamp, handled first",
       {{ButtonEdge::press, t, before_the_press}, {ButtonEdge::release, t, before_the_press}},
       false},
      {"a program's release during the click", {{ButtonEdge::release, t + 50, before_the_release}}, false},
      {"a program's release at the release's stamp, handled first",
       {{ButtonEdge::release, t + 100, before_the_release}},
       false},
      {"a program's press and release before the click",
       {{ButtonEdge::press, t - 1, before_the_press}, {ButtonEdge::release, t - 1, before_the_press}},
       true},
  };
  for (const auto& c : cases) {
    prompt_.store(make_state());
    auto made_up = [&](When when) {
      for (const Made& m : c.made)
        if (m.handled == when) send(m.edge, on_allow, m.time, true);
    };
    made_up(before_the_press);
    send(ButtonEdge::press, on_allow, t);
    prompt_.on_window_press(350, 150, t);
    made_up(before_the_release);
    send(ButtonEdge::release, on_allow, t + 100);
    desktop_.set_clock(t + 110);
    prompt_.on_button_release(350, 150, t + 100);
    EXPECT_EQ(answer(), c.trusted ? Answer::allow : Answer::unset) << c.what;
  }
}

TEST_F(ConsentPromptTest, ClockWrapsAround) {
  // Shown just before the clock wraps; the press comes 750 ms later, after the wrap.
  auto state = make_state();
  state.shown_at = 0xFFFFFF00u;
  prompt_.store(state);
  click(0xFFFFFF00u + 750, 0xFFFFFF00u + 800);
  EXPECT_EQ(answer(), Answer::allow);
  // A press and a release that straddle the wrap: one click held for 32 ms.
  state.shown_at = 0xFFFF0000u;
  prompt_.store(state);
  click(0xFFFFFFF0u, 0x00000010u);
  EXPECT_EQ(answer(), Answer::allow);
  // A release whose stamp is older than its press's, across the wrap or not, is of no click.
  for (auto [press, release] : {std::pair{0x00000010u, 0xFFFFFFF0u}, std::pair{shown + 1000, shown + 990}}) {
    state.shown_at = press - 1000;
    prompt_.store(state);
    click(press, release);
    EXPECT_EQ(answer(), Answer::unset) << press << " " << release;
  }
  // A press from before the prompt was shown (a wrapped difference) is not armed.
  state.shown_at = shown;
  prompt_.store(state);
  click(shown - 1, shown + 100);
  EXPECT_EQ(answer(), Answer::unset);
}

TEST_F(ConsentPromptTest, ReleasePointOwnedByAnotherWindowRaisesInstead) {
  // The prompt has moved away from where its client origin says; the point now shows the window
  // below it.
  desktop_.set_rect(prompt_id, {1000, 700, 1440, 890});
  click(shown + 1000, shown + 1100);
  EXPECT_EQ(answer(), Answer::unset);
  EXPECT_EQ(desktop_.raise_count(), 1);
  EXPECT_EQ(prompt_.snapshot()->shown_at, shown + 1110);
}

// A window of input only over the prompt shows nothing, so the person reads the prompt's face
// through it while it takes their clicks: the prompt lifts itself over it as over one that shows,
// unless its input shape is cut away to nothing (it takes no click).
TEST_F(ConsentPromptTest, GuardRaisesOnlyWhenCovered) {
  struct Case {
    const char* what;
    ScreenRect rect;
    bool visible;
    bool cloaked;
    bool covers;
    bool input_only = false;
    bool takes_input = true;
  };
  const ScreenRect own{origin.x, origin.y, origin.x + 440, origin.y + 190};
  const std::vector<Case> cases = {
      {"overlapping", {own.left + 100, own.top + 100, own.left + 200, own.top + 200}, true, false, true},
      {"one pixel of overlap", {own.right - 1, own.bottom - 1, own.right + 10, own.bottom + 10}, true, false, true},
      {"touching the right edge", {own.right, own.top, own.right + 100, own.bottom}, true, false, false},
      {"touching the top edge", {own.left, own.top - 50, own.right, own.top}, true, false, false},
      {"invisible", own, false, false, false},
      {"cloaked", own, true, true, false},
      {"of input only, over the whole prompt", {own.left - 20, own.top - 20, own.right + 20, own.bottom + 20}, true,
       false, true, true},
      {"of input only, over half of Allow", {own.left + 240, own.top + 100, own.right + 20, own.bottom}, true, false,
       true, true},
      {"of input only, beside", {own.right, own.top, own.right + 200, own.bottom}, true, false, false, true},
      {"of input only, unmapped", own, false, false, false, true},
      {"of input only, its input shape cut to nothing", own, true, false, false, true, false},
  };
  platform::DesktopWindow next = 200;
  for (const auto& c : cases) {
    const int raises = desktop_.raise_count();
    desktop_.add_window({next, c.rect, c.visible, c.cloaked, 0, true, c.input_only, c.takes_input});
    desktop_.advance_clock(1000);
    prompt_.on_guard_timer();
    EXPECT_EQ(desktop_.raise_count() - raises, c.covers ? 1 : 0) << c.what;
    if (c.covers) {
      EXPECT_EQ(prompt_.snapshot()->shown_at, desktop_.now_ms()) << c.what;
      EXPECT_EQ(desktop_.stack().back(), prompt_id) << c.what;
    }
    desktop_.remove_window(next++);
  }
}

TEST_F(ConsentPromptTest, MoreThan512WindowsAboveCountAsCovering) {
  for (platform::DesktopWindow id = 1000; id < 1512; ++id) desktop_.add_window({id, {0, 0, 1, 1}, false});
  prompt_.on_guard_timer();
  EXPECT_EQ(desktop_.raise_count(), 0) << "512 invisible windows above are all examined";
  desktop_.add_window({2000, {0, 0, 1, 1}, false});
  EXPECT_TRUE(prompt_.window_is_obscured(false, {}));
  const int queries = desktop_.facts_queries();
  prompt_.on_guard_timer();
  EXPECT_EQ(desktop_.raise_count(), 1);
  // 512 windows above, and the prompt's own place four times: compared with the one last seen,
  // walked from, kept at the raise and read back after it.
  EXPECT_LE(desktop_.facts_queries() - queries, 512 + 4) << "the 513th window is not examined";
  EXPECT_FALSE(prompt_.window_is_obscured(false, {})) << "the raise put the prompt above them";
}

TEST_F(ConsentPromptTest, WindowNoticesRunTheGuard) {
  for (auto kind : {WindowNotice::shown, WindowNotice::reordered, WindowNotice::moved, WindowNotice::uncloaked}) {
    ASSERT_TRUE(desktop_.has_notice_watch(kind));
    const int raises = desktop_.raise_count();
    desktop_.add_window({300, {origin.x, origin.y, origin.x + 10, origin.y + 10}});
    desktop_.send_notice(kind);
    EXPECT_EQ(desktop_.raise_count() - raises, 1);
    desktop_.remove_window(300);
    desktop_.send_notice(kind);
    EXPECT_EQ(desktop_.raise_count() - raises, 1) << "nothing covers: no raise";
  }
}

// A prompt whose own place cannot be read counts as covered: a window over its text is never
// overlooked, and no click on Allow is trusted.
TEST_F(ConsentPromptTest, APromptOfUnknownPlaceCountsAsCovered) {
  desktop_.remove_window(prompt_id);
  platform::ScreenRect place{origin.x, origin.y, origin.x + 440, origin.y + 190};
  desktop_.add_window({prompt_id, place, true, false, 0, /*rect_known=*/false});
  desktop_.add_window({300, {origin.x, origin.y, origin.x + 440, origin.y + 100}});  // over the heading only
  click(shown + 1000, shown + 1010);
  EXPECT_EQ(answer(), Answer::unset);
}

TEST_F(ConsentPromptTest, PressOnACoveredPromptStaysInvalid) {
  desktop_.add_window({300, {origin.x, origin.y, origin.x + 10, origin.y + 10}});
  desktop_.set_clock(shown + 2000);
  send(ButtonEdge::press, on_allow, shown + 2000);
  prompt_.on_window_press(350, 150, shown + 2000);
  auto state = prompt_.snapshot();
  EXPECT_FALSE(state->press.valid);
  EXPECT_EQ(state->shown_at, shown + 2000) << "the press restarts the arming delay";
  EXPECT_EQ(desktop_.raise_count(), 0) << "the press does not lift the prompt";
  desktop_.remove_window(300);
  send(ButtonEdge::release, on_allow, shown + 3000);
  desktop_.set_clock(shown + 3010);
  prompt_.on_button_release(350, 150, shown + 3000);
  EXPECT_EQ(answer(), Answer::unset);
}

TEST_F(ConsentPromptTest, WindowEventsAnswerOnce) {
  struct Case {
    const char* what;
    void (*act)(ConsentPrompt&);
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"escape", [](ConsentPrompt& p) { p.on_escape(); }, Answer::deny},
      {"close", [](ConsentPrompt& p) { p.on_close(); }, Answer::deny},
      {"timeout timer", [](ConsentPrompt& p) { p.on_timeout_timer(); }, Answer::timeout},
      {"deny button, first pixel", [](ConsentPrompt& p) { p.on_button_release(158, 134, 0); }, Answer::deny},
      {"deny button, last pixel", [](ConsentPrompt& p) { p.on_button_release(287, 169, 0); }, Answer::deny},
      {"between the buttons", [](ConsentPrompt& p) { p.on_button_release(290, 150, 0); }, Answer::unset},
      {"between the buttons", [](ConsentPrompt& p) { p.on_button_release(295, 150, 0); }, Answer::unset},
      {"right of the deny button", [](ConsentPrompt& p) { p.on_button_release(288, 150, 0); }, Answer::unset},
      {"left of the window (negative)", [](ConsentPrompt& p) { p.on_button_release(-65536 + 200, 150, 0); },
       Answer::deny},
      {"guard timer, nothing covers", [](ConsentPrompt& p) { p.on_guard_timer(); }, Answer::unset},
      {"a sent release on deny", [](ConsentPrompt& p) { p.on_sent_release(200, 150); }, Answer::deny},
      {"a sent release on allow", [](ConsentPrompt& p) { p.on_sent_release(350, 150); }, Answer::unset},
  };
  for (const auto& c : cases) {
    prompt_.store(make_state());
    destroyed_ = 0;
    c.act(prompt_);
    EXPECT_EQ(answer(), c.expected) << c.what;
    EXPECT_EQ(destroyed_, c.expected == Answer::unset ? 0 : 1) << c.what;
  }
}

TEST_F(ConsentPromptTest, FirstAnswerWins) {
  prompt_.on_escape();
  prompt_.on_timeout_timer();
  click(shown + 1000, shown + 1100);
  EXPECT_EQ(answer(), Answer::deny);
  EXPECT_EQ(destroyed_, 3) << "later answers only destroy the window";
  EXPECT_EQ(prompt_.final_answer(), Answer::deny);
}

TEST_F(ConsentPromptTest, DenyNeedsNoHardening) {
  // Covered, injected, unarmed: the Deny button still answers.
  desktop_.add_window({300, {origin.x, origin.y, origin.x + 440, origin.y + 190}});
  send(ButtonEdge::press, {origin.x + 200, origin.y + 150}, shown + 1, true);
  prompt_.on_button_release(200, 150, shown + 2);
  EXPECT_EQ(answer(), Answer::deny);
}

// A shown prompt over a scripted desktop that refuses what `refuse` makes it refuse (a watch the
// display could not give), before the prompt installs its watches.
struct PromptWithoutAWatch {
  explicit PromptWithoutAWatch(const std::function<void(testing::ScriptedDesktop&)>& refuse) {
    refuse(desktop);
    desktop.add_window({prompt_id, {origin.x, origin.y, origin.x + 440, origin.y + 190}});
    PromptState state;
    state.window = prompt_id;
    state.shown_at = shown;
    prompt.store(state);
  }
  testing::ScriptedDesktop desktop;
  int destroyed = 0;
  ConsentPrompt prompt{desktop, {[this] { ++destroyed; }, [] { return origin; }, {}, {}, {}, {}, {}, {}}};
};

TEST(ConsentPromptWithoutWatch, NoButtonWatchMeansNoAllow) {
  PromptWithoutAWatch without([](testing::ScriptedDesktop& d) {
    d.refuse_button_watch();
    d.refuse_notice(WindowNotice::uncloaked);
  });
  auto& desktop = without.desktop;
  auto& prompt = without.prompt;
  prompt.install_watches();
  EXPECT_FALSE(desktop.has_button_watch());
  EXPECT_TRUE(desktop.has_notice_watch(WindowNotice::moved));
  desktop.send_button({ButtonEdge::press, on_allow.x, on_allow.y, shown + 1000, false});
  prompt.on_window_press(350, 150, shown + 1000);
  desktop.send_button({ButtonEdge::release, on_allow.x, on_allow.y, shown + 1100, false});
  desktop.set_clock(shown + 1110);
  prompt.on_button_release(350, 150, shown + 1100);
  EXPECT_EQ(prompt.final_answer(), Answer::unset);
  prompt.on_button_release(200, 150, shown + 1200);
  EXPECT_EQ(prompt.final_answer(), Answer::deny);
}

// Without its watch of holds of the server (another program took every connection the display had
// left) the prompt would count a click made during a hold: it ends at once as Don't allow and says
// why, before any click.
TEST(ConsentPromptWithoutWatch, NoHoldWatchEndsThePromptAsDontAllowAndSaysWhy) {
  PromptWithoutAWatch without([](testing::ScriptedDesktop& d) { d.refuse_hold_watch(); });
  auto& prompt = without.prompt;
  const int& destroyed = without.destroyed;
  ::testing::internal::CaptureStderr();
  prompt.install_watches();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(prompt.final_answer(), Answer::deny);
  EXPECT_EQ(destroyed, 1);
  EXPECT_NE(said.find("cannot watch for holds of the screen (cannot open a second connection to the X display)"),
            std::string::npos)
      << said;
}

TEST(ConsentPromptWithoutState, EventsDoNothingAndTheAnswerIsDeny) {
  testing::ScriptedDesktop desktop;
  int destroyed = 0;
  ConsentPrompt prompt(desktop, {[&] { ++destroyed; }, [] { return origin; }, {}, {}, {}, {}, {}, {}});
  prompt.on_guard_timer();
  prompt.on_button_event({ButtonEdge::press, 1, 1, 1, false});
  EXPECT_FALSE(prompt.texts().has_value());
  EXPECT_EQ(prompt.final_answer(), Answer::deny);
  EXPECT_EQ(desktop.raise_count(), 0);
  EXPECT_STREQ(answer_word(Answer::unset), "deny");
  EXPECT_STREQ(answer_word(Answer::allow), "allow");
  EXPECT_STREQ(answer_word(Answer::timeout), "timeout");
}

TEST(ConsentPromptDeathTest, NestedUseOfTheStateEndsTheProcess) {
  testing::ScriptedDesktop desktop;
  ConsentPrompt prompt(desktop, {});
  EXPECT_DEATH(prompt.with_state([&](PromptState*) { return prompt.final_answer(); }), "internal fault");
}

TEST_F(ConsentPromptTest, StopsWatching) {
  EXPECT_TRUE(desktop_.has_button_watch());
  prompt_.remove_watches();
  EXPECT_FALSE(desktop_.has_button_watch());
  EXPECT_FALSE(desktop_.has_notice_watch(WindowNotice::shown));
}

}  // namespace
}  // namespace quelby::consent_prompt

namespace quelby::consent_prompt {
namespace {

// What the screen shows and how the pointer got there: each case one click on Allow well past the
// arming delay, with one thing another program did.
TEST_F(ConsentPromptTest, AClickCountsOnlyOnThePromptsOwnPictureAndTheDevicesOwnPointer) {
  const std::uint32_t t = shown + 2000;
  const std::vector<std::uint32_t> painted_over{0xFFFFFF, 0xEEEEEE, 0x2F6FED};
  struct Case {
    const char* what;
    std::function<void()> before_press;
    std::function<void()> between;  // after the press, before the release
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, [] {}, true},
      {"the buttons painted over, at the press", [&] { desktop_.set_screen(painted_over); }, [] {}, false},
      {"the buttons painted over, at the release", [] {}, [&] { desktop_.set_screen(painted_over); }, false},
      {"the screen cannot be read", [&] { desktop_.set_screen(std::nullopt); }, [] {}, false},
      {"a window inside the prompt", [&] { desktop_.set_windows_inside(prompt_id, {777}); }, [] {}, false},
      {"the prompt partly off its work area", [&] { move_prompt({-300, -134}); }, [] {}, false},
      {"the prompt under the panel",
       [&] {
         desktop_.set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}});
         move_prompt({500, 900});
       },
       [] {}, false},
      {"a program moved the pointer just before",
       [&] { desktop_.send_pointer_move({t - 80, false}); }, [] {}, false},
      {"a program moved the pointer, then the device", [&] {
         desktop_.send_pointer_move({t - 300, false});
         desktop_.send_pointer_move({t - 200, true});
       }, [] {}, false},
      {"a program moved the pointer long before, then the device", [&] {
         desktop_.send_pointer_move({t - 1500, false});
         desktop_.send_pointer_move({t - 200, true});
       }, [] {}, true},
      {"a program moved the pointer long before, the device never", [&] {
         desktop_.send_pointer_move({t - 1500, false});
       }, [] {}, false},
      {"a program moved the pointer during the click", [] {}, [&] { desktop_.send_pointer_move({t + 50, false}); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop_.set_screen(picture_);
    desktop_.set_windows_inside(prompt_id, {});
    desktop_.set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}});
    move_prompt(origin);
    prompt_.store(make_state());
    desktop_.set_clock(t);
    c.before_press();
    const ScreenPoint at{origin_now_.x + 350, origin_now_.y + 150};
    send(ButtonEdge::press, at, t);
    prompt_.on_window_press(350, 150, t);
    c.between();
    send(ButtonEdge::release, at, t + 100);
    desktop_.set_clock(t + 110);
    prompt_.on_button_release(350, 150, t + 100);
    EXPECT_EQ(answer(), c.trusted ? Answer::allow : Answer::unset);
  }
}

// The arming delay counts from the first time the screen is seen showing the picture, not from the
// map: a picture held back (a server grab, a slow first paint) arms later, and a guard tick that
// finds it painted over disarms and draws it again.
// A compositing manager shows the prompt's frame a moment after the prompt drew it: the first
// drawing reported after a frame the screen did not show yet has the screen read at once, and the
// arming delay counts from that read, not from the next guard tick, which a loaded machine delays.
TEST_F(ConsentPromptTest, AFrameShownLateIsReadWhenItsDrawingIsReported) {
  PromptState state = make_state();
  state.on_screen = false;
  prompt_.store(state);
  desktop_.set_screen(std::vector<std::uint32_t>{1, 2, 3});
  desktop_.set_clock(shown + 100);
  prompt_.begin_own_paint();
  prompt_.end_own_paint();
  EXPECT_FALSE(prompt_.snapshot()->on_screen);
  desktop_.set_screen(picture_);
  desktop_.set_clock(shown + 130);
  prompt_.on_drawn(shown + 130);
  EXPECT_TRUE(prompt_.snapshot()->on_screen);
  EXPECT_EQ(prompt_.snapshot()->shown_at, shown + 130);
  click(shown + 130 + arming_delay_ms, shown + 130 + arming_delay_ms + 60);
  EXPECT_EQ(answer(), Answer::allow);
}

// Under a compositing manager the prompt's own frame reaches the screen by the manager's drawing,
// told after the frame: the read at that report starts the arming delay, so a click within the
// delay is told as early, not as another program's drawing. Drawing that leaves other pixels there,
// or any later drawing, is still another program's.
TEST_F(ConsentPromptTest, TheFirstDrawingAfterAFrameThatShowsItArmsFromItsReadAndIsNoOnesDrawing) {
  struct Case {
    const char* what;
    bool shows_after;   // the screen shows the picture at the read after the drawing
    bool second;        // the drawing is the second after the frame
    Notice said;
  };
  for (const Case& c : {Case{"the frame presented", true, false, Notice::early},
                        Case{"other pixels after it", false, false, Notice::drawn},
                        Case{"a second drawing", true, true, Notice::drawn}}) {
    prompt_.store(make_state());
    desktop_.set_screen(picture_);
    desktop_.set_clock(shown + 2000);
    prompt_.begin_own_paint();
    prompt_.end_own_paint();
    desktop_.set_screen(c.shows_after ? std::optional{picture_} : std::optional{std::vector<std::uint32_t>{1, 2, 3}});
    desktop_.set_clock(shown + 2040);
    prompt_.on_drawn(shown + 2030);
    if (c.second) {
      desktop_.set_clock(shown + 2060);
      prompt_.on_drawn(shown + 2050);
    }
    desktop_.set_screen(picture_);
    desktop_.set_clock(shown + 2100);
    prompt_.check_screen(false);
    click(shown + 2300, shown + 2400);
    EXPECT_EQ(answer(), Answer::unset) << c.what;
    EXPECT_EQ(prompt_.snapshot()->notice, c.said) << c.what;
  }
}

TEST_F(ConsentPromptTest, ArmingStartsWhenTheScreenFirstShowsThePicture) {
  PromptState state = make_state();
  state.on_screen = false;
  prompt_.store(state);
  desktop_.set_screen(std::nullopt);
  desktop_.set_clock(shown + 1500);
  prompt_.on_guard_timer();
  EXPECT_FALSE(prompt_.snapshot()->on_screen);
  EXPECT_EQ(repaints_, 1) << "a picture not on the screen is drawn again";
  desktop_.set_screen(picture_);
  desktop_.set_clock(shown + 1600);
  prompt_.check_screen(false);
  EXPECT_TRUE(prompt_.snapshot()->on_screen);
  EXPECT_EQ(prompt_.snapshot()->shown_at, shown + 1600);
  // A click made while the screen showed something else, at a time after the map by more than the
  // delay but before the picture came: nothing.
  click(shown + 1550, shown + 1650);
  EXPECT_EQ(answer(), Answer::unset);
  click(shown + 1600 + arming_delay_ms - 1, shown + 1600 + arming_delay_ms + 50);
  EXPECT_EQ(answer(), Answer::unset) << "one millisecond early";
  // Painted over at a guard tick: disarmed and drawn again; armed again only the delay after.
  desktop_.set_screen(std::vector<std::uint32_t>{1, 2, 3});
  desktop_.set_clock(shown + 3000);
  prompt_.on_guard_timer();
  EXPECT_FALSE(prompt_.snapshot()->on_screen);
  EXPECT_EQ(repaints_, 2);
  desktop_.set_screen(picture_);
  desktop_.set_clock(shown + 3250);
  prompt_.on_guard_timer();
  EXPECT_EQ(prompt_.snapshot()->shown_at, shown + 3250);
  click(shown + 3250 + arming_delay_ms, shown + 3250 + arming_delay_ms + 60);
  EXPECT_EQ(answer(), Answer::allow);
}

}  // namespace
}  // namespace quelby::consent_prompt
