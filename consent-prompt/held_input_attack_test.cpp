// Attacks on the question whether another program holds the person's input, asked through the
// input extension too: a holder on a mouse or keyboard itself, two programs asking over and over
// at once, and a holder taking, letting go of and taking again its grabs between questions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "consent-prompt/held_input_displays_for_tests.hpp"
#include "platform/x11_input_grabs.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
#include "testing/x_turn_counter.hpp"
// After the test framework: Xlib's macros would clash with its names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace {

using quelby::held_input_tests::everything;
using quelby::held_input_tests::server_now;

class HeldInputAttack : public quelby::held_input_tests::TwoProgramsTest {
 protected:
  void SetUp() override {
    TwoProgramsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    int major = 2, minor = 2;
    if (XIQueryVersion(other_, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
  }
  quelby::platform::InputHeldElsewhere ask(Display* d) {
    return quelby::platform::input_held_elsewhere(d, DefaultRootWindow(d), server_now(d), everything);
  }
};

// The ids of the devices of `use` (a slave pointer or keyboard, the mice and keyboards themselves,
// the server's made-up XTEST ones among them).
std::vector<int> devices_of(Display* d, int use) {
  std::vector<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; devices != nullptr && i < count; ++i)
    if (devices[i].use == use) ids.push_back(devices[i].deviceid);
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return ids;
}

// The left button (or Return) grabbed on the root window through the input extension on each
// mouse (or keyboard) itself, not on the pointer (or keyboard focus) it feeds: every press of it
// goes to this grab. Made for any modifiers, or for each set of Caps Lock and Num Lock (the sets a
// press of the person's comes with) when `lock_sets`.
bool grab_on_each_slave(Display* d, bool key, bool lock_sets = false) {
  const std::vector<int> ids = devices_of(d, key ? XISlaveKeyboard : XISlavePointer);
  if (ids.empty()) return false;
  for (const int device : ids) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, key ? XI_KeyPress : XI_ButtonPress);
    XIEventMask mask{device, static_cast<int>(sizeof bits), bits};
    std::vector<XIGrabModifiers> sets{{static_cast<int>(XIAnyModifier), 0}};
    if (lock_sets) sets = {{0, 0}, {LockMask, 0}, {Mod2Mask, 0}, {LockMask | Mod2Mask, 0}};
    const int count = static_cast<int>(sets.size());
    const int failed =
        key ? XIGrabKeycode(d, device, static_cast<int>(XKeysymToKeycode(d, XK_Return)), DefaultRootWindow(d),
                            XIGrabModeAsync, XIGrabModeAsync, False, &mask, count, sets.data())
            : XIGrabButton(d, device, 1, DefaultRootWindow(d), None, XIGrabModeAsync, XIGrabModeAsync, False, &mask,
                           count, sets.data());
    if (failed != 0) return false;
  }
  XSync(d, False);
  return true;
}

// Lets go of what grab_on_each_slave took, for any modifiers.
void let_go_on_each_slave(Display* d, bool key) {
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  for (const int device : devices_of(d, key ? XISlaveKeyboard : XISlavePointer)) {
    if (key) {
      XIUngrabKeycode(d, device, static_cast<int>(XKeysymToKeycode(d, XK_Return)), DefaultRootWindow(d), 1, &any);
    } else {
      XIUngrabButton(d, device, 1, DefaultRootWindow(d), 1, &any);
    }
  }
  XSync(d, False);
}

// A grab of the left button or Return through the input extension on the mouse or keyboard itself
// (a slave device), for any modifiers, takes every press of that device, the made-up ones of the
// server's XTEST device too: it is told as held.
TEST_F(HeldInputAttack, AGrabOnTheMouseOrKeyboardItselfIsToldAsHeld) {
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key ? "Return on each keyboard" : "the left button on each mouse");
    ASSERT_TRUE(grab_on_each_slave(other_, key));
    const auto told = ask(asking_);
    EXPECT_TRUE(key ? told.key : told.button);
    // The person's press (through the server's XTEST device, one of those grabbed) goes to the holder.
    Display* person = XOpenDisplay(nullptr);
    ASSERT_TRUE(person != nullptr);
    if (key) {
      XTestFakeKeyEvent(person, XKeysymToKeycode(person, XK_Return), True, CurrentTime);
      XTestFakeKeyEvent(person, XKeysymToKeycode(person, XK_Return), False, CurrentTime);
    } else {
      XTestFakeButtonEvent(person, 1, True, CurrentTime);
      XTestFakeButtonEvent(person, 1, False, CurrentTime);
    }
    XSync(person, False);
    XCloseDisplay(person);
    int opcode = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(other_, "XInputExtension", &opcode, &event, &error));
    const bool taken = quelby::testing::eventually([&] {
      while (XPending(other_) > 0) {
        XEvent e{};
        XNextEvent(other_, &e);
        if (e.type == GenericEvent && e.xcookie.extension == opcode &&
            (e.xcookie.evtype == XI_ButtonPress || e.xcookie.evtype == XI_KeyPress))
          return true;
      }
      return false;
    });
    EXPECT_TRUE(taken) << "the holder's grab did not take the person's press";
    let_go_on_each_slave(other_, key);
  }
}

