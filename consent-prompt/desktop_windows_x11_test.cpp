// The X11 desktop facility against a private display.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "consent-prompt/prompt_state.hpp"
#include "platform/desktop_windows.hpp"
#include "platform/desktop_windows_for_tests.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"
#include "testing/x_turn_counter.hpp"
// After the test framework: Xlib's macros would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xdamage.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>
#include "testing/test_fork.hpp"

namespace {

using namespace quelby::platform;

// A clock of another program's connection, read from the stamp of a property change on a window
// of its own: it works while that program alone is served (it holds the server).
class HolderClock {
 public:
  explicit HolderClock(Display* holder) : holder_(holder) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(holder, DefaultRootWindow(holder), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    atom_ = XInternAtom(holder, "_TEST_CLOCK", False);
  }
  std::uint32_t operator()() {
    XChangeProperty(holder_, window_, atom_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event{};
    XWindowEvent(holder_, window_, PropertyChangeMask, &event);
    return static_cast<std::uint32_t>(event.xproperty.time);
  }

 private:
  Display* holder_;
  Window window_ = 0;
  Atom atom_ = 0;
};

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start()) GTEST_SKIP() << "no X display for the test (Xvfb is not installed or would not start)";
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    auto desktop = open_x11_desktop(wide_desktop_limits());
    ASSERT_TRUE(desktop.has_value()) << desktop.error();
    desktop_ = std::move(*desktop);
  }
  void TearDown() override {
    desktop_.reset();
    if (x_ != nullptr) XCloseDisplay(x_);
  }

  Window map_window(int x, int y, int w, int h) {
    Window win = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, 0, 0xFFFFFF);
    XMapWindow(x_, win);
    XSync(x_, False);
    return win;
  }

  // A relay in front of the private display; none when no display number is free for it.
  std::unique_ptr<quelby::testing::XTurnCounter> relay() {
    const std::string shown = display_.name();
    if (shown.empty()) return nullptr;
    auto made = std::make_unique<quelby::testing::XTurnCounter>(std::stoi(shown.substr(1)));
    if (made->name().empty()) return nullptr;
    return made;
  }
  // The desktop of this process through the relay, in place of the fixture's (one desktop a
  // process); none, said, when it cannot be opened.
  std::unique_ptr<X11DesktopWindows> desktop_through(const quelby::testing::XTurnCounter& relay) {
    desktop_.reset();
    quelby::testing::ScopedEnv through("DISPLAY", relay.name());
    auto opened = open_x11_desktop(wide_desktop_limits());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  // Drawing over win watched into told, a context that draws over windows, and another program's
  // connection.
  bool watch_drawing_around(Window win, std::vector<std::uint32_t>& told, GC& gc, Display*& other) {
    if (!desktop_->watch_drawing(win, [&told](std::uint32_t time) { told.push_back(time); })) return false;
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    gc = XCreateGC(x_, DefaultRootWindow(x_), GCSubwindowMode, &values);
    other = XOpenDisplay(nullptr);
    return other != nullptr;
  }

  // Dispatches until done() or the limit.
  template <class Done>
  bool pump_until(Done done) {
    const auto deadline = quelby::testing::eventually_deadline();
    while (std::chrono::steady_clock::now() < deadline) {
      desktop_->dispatch();
      if (done()) return true;
      pollfd p{desktop_->connection_fd(), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return false;
  }

  quelby::testing::PrivateDisplay display_;
  Display* x_ = nullptr;
  std::unique_ptr<X11DesktopWindows> desktop_;
};

TEST_F(X11DesktopTest, StackingFactsAndPoints) {
  Window low = map_window(100, 100, 200, 100);
  Window high = map_window(150, 120, 50, 50);
  Window hidden = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 10, 10, 0, 0, 0);
  XSync(x_, False);
  EXPECT_EQ(desktop_->work_area_for({0, 0, 1, 1}), (ScreenRect{0, 0, 1280, 1024}));
  auto above = desktop_->windows_above(low, 512);
  ASSERT_FALSE(above.empty());
  EXPECT_NE(std::find(above.begin(), above.end(), high), above.end());
  EXPECT_EQ(desktop_->windows_above(low, 0).size(), 0u);
  auto facts = desktop_->facts_of(low);
  EXPECT_TRUE(facts.visible);
  EXPECT_EQ(facts.rect, (ScreenRect{100, 100, 300, 200}));
  EXPECT_FALSE(desktop_->facts_of(hidden).visible);
  EXPECT_FALSE(desktop_->facts_of(0x7FFFFFF).rect.has_value()) << "a window that does not exist";
  EXPECT_EQ(desktop_->top_level_at(160, 130), std::optional<DesktopWindow>(high));
  EXPECT_EQ(desktop_->top_level_at(110, 110), std::optional<DesktopWindow>(low));
  desktop_->raise(low);
  EXPECT_EQ(desktop_->top_level_at(160, 130), std::optional<DesktopWindow>(low));
  EXPECT_TRUE(desktop_->windows_above(low, 512).empty() ||
              std::find(desktop_->windows_above(low, 512).begin(), desktop_->windows_above(low, 512).end(), high) ==
                  desktop_->windows_above(low, 512).end());
  EXPECT_FALSE(desktop_->is_cloaked(low));

  // A window inside another: its place on the screen, and the outer window as its top level.
  Window inner = XCreateSimpleWindow(x_, low, 10, 20, 30, 40, 0, 0, 0);
  XMapWindow(x_, inner);
  XSync(x_, False);
  EXPECT_EQ(desktop_->facts_of(inner).rect, (ScreenRect{110, 120, 140, 160}));
  EXPECT_EQ(desktop_->top_level_of(inner), low);
  EXPECT_EQ(desktop_->top_level_at(115, 125), std::optional<DesktopWindow>(low));
}

// A window of input only shows nothing and takes the clicks over its input shape: mapped, it is
// told apart from one that shows, and whether it takes any click is read from that shape (the
// whole window when unshaped, none once cut to nothing); a window gone takes what cannot be told.
TEST_F(X11DesktopTest, AWindowOfInputOnlyIsToldWithWhetherItsShapeTakesAnyClick) {
  XSetWindowAttributes attributes{};
  const Window input_only = XCreateWindow(x_, DefaultRootWindow(x_), 100, 100, 200, 100, 0, 0, InputOnly,
                                          CopyFromParent, 0, &attributes);
  XSync(x_, False);
  EXPECT_FALSE(desktop_->facts_of(input_only).input_only) << "unmapped";
  XMapWindow(x_, input_only);
  XSync(x_, False);
  const auto facts = desktop_->facts_of(input_only);
  EXPECT_TRUE(facts.input_only);
  EXPECT_FALSE(facts.visible);
  EXPECT_EQ(facts.rect, (ScreenRect{100, 100, 300, 200}));
  EXPECT_TRUE(desktop_->takes_input(input_only));
  XShapeCombineRectangles(x_, input_only, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XSync(x_, False);
  EXPECT_FALSE(desktop_->takes_input(input_only)) << "its input shape was cut to nothing";
  XRectangle corner{0, 0, 10, 10};
  XShapeCombineRectangles(x_, input_only, ShapeInput, 0, 0, &corner, 1, ShapeSet, Unsorted);
  XSync(x_, False);
  EXPECT_TRUE(desktop_->takes_input(input_only));
  const Window shows = map_window(400, 100, 50, 50);
  EXPECT_FALSE(desktop_->facts_of(shows).input_only);
  EXPECT_TRUE(desktop_->facts_of(shows).visible);
  XDestroyWindow(x_, input_only);
  XSync(x_, False);
  EXPECT_TRUE(desktop_->takes_input(input_only)) << "a window gone: cannot be told";
  EXPECT_FALSE(desktop_->facts_of(input_only).input_only);
}

// Another program can put the window inside a window of its own and cover it there: what lies
// above it inside each window that holds it counts as above it, and a raise lifts it there too.
TEST_F(X11DesktopTest, WindowsAboveInsideTheWindowsThatHoldIt) {
  Window holder = map_window(100, 100, 400, 300);
  Window own = XCreateSimpleWindow(x_, holder, 10, 10, 200, 100, 0, 0, 0xFFFFFF);
  XMapWindow(x_, own);
  Window cover = XCreateSimpleWindow(x_, holder, 20, 20, 50, 20, 0, 0, 0xFF0000);
  XMapWindow(x_, cover);
  Window high = map_window(600, 600, 10, 10);
  XSync(x_, False);
  auto above = desktop_->windows_above(own, 512);
  ASSERT_EQ(above.size(), 2u);
  EXPECT_EQ(above[0], cover) << "the nearest first";
  EXPECT_EQ(above[1], high);
  EXPECT_EQ(desktop_->windows_above(own, 1).size(), 1u);
  desktop_->raise(own);
  XSync(x_, False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  ASSERT_TRUE(XQueryTree(x_, holder, &root, &parent, &children, &count));
  ASSERT_GT(count, 0u);
  EXPECT_EQ(children[count - 1], own) << "raised inside its holder";
  XFree(children);
  EXPECT_TRUE(desktop_->windows_above(own, 512).empty()) << "and its holder on top of the desktop";
}

// While another program keeps the server busy (holds of it back to back, each too short to be
// told), every wait for the server's answer is long: a look at the prompt's place, the facts of the
// windows above it and the windows inside it each ask their questions together, so that each
// costs a turn or two of the talk with the server, however many windows there are.
TEST_F(X11DesktopTest, ALookAndTheStackingWalkTakeAFewTurnsWithTheServerWhateverTheyAsk) {
  const auto relayed = relay();
  if (!relayed) GTEST_SKIP() << "no free local display number for the counting display";
  auto& counter = *relayed;
  const std::unique_ptr<X11DesktopWindows> counted = desktop_through(counter);
  ASSERT_NE(counted, nullptr);
  ASSERT_TRUE(counted->watch_cursor([](std::uint32_t, std::uint64_t) {}).has_value());
  Window own = map_window(100, 100, 200, 100);
  Window inner = XCreateSimpleWindow(x_, own, 10, 10, 20, 20, 0, 0, 0);
  XMapWindow(x_, inner);
  std::vector<DesktopWindow> others;
  for (int i = 0; i < 12; ++i) others.push_back(map_window(120 + 5 * i, 110, 10, 10));
  XWarpPointer(x_, None, DefaultRootWindow(x_), 0, 0, 0, 0, 150, 150);
  XSync(x_, False);
  // Once first: names and extensions are looked up once per connection.
  (void)counted->look_at(own);

  ScreenLook look;
  EXPECT_LE(counter.turns_of([&] { look = counted->look_at(own); }), 2);
  ASSERT_EQ(look.rect, (ScreenRect{100, 100, 300, 200}));
  EXPECT_EQ(look.work_area, (ScreenRect{0, 0, 1280, 1024}));
  ASSERT_TRUE(look.seen.has_value());
  EXPECT_EQ(look.seen->size(), std::size_t{200} * 100);
  EXPECT_FALSE(look.moved);
  EXPECT_NE(look.time, 0u);
  EXPECT_EQ(look.pointer, (std::optional<std::pair<std::int32_t, std::int32_t>>{{150, 150}}));
  EXPECT_TRUE(look.cursor.has_value());
  // The same answers as the questions asked one at a time.
  EXPECT_EQ(look.seen, counted->read_screen(*look.rect));
  EXPECT_EQ(look.pointer, counted->pointer_now());

  std::vector<DesktopWindow> above;
  EXPECT_LE(counter.turns_of([&] { above = counted->windows_above(own, 512); }), 2);
  EXPECT_EQ(above.size(), others.size());
  std::vector<WindowFacts> facts;
  EXPECT_LE(counter.turns_of([&] { facts = counted->facts_of_each(above); }), 1);
  ASSERT_EQ(facts.size(), above.size());
  for (std::size_t i = 0; i < facts.size(); ++i) EXPECT_EQ(facts[i].rect, counted->facts_of(above[i]).rect);
  std::vector<DesktopWindow> inside;
  EXPECT_LE(counter.turns_of([&] { inside = counted->windows_inside(own, 8); }), 2);
  EXPECT_EQ(inside, (std::vector<DesktopWindow>{inner}));
  std::optional<DesktopWindow> at;
  EXPECT_LE(counter.turns_of([&] { at = counted->top_level_at(105, 105); }), 2);
  EXPECT_EQ(at, std::optional<DesktopWindow>(own));
  EXPECT_LE(counter.turns_of([&] { (void)counted->work_area_for({100, 100, 300, 200}); }), 1);

  // The counter sees a turn a question: the same look asked one question at a time takes many.
  const int one_at_a_time = counter.turns_of([&] { (void)counted->DesktopWindows::look_at(own); });
  RecordProperty("turns_of_a_look_asked_one_question_at_a_time", one_at_a_time);
  EXPECT_GT(one_at_a_time, 4);
  EXPECT_GE(counter.turns_of([&] {
    for (DesktopWindow w : above) (void)counted->facts_of(w);
  }),
            static_cast<int>(above.size()));
}

// Questions sent together are answered after another program changed the window tree: a window
// destroyed between the asking and the answering has no facts, and every other window still gets
// its own (an error among the answers shifts none of them); a look at a window destroyed so reads
// nothing of the screen.
TEST_F(X11DesktopTest, AWindowDestroyedBetweenTheQuestionsAndTheirAnswersHasNoFactsAndTheOthersKeepTheirs) {
  const auto between = relay();
  if (!between) GTEST_SKIP() << "no free local display number for the relaying display";
  auto& relay = *between;
  const std::unique_ptr<X11DesktopWindows> relayed = desktop_through(relay);
  ASSERT_NE(relayed, nullptr);
  std::vector<DesktopWindow> windows;
  for (int i = 0; i < 6; ++i) windows.push_back(map_window(100 + 40 * i, 100 + 10 * i, 30 + i, 20 + i));
  (void)relayed->look_at(windows[0]);  // names and extensions looked up once
  const std::set<std::size_t> destroyed = {1, 2, 4};
  relay.before_next_question([&] {
    for (std::size_t i : destroyed) XDestroyWindow(x_, static_cast<Window>(windows[i]));
    XSync(x_, False);
  });
  const auto facts = relayed->facts_of_each(windows);
  ASSERT_EQ(facts.size(), windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    if (destroyed.contains(i)) {
      EXPECT_FALSE(facts[i].rect.has_value());
      EXPECT_FALSE(facts[i].visible);
    } else {
      const int n = static_cast<int>(i);
      EXPECT_TRUE(facts[i].visible);
      EXPECT_EQ(facts[i].rect, (ScreenRect{100 + 40 * n, 100 + 10 * n, 130 + 41 * n, 120 + 11 * n}));
    }
  }
  relay.before_next_question([&] {
    XDestroyWindow(x_, static_cast<Window>(windows[3]));
    XSync(x_, False);
  });
  const ScreenLook look = relayed->look_at(windows[3]);
  EXPECT_FALSE(look.rect.has_value());
  EXPECT_FALSE(look.seen.has_value());
  // The connection still serves.
  EXPECT_EQ(relayed->facts_of(windows[0]).rect, (ScreenRect{100, 100, 130, 120}));
}

// The display dies while the questions of a look are on their way: the look ends (the connection's
// loss is said through the handler the prompt sets for it) and nothing of the screen is read.
TEST_F(X11DesktopTest, ADisplayThatDiesWhileALookIsAskedReadsNothingAndSaysItIsLost) {
  desktop_.reset();  // one desktop a process: the child's
  Window own = map_window(100, 100, 200, 100);
  int said[2], go[2];
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(go), 0);
  // The child is forked before the relay's thread starts, and told the relay's display name.
  quelby::testing::HeldChild child([&](const std::string& relayed_display) {
    ::close(said[0]);
    ::close(go[1]);
    static int out = said[1];
    ::setenv("DISPLAY", relayed_display.c_str(), 1);
    auto opened = open_x11_desktop(wide_desktop_limits());
    if (!opened) {
      (void)!::write(out, opened.error().data(), opened.error().size());
      return 10;
    }
    XSetIOErrorHandler([](Display*) -> int {
      (void)!::write(out, "lost\n", 5);
      ::_exit(0);
    });
    (void)(*opened)->look_at(own);
    (void)!::write(out, "ready\n", 6);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) return 11;
    const ScreenLook look = (*opened)->look_at(own);
    const std::string line = std::string(look.seen ? "seen" : "unseen") + (look.rect ? " placed\n" : " unplaced\n");
    (void)!::write(out, line.data(), line.size());
    // A display that is gone is said at the next use of the connection.
    (*opened)->dispatch();
    (void)(*opened)->facts_of(own);
    (void)!::write(out, "served\n", 7);
    return 0;
  });
  ASSERT_TRUE(child.forked());
  const auto between = relay();
  if (!between) GTEST_SKIP() << "no free local display number for the relaying display";
  auto& relay = *between;
  ASSERT_TRUE(child.release(relay.name()));
  ::close(said[1]);
  ::close(go[0]);
  std::string text;
  char buffer[256];
  for (ssize_t got = 0;;) {
    got = ::read(said[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.find("ready\n") != std::string::npos && go[1] >= 0) {
      // The child's first look went through whole; its next questions meet a display gone.
      relay.before_next_question([] {}, true);
      (void)!::write(go[1], "g", 1);
      ::close(go[1]);
      go[1] = -1;
    }
  }
  ::close(said[0]);
  if (go[1] >= 0) ::close(go[1]);
  const int ended = quelby::testing::ended_within(child, "the look's child").value_or(-1);
  ASSERT_LT(ended, 128) << "the look ended by signal " << ended - 128;
  EXPECT_EQ(ended, 0);
  EXPECT_NE(text.find("ready\n"), std::string::npos) << text;
  RecordProperty("said", text);
  EXPECT_EQ(text.find("ready\nseen"), std::string::npos) << "a look at a display gone read the screen: " << text;
  EXPECT_NE(text.find("lost\n"), std::string::npos) << "the loss of the display was never said: " << text;
  EXPECT_EQ(text.find("served"), std::string::npos) << text;
}

TEST_F(X11DesktopTest, ClockAndWatches) {
  std::uint32_t first = desktop_->now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::uint32_t second = desktop_->now_ms();
  EXPECT_GE(second - first, 20u);
  EXPECT_LT(second - first, 10000u);

  std::vector<ButtonEvent> buttons;
  ASSERT_TRUE(desktop_->watch_left_button([&](const ButtonEvent& e) { buttons.push_back(e); }).has_value());
  std::vector<WindowNotice> notices;
  for (auto kind : {WindowNotice::shown, WindowNotice::reordered, WindowNotice::moved}) {
    ASSERT_TRUE(desktop_->watch_windows(kind, [&](WindowNotice n) { notices.push_back(n); }).has_value());
  }
  EXPECT_FALSE(desktop_->watch_windows(WindowNotice::uncloaked, [](WindowNotice) {}).has_value());

  Window win = map_window(10, 10, 50, 50);
  ASSERT_TRUE(pump_until([&] { return std::find(notices.begin(), notices.end(), WindowNotice::shown) != notices.end(); }));
  XMoveWindow(x_, win, 40, 40);
  XSync(x_, False);
  ASSERT_TRUE(pump_until([&] { return std::find(notices.begin(), notices.end(), WindowNotice::moved) != notices.end(); }));

  XTestFakeMotionEvent(x_, -1, 33, 44, 0);
  XTestFakeButtonEvent(x_, 1, True, 0);
  XTestFakeButtonEvent(x_, 1, False, 0);
  XTestFakeButtonEvent(x_, 3, True, 0);  // other buttons are not watched
  XTestFakeButtonEvent(x_, 3, False, 0);
  XSync(x_, False);
  ASSERT_TRUE(pump_until([&] { return buttons.size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  desktop_->dispatch();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].edge, ButtonEdge::press);
  EXPECT_EQ(buttons[1].edge, ButtonEdge::release);
  for (const auto& b : buttons) {
    EXPECT_TRUE(b.injected) << "XTEST input is injected";
    EXPECT_EQ(b.x, 33);
    EXPECT_EQ(b.y, 44);
    EXPECT_LE(b.time - first, 60000u);
  }

  desktop_->stop_watches();
  XTestFakeButtonEvent(x_, 1, True, 0);
  XTestFakeButtonEvent(x_, 1, False, 0);
  XSync(x_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  desktop_->dispatch();
  EXPECT_EQ(buttons.size(), 2u);
}

// Notices another program sends (XSendEvent) in the server's stead: any client may send any event
// but the input extension's to a window another watches, an extension's notice too. The facility
// tells only the server's own: each forged notice is sent first, then the server's own change is
// made, and once that change is told nothing else has been.
class ForgedNoticesTest : public X11DesktopTest {
 protected:
  void SetUp() override {
    X11DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The root window's structure notices, which the facility hears: a notice sent to the root
    // window for them reaches it whatever kind of event it is.
    ASSERT_TRUE(desktop_->watch_windows(WindowNotice::shown, [this](WindowNotice) { ++shown_; }).has_value());
    ASSERT_TRUE(desktop_->watch_windows(WindowNotice::moved, [this](WindowNotice) { ++moved_; }).has_value());
  }

  Window make_window(int x, int y, bool map) {
    Window win = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, 120, 80, 0, 0, 0xFFFFFF);
    if (map) XMapWindow(x_, win);
    XSync(x_, False);
    return win;
  }

  // Sends the event as another program may: to the root window, for its structure's watchers. An
  // extension's event is sent as it goes over the wire, made by hand: the library makes the wire
  // form of only some of them.
  void forge(XEvent& event) {
    event.xany.display = x_;
    ASSERT_NE(XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureNotifyMask, &event), 0);
    XSync(x_, False);
  }
  // The server hands another client's extension event sent with no mask to the program that made
  // the window it is sent to; the facility keeps a window of its own on the root window (the one
  // its question of a held mouse confines its grabs to), which any program finds there.
  void forge(const std::array<std::uint8_t, 32>& wire) {
    ASSERT_NE(own_window_, 0u);
    xcb_connection_t* c = XGetXCBConnection(x_);
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_send_event_checked(c, 0, static_cast<xcb_window_t>(own_window_), XCB_EVENT_MASK_NO_EVENT,
                                  reinterpret_cast<const char*>(wire.data())));
    EXPECT_EQ(error, nullptr) << "the server refused the sent notice, code " << (error ? int(error->error_code) : 0);
    std::free(error);
  }
  // The window of the facility's own that a question of the mouse made on the root window.
  void find_own_window(Window asked_for) {
    const auto children = [this] {
      std::vector<Window> found;
      Window root = 0, parent = 0, *listed = nullptr;
      unsigned int count = 0;
      if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &listed, &count) != 0) {
        found.assign(listed, listed + count);
        XFree(listed);
      }
      return found;
    };
    const auto before = children();
    (void)desktop_->mouse_held_elsewhere(asked_for);
    for (const Window w : children()) {
      if (std::find(before.begin(), before.end(), w) == before.end()) own_window_ = w;
    }
    ASSERT_NE(own_window_, 0u) << "the question of the mouse made no window of its own";
  }
  template <class Value>
  static void put(std::array<std::uint8_t, 32>& wire, std::size_t at, Value value) {
    std::memcpy(wire.data() + at, &value, sizeof value);
  }

  int shown_ = 0;
  int moved_ = 0;
  Window own_window_ = 0;
};

