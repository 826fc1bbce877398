/*
 * Exercises virtual and real clocks, scripted and system random sources, and scoped overrides of
 * the process defaults. By default a virtual sleep moves time at once; in wait_for_advance mode a
 * sleeper thread blocks until the test advances time or requests a stop. Tests with such a sleeper
 * wait for it to register, act on the clock, then join before reading the plain result it wrote.
 * The real clock is driven with threads, a pipe and a stream of signals, so its hour-long pauses
 * have to be cut short for the test to end.
 */
#include "platform/clock.hpp"
#include "platform/pause.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/scoped_signal_handler.hpp"
#include "testing/signal_storm.hpp"

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, LongSleepsPassInstantlyInVirtualTime) {
  ManualClock clock;
  const auto steady_start = clock.now_steady();
  const auto system_start = clock.now_system();

  EXPECT_TRUE(clock.sleep_for(10min));
  EXPECT_TRUE(clock.sleep_until(clock.now_steady() + 30s));

  EXPECT_EQ(clock.now_steady() - steady_start, 10min + 30s);
  EXPECT_EQ(clock.now_system() - system_start, 10min + 30s);
  // The sleep_until is recorded as the time that was left, 30s, not as its deadline.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{10min, 30s}));
  EXPECT_EQ(system_start, ManualClock::default_system_start);
}

TEST(ManualClock, SleeperWakesOnlyWhenTheTestAdvancesPastItsEnd) {
  ManualClock clock(ManualClock::Mode::wait_for_advance);
  // Atomic because the test reads it while the sleeper still runs; the plain result is read only
  // after the join.
  std::atomic<bool> woke{false};
  bool result = false;
  std::thread sleeper([&] {
    result = clock.sleep_for(5min);
    woke = true;
  });

  // Without this wait the 4 minutes could pass before the sleep begins. It would then end at
  // minute 9, the test would stop at minute 5, and the join would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  clock.advance(4min);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.sleepers(), 1u);
  // 4 + 1 minutes lands exactly on the sleep's end, so reaching the end is enough to wake it.
  clock.advance(1min);
  sleeper.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, StopRequestEndsAWaitEarly) {
  ManualClock clock(ManualClock::Mode::wait_for_advance);
  std::stop_source stop;
  // Starts as true, so the false below can only come from the sleep.
  bool result = true;
  std::thread sleeper([&] { result = clock.sleep_for(1h, stop.get_token()); });

  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(result);
  // A stopped sleep does not move virtual time, and a sleep after the stop returns at once.
  EXPECT_FALSE(clock.sleep_for(1s, stop.get_token()));
  // The stopped hour and the second that never began are both listed: the record holds requested
  // sleeps, not completed ones.
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(ManualClock, SystemTimeCanJumpWithoutMovingSteadyTime) {
  ManualClock clock;
  const auto steady = clock.now_steady();
  clock.set_system_time(ManualClock::default_system_start - 24h);
  EXPECT_EQ(clock.now_system(), ManualClock::default_system_start - 24h);
  EXPECT_EQ(clock.now_steady(), steady);
}

TEST(RealClock, StopRequestInterruptsALongSleep) {
  RealClock clock;
  std::stop_source stop;
  bool result = true;
  std::thread sleeper([&] { result = clock.sleep_for(1h, stop.get_token()); });
  // The stop may land before the thread sleeps or during the sleep. A token stays stopped once
  // asked, so both orders must return false.
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(clock.sleep_for(0s));
}

// The machine's clock ends a pause of an hour once the descriptor has something to read, and at a
// stop request while nothing came; the bytes are left for the reader.
TEST(RealClock, APauseOrReadableEndsWhenTheDescriptorHasSomethingToRead) {
  RealClock clock;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::atomic<bool> woke{false};
  bool result = false;
  std::thread sleeper([&] {
    // The temporary stop source lives until the call returns and nobody uses it, so only the byte
    // or the full hour can end this pause.
    result = clock.sleep_for_or_readable(ends[0], 1h, std::stop_source().get_token());
    woke = true;
  });
  // The byte may arrive before or after the wait begins. A pipe stays readable until it is
  // drained, so neither order loses the wake-up.
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(result);
  char byte = 0;
  // Shows that the pause consumed nothing, and empties the pipe so that only the stop request can
  // cut the next pause short.
  EXPECT_EQ(::read(ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');

  std::stop_source stop;
  std::thread stopped([&] { result = clock.sleep_for_or_readable(ends[0], 1h, stop.get_token()); });
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(result);
  ::close(ends[0]);
  ::close(ends[1]);
  // No descriptor: the plain pause.
  EXPECT_TRUE(clock.sleep_for_or_readable(-1, 0s));
}

// A virtual clock's pause is its own time only, whatever the descriptor holds.
// Signals with a handler that restarts nothing, sent to the pausing thread as fast as it takes
// them (faster than the timer's slack): every way of pausing on the machine's clock still ends
// its pauses, at their time.
TEST(RealClock, PausesEndWhileSignalsComeFasterThanTheTimersSlack) {
  // Installed before any signal is sent, since the default action of SIGUSR2 ends the process.
  // Being declared first, it also outlives each row's signaller.
  const quelby::testing::ScopedSignalHandler quiet(SIGUSR2, quelby::testing::SignalStorm::take);
  ASSERT_TRUE(quiet.installed());
  RealClock clock;
  std::stop_source stop;
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"pause_for", [] { pause_for(1ms); }},
      {"pause_until", [] { pause_until(std::chrono::steady_clock::now() + 1ms); }},
      {"RealClock::sleep_for", [&] { clock.sleep_for(1ms); }},
      {"RealClock::sleep_until", [&] { clock.sleep_until(clock.now_steady() + 1ms); }},
      {"RealClock::sleep_for with a stop", [&] { clock.sleep_for(1ms, stop.get_token()); }},
  };
  for (const auto& [name, pause] : rows) {
    SCOPED_TRACE(name);
    std::atomic<int> paused{0};
    std::thread pauser([&, pause = pause] {
      for (int i = 0; i < 200; ++i) {
        pause();
        paused.fetch_add(1);
      }
    });
    quelby::testing::SignalStorm signaller(SIGUSR2, pauser.native_handle());
    // An expectation rather than an assertion, so a failure still reaches the join; destroying a
    // joinable std::thread would terminate the whole test program.
    EXPECT_TRUE(quelby::testing::eventually([&] { return paused.load() == 200; }))
        << paused.load() << " of 200 pauses of 1 ms ended while the signals came";
    // Calmed before the join, because a joined thread's handle may no longer be signalled.
    signaller.calm();
    pauser.join();
  }
}

TEST(ManualClock, APauseOrReadableWaitsVirtualTimeOnly) {
  ManualClock clock;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The descriptor is readable from the start, yet the full 5 minutes must be recorded.
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_TRUE(clock.sleep_for_or_readable(ends[0], 5min));
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{5min}));
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(ScriptedRandom, GivesTheScriptInOrderAndRepeatsIt) {
  ScriptedRandom random({7, 9});
  EXPECT_EQ(random.next_u64(), 7u);
  EXPECT_EQ(random.next_u64(), 9u);
  EXPECT_EQ(random.next_u64(), 7u);
  // Counts draws, not places in the script, so it reads 3 after the two values wrapped around.
  EXPECT_EQ(random.taken(), 3u);

  ScriptedRandom empty({});
  EXPECT_EQ(empty.next_u64(), 0u);
}

