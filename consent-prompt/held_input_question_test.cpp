// The question whether another program holds the person's input, shared by the consent prompt and
// the Host's dialogs, against a private display: asking it never takes a press meant for another
// program, whenever the press comes.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <poll.h>

#include "consent-prompt/held_input_displays_for_tests.hpp"
#include "platform/desktop_windows.hpp"
#include "platform/desktop_windows_for_tests.hpp"
#include "platform/x11_input_grabs.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
#include "testing/x_turn_counter.hpp"
// After the test framework: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using quelby::held_input_tests::parent_of;
using quelby::held_input_tests::server_now;

// What the person presses over and over, and the press after the question that tells the end of
// what the other program heard.
struct PersonsPress {
  const char* name;
  bool key;  // Return with the other program's window focused; else the left button over it.
};
void PrintTo(const PersonsPress& press, std::ostream* out) { *out << press.name; }

class HeldInputQuestionTest : public quelby::held_input_tests::RelayedQuestionTest,
                              public ::testing::WithParamInterface<PersonsPress> {
 protected:
  void SetUp() override {
    RelayedQuestionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(person_, &event, &error, &major, &minor)) << "the display has no XTEST";
  }
};

// Another program's window covers the screen and has the focus; the person presses the left button
// or Return on it before each request of the question reaches the server (between the grabs the
// question sets up and their end too). The other program hears every press and every release.
TEST_P(HeldInputQuestionTest, APressMadeWhileTheQuestionIsAskedReachesTheProgramItWasMadeFor) {
  const bool key = GetParam().key;
  const Window root = DefaultRootWindow(other_);
  const Window window = quelby::held_input_tests::shown_over_the_screen(other_, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XSetInputFocus(other_, window, RevertToParent, CurrentTime);
  XSync(other_, False);
  XWarpPointer(person_, None, root, 0, 0, 0, 0, 100, 100);
  XSync(person_, False);
  const unsigned pressed = key ? XKeysymToKeycode(person_, XK_Return) : Button1;
  const unsigned last = key ? XKeysymToKeycode(person_, XK_a) : Button3;
  ASSERT_NE(pressed, 0u);
  ASSERT_NE(last, 0u);
  const std::uint32_t now = server_now(other_);
  const quelby::platform::HeldInputQuestion everything{.pointer = true, .keyboard = true, .set_up_beforehand = true};
  // Once with nothing pressed: the connection's first question asks what it asks once.
  ASSERT_FALSE(quelby::platform::input_held_elsewhere(asking_, DefaultRootWindow(asking_), now, everything).any());
  int made = 0;
  relay_->before_each_request([&] {
    press_and_release(key, pressed);
    ++made;
  });
  const auto held = quelby::platform::input_held_elsewhere(asking_, DefaultRootWindow(asking_), now, everything);
  relay_->before_each_request(nullptr);
  EXPECT_FALSE(held.any()) << "the question took its own grabs for another program's";
  ASSERT_GT(made, 1) << "the question went to the server in fewer requests than it has";
  press_and_release(key, last);
  const auto heard = quelby::held_input_tests::heard_until(other_, pressed, last);
  ASSERT_TRUE(heard.ended) << "the other program never heard the press made after the question";
  EXPECT_EQ(heard.presses, made) << "presses made while the question was asked were taken from the other program";
  EXPECT_EQ(heard.releases, made) << "releases made while the question was asked were taken from the other program";
}

// Two programs ask at once (two of the Host's dialogs, or a dialog and another program of its
// kind): the second question comes between two requests of the first, at each point of the first
// in turn, and the first goes on once the second has had its answers to what it asked first.
// Nothing else holds the input, so neither may answer that something does.
TEST_P(HeldInputQuestionTest, TwoQuestionsAskedAtOnceEachAnswerNothingHeld) {
  if (GetParam().key) GTEST_SKIP() << "the question is the same whatever the person presses";
  quelby::testing::XTurnCounter second_relay(std::stoi(display_.name().substr(1)));
  if (second_relay.name().empty()) GTEST_SKIP() << "no free local display number for the second relaying display";
  Display* second = XOpenDisplay(second_relay.name().c_str());
  ASSERT_TRUE(second != nullptr);
  const quelby::platform::HeldInputQuestion everything{.pointer = true, .keyboard = true, .set_up_beforehand = true};
  const std::uint32_t now = server_now(other_);
  const auto ask = [&](Display* d) { return quelby::platform::input_held_elsewhere(d, DefaultRootWindow(d), now, everything); };
  ASSERT_FALSE(ask(asking_).any());
  ASSERT_FALSE(ask(second).any());
  // How many requests a whole question sends when nothing is refused, on each connection.
  std::atomic<int> first_requests = 0, second_requests = 0;
  relay_->before_each_request([&] { ++first_requests; });
  second_relay.before_each_request([&] { ++second_requests; });
  ASSERT_FALSE(ask(asking_).any());
  ASSERT_FALSE(ask(second).any());
  relay_->before_each_request(nullptr);
  second_relay.before_each_request(nullptr);
  const int first_whole = first_requests, second_whole = second_requests;
  ASSERT_GT(first_whole, 1);
  int held_for_first = 0, held_for_second = 0;
  for (int at = 1; at <= first_whole; ++at) {
    std::atomic<bool> first_done = false, second_answered_first = false;
    std::thread second_question;
    quelby::platform::InputHeldElsewhere second_held;
    first_requests = 0;
    second_requests = 0;
    // The second question's last request of a question with nothing refused, or its first asked
    // again after a pause: either comes once its first answers came. The first question goes on
    // then, and the second's asking again waits until the first is done.
    second_relay.before_each_request([&] {
      if (++second_requests != second_whole) return;
      second_answered_first = true;
      (void)quelby::testing::eventually([&] { return first_done.load(); }, quelby::testing::eventually_limit,
                                        std::chrono::milliseconds(1));
    });
    relay_->before_each_request([&] {
      if (++first_requests != at) return;
      second_question = std::thread([&] { second_held = ask(second); });
      (void)quelby::testing::eventually([&] { return second_answered_first.load(); },
                                        quelby::testing::eventually_limit, std::chrono::milliseconds(1));
    });
    const auto first_held = ask(asking_);
    relay_->before_each_request(nullptr);
    first_done = true;
    if (second_question.joinable()) second_question.join();
    second_relay.before_each_request(nullptr);
    held_for_first += first_held.any() ? 1 : 0;
    held_for_second += second_held.any() ? 1 : 0;
    // Asked once more with nothing under way: two questions colliding at the first asking of two
    // questions running is all but never seen, and is told as a program holding the grabs.
    ASSERT_FALSE(ask(second).any()) << "at point " << at;
  }
  XCloseDisplay(second);
  EXPECT_EQ(held_for_first, 0) << "of " << first_whole << " points, the first question took the second's grabs "
                               << "for another program's at " << held_for_first;
  EXPECT_EQ(held_for_second, 0) << "of " << first_whole << " points, the second question took the first's grabs "
                                << "for another program's at " << held_for_second;
}

// A grab another question holds for a moment, as two questions colliding leave it: taken on
// `d` (core requests), or let go.
struct MomentaryGrab {
  const char* name;
  bool key;  // Return with no modifier; else the left button with none.
};
void take_or_let_go(Display* d, const MomentaryGrab& grab, bool take) {
  const Window root = DefaultRootWindow(d);
  const int enter = static_cast<int>(XKeysymToKeycode(d, XK_Return));
  if (grab.key && take) XGrabKey(d, enter, 0, root, False, GrabModeAsync, GrabModeAsync);
  if (grab.key && !take) XUngrabKey(d, enter, 0, root);
  if (!grab.key && take) {
    XGrabButton(d, Button1, 0, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None);
  }
  if (!grab.key && !take) XUngrabButton(d, Button1, 0, root);
  XSync(d, False);
}

struct CollisionsRunning {
  const char* name;
  MomentaryGrab first, second;
};
void PrintTo(const CollisionsRunning& row, std::ostream* out) { *out << row.name; }

class HeldInputCollisionsTest : public quelby::held_input_tests::RelayedQuestionTest,
                                public ::testing::WithParamInterface<CollisionsRunning> {};

// Two questions on one connection in a row each meet another question's grab at their first
// asking, gone before they ask again, as when two programs' questions collide twice running: on a
// different grab each time, which is how colliding questions meet. Neither question is told as
// held: only the same grab refused at two first askings running counts as a holder that lets go
// while it sees a question.
TEST_P(HeldInputCollisionsTest, AnotherQuestionMetOnADifferentGrabEachTimeIsNoHold) {
  const std::uint32_t now = server_now(other_);
  // The first asking's requests: the answer to its last one is read before any grab is asked again.
  const int whole = requests_of_a_whole_question(now);
  ASSERT_GT(whole, 1);
  int requests = 0;
  for (const MomentaryGrab& grab : {GetParam().first, GetParam().second}) {
    SCOPED_TRACE(grab.name);
    requests = 0;
    take_or_let_go(other_, grab, true);
    relay_->before_each_request([&] {
      if (++requests != whole) return;
      ASSERT_TRUE(quelby::testing::eventually([&] { return relay_->server_read_all(); },
                                              quelby::testing::eventually_limit, std::chrono::milliseconds(1)));
      take_or_let_go(other_, grab, false);
    });
    const auto told = ask(now);
    relay_->before_each_request(nullptr);
    EXPECT_GT(requests, whole) << "the grab held for a moment was not refused, so never asked again";
    EXPECT_FALSE(told.any()) << "another question's grab, gone when asked again, was taken for a hold";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grabs, HeldInputCollisionsTest,
    ::testing::Values(CollisionsRunning{"LeftButtonThenReturn", {"the left button", false}, {"Return", true}},
                      CollisionsRunning{"ReturnThenLeftButton", {"Return", true}, {"the left button", false}}),
    [](const ::testing::TestParamInfo<CollisionsRunning>& info) { return std::string(info.param.name); });

// The asking program is ended (its display connection killed by another program) at each point
// between two requests of its question in turn, right after the person pressed Return or the left
// button: the press and its release still reach the program it was made for, and the keyboard and
// mouse work afterwards. The one point the server gives no way around: the press came after a grab
// that freezes what it takes and before its let-go, so the grab took it and froze the device, and
// only the asker could hand it on. That point is one request long for each such grab that takes
// this press (the core key grab and the input extension's, with no lock modifier on), and the
// press is lost there; a release is then lost too, or comes alone, which the program it was made
// for takes as no press.
TEST_P(HeldInputQuestionTest, APressFrozenForAQuestionWhoseAskerEndsStillReachesTheProgram) {
  const bool key = GetParam().key;
  const Window root = DefaultRootWindow(other_);
  const Window window = quelby::held_input_tests::shown_over_the_screen(other_, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XSetInputFocus(other_, window, RevertToParent, CurrentTime);
  XSync(other_, False);
  XWarpPointer(person_, None, root, 0, 0, 0, 0, 100, 100);
  XSync(person_, False);
  const unsigned pressed = key ? XKeysymToKeycode(person_, XK_Return) : Button1;
  const unsigned last = key ? XKeysymToKeycode(person_, XK_a) : Button3;
  ASSERT_NE(pressed, 0u);
  ASSERT_NE(last, 0u);
  const auto press = [&](unsigned what, bool down) {
    if (key) {
      XTestFakeKeyEvent(person_, what, down ? True : False, CurrentTime);
    } else {
      XTestFakeButtonEvent(person_, what, down ? True : False, CurrentTime);
    }
    XSync(person_, False);
  };
  const std::uint32_t now = server_now(other_);
  const quelby::platform::HeldInputQuestion everything{.pointer = true, .keyboard = true, .set_up_beforehand = true};
  int lost_at = 0, points = 0;
  for (int at = 1;; ++at) {
    if (asking_ == nullptr) asking_ = XOpenDisplay(relay_->name().c_str());
    ASSERT_TRUE(asking_ != nullptr);
    // Once with nothing pressed: the connection's first question asks what it asks once.
    ASSERT_FALSE(quelby::platform::input_held_elsewhere(asking_, DefaultRootWindow(asking_), now, everything).any());
    // A resource of the asking connection, by which another client ends it.
    const Window asker_resource = XCreateSimpleWindow(asking_, DefaultRootWindow(asking_), 0, 0, 1, 1, 0, 0, 0);
    XSync(asking_, False);
    int requests = 0;
    bool ended = false;
    relay_->before_each_request([&] {
      if (++requests != at || ended) return;
      // The press comes after the requests handed on before, not amid them.
      ASSERT_TRUE(quelby::testing::eventually([&] { return relay_->server_read_all(); },
                                              quelby::testing::eventually_limit, std::chrono::milliseconds(1)));
      XSync(other_, False);
      XSync(person_, False);
      press(pressed, true);
      XKillClient(person_, asker_resource);
      XSync(person_, False);
      press(pressed, false);
      ended = true;
    });
    (void)quelby::platform::input_held_elsewhere(asking_, DefaultRootWindow(asking_), now, everything);
    relay_->before_each_request(nullptr);
    if (!ended) break;  // the question sent fewer requests than `at`: every point was tried
    ++points;
    // Ended by the server; closing it again would end this program. Its Xlib state is left, and
    // the leak check is told so.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(asking_);
#endif
    asking_ = nullptr;
    press(last, true);
    press(last, false);
    int presses = 0, releases = 0;
    const bool heard_last = quelby::testing::eventually([&] {
      while (XPending(other_) > 0) {
        XEvent e{};
        XNextEvent(other_, &e);
        const bool down = e.type == ButtonPress || e.type == KeyPress;
        const bool up = e.type == ButtonRelease || e.type == KeyRelease;
        const unsigned what = e.type == ButtonPress || e.type == ButtonRelease ? e.xbutton.button : e.xkey.keycode;
        if (down && what == last) return true;
        if (what != pressed) continue;
        presses += down ? 1 : 0;
        releases += up ? 1 : 0;
      }
      return false;
    });
    ASSERT_TRUE(heard_last) << "the " << (key ? "keyboard" : "mouse") << " stayed frozen after the asking program "
                            << "ended before request " << at;
    if (presses == 1) {
      EXPECT_EQ(releases, 1) << "the release was lost before request " << at;
    } else {
      EXPECT_EQ(presses, 0) << "before request " << at;
      EXPECT_LE(releases, 1) << "before request " << at;
      ++lost_at;
    }
  }
  ASSERT_GT(points, 1);
  EXPECT_LE(lost_at, key ? 2 : 1) << "of " << points << " points at which the asking program was ended, the press "
                                  << "a grab froze was lost with it at " << lost_at;
}

INSTANTIATE_TEST_SUITE_P(Person, HeldInputQuestionTest,
                         ::testing::Values(PersonsPress{"LeftButton", false}, PersonsPress{"EnterKey", true}),
                         [](const ::testing::TestParamInfo<PersonsPress>& info) { return info.param.name; });

// The window a question confines its button's grab to stays made for the asking connection; another
// program shows it on the screen, destroys it or moves it under a window of its own, between two questions
// (any client may). The next question still takes no press meant for another program, tells the change, and
// still tells another program's grab.
enum class WindowChange { shown, destroyed, moved_under };
struct Tampering {
  const char* name;
  WindowChange change;
};
void PrintTo(const Tampering& row, std::ostream* out) { *out << row.name; }

class HeldInputTamperedWindowTest : public quelby::held_input_tests::RelayedQuestionTest,
                                    public ::testing::WithParamInterface<Tampering> {
 protected:
  // The asking connection's windows on the root window, by the others' list of it.
  std::vector<Window> askers_windows() {
    Window root_back = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> windows;
    if (XQueryTree(other_, DefaultRootWindow(other_), &root_back, &parent, &children, &count) == 0) return windows;
    for (unsigned n = 0; n < count; ++n) {
      if ((children[n] & ~0x1fffffUL) == (asking_window_ & ~0x1fffffUL)) windows.push_back(children[n]);
    }
    XFree(children);
    return windows;
  }
  void tamper() {
    for (const Window w : askers_windows()) {
      if (w == asking_window_) continue;
      if (GetParam().change == WindowChange::destroyed) {
        XDestroyWindow(other_, w);
      } else if (GetParam().change == WindowChange::moved_under) {
        // Under a hidden window of the other program's, which it may show whenever it likes.
        const Window parent = XCreateWindow(other_, DefaultRootWindow(other_), 300, 300, 20, 20, 0, CopyFromParent,
                                            InputOnly, CopyFromParent, 0, nullptr);
        XReparentWindow(other_, w, parent, 0, 0);
      } else {
        // Shown on the screen, away from the pointer: a grab confined to a window off the screen
        // never starts.
        XMoveResizeWindow(other_, w, 300, 300, 20, 20);
        XMapWindow(other_, w);
      }
    }
    XSync(other_, False);
  }
  // A window of the asking connection's, kept to tell its windows by their ids.
  Window asking_window_ = 0;
};

TEST_P(HeldInputTamperedWindowTest, AQuestionAfterItsWindowWasChangedTakesNoPressAndTellsTheChangeAndAGrab) {
  asking_window_ = XCreateWindow(asking_, DefaultRootWindow(asking_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                 CopyFromParent, 0, nullptr);
  XSync(asking_, False);
  const Window root = DefaultRootWindow(other_);
  quelby::held_input_tests::shown_over_the_screen(other_, ButtonPressMask | ButtonReleaseMask);
  XWarpPointer(person_, None, root, 0, 0, 0, 0, 100, 100);
  XSync(person_, False);
  const std::uint32_t now = server_now(other_);
  ASSERT_FALSE(ask(now).any());
  ASSERT_GT(askers_windows().size(), 1u) << "the question kept no window of its own";
  tamper();
  int made = 0;
  relay_->before_each_request([&] {
    press_and_release(false, Button1);
    ++made;
  });
  const auto held = ask(now);
  relay_->before_each_request(nullptr);
  EXPECT_TRUE(held.question_window_changed) << "the question missed its window changed by another program";
  EXPECT_FALSE(held.pointer || held.keyboard || held.button || held.key)
      << "the question took its own grabs for another program's";
  press_and_release(false, Button3);
  const auto heard = quelby::held_input_tests::heard_until(other_, Button1, Button3);
  ASSERT_TRUE(heard.ended) << "the other program never heard the press made after the question";
  EXPECT_EQ(heard.presses, made) << "presses made while the question was asked were taken from the other program";
  // Once more, with the left button's grab held by another program meanwhile.
  tamper();
  Display* holder = XOpenDisplay(nullptr);
  ASSERT_TRUE(holder != nullptr);
  XGrabButton(holder, Button1, AnyModifier, DefaultRootWindow(holder), False, ButtonPressMask, GrabModeAsync,
              GrabModeAsync, None, None);
  XSync(holder, False);
  EXPECT_TRUE(ask(now).button) << "the left button's grab was missed";
  XCloseDisplay(holder);
}

// The window changed again between the question's look at it and the grabs confined to it: a grab
// held by another program is still told.
TEST_P(HeldInputTamperedWindowTest, AGrabIsToldWhenTheWindowIsChangedBetweenTheLookAndTheGrabs) {
  asking_window_ = XCreateWindow(asking_, DefaultRootWindow(asking_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                 CopyFromParent, 0, nullptr);
  XSync(asking_, False);
  const std::uint32_t now = server_now(other_);
  ASSERT_FALSE(ask(now).any());
  ASSERT_GT(askers_windows().size(), 1u) << "the question kept no window of its own";
  Display* holder = XOpenDisplay(nullptr);
  ASSERT_TRUE(holder != nullptr);
  XGrabButton(holder, Button1, AnyModifier, DefaultRootWindow(holder), False, ButtonPressMask, GrabModeAsync,
              GrabModeAsync, None, None);
  XSync(holder, False);
  relay_->before_each_request([&] {
    // What the question sent before (a window it made) is carried out before the change.
    quelby::testing::eventually([&] { return relay_->server_read_all(); });
    tamper();
  });
  const bool told = ask(now).button;
  relay_->before_each_request(nullptr);
  EXPECT_TRUE(told) << "the left button's grab was missed";
  XCloseDisplay(holder);
}

INSTANTIATE_TEST_SUITE_P(Window, HeldInputTamperedWindowTest,
                         ::testing::Values(Tampering{"Mapped", WindowChange::shown},
                                           Tampering{"Destroyed", WindowChange::destroyed},
                                           Tampering{"MovedUnderAnotherWindow", WindowChange::moved_under}),
                         [](const ::testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

// The left button or Return grabbed on the root window through the input extension, for `device`:
// one device, the pointers and keyboards, or every device. False when the display has no such device.
bool grab_through_the_extension(Display* d, bool key, int device) {
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || device < 0) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, key ? XI_KeyPress : XI_ButtonPress);
  XIEventMask mask{device, static_cast<int>(sizeof bits), bits};
  XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
  const int failed = key ? XIGrabKeycode(d, device, static_cast<int>(XKeysymToKeycode(d, XK_Return)),
                                         DefaultRootWindow(d), XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                                         &modifiers)
                         : XIGrabButton(d, device, 1, DefaultRootWindow(d), None, XIGrabModeAsync, XIGrabModeAsync,
                                        False, &mask, 1, &modifiers);
  return failed == 0;
}

// The left button's and Return's grabs on the root window, taken (or let go) on `d`: through the
// core requests, or through the input extension's for every master pointer and keyboard.
void core_grabs(Display* d, bool take) {
  const Window root = DefaultRootWindow(d);
  const int enter = static_cast<int>(XKeysymToKeycode(d, XK_Return));
  if (!take) {
    XUngrabButton(d, Button1, AnyModifier, root);
    XUngrabKey(d, enter, AnyModifier, root);
    return;
  }
  XGrabButton(d, Button1, AnyModifier, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None);
  XGrabKey(d, enter, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
}
void extension_grabs(Display* d, bool take) {
  if (take) {
    grab_through_the_extension(d, false, XIAllMasterDevices);
    grab_through_the_extension(d, true, XIAllMasterDevices);
    return;
  }
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  XIUngrabButton(d, XIAllMasterDevices, 1, DefaultRootWindow(d), 1, &any);
  XIUngrabKeycode(d, XIAllMasterDevices, static_cast<int>(XKeysymToKeycode(d, XK_Return)), DefaultRootWindow(d), 1,
                  &any);
}

struct LettingGoHolder {
  const char* name;
  void (*grabs)(Display*, bool take);
};
void PrintTo(const LettingGoHolder& row, std::ostream* out) { *out << row.name; }

const auto letting_go_holders = ::testing::Values(LettingGoHolder{"Core", core_grabs},
                                                  LettingGoHolder{"ThroughTheInputExtension", extension_grabs});
std::string holder_name(const ::testing::TestParamInfo<LettingGoHolder>& info) { return info.param.name; }

// A holder that lets go while a question is asked cannot know beforehand when one comes: each
// question from the second on tells both of its grabs.
void expect_told_from_the_second_question(const std::vector<quelby::platform::InputHeldElsewhere>& told) {
  for (std::size_t n = 1; n < told.size(); ++n) {
    EXPECT_TRUE(told[n].button) << "question " << n + 1 << " took the left button's grab for another question's";
    EXPECT_TRUE(told[n].key) << "question " << n + 1 << " took Return's grab for another question's";
  }
}

class HeldInputWatcherTest : public ::testing::TestWithParam<LettingGoHolder> {};

// A program holding the left button's and Return's grabs on the root window watches for windows
// made there, as a question makes one, and lets go of its grabs until told the question is over,
// when it takes them again: it holds them whenever no question is under way. It cannot know
// beforehand when a question comes, so it is told as holding from the second question on.
TEST_P(HeldInputWatcherTest, AProgramLettingGoOfItsGrabsWhileAQuestionIsAskedIsToldAsHolding) {
  quelby::testing::PrivateDisplay display;
  if (!display.start()) GTEST_SKIP() << "no private display: Xvfb would not start here";
  Display* holder = XOpenDisplay(nullptr);
  Display* asking = XOpenDisplay(nullptr);
  ASSERT_TRUE(holder != nullptr && asking != nullptr);
  int major = 2, minor = 2;
  if (GetParam().grabs == extension_grabs && XIQueryVersion(holder, &major, &minor) != Success) {
    GTEST_SKIP() << "the display has no input extension 2";
  }
  const Window root = DefaultRootWindow(holder);
  XSelectInput(holder, root, SubstructureNotifyMask);
  XSync(holder, False);
  std::atomic<bool> take_again = false, holding = false, stop = false;
  std::thread watcher([&] {
    while (!stop) {
      if (take_again.exchange(false)) {
        // What was made during the last question is over.
        XSync(holder, True);
        GetParam().grabs(holder, true);
        XSync(holder, False);
        holding = true;
      }
      pollfd ready{ConnectionNumber(holder), POLLIN, 0};
      if (XPending(holder) == 0 && ::poll(&ready, 1, 1) <= 0) continue;
      while (XPending(holder) > 0) {
        XEvent e{};
        XNextEvent(holder, &e);
        if (e.type != CreateNotify || !holding) continue;
        GetParam().grabs(holder, false);
        XSync(holder, False);
        holding = false;
      }
    }
  });
  const quelby::platform::HeldInputQuestion everything{.pointer = true, .keyboard = true, .set_up_beforehand = true};
  // Read before the holder watches: reading it makes a window too.
  const std::uint32_t now = server_now(asking);
  std::vector<quelby::platform::InputHeldElsewhere> told;
  for (int n = 0; n < 3; ++n) {
    // Held only once it took its grabs again after what it heard of the last question.
    holding = false;
    take_again = true;
    ASSERT_TRUE(quelby::testing::eventually([&] { return holding.load(); })) << "the holder took no grab";
    told.push_back(quelby::platform::input_held_elsewhere(asking, DefaultRootWindow(asking), now, everything));
  }
  stop = true;
  watcher.join();
  XCloseDisplay(holder);
  XCloseDisplay(asking);
  expect_told_from_the_second_question(told);
}

INSTANTIATE_TEST_SUITE_P(Grabs, HeldInputWatcherTest, letting_go_holders, holder_name);

// The quickest such holder: it hears each window made on the root window before the server reads
// the question's next request, and lets go of its grabs there, as it can whenever the server turns
// to it amid one question (a loaded machine does, between two reads of the question's requests).
// It takes its grabs again between the questions, so it holds them whenever none is asked.
class QuickWatcherTest : public quelby::held_input_tests::RelayedQuestionTest {
 protected:
  // `count` questions asked with the holder taking and letting go of `grabs` on `other_`, what
  // each told; `after_each` runs after each question with the last window the holder heard made.
  std::vector<quelby::platform::InputHeldElsewhere> questions_with_a_quick_holder(
      void (*grabs)(Display*, bool take), int count, const std::function<void(Window)>& after_each) {
    Display* holder = other_;
    XSelectInput(holder, DefaultRootWindow(holder), SubstructureNotifyMask);
    const std::uint32_t now = server_now(asking_);
    std::vector<quelby::platform::InputHeldElsewhere> told;
    Window heard_made = None;
    for (int n = 0; n < count; ++n) {
      XSync(holder, True);  // what was made before this question is over
      grabs(holder, true);
      XSync(holder, False);
      bool holding = true;
      relay_->before_each_request([&] {
        if (!holding) return;
        // What the server read of the question so far is carried out before it answers the holder.
        EXPECT_TRUE(quelby::testing::eventually([&] { return relay_->server_read_all(); }));
        XSync(holder, False);
        XEvent made{};
        if (!XCheckTypedEvent(holder, CreateNotify, &made)) return;
        heard_made = made.xcreatewindow.window;
        grabs(holder, false);
        XSync(holder, False);
        holding = false;
      });
      told.push_back(ask(now));
      relay_->before_each_request(nullptr);
      if (after_each) after_each(heard_made);
    }
    return told;
  }
};

class HeldInputQuickWatcherTest : public QuickWatcherTest, public ::testing::WithParamInterface<LettingGoHolder> {};

TEST_P(HeldInputQuickWatcherTest, AProgramLettingGoTheMomentItHearsAWindowMadeIsToldAsHolding) {
  int major = 2, minor = 2;
  if (GetParam().grabs == extension_grabs && XIQueryVersion(other_, &major, &minor) != Success) {
    GTEST_SKIP() << "the display has no input extension 2";
  }
  expect_told_from_the_second_question(questions_with_a_quick_holder(GetParam().grabs, 3, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Grabs, HeldInputQuickWatcherTest, letting_go_holders, holder_name);

// The quickest holder of the left button's grab again, which also shows or destroys the question's
// kept window (heard made at the first question) after each question: each question would then
// make its window anew, which the holder hears in time to let go. Each question from the second on
// tells the grab, or that another program changed what the question relies on.
class HeldInputTamperingWatcherTest : public QuickWatcherTest, public ::testing::WithParamInterface<Tampering> {};

TEST_P(HeldInputTamperingWatcherTest, AProgramShowingOrDestroyingTheKeptWindowAfterEachQuestionIsTold) {
  bool made = true;
  const auto told = questions_with_a_quick_holder(core_grabs, 4, [&](Window kept) {
    made = made && kept != None;
    if (kept == None) return;
    if (GetParam().change == WindowChange::destroyed) {
      XDestroyWindow(other_, kept);
    } else {
      XMapWindow(other_, kept);
    }
    XSync(other_, False);
  });
  ASSERT_TRUE(made) << "the question made no window of its own";
  for (std::size_t n = 1; n < told.size(); ++n) {
    EXPECT_TRUE(told[n].button || told[n].question_window_changed)
        << "question " << n + 1 << " missed the left button's grab and told nothing of its changed window";
  }
}

INSTANTIATE_TEST_SUITE_P(Window, HeldInputTamperingWatcherTest,
                         ::testing::Values(Tampering{"Mapped", WindowChange::shown},
                                           Tampering{"Destroyed", WindowChange::destroyed}),
                         [](const ::testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

// A program whose grab of the left button or of Return on the root window is made through the
// input extension's own requests, not the core ones: the grab takes the person's press just the
// same, so it is told as held.
TEST(HeldInputWatcher, AGrabMadeThroughTheInputExtensionIsToldAsHeld) {
  quelby::testing::PrivateDisplay display;
  if (!display.start()) GTEST_SKIP() << "no private display: Xvfb would not start here";
  struct Row {
    const char* form;
    bool key;
  };
  for (const Row row : {Row{"the left button", false}, Row{"Return", true}}) {
    SCOPED_TRACE(row.form);
    Display* holder = XOpenDisplay(nullptr);
    Display* asking = XOpenDisplay(nullptr);
    ASSERT_TRUE(holder != nullptr && asking != nullptr);
    int major = 2, minor = 2;
    if (XIQueryVersion(holder, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
    const int device = row.key ? 3 : 2;  // the server's first master keyboard and pointer
    ASSERT_TRUE(grab_through_the_extension(holder, row.key, device)) << "the holder's grab was refused";
    XSync(holder, False);
    const std::uint32_t now = server_now(asking);
    const auto told = quelby::platform::input_held_elsewhere(
        asking, DefaultRootWindow(asking), now, {.pointer = true, .keyboard = true, .set_up_beforehand = true});
    EXPECT_TRUE(row.key ? told.key : told.button) << "a grab of " << row.form << " is told as held by nobody";
    // And the grab takes the press: the holder hears it through its grab.
    if (row.key) {
      const unsigned enter = XKeysymToKeycode(asking, XK_Return);
      XTestFakeKeyEvent(asking, enter, True, 0);
      XTestFakeKeyEvent(asking, enter, False, 0);
    } else {
      XTestFakeButtonEvent(asking, 1, True, 0);
      XTestFakeButtonEvent(asking, 1, False, 0);
    }
    XSync(asking, False);
    bool heard = false;
    EXPECT_TRUE(quelby::testing::eventually([&] {
      while (!heard && XPending(holder) > 0) {
        XEvent e{};
        XNextEvent(holder, &e);
        heard = e.type == GenericEvent && (e.xcookie.evtype == XI_ButtonPress || e.xcookie.evtype == XI_KeyPress);
      }
      return heard;
    })) << "the holder's grab did not take the press";
    XCloseDisplay(holder);
    XCloseDisplay(asking);
  }
}

// What another program holds, taken through its own connection; false when it could not.
using Hold = bool (*)(Display*);

bool hold_nothing(Display*) { return true; }
bool hold_the_pointer(Display* d) {
  return XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) ==
         GrabSuccess;
}
bool hold_the_keyboard(Display* d) {
  return XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
}
bool grab_the_left_button(Display* d) {
  XGrabButton(d, Button1, AnyModifier, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
              None, None);
  return true;
}
bool grab_the_enter_key(Display* d) {
  XGrabKey(d, XKeysymToKeycode(d, XK_Return), AnyModifier, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  return true;
}
// The display's first pointer, or -1.
int first_pointer(Display* d) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  int found = -1;
  for (int n = 0; n < count && found < 0; ++n) {
    if (devices[n].use == XIMasterPointer) found = devices[n].deviceid;
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return found;
}
bool extension_button_for_every_device(Display* d) { return grab_through_the_extension(d, false, XIAllDevices); }
bool extension_button_for_the_pointer(Display* d) {
  int major = 2, minor = 2;
  return XIQueryVersion(d, &major, &minor) == Success && grab_through_the_extension(d, false, first_pointer(d));
}
bool extension_key_for_the_keyboards(Display* d) { return grab_through_the_extension(d, true, XIAllMasterDevices); }
// Each of the window system's own devices of a kind (not the made-up input's) grabbed alone, or
// taken off the cursor or keyboard it fed: it floats then. False when the display has none.
bool float_each_device(Display* d, bool mice, bool detach) {
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success) return false;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, mice ? XI_ButtonPress : XI_KeyPress);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  bool any = false, floated = true;
  for (int n = 0; n < count; ++n) {
    if (devices[n].use != (mice ? XISlavePointer : XISlaveKeyboard) ||
        std::string_view(devices[n].name).find("XTEST") != std::string_view::npos) {
      continue;
    }
    any = true;
    if (detach) {
      XIAnyHierarchyChangeInfo change{};
      change.detach = XIDetachSlaveInfo{XIDetachSlave, devices[n].deviceid};
      floated = XIChangeHierarchy(d, &change, 1) == Success && floated;
    } else {
      mask.deviceid = devices[n].deviceid;
      floated = XIGrabDevice(d, devices[n].deviceid, DefaultRootWindow(d), CurrentTime, None, XIGrabModeAsync,
                             XIGrabModeAsync, False, &mask) == GrabSuccess && floated;
    }
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  XSync(d, False);
  return any && floated;
}
bool grab_each_mouse_alone(Display* d) { return float_each_device(d, true, false); }
bool grab_each_keyboard_alone(Display* d) { return float_each_device(d, false, false); }
bool detach_each_mouse(Display* d) { return float_each_device(d, true, true); }

struct HeldCase {
  const char* name;
  Hold hold;
  quelby::platform::InputHeldElsewhere told;
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class HeldInputAnswerTest : public quelby::held_input_tests::TwoProgramsTest,
                            public ::testing::WithParamInterface<HeldCase> {};

// Whatever another program holds is told as what it is, and nothing else; a device grabbed alone
// counts as the whole mouse or keyboard.
TEST_P(HeldInputAnswerTest, WhatAnotherProgramHoldsIsToldAsIt) {
  const HeldCase& c = GetParam();
  if (!c.hold(other_)) GTEST_SKIP() << "the display has no device of the window system's own to take";
  XSync(other_, False);
  const auto told = quelby::platform::input_held_elsewhere(
      asking_, DefaultRootWindow(asking_), server_now(asking_),
      {.pointer = true, .keyboard = true, .set_up_beforehand = true});
  EXPECT_EQ(told.pointer, c.told.pointer);
  EXPECT_EQ(told.keyboard, c.told.keyboard);
  EXPECT_EQ(told.button, c.told.button);
  EXPECT_EQ(told.key, c.told.key);
}

INSTANTIATE_TEST_SUITE_P(
    AnotherProgram, HeldInputAnswerTest,
    ::testing::Values(HeldCase{"Nothing", hold_nothing, {}}, HeldCase{"Pointer", hold_the_pointer, {.pointer = true}},
                      HeldCase{"Keyboard", hold_the_keyboard, {.keyboard = true}},
                      HeldCase{"LeftButton", grab_the_left_button, {.button = true}},
                      HeldCase{"EnterKey", grab_the_enter_key, {.key = true}},
                      HeldCase{"MouseDevicesAlone", grab_each_mouse_alone, {.pointer = true}},
                      HeldCase{"KeyboardDevicesAlone", grab_each_keyboard_alone, {.keyboard = true}},
                      HeldCase{"MouseDevicesDetached", detach_each_mouse, {.pointer = true}},
                      HeldCase{"LeftButtonThroughTheExtensionForEveryDevice", extension_button_for_every_device,
                               {.button = true}},
                      HeldCase{"LeftButtonThroughTheExtensionForThePointer", extension_button_for_the_pointer,
                               {.button = true}},
                      HeldCase{"EnterKeyThroughTheExtensionForTheKeyboards", extension_key_for_the_keyboards,
                               {.key = true}}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// A hold another program makes on a window the question asks, and its let-go.
struct FrameHold {
  const char* form;
  std::function<void()> hold, let_go;
};

// Each of `rows` held by `holder` in turn: `ask` tells it as `told_by` says while it stands (after
// `held`, the caller's look at the hold's own success), and tells nothing once it is let go.
void expect_each_hold_told_then_gone(Display* holder, const std::vector<FrameHold>& rows,
                                     const std::function<quelby::platform::InputHeldElsewhere()>& ask,
                                     const std::function<bool(const quelby::platform::InputHeldElsewhere&)>& told_by,
                                     const std::function<void()>& held = [] {}) {
  for (const FrameHold& row : rows) {
    SCOPED_TRACE(row.form);
    row.hold();
    XSync(holder, False);
    held();
    EXPECT_TRUE(told_by(ask())) << "a grab where the window's presses or keys pass was told as nobody's";
    row.let_go();
    XSync(holder, False);
    EXPECT_TRUE(quelby::testing::eventually([&] { return !ask().any(); })) << "still told as held once let go";
  }
}

// The asking program's window, mapped, put by `other` into a window of its own: {window, frame}.
std::pair<Window, Window> window_in_another_programs_frame(Display* asking, Display* other) {
  const Window own = XCreateSimpleWindow(asking, DefaultRootWindow(asking), 0, 0, 300, 200, 0, 0, 0xffffff);
  XMapWindow(asking, own);
  XSync(asking, False);
  const Window frame = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 300, 200, 0, 0, 0);
  XMapWindow(other, frame);
  XReparentWindow(other, own, frame, 0, 0);
  XSync(other, False);
  return {own, frame};
}

// Two programs on a private display of their own, with the input extension, the asking one's window
// put by the other into a frame of its own; `ask` asks the question with that window. `unserved`
// says why the machine cannot give such a display; without a connection there is no frame.
struct FramedQuestion {
  FramedQuestion() {
    if (!display.start()) {
      unserved = "no private display: Xvfb would not start here";
      return;
    }
    asking = XOpenDisplay(nullptr);
    other = XOpenDisplay(nullptr);
    if (asking == nullptr || other == nullptr) return;  // no frame: the test fails
    int major = 2, minor = 2;
    if (XIQueryVersion(other, &major, &minor) != Success) {
      unserved = "the display has no input extension 2";
      return;
    }
    std::tie(own, frame) = window_in_another_programs_frame(asking, other);
  }
  FramedQuestion(const FramedQuestion&) = delete;
  FramedQuestion& operator=(const FramedQuestion&) = delete;
  ~FramedQuestion() {
    for (Display* d : {other, asking}) {
      if (d != nullptr) XCloseDisplay(d);
    }
  }
  quelby::platform::InputHeldElsewhere ask() const {
    return quelby::platform::input_held_elsewhere(asking, DefaultRootWindow(asking), server_now(asking),
                                                  {.pointer = true, .set_up_beforehand = true, .also_on = own});
  }

  quelby::testing::PrivateDisplay display;
  Display* asking = nullptr;
  Display* other = nullptr;
  Window own = 0;
  Window frame = 0;
  std::string unserved;
};

// The asking program's window, mapped on a display with a window manager; none when the manager
// never put it into a frame.
Window window_the_manager_framed(Display* asking) {
  const Window own = XCreateSimpleWindow(asking, DefaultRootWindow(asking), 100, 100, 300, 200, 0, 0, 0xffffff);
  XMapWindow(asking, own);
  XSync(asking, False);
  const bool framed =
      quelby::testing::eventually([&] { return parent_of(asking, own) != DefaultRootWindow(asking); });
  return framed ? own : 0;
}

// A window manager puts the asking program's window into a frame of its own. Its own ways of
// taking a click or a key there are no other program's hold; another program's grab of the left
// button on that frame, or of a key the question answers to, through the core requests or the
// input extension's, takes every such press meant for the window and is told as held, and no
// longer once let go.
TEST(HeldInputFrames, AGrabOnTheWindowManagersFrameIsToldAndTheManagersOwnWaysAreNot) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("1280x1024x24", true)) GTEST_SKIP() << "no private display with openbox would start here";
  Display* asking = XOpenDisplay(nullptr);
  Display* holder = XOpenDisplay(nullptr);
  ASSERT_TRUE(asking != nullptr && holder != nullptr);
  int major = 2, minor = 2;
  if (XIQueryVersion(holder, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
  const Window own = window_the_manager_framed(asking);
  ASSERT_NE(own, 0u) << "the window manager never put the window into a frame";
  const Window frame = parent_of(holder, own);
  const auto ask = [&] {
    return quelby::platform::input_held_elsewhere(asking, DefaultRootWindow(asking), server_now(asking),
                                                  {.pointer = true, .set_up_beforehand = true, .also_on = own});
  };
  EXPECT_FALSE(ask().any()) << "the window manager's own ways of taking a click were told as another's hold";
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  unsigned char key_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(key_bits, XI_KeyPress);
  XIEventMask key_mask{XIAllMasterDevices, sizeof key_bits, key_bits};
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  const std::vector<FrameHold> rows = {
      {"the core grab",
       // With no modifiers: the window manager holds some of the others' there itself.
       [&] { XGrabButton(holder, Button1, 0, frame, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None); },
       [&] { XUngrabButton(holder, Button1, 0, frame); }},
      {"the input extension's grab",
       [&] {
         XIGrabButton(holder, XIAllMasterDevices, 1, frame, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                      &any);
       },
       [&] { XIUngrabButton(holder, XIAllMasterDevices, 1, frame, 1, &any); }},
      {"the core grab of Escape",
       [&] {
         XGrabKey(holder, XKeysymToKeycode(holder, XK_Escape), 0, frame, False, GrabModeAsync, GrabModeAsync);
       },
       [&] { XUngrabKey(holder, XKeysymToKeycode(holder, XK_Escape), 0, frame); }},
      {"the input extension's grab of Enter",
       [&] {
         XIGrabKeycode(holder, XIAllMasterDevices, XKeysymToKeycode(holder, XK_Return), frame, XIGrabModeAsync,
                       XIGrabModeAsync, False, &key_mask, 1, &any);
       },
       [&] { XIUngrabKeycode(holder, XIAllMasterDevices, XKeysymToKeycode(holder, XK_Return), frame, 1, &any); }},
  };
  static int refused = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    ++refused;
    return 0;
  });
  expect_each_hold_told_then_gone(
      holder, rows, ask, [](const auto& told) { return told.button || told.key; },
      [] {
        EXPECT_EQ(refused, 0) << "the server refused the holder's grab on the frame";
        refused = 0;
      });
  XSetErrorHandler(previous);
  XCloseDisplay(holder);
  XCloseDisplay(asking);
}

// Another program holds the whole server (XGrabServer) while the question walks the path and asks
// its grabs, and lets go a while later: the question waits for it and answers as it would have, a
// grab on the frame told and none made up where there is none.
TEST(HeldInputFrames, AServerHeldByAnotherProgramAtTheQuestionStillAnswersTrue) {
  quelby::testing::PrivateDisplay display;
  if (!display.start()) GTEST_SKIP() << "no private display: Xvfb would not start here";
  Display* asking = XOpenDisplay(nullptr);
  Display* other = XOpenDisplay(nullptr);
  Display* staller = XOpenDisplay(nullptr);
  ASSERT_TRUE(asking != nullptr && other != nullptr && staller != nullptr);
  if (!quelby::platform::server_time_unheard(staller)) GTEST_SKIP() << "the display has no server time counter";
  const auto [own, frame] = window_in_another_programs_frame(asking, other);
  for (const bool grabbed : {false, true}) {
    SCOPED_TRACE(grabbed ? "a grab on the frame" : "no grab");
    if (grabbed) {
      XGrabButton(other, Button1, 0, frame, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None);
      XSync(other, False);
    }
    const std::uint32_t now = server_now(asking);
    XGrabServer(staller);
    XSync(staller, False);
    quelby::platform::InputHeldElsewhere told;
    std::thread question([&] {
      told = quelby::platform::input_held_elsewhere(asking, DefaultRootWindow(asking), now,
                                                    {.pointer = true, .set_up_beforehand = true, .also_on = own});
    });
    // Held for a while of the server's own time, then let go.
    const auto held_from = quelby::platform::server_time_unheard(staller);
    ASSERT_TRUE(held_from.has_value());
    EXPECT_TRUE(quelby::testing::eventually([&] {
      const auto at = quelby::platform::server_time_unheard(staller);
      return at && *at - *held_from >= 300;
    }));
    XUngrabServer(staller);
    XSync(staller, False);
    question.join();
    EXPECT_EQ(told.button, grabbed) << "a held server changed what the question told";
    EXPECT_FALSE(told.pointer || told.question_window_changed);
  }
  XCloseDisplay(staller);
  XCloseDisplay(other);
  XCloseDisplay(asking);
}

// A second program puts the prompt's window into a window of its own and grabs Escape there (or
// Enter, through the input extension): the person's refusal would reach that program, not the
// prompt, so the key is told held, and no longer once let go; a grab of it on the prompt's own
// window through the extension is told too.
TEST(HeldInputFrames, AKeyGrabbedOnAnotherProgramsFrameOrThePromptsWindowIsToldAsHeld) {
  FramedQuestion framed;
  if (!framed.unserved.empty()) GTEST_SKIP() << framed.unserved;
  ASSERT_NE(framed.frame, 0u) << "the private display took no connection";
  Display* other = framed.other;
  const Window own = framed.own, frame = framed.frame;
  const auto ask = [&] { return framed.ask(); };
  EXPECT_FALSE(ask().any()) << "a frame with no grab was told as held";
  const KeyCode escape = XKeysymToKeycode(other, XK_Escape);
  const KeyCode enter = XKeysymToKeycode(other, XK_Return);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  const std::vector<FrameHold> rows = {
      {"the core grab of Escape on the frame",
       [&] { XGrabKey(other, escape, AnyModifier, frame, False, GrabModeAsync, GrabModeAsync); },
       [&] { XUngrabKey(other, escape, AnyModifier, frame); }},
      {"the extension's grab of Enter on the frame",
       [&] { XIGrabKeycode(other, XIAllMasterDevices, enter, frame, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &any); },
       [&] { XIUngrabKeycode(other, XIAllMasterDevices, enter, frame, 1, &any); }},
      {"the extension's grab of Escape on the prompt's window",
       [&] { XIGrabKeycode(other, XIAllMasterDevices, escape, own, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &any); },
       [&] { XIUngrabKeycode(other, XIAllMasterDevices, escape, own, 1, &any); }},
  };
  expect_each_hold_told_then_gone(other, rows, ask, [](const auto& told) {
    return told.key && !told.button && !told.pointer && !told.question_window_changed;
  });
}

// A holder taking its grabs on the frame that holds the asking program's window, letting go and
// taking them again between questions (the core ones and the extension's, of the left button and of
// Enter): each question tells what was there while it was asked, as at the root window.
TEST(HeldInputFrames, AHolderTakingAndLettingGoOnTheFrameBetweenQuestionsIsToldAsItStands) {
  FramedQuestion framed;
  if (!framed.unserved.empty()) GTEST_SKIP() << framed.unserved;
  ASSERT_NE(framed.frame, 0u) << "the private display took no connection";
  Display* other = framed.other;
  const Window frame = framed.frame;
  const auto ask = [&] { return framed.ask(); };
  const int enter = static_cast<int>(XKeysymToKeycode(other, XK_Return));
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  struct Kind {
    const char* what;
    std::function<void(bool)> take;  // takes (true) or lets go of (false) its grabs on the frame
  };
  const std::vector<Kind> kinds = {
      {"the core grabs",
       [&](bool on) {
         if (on) {
           XGrabButton(other, Button1, AnyModifier, frame, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                       None);
           XGrabKey(other, enter, AnyModifier, frame, False, GrabModeAsync, GrabModeAsync);
         } else {
           XUngrabButton(other, Button1, AnyModifier, frame);
           XUngrabKey(other, enter, AnyModifier, frame);
         }
       }},
      {"the extension's grabs",
       [&](bool on) {
         if (on) {
           XIGrabButton(other, XIAllMasterDevices, 1, frame, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                        &any);
           XIGrabKeycode(other, XIAllMasterDevices, enter, frame, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                         &any);
         } else {
           XIUngrabButton(other, XIAllMasterDevices, 1, frame, 1, &any);
           XIUngrabKeycode(other, XIAllMasterDevices, enter, frame, 1, &any);
         }
       }},
  };
  ASSERT_FALSE(ask().any()) << "a frame with no grab was told as held";
  const std::string pattern = "HHNHNNHHHNHN";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    int wrong = 0;
    for (int round = 0; round < 4; ++round)
      for (const char c : pattern) {
        kind.take(c == 'H');
        XSync(other, False);
        const auto told = ask();
        if ((told.button && told.key) != (c == 'H') || told.button != told.key || told.pointer ||
            told.question_window_changed) {
          ++wrong;
        }
      }
    kind.take(false);
    XSync(other, False);
    EXPECT_EQ(wrong, 0) << "questions told otherwise than the grabs on the frame stood, of " << 4 * pattern.size();
  }
}

// Another program puts the asking program's window deeper into windows of its own than any window
// manager does: asking each of them would take as long as it liked, so the question tells the mouse
// held rather than vouch for windows it did not ask.
TEST(HeldInputFrames, AWindowNestedDeeperThanAnyWindowManagerNestsIsToldAsHeld) {
  quelby::testing::PrivateDisplay display;
  if (!display.start()) GTEST_SKIP() << "no private display: Xvfb would not start here";
  Display* asking = XOpenDisplay(nullptr);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(asking != nullptr && other != nullptr);
  const Window own = XCreateSimpleWindow(asking, DefaultRootWindow(asking), 0, 0, 300, 200, 0, 0, 0xffffff);
  XMapWindow(asking, own);
  XSync(asking, False);
  const auto ask = [&] {
    return quelby::platform::input_held_elsewhere(asking, DefaultRootWindow(asking), server_now(asking),
                                                  {.pointer = true, .set_up_beforehand = true, .also_on = own});
  };
  Window holding = DefaultRootWindow(other);
  const int most = static_cast<int>(quelby::platform::most_holding_windows);
  for (int depth = 1; depth <= most + 3; ++depth) {
    holding = XCreateSimpleWindow(other, holding, 0, 0, 300, 200, 0, 0, 0);
    XMapWindow(other, holding);
    XReparentWindow(other, own, holding, 0, 0);
    XSync(other, False);
    SCOPED_TRACE(std::to_string(depth) + " windows hold it");
    EXPECT_EQ(ask().button, depth > most) << "a path as deep as a window manager's was not asked, or a deeper one was";
  }
  XCloseDisplay(other);
  XCloseDisplay(asking);
}

// The consent prompt's desktop asks the same question: a mouse or keyboard grabbed alone is held
// elsewhere for it too (its window hears none of that device's presses).
TEST(HeldInputPrompt, TheDesktopTellsAMouseOrKeyboardGrabbedAloneAsHeld) {
  quelby::testing::PrivateDisplay display;
  if (!display.start()) GTEST_SKIP() << "no private display: Xvfb would not start here";
  auto desktop = quelby::platform::open_x11_desktop(quelby::platform::wide_desktop_limits());
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  EXPECT_FALSE((*desktop)->pointer_held_elsewhere());
  EXPECT_FALSE((*desktop)->keyboard_held_elsewhere());
  for (const bool mice : {true, false}) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    if (!float_each_device(other, mice, false)) {
      XCloseDisplay(other);
      GTEST_SKIP() << "the display has no device of the window system's own to take";
    }
    EXPECT_TRUE(mice ? (*desktop)->pointer_held_elsewhere() : (*desktop)->keyboard_held_elsewhere())
        << (mice ? "a mouse" : "a keyboard") << " grabbed alone was not told as held";
    EXPECT_FALSE(mice ? (*desktop)->keyboard_held_elsewhere() : (*desktop)->pointer_held_elsewhere());
    // Its grab ends with the other program's connection.
    XCloseDisplay(other);
    EXPECT_TRUE(quelby::testing::eventually([&] {
      return !(mice ? (*desktop)->pointer_held_elsewhere() : (*desktop)->keyboard_held_elsewhere());
    })) << "still told as held once the grab ended";
  }
}

}  // namespace

namespace {

// A window manager that gives the focus on a click grabs the left button on the frames of the
// windows without the focus, and hands the press on once it gave the focus: the asking window left
// without the focus (another window shown after it) is not told as held.
TEST(HeldInputFrames, AnUnfocusedWindowsFrameWithTheManagersClickToFocusGrabIsNotToldHeld) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("1280x1024x24", true)) GTEST_SKIP() << "no private display with openbox would start here";
  Display* asking = XOpenDisplay(nullptr);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(asking != nullptr && other != nullptr);
  const Window own = window_the_manager_framed(asking);
  ASSERT_NE(own, 0u) << "the window manager never put the window into a frame";
  const Window second = XCreateSimpleWindow(other, DefaultRootWindow(other), 500, 500, 300, 200, 0, 0, 0xffffff);
  XMapWindow(other, second);
  XSync(other, False);
  ASSERT_TRUE(quelby::testing::eventually([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(other, &focus, &revert);
    return focus == second;
  })) << "the window manager never gave the second window the focus";
  const auto told = quelby::platform::input_held_elsewhere(
      asking, DefaultRootWindow(asking), server_now(asking), {.pointer = true, .set_up_beforehand = true, .also_on = own});
  EXPECT_FALSE(told.any()) << "button " << told.button << " key " << told.key;
  XCloseDisplay(other);
  XCloseDisplay(asking);
}

}  // namespace