constexpr std::uint32_t forged_time = 4242;

// A shape notice sent for the watched window, stamped as its sender likes, is not told: only the
// server's own notice of the cut that follows it.
TEST_F(ForgedNoticesTest, AShapeNoticeAnotherProgramSentIsNotTold) {
  int shape_event = 0, shape_error = 0;
  if (!XShapeQueryExtension(x_, &shape_event, &shape_error)) GTEST_SKIP() << "the display has no SHAPE extension";
  const Window win = make_window(100, 100, true);
  find_own_window(win);
  std::vector<std::pair<std::uint32_t, bool>> told;
  ASSERT_TRUE(desktop_->watch_shape(win, [&](std::uint32_t time, bool shaped) { told.emplace_back(time, shaped); })
                  .has_value());
  for (const bool shaped : {true, false}) {
    // ShapeNotify: type, kind, sequence, window, x, y, width, height, time, shaped.
    std::array<std::uint8_t, 32> wire{};
    wire[0] = static_cast<std::uint8_t>(shape_event + ShapeNotify);
    wire[1] = ShapeInput;
    put(wire, 4, static_cast<std::uint32_t>(win));
    put(wire, 12, std::uint16_t{10});
    put(wire, 14, std::uint16_t{10});
    put(wire, 16, forged_time);
    wire[20] = shaped ? 1 : 0;
    forge(wire);
  }
  XRectangle part{0, 0, 40, 40};
  XShapeCombineRectangles(x_, win, ShapeInput, 0, 0, &part, 1, ShapeSet, Unsorted);
  XSync(x_, False);
  ASSERT_TRUE(pump_until([&] { return !told.empty(); })) << "the server's own notice of the cut never came";
  desktop_->catch_up();
  ASSERT_EQ(told.size(), 1u) << "first told at " << told.front().first << " (the forged notices' time is "
                             << forged_time << ")";
  EXPECT_TRUE(told.front().second);
  EXPECT_NE(told.front().first, forged_time);
}

