#include "panestream-helper/grant.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "panestream-helper/fake_desktop_for_tests.hpp"
#include "panestream-helper/fake_press_backend_for_tests.hpp"
#include "platform/sessions.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::panestream {
namespace {

using nlohmann::json;
using test::FakeDesktop;
using test::FakeWindow;

// A desktop's injection side that records what it is given and plays a person at the machine.
class FakeInjector final : public Injector {
 public:
  explicit FakeInjector(FakeDesktop& desktop) : desktop_(desktop) {}

  std::uint32_t send_input(std::span<const InputEvent> events) override {
    sent.emplace_back(events.begin(), events.end());
    std::uint32_t accepted = std::min<std::uint32_t>(static_cast<std::uint32_t>(events.size()), accept_limit);
    for (const auto& e : events) {
      if (e.type == InputEvent::Type::mouse && (e.flags & mouse_move) && (e.flags & mouse_absolute) && cursor_follows)
        cursor = pixel_of_absolute({0, 0, 1920, 1080}, e.dx, e.dy);
    }
    last_input = tick;  // injected input is input too
    if (after_send) after_send(sent.size());
    return accepted;
  }
  std::uint32_t tick_count() override { return tick; }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() override { return cursor; }
  WindowHandle window_from_point(std::int32_t x, std::int32_t y) override {
    for (const auto& w : desktop_.windows)
      if (w.bounds && x >= w.bounds->x && y >= w.bounds->y && x < w.bounds->x + w.bounds->width &&
          y < w.bounds->y + w.bounds->height)
        return w.handle;
    return 0;
  }
  bool set_foreground_window(WindowHandle window) override {
    desktop_.foreground = window;
    return true;
  }
  void restore_window(WindowHandle) override {}
  void bring_window_to_top(WindowHandle) override {}
  std::optional<std::uint32_t> wheel_routing() override { return routing; }
  std::optional<std::uint32_t> last_input_tick() override { return last_input; }
  bool any_key_down() override { return key_down; }

  std::size_t typed_units() const {
    std::size_t n = 0;
    for (const auto& call : sent)
      for (const auto& e : call) n += (e.flags & key_unicode) && !(e.flags & key_up) ? 1 : 0;
    return n;
  }

  std::vector<InputEvents> sent;
  std::uint32_t accept_limit = 1u << 30;
  std::uint32_t tick = 100000;
  std::optional<std::uint32_t> last_input = 90000;
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor = std::pair{0, 0};
  bool cursor_follows = true;
  std::optional<std::uint32_t> routing = 0;
  bool key_down = false;
  std::function<void(std::size_t)> after_send;

 private:
  FakeDesktop& desktop_;
};

class GrantTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    platform::SessionsRecord record;
    record.integrity[platform::RecordedProcess::of(getpid())] = platform::integrity_medium;
    record.integrity[platform::RecordedProcess::of(getppid())] = platform::integrity_high;
    ASSERT_TRUE(platform::write_sessions_record(record));
    FakeWindow app;
    app.handle = 10;
    app.bounds = WindowBounds{100, 100, 400, 300};
    app.pid = static_cast<std::uint32_t>(getpid());
    FakeWindow other = app;
    other.handle = 20;
    other.bounds = WindowBounds{1000, 100, 400, 300};
    desktop.windows = {app, other};
    desktop.foreground = 10;
    auto& state = activity_state();
    state.injected_tick.reset();
    state.person_tick.reset();
    raw_watch_on() = false;
  }

  std::string grant(const json& event, std::uint32_t id = 10) { return run_grant(injector, desktop, input, id, event); }

  FakeDesktop desktop;
  FakeInjector injector{desktop};
  InputState input;
};

TEST_F(GrantTest, OwnInjectionIsToldApartFromAPersonsInput) {
  struct Case {
    std::int64_t offset;
    bool person;
  };
  for (const Case c : {Case{20, false}, Case{21, true}, Case{-16, false}, Case{-17, true}, Case{0, false}}) {
    auto& state = activity_state();
    state.injected_tick = 50000;
    state.person_tick.reset();
    injector.last_input = static_cast<std::uint32_t>(50000 + c.offset);
    ASSERT_TRUE(refresh_person_activity(injector));
    EXPECT_EQ(state.person_tick.has_value(), c.person) << c.offset;
  }
  // An older tick never moves the person's mark back; the 32-bit wrap is followed.
  auto& state = activity_state();
  state.injected_tick.reset();
  state.person_tick = 0xFFFFFFF0u;
  injector.last_input = 0x10;
  refresh_person_activity(injector);
  EXPECT_EQ(state.person_tick, 0x10u);
  injector.last_input = 0x5;
  refresh_person_activity(injector);
  EXPECT_EQ(state.person_tick, 0x10u);

  injector.last_input.reset();
  EXPECT_FALSE(refresh_person_activity(injector));
  EXPECT_EQ(person_idle_seconds(injector), 0);
}