TEST(ScriptedRandom, UnitsAndRangesFollowTheScript) {
  ScriptedRandom random(ScriptedRandom::from_units({0.0, 0.5, 0.25, 0.999999}));
  EXPECT_EQ(random.next_unit(), 0.0);
  EXPECT_EQ(random.next_unit(), 0.5);
  // The draw 0.25 picks from the 100 values 100 to 199: 0.25 * 100 = 25, so 125. Next, 0.999999 *
  // 10 rounds down to 9, the top of 0 to 9.
  EXPECT_EQ(random.uniform(100, 199), 125u);
  EXPECT_EQ(random.uniform(0, 9), 9u);
  EXPECT_EQ(random.uniform(5, 5), 5u);
  // An inverted range answers its first bound.
  EXPECT_EQ(random.uniform(9, 3), 9u);
}

TEST(SystemRandom, StaysInRange) {
  SystemRandom random;
  for (int i = 0; i < 1000; ++i) {
    const double unit = random.next_unit();
    EXPECT_GE(unit, 0.0);
    EXPECT_LT(unit, 1.0);
    const uint64_t value = random.uniform(10, 20);
    EXPECT_GE(value, 10u);
    EXPECT_LE(value, 20u);
  }
}

TEST(DefaultClock, ScopedOverridesNestAndRestore) {
  Clock* real = &default_clock();
  ManualClock outer;
  {
    ScopedClockOverride use_outer(outer);
    EXPECT_EQ(&default_clock(), &outer);
    ManualClock inner;
    {
      ScopedClockOverride use_inner(inner);
      EXPECT_EQ(&default_clock(), &inner);
    }
    EXPECT_EQ(&default_clock(), &outer);
    // Sleeps through the default after the inner override is gone, so the 2 minutes must show up
    // in the outer clock's record.
    default_clock().sleep_for(2min);
  }
  EXPECT_EQ(&default_clock(), real);
  EXPECT_EQ(outer.sleeps(), (std::vector<Clock::Duration>{2min}));
}

TEST(DefaultRandom, ScopedOverrideReplacesAndRestores) {
  RandomSource* real = &default_random();
  ScriptedRandom scripted({42});
  {
    ScopedRandomOverride use(scripted);
    EXPECT_EQ(default_random().next_u64(), 42u);
  }
  EXPECT_EQ(&default_random(), real);
}

}  // namespace
}  // namespace quelby::platform