// A window shown or moved, by the word of a notice another program sent for the root window, is
// not told: only the server's own notice of the window shown or moved after it.
TEST_F(ForgedNoticesTest, AWindowNoticeAnotherProgramSentIsNotTold) {
  struct Case {
    const char* what;
    int type;
    int* count;
    std::function<void(Window)> change;
  };
  const Case cases[] = {
      {"shown", MapNotify, &shown_, [this](Window w) { XMapWindow(x_, w); }},
      {"moved", ConfigureNotify, &moved_, [this](Window w) { XMoveWindow(x_, w, 300, 200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Window win = make_window(50, 50, c.type != MapNotify);
    desktop_->catch_up();
    shown_ = 0;
    moved_ = 0;
    XEvent event{};
    event.type = c.type;
    if (c.type == MapNotify) {
      event.xmap.event = DefaultRootWindow(x_);
      event.xmap.window = win;
    } else {
      event.xconfigure.event = DefaultRootWindow(x_);
      event.xconfigure.window = win;
      event.xconfigure.x = 10;
      event.xconfigure.y = 10;
      event.xconfigure.width = 5;
      event.xconfigure.height = 5;
    }
    for (int i = 0; i < 3; ++i) forge(event);
    c.change(win);
    XSync(x_, False);
    ASSERT_TRUE(pump_until([&] { return *c.count > 0; })) << "the server's own notice never came";
    desktop_->catch_up();
    EXPECT_EQ(*c.count, 1);
    XDestroyWindow(x_, win);
    XSync(x_, False);
  }
}

// A change of the cursor shown, by the word of a notice another program sent, is not told: only
// the server's own notice of the cursor that changes after it.
TEST_F(ForgedNoticesTest, ACursorNoticeAnotherProgramSentIsNotTold) {
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(x_, &fixes_event, &fixes_error)) GTEST_SKIP() << "the display has no XFIXES extension";
  std::vector<std::pair<std::uint32_t, std::uint64_t>> told;
  ASSERT_TRUE(
      desktop_->watch_cursor([&](std::uint32_t time, std::uint64_t serial) { told.emplace_back(time, serial); })
          .has_value());
  find_own_window(make_window(400, 400, true));
  XWarpPointer(x_, None, DefaultRootWindow(x_), 0, 0, 0, 0, 20, 20);
  XSync(x_, False);
  desktop_->catch_up();
  told.clear();
  // XFixesCursorNotify: type, subtype, sequence, window, cursor serial, time, cursor name.
  std::array<std::uint8_t, 32> wire{};
  wire[0] = static_cast<std::uint8_t>(fixes_event + XFixesCursorNotify);
  wire[1] = XFixesDisplayCursorNotify;
  put(wire, 4, static_cast<std::uint32_t>(DefaultRootWindow(x_)));
  put(wire, 8, std::uint32_t{77777});
  put(wire, 12, forged_time);
  for (int i = 0; i < 3; ++i) forge(wire);
  // A window with a cursor of its own under the pointer: the cursor shown changes.
  const Window win = make_window(0, 0, true);
  const Cursor cross = XCreateFontCursor(x_, XC_crosshair);
  XDefineCursor(x_, win, cross);
  XSync(x_, False);
  ASSERT_TRUE(pump_until([&] { return !told.empty(); })) << "the server's own notice of the cursor never came";
  desktop_->catch_up();
  for (const auto& [time, serial] : told) {
    EXPECT_NE(serial, 77777u);
    EXPECT_NE(time, forged_time);
  }
  XFreeCursor(x_, cross);
}

// A drawing notice sent for the watched window is not told: another program could void a person's
// click with it whenever it liked, or have the prompt look at the screen again for each one. The
// notice names the facility's own damage object, whose id the sender cannot read but can guess: a
// connection's ids are handed out in order from its own range, which the facility's window shows,
// so every id that connection made up to that window is sent one. Only the server's own notice of
// the drawing after them is told.
TEST_F(ForgedNoticesTest, ADrawingNoticeAnotherProgramSentIsNotTold) {
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(x_, &damage_event, &damage_error)) GTEST_SKIP() << "the display has no DAMAGE extension";
  const Window win = make_window(100, 100, true);
  std::vector<std::uint32_t> told;
  ASSERT_TRUE(desktop_->watch_drawing(win, [&told](std::uint32_t time) { told.push_back(time); }).has_value());
  find_own_window(win);
  desktop_->catch_up();
  told.clear();
  const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(x_));
  const std::uint32_t mask = setup->resource_id_mask;
  const std::uint32_t step = mask & (~mask + 1);
  const std::uint32_t base = static_cast<std::uint32_t>(own_window_) & ~mask;
  const std::uint32_t last = static_cast<std::uint32_t>(own_window_) & mask;
  ASSERT_GT(step, 0u);
  for (std::uint32_t id = step; id <= last; id += step) {
    // DamageNotify: type, level, sequence, drawable, damage, time, area, the drawable's geometry.
    std::array<std::uint8_t, 32> wire{};
    wire[0] = static_cast<std::uint8_t>(damage_event + XDamageNotify);
    wire[1] = XDamageReportRawRectangles;
    put(wire, 4, static_cast<std::uint32_t>(win));
    put(wire, 8, base | id);
    put(wire, 12, forged_time);
    put(wire, 16, std::int16_t{100});
    put(wire, 18, std::int16_t{100});
    put(wire, 20, std::uint16_t{120});
    put(wire, 22, std::uint16_t{80});
    put(wire, 24, std::int16_t{100});
    put(wire, 26, std::int16_t{100});
    put(wire, 28, std::uint16_t{120});
    put(wire, 30, std::uint16_t{80});
    forge(wire);
  }
  // Every notice sent is in the facility's queue once the server has answered it after them.
  desktop_->catch_up();
  EXPECT_TRUE(told.empty()) << told.size() << " drawings told of notices another program sent";
  GC gc = XCreateGC(x_, win, 0, nullptr);
  XFillRectangle(x_, win, gc, 5, 5, 20, 20);
  XFreeGC(x_, gc);
  XSync(x_, False);
  EXPECT_TRUE(pump_until([&] { return !told.empty(); })) << "the server's own notice of the drawing never came";
}

