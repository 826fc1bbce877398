/*
 * Drives the update wait from the activity text up to its outcome, with a replaced reader and a
 * manual clock, so that twenty minutes of waiting take no real time. The parsing cases come first,
 * then whole waits that end by the limit, by an idle or missing activity, or by a cancel. Cancel
 * tests run the wait on a second thread and cancel only once it is known to be pausing or reading.
 * The last test uses the real reader against a scripted daemon.
 */
#include "host/update/update_hold.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "host/foundation/signals.hpp"
#include "host/update/update_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/process_stores.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/update_daemon.hpp"

namespace quelby::update {
namespace {

using namespace std::chrono_literals;
using update_hold::Activity;

// Sums the counts of the groups whose key contains the code, holding the store's mutex for the
// whole walk. Signals recorded earlier count too, so a caller compares two readings rather than
// expecting an absolute number.
std::size_t signal_count(std::string_view code) {
  std::size_t count = 0;
  std::lock_guard lock(foundation::signal_store_mutex());
  for (const auto& [key, signal] : foundation::signal_store().groups) {
    if (key.find(code) != std::string::npos) count += signal.count;
  }
  return count;
}

TEST(UpdateHold, ActivityReadingAndHolding) {
  struct Case {
    const char* text;
    bool usable;
    bool holds;
  };
  // An update is held only when the agent is running, the turn count is present, and either that
  // count is above zero or a call is live. So zero turns with a live call hold, while the same
  // call with the count missing or null does not.
  const Case cases[] = {
      {R"({"running": true, "active_turns": 2})", true, true},
      {R"({"running": true, "active_turns": 0, "call_live": true})", true, true},
      {R"({"running": true, "call_live": true})", true, false},
      {R"({"running": true, "active_turns": null, "call_live": true})", true, false},
      {R"({"running": false, "active_turns": 5})", true, false},
      {R"({"running": true, "active_turns": 0})", true, false},
      {R"({"running": true, "active_turns": 1, "last_active_at": 1.5, "agent_commit": "abc", "extra": [1]})", true, true},
      {R"({"running": true, "active_turns": -1})", false, false},
      {R"({"running": true, "active_turns": 1.5})", false, false},
      {R"({"agent_name": null})", false, false},
      {R"({"running": "yes"})", false, false},
      {R"({"running": true, "running": true, "active_turns": 1})", false, false},
      {R"([1, 2])", false, false},
      {R"(not json)", false, false},
  };
  for (const auto& c : cases) {
    auto activity = parse_hold_activity_text(c.text);
    EXPECT_EQ(activity.has_value(), c.usable) << c.text;
    // Also checked for unusable text: none must never hold an update.
    EXPECT_EQ(activity_holds_update(activity), c.holds) << c.text;
  }
}

TEST(UpdateHold, AgentBusyForHalfAnHourWaitsTwentyMinutes) {
  const quelby::testing::ScopedProcessStores stores;
  platform::ManualClock clock;  // pauses pass at once in virtual time
  test::UpdateApp app;
  std::atomic<int> reads{0};
  auto busy = [&]() -> std::optional<Activity> {
    ++reads;
    return test::busy_activity("Juniper");
  };
  const std::size_t before = signal_count("host_app.update.waiting_for_turn");
  EXPECT_EQ(wait_for_update_turn(app, clock, busy), TurnOutcome::proceed);
  const auto waiting = app.payloads(update_waiting_event);
  ASSERT_EQ(waiting.size(), 241u);  // 240 cycles of 5 s, then the closing event
  EXPECT_EQ(waiting.front(), "\"Juniper\"");
  EXPECT_EQ(waiting.back(), "\"\"");
  EXPECT_EQ(reads.load(), 240);
  // The signal marks the wait as a whole: 240 cycles add one, not 240.
  EXPECT_EQ(signal_count("host_app.update.waiting_for_turn"), before + 1);
}

TEST(UpdateHold, UnusableOrIdleProceedsAtOnceAndNamelessAgentsShowEmpty) {
  platform::ManualClock clock;
  test::UpdateApp app;
  EXPECT_EQ(wait_for_update_turn(app, clock, [] { return std::optional<Activity>(); }), TurnOutcome::proceed);
  // Without a wait there is no closing event either.
  EXPECT_TRUE(app.events().empty());

  int reads = 0;
  auto nameless = [&]() -> std::optional<Activity> {
    // Reads one and two are busy and the third gives none: two waiting events with an empty name,
    // then the closing event, which looks the same. Only the count of three tells them apart.
    if (++reads > 2) return std::nullopt;
    return test::busy_activity("", 3);
  };
  EXPECT_EQ(wait_for_update_turn(app, clock, nameless), TurnOutcome::proceed);
  EXPECT_EQ(app.payloads(update_waiting_event), (std::vector<std::string>{"\"\"", "\"\"", "\"\""}));
}

TEST(UpdateHold, CancelDuringThePauseAndBeforeTheWait) {
  // A cancel before the wait has no effect on it.
  cancel_update_wait();
  // Nothing advances this clock, so the pause cannot run out and only the cancel can end the wait.
  platform::ManualClock clock(platform::ManualClock::Mode::wait_for_advance);
  test::UpdateApp app;
  auto busy = []() -> std::optional<Activity> { return test::busy_activity("Juniper"); };
  auto waiting = std::async(std::launch::async, [&] { return wait_for_update_turn(app, clock, busy); });
  // The second cancel must come after the wait has begun its pause; one sent too early would have
  // no effect, like the first.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  cancel_update_wait();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), TurnOutcome::cancelled);
  // A cancelled wait sends no closing event, unlike one that proceeds.
  EXPECT_EQ(app.payloads(update_waiting_event), std::vector<std::string>{"\"Juniper\""});
}

TEST(UpdateHold, CancelWhileTheActivityReadIsOutstanding) {
  platform::ManualClock clock;
  test::UpdateApp app;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> reading{false};
  // The wait may return while this reader is still blocked, so the reader keeps its own copy of
  // the gate and touches the test's flag only before blocking.
  auto slow = [&, gate]() -> std::optional<Activity> {
    reading = true;
    gate.wait_for(quelby::testing::eventually_limit);
    return std::nullopt;
  };
  auto waiting = std::async(std::launch::async, [&] { return wait_for_update_turn(app, clock, slow); });
  ASSERT_TRUE(quelby::testing::eventually([&] { return reading.load(); }));
  cancel_update_wait();
  ASSERT_EQ(waiting.wait_for(quelby::testing::eventually_limit), std::future_status::ready);
  EXPECT_EQ(waiting.get(), TurnOutcome::cancelled);
  // Released only after the outcome is taken: a none from the reader would have meant proceed, not
  // cancelled.
  release.set_value();
}

class UpdateHoldDaemonTest : public quelby::testing::MachineRootTest {};

TEST_F(UpdateHoldDaemonTest, ReadsTheDaemonAndTreatsFailuresAsNoActivity) {
  // Must run before the daemon starts.
  EXPECT_FALSE(read_activity_for_hold().has_value());  // no daemon at all
  auto daemon = quelby::testing::PipeDaemon::start();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  quelby::testing::UpdatePathScript script;
  // One answer for each of the two reads below, in order: the 200 gives an activity, the 503 gives
  // none.
  script.activity = {quelby::testing::http_answer(200, R"({"agent_name":"Juniper","running":true,"active_turns":1})"),
                     quelby::testing::http_answer(503, R"({"error":"busy"})")};
  (*daemon)->set_handler(quelby::testing::update_path_handler(script));
  auto first = read_activity_for_hold();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->agent_name, "Juniper");
  EXPECT_FALSE(read_activity_for_hold().has_value());
}

}  // namespace
}  // namespace quelby::update