// The same grabs on each mouse or keyboard itself made for each set of Caps Lock and Num Lock
// instead of any modifiers are told as held, with no lock on, Caps Lock or Num Lock on. The server
// refuses a grab for one device only for the same modifiers or any: the question asks for the set
// with both locks the other way, which no press made meanwhile comes with unless both change. With
// both on, that set (none) is one a press comes with when the keyboard leaves locks out of grabs:
// not asked, and the holder not told.
TEST_F(HeldInputAttack, AGrabOnTheMouseOrKeyboardItselfForEachLockSetIsToldAsHeld) {
  const unsigned locks_on[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (const unsigned on : locks_on) {
    XkbLockModifiers(other_, XkbUseCoreKbd, LockMask | Mod2Mask, on);
    XSync(other_, False);
    for (const bool key : {false, true}) {
      SCOPED_TRACE(std::string(key ? "Return on each keyboard" : "the left button on each mouse") +
                   ", locks on: " + std::to_string(on));
      ASSERT_TRUE(grab_on_each_slave(other_, key, true));
      const auto told = ask(asking_);
      EXPECT_EQ(key ? told.key : told.button, on != (LockMask | Mod2Mask));
      XCloseDisplay(other_);
      other_ = XOpenDisplay(nullptr);
      ASSERT_TRUE(other_ != nullptr);
    }
  }
  XkbLockModifiers(other_, XkbUseCoreKbd, LockMask | Mod2Mask, 0);
  XSync(other_, False);
}

// A holder taking its grabs on each mouse and keyboard itself, letting go and taking them again
// between questions: each question tells what was there while it was asked.
TEST_F(HeldInputAttack, AHolderOnEachMouseAndKeyboardTakingAndLettingGoIsToldAsItStands) {
  ASSERT_FALSE(ask(asking_).any());
  int wrong = 0, asked = 0;
  for (int round = 0; round < 4; ++round)
    for (const char c : std::string("HHNHNNHHHNHN")) {
      for (const bool key : {false, true}) {
        if (c == 'H') {
          ASSERT_TRUE(grab_on_each_slave(other_, key));
        } else {
          let_go_on_each_slave(other_, key);
        }
      }
      const auto told = ask(asking_);
      ++asked;
      if ((told.button && told.key) != (c == 'H') || told.button != told.key) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "questions told otherwise than the grabs stood, of " << asked;
}

// A holder taking its grabs through the extension, letting go and taking them again between
// questions: each question tells what was there while it was asked.
TEST_F(HeldInputAttack, AHolderTakingAndLettingGoBetweenQuestionsIsToldAsItStands) {
  const int enter = static_cast<int>(XKeysymToKeycode(other_, XK_Return));
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  const auto take = [&](bool on) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (on) {
      XIGrabButton(other_, XIAllMasterDevices, 1, DefaultRootWindow(other_), None, XIGrabModeAsync, XIGrabModeAsync,
                   False, &mask, 1, &any);
      XIGrabKeycode(other_, XIAllMasterDevices, enter, DefaultRootWindow(other_), XIGrabModeAsync, XIGrabModeAsync,
                    False, &mask, 1, &any);
    } else {
      XIUngrabButton(other_, XIAllMasterDevices, 1, DefaultRootWindow(other_), 1, &any);
      XIUngrabKeycode(other_, XIAllMasterDevices, enter, DefaultRootWindow(other_), 1, &any);
    }
    XSync(other_, False);
  };
  ASSERT_FALSE(ask(asking_).any());
  int wrong = 0;
  const char pattern[] = "HHNHNNHHHNHN";
  for (int round = 0; round < 4; ++round)
    for (const char c : std::string(pattern)) {
      take(c == 'H');
      const auto told = ask(asking_);
      const bool held = told.button && told.key;
      if (held != (c == 'H')) ++wrong;
    }
  take(false);
  EXPECT_EQ(wrong, 0) << "questions told otherwise than the grabs stood, of " << 4 * (sizeof pattern - 1);
}

// Two programs asking the question over and over at the same moment (two of the Host's dialogs,
// or a dialog and another of its kind), with nothing held: neither takes the other's look for a
// hold (held: 0 of 2,000 rounds beside ten busy loops). The counts are printed.
TEST_F(HeldInputAttack, TwoProgramsAskingAtOnceOverAndOverAreNeverToldHeld) {
  Display* second = XOpenDisplay(nullptr);
  ASSERT_TRUE(second != nullptr);
  ASSERT_FALSE(ask(asking_).any());
  ASSERT_FALSE(ask(second).any());
  const std::uint32_t now = server_now(asking_);
  constexpr int rounds = 400;
  std::barrier together(2);
  std::atomic<int> held_first = 0, held_second = 0;
  const auto asker = [&](Display* d, std::atomic<int>& held) {
    for (int round = 0; round < rounds; ++round) {
      together.arrive_and_wait();
      if (quelby::platform::input_held_elsewhere(d, DefaultRootWindow(d), now, everything).any()) ++held;
    }
  };
  std::thread first_asker([&] { asker(asking_, held_first); });
  std::thread second_asker([&] { asker(second, held_second); });
  first_asker.join();
  second_asker.join();
  XCloseDisplay(second);
  std::printf("two askers at once, %d rounds: told held %d and %d times\n", rounds, held_first.load(),
              held_second.load());
  EXPECT_EQ(held_first + held_second, 0);
}

}  // namespace