// Drawing around a window at (100, 100) of 200 by 100: over it through the root or into the window
// itself, beside it, or elsewhere.
struct Drawing {
  const char* what;
  bool into_window;
  int x, y;
  bool over;
};
constexpr Drawing drawings_around_window[] = {{"through the root", false, 150, 120, true},
                                              {"into the window", true, 5, 5, true},
                                              {"beside it", false, 320, 100, false},
                                              {"elsewhere", false, 500, 500, false}};

// Each drawing over the watched window, onto the screen through the root or into the window
// itself, is told with a server time no earlier than the drawing; drawing elsewhere is not told.
// The report's own stamp is no such time: a drawing that waited while another program held the
// server is stamped with a time from before the hold ended.
TEST_F(X11DesktopTest, DrawingIsToldWithAServerTimeNoEarlierThanTheDrawing) {
  Window win = map_window(100, 100, 200, 100);
  std::vector<std::uint32_t> told;
  GC gc{};
  Display* holder = nullptr;
  ASSERT_TRUE(watch_drawing_around(win, told, gc, holder));
  HolderClock holder_clock(holder);
  for (const Drawing& d : drawings_around_window) {
    SCOPED_TRACE(d.what);
    const Drawable target = d.into_window ? win : DefaultRootWindow(x_);
    desktop_->catch_up();
    told.clear();
    XGrabServer(holder);
    XSync(holder, False);
    // Drawn once the hold ends: the request waits at the server meanwhile.
    XFillRectangle(x_, target, gc, d.x, d.y, 20, 20);
    XFlush(x_);
    const std::uint32_t held = holder_clock();
    while (holder_clock() - held < 300) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint32_t let_go = holder_clock();
    XUngrabServer(holder);
    XSync(holder, False);
    XSync(x_, False);
    desktop_->catch_up();
    if (!d.over) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_FALSE(told.empty());
    for (std::uint32_t time : told) EXPECT_LT(time - let_go, 0x80000000u) << "told " << time << ", let go " << let_go;
  }
  XFreeGC(x_, gc);
  XCloseDisplay(holder);
}