TEST_F(GrantTest, IdleSecondsFollowThePersonAndTheWatcher) {
  auto& state = activity_state();
  state.injected_tick = injector.tick;
  injector.last_input = injector.tick;
  EXPECT_EQ(person_idle_seconds(injector), 86400);
  injector.last_input = injector.tick - 5000;
  EXPECT_DOUBLE_EQ(person_idle_seconds(injector), 5);
  raw_watch_on() = true;
  stamp_person_input();
  EXPECT_LT(person_idle_seconds(injector), 1);
}

TEST_F(GrantTest, ActionsAreReadStrictly) {
  const std::string long_text(201, 'x');
  struct Case {
    json event;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {json::object(), "bad_kind"},
      {json{{"kind", "wave"}}, "bad_kind"},
      {json{{"kind", "press"}, {"nx", 0.5}}, "bad_kind"},
      {json{{"kind", "click"}, {"nx", 1.5}, {"ny", 0.5}}, "bad_kind"},
      {json{{"kind", "click"}, {"nx", 0.5}, {"ny", 0.5}, {"button", 1}}, "bad_kind"},
      {json{{"kind", "click"}, {"nx", 0.5}, {"ny", 0.5}, {"count", 3}}, "bad_kind"},
      {json{{"kind", "scroll"}, {"nx", 0.5}, {"ny", 0.5}}, "bad_kind"},
      {json{{"kind", "type"}, {"text", long_text}}, "bad_kind"},
      {json{{"kind", "type"}, {"text", "a\x07"}}, "bad_kind"},
      {json{{"kind", "type"}, {"text", ""}}, "bad_kind"},
      {json{{"kind", "combo"}, {"code", "KeyV"}, {"mods", {"ctrl"}}}, "paste_refused"},
      {json{{"kind", "combo"}, {"code", "Delete"}, {"mods", {"ctrl", "alt"}}}, "unknown_key"},
  };
  for (const auto& c : cases) EXPECT_EQ(grant(c.event), c.refusal) << c.event.dump();
  EXPECT_TRUE(injector.sent.empty());
}

TEST_F(GrantTest, WindowAndPersonChecksComeBeforeTheAction) {
  const json click = {{"kind", "click"}, {"nx", 0.5}, {"ny", 0.5}};
  EXPECT_EQ(grant(click, 0), "window_gone");
  EXPECT_EQ(grant(click, 99), "window_gone");
  desktop.windows[0].pid = static_cast<std::uint32_t>(getppid());
  EXPECT_EQ(grant(click), "window_elevated");
  desktop.windows[0].pid = static_cast<std::uint32_t>(getpid());
  input.held_codes.insert("ShiftLeft");
  EXPECT_EQ(grant(click), "person_active");
  input.held_codes.clear();
  input.held_buttons[0] = true;
  EXPECT_EQ(grant(click), "person_active");
  input.held_buttons[0] = false;
  injector.key_down = true;
  EXPECT_EQ(grant(click), "person_active");
  injector.key_down = false;
  EXPECT_TRUE(injector.sent.empty());
  // A person who moves the mouse during the settling pause.
  injector.cursor_follows = false;
  EXPECT_EQ(grant(click), "person_active");
  injector.cursor_follows = true;
  // Raw watcher: a remote person's input after the snapshot makes the re-check fail.
  raw_watch_on() = true;
  auto snapshot = take_grant_snapshot(10);
  stamp_person_input();
  stamp_person_input();
  if (last_input_mark().load() != snapshot.raw_mark) {
    EXPECT_EQ(recheck_grant(injector, desktop, snapshot), "person_active");
  }
}