namespace {

// The master pointer of `d` that is not among `before`, or -1.
int new_master_pointer(Display* d, const std::vector<int>& before) {
  for (const int id : devices_of(d, XIMasterPointer))
    if (std::find(before.begin(), before.end(), id) == before.end()) return id;
  return -1;
}

// Errors the asking program's connection hears; Xlib's own handler would end the program.
std::atomic<int> errors_heard = 0;
Display* asking_display = nullptr;
int count_error(Display* d, XErrorEvent* e) {
  if (d == asking_display) {
    ++errors_heard;
    std::printf("error %d of request %d.%d on the asking connection\n", e->error_code, e->request_code, e->minor_code);
  }
  return 0;
}

class HeldInputRemovedDevice : public quelby::held_input_tests::RelayedQuestionTest {
 protected:
  void add_master(const char* name) {
    std::string named = name;
    XIAddMasterInfo add{XIAddMaster, named.data(), True, True};
    XIChangeHierarchy(person_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(person_, False);
  }
  void remove_master(int pointer) {
    XIRemoveMasterInfo remove{XIRemoveMaster, pointer, XIFloating, 0, 0};
    XIChangeHierarchy(person_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    XSync(person_, False);
  }
  // Whether the person's click reaches the other program's window.
  bool a_click_reaches_the_window() {
    press_and_release(false, Button1);
    return quelby::testing::eventually([&] {
      while (XPending(other_) > 0) {
        XEvent e{};
        XNextEvent(other_, &e);
        if (e.type == ButtonPress && e.xbutton.button == 1) return true;
      }
      return false;
    });
  }
  // Puts the error handler back however the test ends.
  struct ErrorHandlerKept {
    XErrorHandler previous = XSetErrorHandler(count_error);
    ~ErrorHandlerKept() { XSetErrorHandler(previous); }
  };
};

// A second pointer and keyboard removed before each request of a question (between its read of
// the devices and its grabs through the extension, among others): the question's requests for the
// gone device fail, and the question takes those errors itself. None reaches the asking program's
// handler (Xlib's own would end the program), nothing is told held and no device is left frozen.
TEST_F(HeldInputRemovedDevice, APointerRemovedAtEachPointOfAQuestionLeavesNothingFrozen) {
  if (!in_own_process()) return take_verdict_of(run_in_own_process());
  int major = 2, minor = 2;
  if (XIQueryVersion(person_, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
  quelby::held_input_tests::shown_over_the_screen(other_, ButtonPressMask);
  const int whole = requests_of_a_whole_question(0);
  ASSERT_GT(whole, 1);
  asking_display = asking_;
  const ErrorHandlerKept kept;
  errors_heard = 0;
  int told_held = 0, points = 0, errors_at = 0;
  {
    // A second pointer and keyboard that stay: whether the question alone makes errors beside them.
    const std::vector<int> before = devices_of(person_, XIMasterPointer);
    add_master("Stays");
    const auto told = ask(0);
    XSync(asking_, False);
    std::printf("beside a second pointer that stays: told held %d, errors %d\n", told.any() ? 1 : 0, errors_heard.exchange(0));
    remove_master(new_master_pointer(person_, before));
  }
  for (int at = 1; at <= whole + 2; ++at) {
    const std::vector<int> before = devices_of(person_, XIMasterPointer);
    add_master("Gone");
    const int gone = new_master_pointer(person_, before);
    ASSERT_GE(gone, 0);
    int requests = 0;
    bool removed = false;
    relay_->before_each_request([&] {
      if (++requests != at || removed) return;
      (void)quelby::testing::eventually([&] { return relay_->server_read_all(); }, quelby::testing::eventually_limit,
                                        std::chrono::milliseconds(1));
      remove_master(gone);
      removed = true;
    });
    const auto told = ask(0);
    relay_->before_each_request(nullptr);
    if (!removed) {
      remove_master(gone);
      break;
    }
    ++points;
    told_held += told.any() ? 1 : 0;
    XSync(asking_, False);  // the asking connection goes on
    if (errors_heard.exchange(0) > 0) ++errors_at;
    ASSERT_TRUE(a_click_reaches_the_window()) << "the press after a question whose pointer was removed before request " << at
                       << " never reached the window";
  }
  EXPECT_GT(points, 1);
  EXPECT_EQ(errors_at, 0) << "of " << points << " points at which a pointer was removed, the asking connection heard "
                          << "an error the question made at " << errors_at;
  EXPECT_EQ(told_held, 0) << "of " << points << " points at which a pointer was removed, told held at " << told_held;
}

// The display server ending under a test (as this Xvfb does now and then, crashing in its own
// handling of device events after master devices were added and removed) is told apart: the
// program goes on to its next test rather than ending at Xlib's hands, and the test says the
// server ended, with how, rather than failing a check the server's end made meaningless.
TEST_F(HeldInputRemovedDevice, ADisplayServerThatEndsUnderTheTestIsToldApartAndTheProgramGoesOn) {
  if (!in_own_process()) {
    const auto run = run_in_own_process();
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(run.code, display_ended_code) << run.output;
    const std::string ended = ended_line_of(run.output);
    EXPECT_NE(ended.find("ended under the test"), std::string::npos) << run.output;
    EXPECT_NE(ended.find("a fault of the display server itself"), std::string::npos) << run.output;
    return;
  }
  // As the server's own crash does: it catches the fault, says so and aborts.
  ASSERT_TRUE(quelby::testing::signal_own_child(display_.server_pid(), SIGSEGV));
  (void)ask(0);
  XSync(person_, False);
  ADD_FAILURE() << "the connections went on after their display server ended";
}

// What a question costs with one pointer and with a second one: with a second, one turn more (the
// modifiers down on each keyboard are read after the list of pointers). The counts are printed.
TEST_F(HeldInputRemovedDevice, ASecondPointerCostsTheQuestionOneTurnMore) {
  if (!in_own_process()) return take_verdict_of(run_in_own_process());
  int major = 2, minor = 2;
  if (XIQueryVersion(person_, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
  const int requests_alone = requests_of_a_whole_question(0);
  const int turns_alone = relay_->turns_of([&] { ask(0); });
  const std::vector<int> before = devices_of(person_, XIMasterPointer);
  add_master("Second");
  const int requests_beside = requests_of_a_whole_question(0);
  const int turns_beside = relay_->turns_of([&] { ask(0); });
  remove_master(new_master_pointer(person_, before));
  std::printf("a question with one pointer: %d requests in %d turns; with two: %d requests in %d turns\n",
              requests_alone, turns_alone, requests_beside, turns_beside);
  ASSERT_GT(requests_alone, 1);
  EXPECT_LE(turns_beside, turns_alone + 1);
}

// A caller that reads its connection's events through XCB (the event queue handed to it): a master
// pointer and keyboard removed, or one added, before each request of a question. No error of the
// question's requests comes to it as an event, nothing is told held, and the next press reaches
// the window it was made over.
TEST_F(HeldInputRemovedDevice, ADeviceRemovedOrAddedAtEachPointSendsNoErrorToAnXcbEventQueue) {
  if (!in_own_process()) return take_verdict_of(run_in_own_process());
  int major = 2, minor = 2;
  if (XIQueryVersion(person_, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
  quelby::held_input_tests::shown_over_the_screen(other_, ButtonPressMask);
  const int whole = requests_of_a_whole_question(0);
  ASSERT_GT(whole, 1);
  std::printf("a whole question: %d requests\n", whole);
  XSetEventQueueOwner(asking_, XCBOwnsEventQueue);
  xcb_connection_t* c = XGetXCBConnection(asking_);
  int errors_at = 0, told_held = 0, points = 0;
  for (const bool removing : {true, false}) {
    for (int at = 1; at <= whole; ++at) {
      const std::vector<int> before = devices_of(person_, XIMasterPointer);
      if (removing) add_master("Moving");
      const int gone = removing ? new_master_pointer(person_, before) : -1;
      int requests = 0;
      relay_->before_each_request([&] {
        if (++requests != at) return;
        (void)quelby::testing::eventually([&] { return relay_->server_read_all(); },
                                          quelby::testing::eventually_limit, std::chrono::milliseconds(1));
        if (removing) {
          remove_master(gone);
        } else {
          add_master("Moving");
        }
      });
      const auto told = ask(0);
      relay_->before_each_request(nullptr);
        ++points;
      told_held += told.any() ? 1 : 0;
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      bool error = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if (event->response_type == 0) {
          error = true;
          std::printf("error %d of request %d.%d before request %d\n", reinterpret_cast<xcb_generic_error_t*>(event)->error_code,
                      reinterpret_cast<xcb_generic_error_t*>(event)->major_code,
                      reinterpret_cast<xcb_generic_error_t*>(event)->minor_code, at);
        }
        free(event);
      }
      errors_at += error ? 1 : 0;
      if (!removing) {
        const int added = new_master_pointer(person_, before);
        ASSERT_GE(added, 0);
        remove_master(added);
      }
      const bool reached = a_click_reaches_the_window();
        ASSERT_TRUE(reached) << (removing ? "removed" : "added") << " before request " << at
                         << ": the press after the question never reached the window";
    }
  }
  EXPECT_EQ(errors_at, 0) << "of " << points << " points, an error came to the XCB event queue at " << errors_at;
  EXPECT_EQ(told_held, 0) << "of " << points << " points, told held at " << told_held;
}

}  // namespace

namespace {

// The person's modifiers: Caps, Num and Scroll Lock on, and Shift, Control, Alt, Super and AltGr held.
// Scroll Lock is put on the fifth row of modifiers first (the usual maps leave one row without a key,
// and a person giving Scroll Lock to it is common), so all eight are down at once.
constexpr KeySym every_modifiers_key[] = {XK_Shift_L, XK_Caps_Lock, XK_Control_L,       XK_Alt_L,
                                          XK_Num_Lock, XK_Scroll_Lock, XK_Super_L, XK_ISO_Level3_Shift};

class EveryModifierBase : public quelby::held_input_tests::RelayedQuestionTest {
 protected:
  bool key_ = false;
  // Every modifier down on `person_`; false when the display's map cannot give each a key.
  bool every_modifier_down() {
    XModifierKeymap* map = XGetModifierMapping(person_);
    const KeyCode scroll = XKeysymToKeycode(person_, XK_Scroll_Lock);
    if (map == nullptr || scroll == 0) return false;
    map = XInsertModifiermapEntry(map, scroll, Mod3MapIndex);
    const int set = XSetModifierMapping(person_, map);
    XFreeModifiermap(map);
    if (set != MappingSuccess) return false;
    for (const KeySym sym : every_modifiers_key) {
      const KeyCode code = XKeysymToKeycode(person_, sym);
      if (code == 0) return false;
      XTestFakeKeyEvent(person_, code, True, CurrentTime);
    }
    XSync(person_, False);
    return modifiers_now() == 0xff;
  }
  unsigned modifiers_now() {
    Window root = None, child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(person_, DefaultRootWindow(person_), &root, &child, &x, &y, &wx, &wy, &mask);
    return mask & 0xff;
  }
  void press_and_release(unsigned what) { RelayedQuestionTest::press_and_release(key_, what); }
  // The question asked with `what` pressed and released before each of its requests, each once the
  // server read the one before; how many were made.
  int pressed_at_each_request(unsigned what, std::uint32_t now, quelby::platform::InputHeldElsewhere& told) {
    int made = 0;
    relay_->before_each_request([&] {
      (void)quelby::testing::eventually([&] { return relay_->server_read_all(); }, quelby::testing::eventually_limit,
                                        std::chrono::milliseconds(1));
      press_and_release(what);
      ++made;
    });
    told = ask(now);
    relay_->before_each_request(nullptr);
    return made;
  }
};

class HeldInputEveryModifier : public EveryModifierBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    key_ = GetParam();
    EveryModifierBase::SetUp();
  }
};

class HeldInputSecondPointer : public EveryModifierBase {};
class HeldInputEveryModifierDown : public EveryModifierBase {};

// The person presses the left button (or Return) over another program's window, with every
// modifier down, before each request of a question: the other program hears every press and
// release, none is taken by the asking program.
TEST_P(HeldInputEveryModifier, APressWithEveryModifierDownReachesTheProgramItWasMadeFor) {
  const bool key = GetParam();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(person_, &event, &error, &major, &minor)) GTEST_SKIP() << "the display has no XTEST";
  const Window window = quelby::held_input_tests::shown_over_the_screen(
      other_, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XSetInputFocus(other_, window, RevertToParent, CurrentTime);
  XSync(other_, False);
  XWarpPointer(person_, None, DefaultRootWindow(person_), 0, 0, 0, 0, 100, 100);
  if (!every_modifier_down()) GTEST_SKIP() << "the display's keys cannot put every modifier down at once";
  const unsigned pressed = key ? XKeysymToKeycode(person_, XK_Return) : Button1;
  const unsigned last = key ? XKeysymToKeycode(person_, XK_a) : Button3;
  const std::uint32_t now = server_now(other_);
  ASSERT_FALSE(ask(now).any());
  quelby::platform::InputHeldElsewhere told;
  const int made = pressed_at_each_request(pressed, now, told);
  EXPECT_FALSE(told.any()) << "the question took its own grabs for another program's";
  ASSERT_GT(made, 1);
  EXPECT_EQ(modifiers_now(), 0xffu);
  press_and_release(last);
  const auto heard = quelby::held_input_tests::heard_until(other_, pressed, last);
  ASSERT_TRUE(heard.ended) << "the other program never heard the press made after the question";
  EXPECT_EQ(heard.presses, made) << "presses made with every modifier down while the question was asked were taken";
  EXPECT_EQ(heard.releases, made) << "releases made with every modifier down while the question was asked were taken";
}

// With every modifier down, another program's grab of the left button (or Return) on each mouse
// (or keyboard) itself for any modifiers is still told as held.
TEST_P(HeldInputEveryModifier, AHolderOnEachMouseOrKeyboardIsToldWithEveryModifierDown) {
  int major = 2, minor = 2;
  if (XIQueryVersion(other_, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
  if (!every_modifier_down()) GTEST_SKIP() << "the display's keys cannot put every modifier down at once";
  ASSERT_TRUE(grab_on_each_slave(other_, GetParam()));
  const auto told = ask(server_now(other_));
  EXPECT_TRUE(GetParam() ? told.key : told.button);
}

// A second pointer and keyboard (another person's, or the same person's second mouse made its own
// pointer): every modifier down on that keyboard alone while the first has none, and the left
// button pressed through that pointer over another program's window before each request of a
// question. The other program hears every press.
TEST_F(HeldInputSecondPointer, APressWithEveryModifierDownThroughASecondPointerReachesTheProgramItWasMadeFor) {
  int major = 2, minor = 2, event = 0, error = 0;
  if (XIQueryVersion(person_, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
  if (!XTestQueryExtension(person_, &event, &error, &major, &minor)) GTEST_SKIP() << "the display has no XTEST";
  quelby::held_input_tests::shown_over_the_screen(other_, ButtonPressMask | ButtonReleaseMask);
  const std::vector<int> before = devices_of(person_, XIMasterPointer);
  char name[] = "Second";
  XIAddMasterInfo add{XIAddMaster, name, True, True};
  XIChangeHierarchy(person_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  XSync(person_, False);
  const int second = new_master_pointer(person_, before);
  ASSERT_GE(second, 0);
  // The person's made-up presses go through the second pointer and its keyboard from here on.
  XISetClientPointer(person_, None, second);
  XIWarpPointer(person_, second, None, DefaultRootWindow(person_), 0, 0, 0, 0, 100, 100);
  if (!every_modifier_down()) GTEST_SKIP() << "the display's keys cannot put every modifier down at once";
  const std::uint32_t now = server_now(other_);
  ASSERT_FALSE(ask(now).any());
  quelby::platform::InputHeldElsewhere told;
  const int made = pressed_at_each_request(Button1, now, told);
  EXPECT_FALSE(told.any());
  press_and_release(Button3);
  const auto heard = quelby::held_input_tests::heard_until(other_, Button1, Button3);
  ASSERT_TRUE(heard.ended) << "the other program never heard the press made after the question";
  EXPECT_EQ(heard.presses, made) << "presses made through a second pointer with every modifier down were taken";
}

// Two programs asking over and over at the same moment with every modifier down (their grabs for
// every device then asked for none): neither is told held (0 of 400 rounds). The counts are printed.
TEST_F(HeldInputEveryModifierDown, TwoProgramsAskingAtOnceAreNeverToldHeld) {
  if (!every_modifier_down()) GTEST_SKIP() << "the display's keys cannot put every modifier down at once";
  Display* first = XOpenDisplay(nullptr);
  Display* second = XOpenDisplay(nullptr);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  const std::uint32_t now = server_now(first);
  constexpr int rounds = 400;
  std::barrier together(2);
  std::atomic<int> held = 0;
  const auto asker = [&](Display* d) {
    for (int round = 0; round < rounds; ++round) {
      together.arrive_and_wait();
      if (quelby::platform::input_held_elsewhere(d, DefaultRootWindow(d), now, everything).any()) ++held;
    }
  };
  std::thread first_asker([&] { asker(first); });
  std::thread second_asker([&] { asker(second); });
  first_asker.join();
  second_asker.join();
  EXPECT_EQ(modifiers_now(), 0xffu);
  XCloseDisplay(first);
  XCloseDisplay(second);
  std::printf("two askers at once with every modifier down, %d rounds: told held %d times\n", rounds, held.load());
  EXPECT_EQ(held, 0);
}

// The sets a press comes with after one change since the read of `down` (none, a modifier pressed
// or let go, a lock changed), or with locks left out of grabs (any of Caps Lock and Num Lock on).
std::vector<unsigned> sets_a_press_comes_with(unsigned down) {
  constexpr unsigned locks = LockMask | Mod2Mask;
  std::vector<unsigned> sets{down};
  for (unsigned bit = 1; bit < 0x100; bit <<= 1) sets.push_back(down ^ bit);
  for (const unsigned left_out : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, locks}) sets.push_back(down & ~left_out);
  return sets;
}

// For every set down on one keyboard, and on each of two: the question's grab for every device is
// asked for no set a press of either comes with after one change, and for one with both locks the
// other way whenever no keyboard has both on and all have the same locks (a holder of each lock
// set on a mouse or keyboard alone is refused on it).
TEST(HeldInputModifiers, NoSetAskedForEveryDeviceIsOneAPressComesWithAfterOneChange) {
  int failures = 0;
  const auto check = [&](const std::vector<std::uint32_t>& down) {
    const std::vector<std::uint32_t> asked = quelby::platform::modifiers_no_press_comes_with(down);
    for (const std::uint32_t d : down) {
      for (const unsigned press : sets_a_press_comes_with(d)) {
        if (std::find(asked.begin(), asked.end(), press) != asked.end() && ++failures <= 10) {
          ADD_FAILURE() << "down " << d << (down.size() > 1 ? " (of two keyboards)" : "") << ": a press with "
                        << press << " starts the grab asked for every device";
        }
      }
    }
  };
  for (std::uint32_t d = 0; d < 0x100; ++d) {
    check({d});
    const std::vector<std::uint32_t> asked = quelby::platform::modifiers_no_press_comes_with({d});
    const std::uint32_t other_way = ~d & (LockMask | Mod2Mask);
    const bool asks_locks_other_way = std::find(asked.begin(), asked.end(), other_way) != asked.end();
    if (other_way != 0) {
      EXPECT_TRUE(asks_locks_other_way) << "down " << d;
    }
    for (std::uint32_t e = 0; e < 0x100; ++e) check({d, e});
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(quelby::platform::modifiers_no_press_comes_with({}).size(), 1u) << "a read that found nothing down";
}

// What changes the sets of modifiers a press comes with while a question is asked: another
// program (any client may lock a modifier, or tell the server to leave locks out of grabs), or the
// person letting go of a modifier held at the question's read.
struct LocksMeanwhile {
  const char* name;
  // Before the question, on the other program's and the person's connections.
  void (*before)(Display* other, Display* person);
  // Before each request of the question, ahead of the person's press.
  void (*at_request)(Display* other, Display* person, int request);
};
void PrintTo(const LocksMeanwhile& change, std::ostream* out) { *out << change.name; }

// The keyboard's controls set to leave Caps Lock and Num Lock out when the server matches a press
// with grabs, as any program may set them: a press then comes with no lock at all, though the
// locks read as down.
bool locks_left_out_of_grabs(Display* d) {
  XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (desc == nullptr) return false;
  bool set = XkbGetControls(d, XkbAllControlsMask, desc) == Success;
  if (set) {
    desc->ctrls->ignore_lock.real_mods = LockMask | Mod2Mask;
    desc->ctrls->ignore_lock.vmods = 0;
    set = XkbSetControls(d, XkbIgnoreLockModsMask, desc);
  }
  XkbFreeKeyboard(desc, 0, True);
  XSync(d, False);
  return set;
}

void num_lock_set(Display* d, bool on) {
  XkbLockModifiers(d, XkbUseCoreKbd, Mod2Mask, on ? Mod2Mask : 0);
  XSync(d, False);
}

const LocksMeanwhile locks_meanwhile[] = {
    {"NumLockOnLeftOutOfGrabs",
     [](Display* other, Display*) {
       ASSERT_TRUE(locks_left_out_of_grabs(other));
       num_lock_set(other, true);
     },
     [](Display*, Display*, int) {}},
    {"NumLockToggledByAnotherProgram", [](Display*, Display*) {},
     [](Display* other, Display*, int request) { num_lock_set(other, request % 2 == 0); }},
    {"ShiftHeldAtTheReadLetGo",
     [](Display*, Display* person) {
       XTestFakeKeyEvent(person, XKeysymToKeycode(person, XK_Shift_L), True, CurrentTime);
       XSync(person, False);
     },
     [](Display*, Display* person, int request) {
       XTestFakeKeyEvent(person, XKeysymToKeycode(person, XK_Shift_L), request % 2 != 0, CurrentTime);
       XSync(person, False);
     }},
};

class HeldInputLocksMeanwhile : public EveryModifierBase,
                                public ::testing::WithParamInterface<std::tuple<bool, LocksMeanwhile>> {
 protected:
  void SetUp() override {
    key_ = std::get<0>(GetParam());
    EveryModifierBase::SetUp();
  }
};

// The person presses the left button (or Return) over another program's window before each
// request of a question, while the modifiers a press comes with change between the question's
// read of them and its grabs: the other program still hears every press and release.
TEST_P(HeldInputLocksMeanwhile, APressReachesTheProgramItWasMadeFor) {
  const LocksMeanwhile& change = std::get<1>(GetParam());
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(person_, &event, &error, &major, &minor)) GTEST_SKIP() << "the display has no XTEST";
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(other_, nullptr, nullptr, nullptr, &major, &minor)) GTEST_SKIP() << "the display has no XKB";
  const Window window = quelby::held_input_tests::shown_over_the_screen(
      other_, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XSetInputFocus(other_, window, RevertToParent, CurrentTime);
  XSync(other_, False);
  XWarpPointer(person_, None, DefaultRootWindow(person_), 0, 0, 0, 0, 100, 100);
  XSync(person_, False);
  const unsigned pressed = key_ ? XKeysymToKeycode(person_, XK_Return) : Button1;
  const unsigned last = key_ ? XKeysymToKeycode(person_, XK_a) : Button3;
  const std::uint32_t now = server_now(other_);
  ASSERT_FALSE(ask(now).any());
  change.before(other_, person_);
  if (HasFatalFailure()) return;
  int made = 0;
  relay_->before_each_request([&] {
    (void)quelby::testing::eventually([&] { return relay_->server_read_all(); }, quelby::testing::eventually_limit,
                                      std::chrono::milliseconds(1));
    change.at_request(other_, person_, made);
    press_and_release(pressed);
    ++made;
  });
  (void)ask(now);
  relay_->before_each_request(nullptr);
  ASSERT_GT(made, 1);
  press_and_release(last);
  const auto heard = quelby::held_input_tests::heard_until(other_, pressed, last);
  ASSERT_TRUE(heard.ended) << "the other program never heard the press made after the question";
  EXPECT_EQ(heard.presses, made) << "presses made while the question was asked were taken by its own grabs";
  EXPECT_EQ(heard.releases, made) << "releases made while the question was asked were taken by its own grabs";
}

INSTANTIATE_TEST_SUITE_P(Person, HeldInputLocksMeanwhile,
                         ::testing::Combine(::testing::Values(false, true), ::testing::ValuesIn(locks_meanwhile)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, LocksMeanwhile>>& info) {
                           return std::string(std::get<0>(info.param) ? "EnterKey" : "LeftButton") +
                                  std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Person, HeldInputEveryModifier, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "EnterKey" : "LeftButton");
                         });

}  // namespace

namespace {

// A person's real click: the left button pressed on a display whose screen shows a nested one,
// which that display's pointer feeds as the nested server's own mouse (a device of its own, not
// made-up input), over another program's window on the nested display; the question is asked on
// the nested display through a relay, so that a click can be made before each of its requests.
class HeldInputRealClick : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!outer_.start()) GTEST_SKIP() << "no private display: Xvfb would not start here";
    if (!quelby::testing::PrivateDisplay::xephyr_installed()) GTEST_SKIP() << "Xephyr is missing here";
    ASSERT_TRUE(nested_.start_nested("800x600x24", true)) << "Xephyr would not start";
    outside_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(outside_ != nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(outside_, &event, &error, &major, &minor)) << "the display has no XTEST";
    // Xephyr's one window on the outer display, given the focus, the pointer over it.
    Window screen_window = None;
    ASSERT_TRUE(quelby::testing::eventually([&] {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(outside_, DefaultRootWindow(outside_), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && screen_window == None; ++i) {
          XWindowAttributes a;
          if (XGetWindowAttributes(outside_, children[i], &a) && a.map_state == IsViewable && a.width == 800)
            screen_window = children[i];
        }
      }
      if (children != nullptr) XFree(children);
      return screen_window != None;
    })) << "the nested display's window never showed";
    XSetInputFocus(outside_, screen_window, RevertToParent, CurrentTime);
    int corner_x = 0, corner_y = 0;
    Window child = None;
    XTranslateCoordinates(outside_, screen_window, DefaultRootWindow(outside_), 0, 0, &corner_x, &corner_y, &child);
    XTestFakeMotionEvent(outside_, DefaultScreen(outside_), corner_x + 100, corner_y + 100, CurrentTime);
    XSync(outside_, False);
    relay_ = std::make_unique<quelby::testing::XTurnCounter>(std::stoi(nested_.name().substr(1)));
    if (relay_->name().empty()) GTEST_SKIP() << "no free local display number for the relaying display";
    other_ = XOpenDisplay(nested_.name().c_str());
    person_ = XOpenDisplay(nested_.name().c_str());
    asking_ = XOpenDisplay(relay_->name().c_str());
    ASSERT_TRUE(other_ != nullptr && person_ != nullptr && asking_ != nullptr);
    quelby::held_input_tests::shown_over_the_screen(other_, ButtonPressMask | ButtonReleaseMask);
  }
  void TearDown() override {
    for (Display* d : {asking_, person_, other_, outside_}) {
      if (d != nullptr) XCloseDisplay(d);
    }
  }

  unsigned state() {
    Window root = None, in = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(person_, DefaultRootWindow(person_), &root, &in, &x, &y, &wx, &wy, &mask);
    return mask;
  }
  void click() {
    XTestFakeButtonEvent(outside_, 1, True, CurrentTime);
    XSync(outside_, False);
    (void)quelby::testing::eventually([&] { return (state() & Button1Mask) != 0; });
    XTestFakeButtonEvent(outside_, 1, False, CurrentTime);
    XSync(outside_, False);
    if (wait_for_release_) (void)quelby::testing::eventually([&] { return (state() & Button1Mask) == 0; });
  }
  // A press the question's own grab for the pointer took (with no modifier) is frozen until the
  // question's next request hands it on, which the relay holds for the click: its release shows
  // only then, and is not waited for where a press comes with no modifier.
  bool wait_for_release_ = true;
  quelby::platform::InputHeldElsewhere ask() {
    return quelby::platform::input_held_elsewhere(asking_, DefaultRootWindow(asking_), 0, everything);
  }
  // A click before each request of a question: the other program hears every one, and nothing is
  // told held.
  void each_click_reaches_the_other_program(unsigned modifiers) {
    ASSERT_FALSE(ask().any());
    int made = 0;
    relay_->before_each_request([&] {
      (void)quelby::testing::eventually([&] { return relay_->server_read_all(); }, quelby::testing::eventually_limit,
                                        std::chrono::milliseconds(1));
      click();
      ++made;
    });
    const auto told = ask();
    relay_->before_each_request(nullptr);
    EXPECT_FALSE(told.any());
    EXPECT_EQ(state() & 0xff, modifiers);
    int presses = 0, releases = 0;
    const bool heard_all = quelby::testing::eventually([&] {
      while (XPending(other_) > 0) {
        XEvent e{};
        XNextEvent(other_, &e);
        presses += e.type == ButtonPress && e.xbutton.button == 1 ? 1 : 0;
        releases += e.type == ButtonRelease && e.xbutton.button == 1 ? 1 : 0;
      }
      return presses >= made && releases >= made;
    });
    EXPECT_TRUE(heard_all) << "of " << made << " clicks with modifiers " << modifiers << " down, the other program heard "
                           << presses << " presses and " << releases << " releases";
  }

  quelby::testing::PrivateDisplay outer_, nested_;
  std::unique_ptr<quelby::testing::XTurnCounter> relay_;
  Display* outside_ = nullptr;
  Display* other_ = nullptr;
  Display* person_ = nullptr;
  Display* asking_ = nullptr;
};

// With every modifier down on the nested server's own keyboard.
TEST_F(HeldInputRealClick, APressWithEveryModifierDownFromTheNestedMouseReachesTheProgramItWasMadeFor) {
  // Scroll Lock on the fifth row of modifiers on both displays, and the eight keys pressed outside.
  for (Display* d : {outside_, person_}) {
    XModifierKeymap* map = XGetModifierMapping(d);
    map = XInsertModifiermapEntry(map, XKeysymToKeycode(d, XK_Scroll_Lock), Mod3MapIndex);
    ASSERT_EQ(XSetModifierMapping(d, map), MappingSuccess);
    XFreeModifiermap(map);
  }
  for (const KeySym sym : every_modifiers_key) XTestFakeKeyEvent(outside_, XKeysymToKeycode(outside_, sym), True, CurrentTime);
  XSync(outside_, False);
  (void)quelby::testing::eventually([&] { return (state() & 0xff & ~LockMask) == (0xff & ~LockMask); });
  // Caps Lock as the nested server took it from the outer display: locked through the nested
  // display's made-up keyboard when it did not, which feeds the same keyboard state.
  if ((state() & LockMask) == 0) {
    XTestFakeKeyEvent(person_, XKeysymToKeycode(person_, XK_Caps_Lock), True, CurrentTime);
    XTestFakeKeyEvent(person_, XKeysymToKeycode(person_, XK_Caps_Lock), False, CurrentTime);
    XSync(person_, False);
  }
  if (!quelby::testing::eventually([&] { return (state() & 0xff) == 0xff; }))
    GTEST_SKIP() << "the nested display never had every modifier down (its state: " << (state() & 0xff) << ")";
  each_click_reaches_the_other_program(0xff);
}

// With Num Lock on and the nested keyboard's controls leaving locks out of grabs (another
// program's doing): the click comes with no modifier the question reads as down.
TEST_F(HeldInputRealClick, APressWithNumLockLeftOutOfGrabsFromTheNestedMouseReachesTheProgramItWasMadeFor) {
  int major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(other_, nullptr, nullptr, nullptr, &major, &minor)) GTEST_SKIP() << "the display has no XKB";
  ASSERT_TRUE(locks_left_out_of_grabs(other_));
  num_lock_set(other_, true);
  wait_for_release_ = false;
  ASSERT_TRUE(quelby::testing::eventually([&] { return (state() & 0xff) == Mod2Mask; }))
      << "the nested display's state: " << (state() & 0xff);
  each_click_reaches_the_other_program(Mod2Mask);
}

}  // namespace