// Drawing over the watched window that this program handles late (a prompt behind with its
// events on a loaded machine, or busy looking at another program's hundreds of windows) is told
// with the time of the first of its questions to the server answered after the drawing, whichever
// question that was, not the time it was handled at: a press a second after drawing that came
// before it is not taken for one just after drawing. Drawing beside it is not told.
struct RoundTrip {
  const char* what;
  void (*ask)(X11DesktopWindows&, Window);
};
constexpr RoundTrip round_trips_before_handling[] = {
    {"a look at the screen", [](X11DesktopWindows& d, Window w) { (void)d.look_at(w); }},
    {"the window's facts", [](X11DesktopWindows& d, Window w) { (void)d.facts_of(w); }},
    {"the facts of several windows", [](X11DesktopWindows& d, Window w) { (void)d.facts_of_each({w, w, w}); }},
    {"the windows above it", [](X11DesktopWindows& d, Window w) { (void)d.windows_above(w, 64); }},
    {"the windows inside it", [](X11DesktopWindows& d, Window w) { (void)d.windows_inside(w, 4); }},
};

TEST_F(X11DesktopTest, DrawingHandledLateIsToldWithATimeNearTheDrawingNotTheHandling) {
  Window win = map_window(100, 100, 200, 100);
  std::vector<std::uint32_t> told;
  GC gc{};
  Display* other = nullptr;
  ASSERT_TRUE(watch_drawing_around(win, told, gc, other));
  HolderClock holder_clock(other);
  for (const RoundTrip& trip : round_trips_before_handling) {
    for (const Drawing& d : drawings_around_window) {
      SCOPED_TRACE(std::string(trip.what) + ", drawing " + d.what);
      const Drawable target = d.into_window ? win : DefaultRootWindow(x_);
      desktop_->catch_up();
      told.clear();
      const std::uint32_t before = holder_clock();
      // Several drawings, one report each.
      for (int i = 0; i < 5; ++i) XFillRectangle(x_, target, gc, d.x + i, d.y, 20, 20);
      XSync(x_, False);
      // The program asks the server something (as the prompt does for another event) but handles
      // no event yet.
      trip.ask(*desktop_, win);
      const std::uint32_t looked = holder_clock();
      while (holder_clock() - looked < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::uint32_t handled_after = holder_clock();
      desktop_->catch_up();
      if (!d.over) {
        EXPECT_TRUE(told.empty());
        continue;
      }
      ASSERT_FALSE(told.empty());
      for (std::uint32_t time : told) {
        EXPECT_LT(time - before, 0x80000000u) << "told " << time << " for drawing after " << before;
        EXPECT_LT(looked - time, 0x80000000u) << "told " << time << " for drawing before the question answered by "
                                              << looked << " (handled after " << handled_after << ")";
      }
    }
  }
  XFreeGC(x_, gc);
  XCloseDisplay(other);
}

// Another program's hold of the server is told once the server serves this program again, with
// server times that span the hold; a server that serves it along tells nothing.
TEST_F(X11DesktopTest, AHoldOfTheServerIsToldWithItsTimesOnceItEnds) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> told;
  ASSERT_TRUE(desktop_->watch_server_holds(200, [&](std::uint32_t from, std::uint32_t until) {
    told.push_back({from, until});
  }).has_value());
  Display* holder = XOpenDisplay(nullptr);
  ASSERT_NE(holder, nullptr);
  HolderClock holder_clock(holder);
  // Served along for a while: nothing to tell.
  const std::uint32_t start = holder_clock();
  while (holder_clock() - start < 600) {
    desktop_->catch_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(told.empty()) << "told a hold from " << told.front().first << " to " << told.front().second;
  told.clear();
  XGrabServer(holder);
  XSync(holder, False);
  const std::uint32_t held = holder_clock();
  while (holder_clock() - held < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::uint32_t let_go = holder_clock();
  XUngrabServer(holder);
  XSync(holder, False);
  desktop_->catch_up();
  ASSERT_EQ(told.size(), 1u);
  const auto [from, until] = told.front();
  EXPECT_LT(until - let_go, 0x80000000u) << "told as ended at " << until << ", let go at " << let_go;
  EXPECT_GE(until - from, 200u) << from << " to " << until << ", held from " << held << " to " << let_go;
  EXPECT_LT(until - from, 0x80000000u);
  desktop_->stop_watches();
  XCloseDisplay(holder);
}

// The watch of holds loses its connection after it started (another program ended it): from then
// on it says so, and tells no hold it cannot see, rather than answering that nothing was held.
TEST_F(X11DesktopTest, AHoldWatchWhoseConnectionWentSaysItIsLost) {
  auto open_sockets = [] {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:"))
        fds.insert(std::atoi(entry.path().filename().c_str()));
    }
    return fds;
  };
  const std::set<int> before = open_sockets();
  int told = 0;
  ASSERT_TRUE(desktop_->watch_server_holds(200, [&](std::uint32_t, std::uint32_t) { ++told; }).has_value());
  desktop_->catch_up();
  EXPECT_FALSE(desktop_->hold_watch_lost().has_value());
  std::vector<int> opened;
  for (int fd : open_sockets())
    if (!before.contains(fd)) opened.push_back(fd);
  ASSERT_EQ(opened.size(), 1u) << "the watch opened other than one connection";
  ASSERT_EQ(shutdown(opened.front(), SHUT_RDWR), 0);
  (void)quelby::testing::eventually([&] { return desktop_->hold_watch_lost() || (desktop_->catch_up(), false); },
                                    quelby::testing::eventually_limit, std::chrono::milliseconds(0));
  EXPECT_EQ(desktop_->hold_watch_lost().value_or("still watching"), "its connection to the X display was closed");
  desktop_->catch_up();
  EXPECT_EQ(told, 0) << "a lost watch was told as a hold";
  desktop_->stop_watches();
  EXPECT_FALSE(desktop_->hold_watch_lost().has_value());
}

// Asking whether another program holds the pointer or the keyboard takes neither: a grab taken
// even for a moment tells the window under the pointer (and the focused one) that it was taken,
// and another prompt asking at the same moment would find it held.
TEST_F(X11DesktopTest, AskingWhetherInputIsHeldTakesNoGrab) {
  Window win = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 200, 200, 0, 0, 0xFFFFFF);
  XSelectInput(x_, win, EnterWindowMask | LeaveWindowMask | FocusChangeMask);
  XMapWindow(x_, win);
  XSync(x_, False);
  XWarpPointer(x_, 0, win, 0, 0, 0, 0, 50, 50);
  XSetInputFocus(x_, win, RevertToParent, CurrentTime);
  XSync(x_, False);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(desktop_->pointer_held_elsewhere());
    EXPECT_FALSE(desktop_->keyboard_held_elsewhere());
  }
  // A round trip of the facility's own after its questions: any grab they took is over by now.
  desktop_->catch_up();
  XSync(x_, False);
  int taken = 0;
  while (XPending(x_) > 0) {
    XEvent e;
    XNextEvent(x_, &e);
    if (e.type == EnterNotify || e.type == LeaveNotify) {
      taken += e.xcrossing.mode == NotifyGrab || e.xcrossing.mode == NotifyUngrab ? 1 : 0;
    } else if (e.type == FocusIn || e.type == FocusOut) {
      taken += e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab ? 1 : 0;
    }
  }
  EXPECT_EQ(taken, 0) << "the questions took the pointer or the keyboard";
  // Held by another program, both are told.
  ASSERT_EQ(XGrabPointer(x_, DefaultRootWindow(x_), False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime),
            GrabSuccess);
  ASSERT_EQ(XGrabKeyboard(x_, DefaultRootWindow(x_), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(x_, False);
  EXPECT_TRUE(desktop_->pointer_held_elsewhere());
  EXPECT_TRUE(desktop_->keyboard_held_elsewhere());
  XUngrabPointer(x_, CurrentTime);
  XUngrabKeyboard(x_, CurrentTime);
  XSync(x_, False);
  EXPECT_FALSE(desktop_->pointer_held_elsewhere());
  EXPECT_FALSE(desktop_->keyboard_held_elsewhere());
}

// Another program's button grab on the root, made active by a press over the watched window, is
// told as a grab that took the pointer, in order before the release that ends it, and its end is
// told after that release; a click with no grab tells nothing.
TEST_F(X11DesktopTest, AButtonGrabMadeActiveOverTheWindowIsToldBeforeTheReleaseAndItsEndAfter) {
  Window own = map_window(100, 100, 200, 100);
  std::vector<std::string> told;
  ASSERT_TRUE(desktop_->watch_left_button([&](const ButtonEvent& e) {
    told.push_back(e.edge == ButtonEdge::press ? "press" : "release");
  }).has_value());
  ASSERT_TRUE(desktop_->watch_pointer_grabs(own, [&](std::uint32_t, bool began) {
    told.push_back(began ? "grabbed" : "let go");
  }).has_value());
  auto click = [&] {
    XTestFakeMotionEvent(x_, -1, 150, 150, 0);
    XTestFakeButtonEvent(x_, 1, True, 0);
    XTestFakeButtonEvent(x_, 1, False, 0);
    XSync(x_, False);
  };
  click();
  ASSERT_TRUE(pump_until([&] { return told.size() >= 2; }));
  EXPECT_EQ(told, (std::vector<std::string>{"press", "release"}));
  told.clear();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabButton(other, Button1, AnyModifier, DefaultRootWindow(other), False, ButtonPressMask | ButtonReleaseMask,
              GrabModeAsync, GrabModeAsync, None, None);
  XSync(other, False);
  click();
  ASSERT_TRUE(pump_until([&] { return told.size() >= 4; })) << told.size();
  EXPECT_EQ(told, (std::vector<std::string>{"press", "grabbed", "release", "let go"}));
  XCloseDisplay(other);
}

// The guard's tick looks at the prompt's place, at the windows inside and above it and at the
// screen, and each of its waits for the server is long while another program keeps the server
// busy: the tick asks for its own place once, and what it can together.
TEST_F(X11DesktopTest, AGuardTickTakesAFewTurnsWithTheServer) {
  const auto relayed = relay();
  if (!relayed) GTEST_SKIP() << "no free local display number for the counting display";
  auto& counter = *relayed;
  auto counted = desktop_through(counter);
  ASSERT_NE(counted, nullptr);
  ASSERT_TRUE(counted->watch_cursor([](std::uint32_t, std::uint64_t) {}).has_value());
  const Window own = map_window(100, 100, 440, 190);
  XSync(x_, False);
  const std::vector<std::uint32_t> picture(std::size_t{440} * 190, 0xFFFFFF);
  namespace prompt_side = quelby::consent_prompt;
  prompt_side::ConsentPrompt prompt(
      *counted, prompt_side::PromptWindowHooks{{},
                                               [] { return prompt_side::ScreenPoint{100, 100}; },
                                               [&]() -> const std::vector<std::uint32_t>& { return picture; },
                                               [] { return std::vector<DesktopWindow>{}; },
                                               {},
                                               {},
                                               {},
                                               {}});
  prompt_side::PromptState state;
  state.window = own;
  prompt.store(state);
  prompt.on_guard_timer();  // names and extensions are looked up once per connection
  const int turns = counter.turns_of([&] { prompt.on_guard_timer(); });
  RecordProperty("turns_of_a_guard_tick", turns);
  EXPECT_LE(turns, 6);
}

}  // namespace