TEST_F(GrantTest, ClickScrollComboAndTypeSendTheirEvents) {
  injector.sent.clear();
  EXPECT_EQ(grant({{"kind", "click"}, {"nx", 0.5}, {"ny", 0.5}, {"count", 2}}), "");
  ASSERT_EQ(injector.sent.size(), 2u);  // the move, then the clicks in one call
  const AbsolutePoint at = absolute_point({0, 0, 1920, 1080}, 300, 250);
  const InputEvents clicks = {absolute_mouse_event(at, 0xC002), absolute_mouse_event(at, 0xC004),
                              absolute_mouse_event(at, 0xC002), absolute_mouse_event(at, 0xC004)};
  EXPECT_EQ(injector.sent[1], clicks);

  // Outside the granted window.
  desktop.windows.insert(desktop.windows.begin(), FakeWindow{.handle = 30, .bounds = WindowBounds{250, 200, 100, 100},
                                                              .pid = static_cast<std::uint32_t>(getpid())});
  EXPECT_EQ(grant({{"kind", "click"}, {"nx", 0.5}, {"ny", 0.5}}), "point_outside_grant");
  desktop.windows.erase(desktop.windows.begin());

  // A terminal: no secondary click, and the pointer stays where it is.
  desktop.windows[0].class_name = "XTerm";
  injector.sent.clear();
  EXPECT_EQ(grant({{"kind", "click"}, {"nx", 0.5}, {"ny", 0.5}, {"button", 2}}), "paste_refused");
  EXPECT_TRUE(injector.sent.empty());
  desktop.windows[0].class_name = "ConsoleWindowClass";
  EXPECT_EQ(grant({{"kind", "click"}, {"nx", 0.5}, {"ny", 0.5}, {"button", 2}}), "paste_refused");
  desktop.windows[0].class_name = "App";

  // A scroll of 0 moves only.
  injector.sent.clear();
  EXPECT_EQ(grant({{"kind", "scroll"}, {"nx", 0.5}, {"ny", 0.5}, {"dy", 0}}), "");
  EXPECT_EQ(injector.sent.size(), 1u);
  EXPECT_EQ(grant({{"kind", "scroll"}, {"nx", 0.5}, {"ny", 0.5}, {"dy", 5000}}), "");
  EXPECT_EQ(injector.sent.back()[0].mouse_data, -600);

  EXPECT_EQ(grant({{"kind", "combo"}, {"code", "KeyC"}, {"mods", {"ctrl"}}}), "");
  EXPECT_EQ(injector.sent.back().size(), 4u);
  injector.accept_limit = 3;
  EXPECT_EQ(grant({{"kind", "combo"}, {"code", "KeyC"}, {"mods", {"ctrl"}}}), "send_input_failed");
  injector.accept_limit = 1u << 30;

  // Not in front: nothing typed; pushed back after the first chunk: 8 characters typed.
  desktop.foreground = 20;
  injector.sent.clear();
  EXPECT_EQ(grant({{"kind", "type"}, {"text", "x"}}), "window_not_in_front");
  EXPECT_EQ(grant({{"kind", "combo"}, {"code", "KeyC"}}), "window_not_in_front");
  injector.routing = 0;
  EXPECT_EQ(grant({{"kind", "scroll"}, {"nx", 0.5}, {"ny", 0.5}, {"dy", 10}}), "window_not_in_front");
  EXPECT_TRUE(injector.sent.empty());
  desktop.foreground = 10;
  injector.after_send = [this](std::size_t calls) {
    if (calls == 1) desktop.foreground = 20;
  };
  EXPECT_EQ(grant({{"kind", "type"}, {"text", "abcdefghijklmnopqrst"}}), "window_not_in_front");
  EXPECT_EQ(injector.typed_units(), 8u);
  injector.after_send = nullptr;
  desktop.foreground = 10;

  // A disabled window is not pressable.
  desktop.windows[0].enabled = false;
  EXPECT_EQ(grant({{"kind", "press"}, {"nx", 0.5}, {"ny", 0.5}}), "not_pressable");
}

