// The question whether another program holds the person's input, asked through the input
// extension too, against a display whose devices change while it is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>


#include "consent-prompt/held_input_displays_for_tests.hpp"
#include "platform/x11_input_grabs.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
#include "testing/x_turn_counter.hpp"
// After the test framework: Xlib's macros would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// The id of the master pointer named `name`, or -1.
int late_master_pointer(Display* d, const std::string& name) {
  int count = 0, found = -1;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; devices != nullptr && i < count; ++i)
    if (devices[i].use == XIMasterPointer && name == devices[i].name) found = devices[i].deviceid;
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return found;
}

// When the second pointer is made, counted in requests of the question's asking again: before its
// first, which reads the devices again, or right after that read, before the grabs it asks.
struct LateDevice {
  const char* name;
  int made_before_request;
};
void PrintTo(const LateDevice& row, std::ostream* out) { *out << row.name; }

class HeldInputLateDevice : public quelby::held_input_tests::RelayedQuestionTest,
                            public ::testing::WithParamInterface<LateDevice> {};

// Another program holds the left button through the input extension for every pointer when the
// question first asks, and lets go once the question asks again; meanwhile a second pointer is
// made (any client may) and the person's presses come through it before each request of the
// asking again. The question holds no grab of its own on the new pointer once it is done: every
// press reaches the window under it, and so does one after the question.
TEST_P(HeldInputLateDevice, APointerMadeWhileTheQuestionIsAskedIsNotLeftFrozen) {
  const std::unique_ptr<Display, decltype(&XCloseDisplay)> holding(XOpenDisplay(nullptr), XCloseDisplay);
  Display* holder = holding.get();
  ASSERT_TRUE(holder != nullptr);
  int major = 2, minor = 2;
  if (XIQueryVersion(holder, &major, &minor) != Success) GTEST_SKIP() << "the display has no input extension 2";
  Display* other = other_;
  Display* person = person_;
  quelby::testing::XTurnCounter& relay = *relay_;
  const Window root = DefaultRootWindow(other);
  quelby::held_input_tests::shown_over_the_screen(other, ButtonPressMask | ButtonReleaseMask);
  const int whole = requests_of_a_whole_question(0);
  ASSERT_GT(whole, 1);
  int requests = 0;
  // The holder's grab.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  ASSERT_EQ(XIGrabButton(holder, XIAllMasterDevices, 1, root, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                         &any),
            0);
  XSync(holder, False);
  int late = -1, made = 0;
  requests = 0;
  relay.before_each_request([&] {
    if (++requests < whole + GetParam().made_before_request) return;
    if (late < 0) {
      XIUngrabButton(holder, XIAllMasterDevices, 1, root, 1, &any);
      XSync(holder, False);
      char name[] = "Late";
      XIAddMasterInfo add{XIAddMaster, name, True, True};
      XIChangeHierarchy(person, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
      XSync(person, False);
      late = late_master_pointer(person, "Late pointer");
      if (late < 0) return;
      // The person's made-up presses come through the new pointer.
      XISetClientPointer(person, None, late);
      XSync(person, False);
    }
    // The press comes after the requests handed on before, not amid them.
    (void)quelby::testing::eventually([&] { return relay.server_read_all(); }, quelby::testing::eventually_limit,
                                      std::chrono::milliseconds(1));
    XSync(other, False);
    XTestFakeButtonEvent(person, 1, True, CurrentTime);
    XTestFakeButtonEvent(person, 1, False, CurrentTime);
    XSync(person, False);
    ++made;
  });
  (void)ask(0);
  relay.before_each_request(nullptr);
  ASSERT_GE(late, 0) << "the question was not asked again, or the second pointer was never made";
  ASSERT_GT(made, 0);
  XTestFakeButtonEvent(person, 3, True, CurrentTime);
  XTestFakeButtonEvent(person, 3, False, CurrentTime);
  XSync(person, False);
  int presses = 0;
  const bool heard = quelby::testing::eventually([&] {
    while (XPending(other) > 0) {
      XEvent e{};
      XNextEvent(other, &e);
      if (e.type == ButtonPress && e.xbutton.button == 3) return true;
      if (e.type == ButtonPress && e.xbutton.button == 1) ++presses;
    }
    return false;
  });
  EXPECT_TRUE(heard) << "the new pointer stayed frozen after the question";
  EXPECT_EQ(presses, made) << "presses made through the new pointer were taken from the program under it";
}

INSTANTIATE_TEST_SUITE_P(
    Made, HeldInputLateDevice,
    ::testing::Values(LateDevice{"BeforeTheDevicesAreReadAgain", 1}, LateDevice{"AfterTheDevicesWereReadAgain", 2}),
    [](const ::testing::TestParamInfo<LateDevice>& info) { return std::string(info.param.name); });

}  // namespace
