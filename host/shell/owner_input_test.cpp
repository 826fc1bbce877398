// The shell's question whether a press came from one of the owner's own devices, asked of a real X
// server through a display stand-in that holds back its answers or closes the question's connection,
// as another program on the display or a server going may.
#include "host/shell/owner_input.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/x11_reply_bound.hpp"
#include "testing/display_stand_in.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
#include "testing/sanitizer_waits.hpp"

// The window system's own headers last: their macros (None, Status) would rename the others' names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace quelby::shell {
namespace {

using quelby::testing::DisplayStandIn;

constexpr const char* not_counted_words = "quelby_host: a press was not counted as the owner's";

// Allocations made while it stands are none of the leak check's (a no-op without the sanitizers).
struct LeakCheckPaused {
#if defined(__SANITIZE_ADDRESS__)
  LeakCheckPaused() { __lsan_disable(); }
  ~LeakCheckPaused() { __lsan_enable(); }
#else
  LeakCheckPaused() {}
  ~LeakCheckPaused() {}
#endif
};

// A key press the server says one of its own keyboards made: the display's own keyboard device.
class OwnerInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start()) GTEST_SKIP() << "no X display for the test (Xvfb is not installed or would not start)";
    stand_in_.emplace(display_.name());
    ASSERT_TRUE(stand_in_->start()) << "no display number was free for the stand-in";
    gdk_set_allowed_backends("x11");
    {
      // The toolkit keeps a block of its own display opening to the process's end (its X library's
      // locale data): not the shell's to free, and left out of the leak check.
      LeakCheckPaused paused;
      gdk_ = gdk_display_open(stand_in_->name().c_str());
    }
    ASSERT_NE(gdk_, nullptr) << "the toolkit could not open the stand-in's display";
    GList* devices = gdk_seat_get_slaves(gdk_display_get_default_seat(gdk_), GDK_SEAT_CAPABILITY_KEYBOARD);
    for (GList* d = devices; d != nullptr && keyboard_ == nullptr; d = d->next) {
      auto* device = static_cast<GdkDevice*>(d->data);
      const char* name = gdk_device_get_name(device);
      if (name != nullptr && std::string(name).find("XTEST") == std::string::npos) keyboard_ = device;
    }
    g_list_free(devices);
    ASSERT_NE(keyboard_, nullptr) << "the display has no keyboard of its own";
  }

  void TearDown() override {
    if (stand_in_) {
      // No question may stand into the next test: each ends once its connection was answered.
      stand_in_->let_go_all();
      for (int index = 1; index < stand_in_->made(); ++index) {
        EXPECT_TRUE(quelby::testing::eventually([&] {
          return stand_in_->has("ended " + std::to_string(index)) || stand_in_->has("closed " + std::to_string(index));
        })) << "the question on connection " << index << " never ended";
      }
    }
    if (gdk_ != nullptr) gdk_display_close(gdk_);
    stand_in_.reset();
    display_.stop();
  }

  // A press of the display's own keyboard, each at a time of its own.
  GdkEvent* press() {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.time = ++time_;
    event->key.keyval = GDK_KEY_Return;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_)));
    gdk_event_set_source_device(event, keyboard_);
    return event;
  }

  bool ask(GdkEvent* event) {
    const bool owners = is_owner_device_input(event);
    gdk_event_free(event);
    return owners;
  }

  quelby::testing::PrivateDisplay display_;
  std::optional<DisplayStandIn> stand_in_;
  GdkDisplay* gdk_ = nullptr;
  GdkDevice* keyboard_ = nullptr;
  std::uint32_t time_ = 1000;
};

// Another program's grab of the left button set up through the input extension on the dialog's own
// window takes every press made over it, as one on the root window takes every press: the question
// tells the button held, and no longer once it is let go.
TEST_F(OwnerInputTest, AButtonGrabOnTheDialogsOwnWindowIsHeld) {
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 200;
  attributes.height = 100;
  GdkWindow* dialog = gdk_window_new(gdk_screen_get_root_window(gdk_display_get_default_screen(gdk_)), &attributes, 0);
  ASSERT_NE(dialog, nullptr);
  const Window own = gdk_x11_window_get_xid(dialog);
  Display* other = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(other, nullptr);
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  ASSERT_TRUE(XQueryExtension(other, "XInputExtension", &opcode, &event, &error));
  ASSERT_EQ(XIQueryVersion(other, &major, &minor), Success);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
  EXPECT_FALSE(input_held_by_another_program(dialog).any()) << "held before any grab";
  ASSERT_EQ(XIGrabButton(other, XIAllMasterDevices, 1, own, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                         &modifiers),
            0);
  XSync(other, False);
  EXPECT_TRUE(input_held_by_another_program(dialog).button) << "a grab on the dialog's own window went untold";
  XIUngrabButton(other, XIAllMasterDevices, 1, own, 1, &modifiers);
  XSync(other, False);
  EXPECT_FALSE(input_held_by_another_program(dialog).any()) << "still held once the grab was let go";
  XCloseDisplay(other);
  gdk_window_destroy(dialog);
}