TEST_F(GrantTest, PressInvokesOnlyAnEnabledControlOfTheGrantedWindow) {
  auto backend = std::make_shared<test::FakePressBackend>();
  set_press_backend(backend, test::wide_press_limits());
  const auto pid = static_cast<std::uint32_t>(getpid());
  // The window is 100,100 400x300: (0.5, 0.5) is 300,250 and (0.1, 0.1) is 140,130.
  backend->controls = {
      {.name = "ok", .rect = {280, 240, 40, 20}, .process_id = pid},
      {.name = "label", .rect = {120, 120, 60, 20}, .process_id = pid, .pressable = false},
      {.name = "off", .rect = {120, 350, 60, 20}, .process_id = pid, .enabled = false},
      {.name = "broken", .rect = {400, 350, 60, 20}, .process_id = pid, .invoke_answer = "input_failed"},
      {.name = "other process", .rect = {400, 120, 60, 20}, .process_id = pid + 1},
      {.name = "beyond the window", .rect = {450, 150, 200, 20}, .process_id = pid},
  };
  const auto press = [this](double nx, double ny) { return grant({{"kind", "press"}, {"nx", nx}, {"ny", ny}}); };
  struct Case {
    double nx, ny;
    std::string answer;
  };
  for (const Case& c : {Case{0.5, 0.5, ""}, Case{0.1, 0.1, "not_pressable"}, Case{0.1, 0.85, "not_pressable"},
                        Case{0.8, 0.85, "input_failed"}, Case{0.8, 0.1, "not_pressable"},
                        Case{0.9, 0.2, "not_pressable"}, Case{0.05, 0.5, "not_pressable"}})
    EXPECT_EQ(press(c.nx, c.ny), c.answer) << c.nx << "," << c.ny;
  EXPECT_EQ(backend->pressed(), std::vector<std::string>{"ok"});
  // The pointer is not moved and nothing is injected for a press.
  EXPECT_TRUE(injector.sent.empty());

  // A person who comes back while the control is looked up cancels the press.
  backend->on_locate = [this] { injector.last_input = injector.tick + 500; };
  injector.tick += 1000;
  EXPECT_EQ(press(0.5, 0.5), "person_active");
  backend->on_locate = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(backend->pressed().size(), 1u);

  // No bus or a lookup that outlasts its limit fail the press; an invoke that blocks counts as
  // done. Each is held until its limit has answered, then let go.
  backend->bus_up = false;
  EXPECT_EQ(press(0.5, 0.5), "input_failed");
  backend->bus_up = true;
  auto lookup = std::make_shared<quelby::testing::Gate>();
  auto short_lookup = test::wide_press_limits();
  short_lookup.ready = PressLimits{}.ready;
  set_press_backend(backend, short_lookup);
  {
    std::lock_guard lock(backend->mutex);
    backend->locate_gate = lookup;
  }
  EXPECT_EQ(press(0.5, 0.5), "input_failed");
  {
    std::lock_guard lock(backend->mutex);
    backend->locate_gate = nullptr;
  }
  lookup->open();
  auto invoke = std::make_shared<quelby::testing::Gate>();
  auto short_invoke = test::wide_press_limits();
  short_invoke.result = PressLimits{}.result;
  set_press_backend(backend, short_invoke);
  {
    // The held lookup's worker may still be looking at the controls. Once let go, the invoke would
    // answer a failure: the press's answer is its limit's.
    std::lock_guard lock(backend->mutex);
    backend->controls[0].invoke_gate = invoke;
    backend->controls[0].invoke_answer = "input_failed";
  }
  EXPECT_EQ(press(0.5, 0.5), "");
  invoke->open();
  set_press_backend(nullptr);
}

// Limits set as far as they go (a caller's "no end") wait for each step's answer: the control is
// found and pressed, and an invoke's failure is answered as one, never a time-out at once.
TEST_F(GrantTest, PressLimitsSetAsFarAsTheyGoWaitForEachStep) {
  auto backend = std::make_shared<test::FakePressBackend>();
  constexpr auto far = std::chrono::milliseconds::max();
  set_press_backend(backend, PressLimits{far, far, far});
  const auto pid = static_cast<std::uint32_t>(getpid());
  backend->controls = {{.name = "ok", .rect = {280, 240, 40, 20}, .process_id = pid},
                       {.name = "broken", .rect = {400, 350, 60, 20}, .process_id = pid, .invoke_answer = "input_failed"}};
  const auto press = [this](double nx, double ny) { return grant({{"kind", "press"}, {"nx", nx}, {"ny", ny}}); };
  EXPECT_EQ(press(0.5, 0.5), "");
  EXPECT_EQ(press(0.8, 0.85), "input_failed");
  EXPECT_EQ(backend->pressed(), std::vector<std::string>{"ok"});
  set_press_backend(nullptr);
}

}  // namespace
}  // namespace quelby::panestream