namespace {

// Reads one line from fd by deadline; nothing when none came whole in time.
std::optional<std::string> line_by(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char byte = 0;
    if (::read(fd, &byte, 1) != 1) return std::nullopt;
    line.push_back(byte);
  }
  line.pop_back();
  return line;
}

}  // namespace

// A server without the time counter: the desktop reads the server's time from a window of its
// own, which any program may destroy. Another program destroys every window of it before each
// read: each read still ends, with a time between the other program's stamps around it. A read
// while another program holds the server ends too, with the time moved on from the last stamp.
TEST(X11DesktopWithoutServerCounter, ClockWindowDestroyedByAnotherProgramBeforeEveryReadNeverHangsARead) {
  int said[2], go[2];
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(go), 0);
  constexpr int reads = 12;
  quelby::testing::HeldChild child([&](const std::string& shown) {
    ::close(said[0]);
    ::close(go[1]);
    ::setenv("DISPLAY", shown.c_str(), 1);
    Display* through = XOpenDisplay(nullptr);
    int opcode = 0, event = 0, error = 0;
    if (through == nullptr || XQueryExtension(through, "SYNC", &opcode, &event, &error)) return 12;
    XCloseDisplay(through);
    // The reads whose stamp comes are given the long bound; the last one, while the server is held,
    // waits for the stamp the program's own time and no longer.
    auto opened = open_x11_desktop(wide_desktop_limits());
    if (!opened) return 10;
    for (int i = 0; i <= reads; ++i) {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) return 11;
      if (i == reads) (*opened)->set_limits(X11DesktopLimits{});
      const std::string line = std::to_string((*opened)->now_ms()) + "\n";
      (void)!::write(said[1], line.data(), line.size());
    }
    return 0;
  });
  ASSERT_TRUE(child.forked());
  // The child reaches the display through a relay that hides the server's counter: the server
  // answers that it has no SYNC extension, as a server without it does (this Xvfb cannot be
  // started without it).
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  const std::string shown = display.name();
  quelby::testing::XTurnCounter relay(std::stoi(shown.substr(1)));
  if (relay.name().empty()) GTEST_SKIP() << "no free local display number for the relaying display";
  relay.hide_extension("SYNC");
  Display* other = XOpenDisplay(shown.c_str());
  ASSERT_NE(other, nullptr);
  HolderClock clock(other);
  XSync(other, False);
  Window own_clock = 0;
  {
    // The other program's own window is the only top-level window before the child connects.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(XQueryTree(other, DefaultRootWindow(other), &root, &parent, &children, &count));
    ASSERT_EQ(count, 1u);
    own_clock = children[0];
    XFree(children);
  }
  ASSERT_TRUE(child.release(relay.name()));
  ::close(said[1]);
  ::close(go[0]);
  int destroyed = 0;
  for (int i = 0; i < reads; ++i) {
    // Every window of the child's goes before its read.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(XQueryTree(other, DefaultRootWindow(other), &root, &parent, &children, &count));
    for (unsigned int c = 0; c < count; ++c) {
      if (children[c] == own_clock) continue;
      XDestroyWindow(other, children[c]);
      ++destroyed;
    }
    if (children != nullptr) XFree(children);
    XSync(other, False);
    const std::uint32_t before = clock();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const auto line = line_by(said[0], quelby::testing::eventually_deadline());
    ASSERT_TRUE(line.has_value()) << "read " << i << " of the clock never ended, its window destroyed "
                                  << destroyed << " times";
    const std::uint32_t after = clock();
    const auto read = static_cast<std::uint32_t>(std::stoul(*line));
    EXPECT_GE(static_cast<std::int32_t>(read - before), 0) << "read " << i << ": " << read << " before " << before;
    EXPECT_GE(static_cast<std::int32_t>(after - read), 0) << "read " << i << ": " << read << " after " << after;
  }
  EXPECT_GE(destroyed, reads - 1) << "the child's clock window was not there to destroy";
  {
    const std::uint32_t before = clock();
    XGrabServer(other);
    XSync(other, False);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const auto line = line_by(said[0], quelby::testing::eventually_deadline());
    XUngrabServer(other);
    XSync(other, False);
    ASSERT_TRUE(line.has_value()) << "a read of the clock waited for as long as another program held the server";
    const std::uint32_t after = clock();
    const auto read = static_cast<std::uint32_t>(std::stoul(*line));
    EXPECT_GE(static_cast<std::int32_t>(read - before), 0) << read << " before " << before;
    EXPECT_GE(static_cast<std::int32_t>(after - read), 0) << read << " after " << after;
  }
  ::close(go[1]);
  ::close(said[0]);
  EXPECT_EQ(quelby::testing::ended_within(child, "the reading child"), 0);
  XCloseDisplay(other);

}