// The server answers: the owner's keyboard counts, asked on a connection of the question's own.
TEST_F(OwnerInputTest, APressOfTheDisplaysOwnKeyboardCounts) {
  const int before = stand_in_->made();
  EXPECT_TRUE(ask(press()));
  EXPECT_GT(stand_in_->made(), before) << "the question was not asked on a connection of its own";
}

// Another program kills the question's new client (or the server goes) before it answered: the
// press is not counted, and standard error says the display closed the connection, not nothing.
TEST_F(OwnerInputTest, AQuestionWhoseConnectionTheDisplayClosesSaysSoAndIsNotCounted) {
  stand_in_->treat(stand_in_->made(), DisplayStandIn::Treatment::close_at_first_request);
  ::testing::internal::CaptureStderr();
  const bool counted = ask(press());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(counted);
  EXPECT_TRUE(stand_in_->has("closed 1")) << "the stand-in never closed the question's connection";
  EXPECT_NE(said.find(std::string(not_counted_words) + ": the X display closed the shell's connection of its own before it "
                                                  "said what made the press"),
            std::string::npos)
      << said;
  // The next press's question is answered, and counts.
  EXPECT_TRUE(ask(press()));
}

// A press while the display still owes the answer about an earlier one: the earlier one was given up
// at the bound; the later waits for it, within a bound of its own, before it asks its own question.
// Once the display answers the earlier one, the later is asked and counted; when it never does, the
// later is given up at its own bound, and says so.
struct SecondPressCase {
  const char* name;
  bool display_answers_the_first;
};

class SecondPressTest : public OwnerInputTest, public ::testing::WithParamInterface<SecondPressCase> {};

TEST_P(SecondPressTest, APressBehindAnUnansweredOneWaitsForItWithinTheBound) {
  const int first = stand_in_->made();
  stand_in_->treat(first, DisplayStandIn::Treatment::hold_answers);
  const std::uint64_t unanswered_before = owner_presses_unanswered();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ask(press())) << "the first press counted though the display never answered";
  EXPECT_EQ(owner_presses_unanswered(), unanswered_before + 1);
  ASSERT_TRUE(stand_in_->has("set up " + std::to_string(first)));

  std::atomic<bool> asking{false}, done{false};
  std::optional<bool> second;
  set_before_device_question([&](const GdkEvent*) { asking = true; });
  GdkEvent* event = press();
  std::thread other([&] {
    second = ask(event);
    done = true;
  });
  EXPECT_TRUE(quelby::testing::eventually([&] { return asking.load(); }));
  if (GetParam().display_answers_the_first) stand_in_->let_go(first);
  EXPECT_TRUE(quelby::testing::eventually(
      [&] { return done.load(); },
      quelby::testing::sanitizer_scaled(platform::x11_reply_limit + quelby::testing::eventually_limit)))
      << "the second press was never answered";
  other.join();
  set_before_device_question({});
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string second_question = "made " + std::to_string(first + 1);
  ASSERT_TRUE(second.has_value());
  if (GetParam().display_answers_the_first) {
    EXPECT_TRUE(*second) << said;
    // Asked only once the display had answered the first.
    const auto happened = stand_in_->happened();
    const auto let_go = std::find(happened.begin(), happened.end(), "let go " + std::to_string(first));
    const auto asked = std::find(happened.begin(), happened.end(), second_question);
    EXPECT_TRUE(let_go < asked && asked != happened.end()) << "the second press was asked before the first was answered";
    EXPECT_EQ(owner_presses_unanswered(), unanswered_before + 1);
  } else {
    EXPECT_FALSE(*second);
    EXPECT_FALSE(stand_in_->has(second_question)) << "a second question was asked beside the standing one";
    EXPECT_EQ(owner_presses_unanswered(), unanswered_before + 2);
  }
  const std::string held = std::string(not_counted_words) + ": another program held the X display";
  const auto first_said = said.find(held);
  EXPECT_NE(first_said, std::string::npos) << said;
  EXPECT_EQ(said.find(held, first_said + 1) != std::string::npos, !GetParam().display_answers_the_first) << said;
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondPressTest,
                         ::testing::Values(SecondPressCase{"FirstAnsweredMeanwhile", true},
                                           SecondPressCase{"FirstNeverAnswered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelby::shell
