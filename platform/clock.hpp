// Time and chance behind interfaces, so that waits of minutes and randomised back-off can be driven
// by tests in virtual time with scripted numbers. Code that sleeps, times out or jitters asks
// default_clock() / default_random() (or takes a Clock& / RandomSource&) instead of calling
// std::this_thread::sleep_for or std::random_device itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <random>
#include <stop_token>
#include <vector>

namespace quelby::platform {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual SteadyTime now_steady() const = 0;
  virtual SystemTime now_system() const = 0;

  // Waits `duration` (nothing for zero or negative). Returns false when `stop` was requested
  // before the time was up, true when the whole time passed.
  bool sleep_for(Duration duration, std::stop_token stop = {}) {
    return do_sleep_for(duration, std::move(stop));
  }
  bool sleep_until(SteadyTime deadline, std::stop_token stop = {}) {
    return do_sleep_for(deadline - now_steady(), std::move(stop));
  }
  // Waits `duration` as sleep_for does, but on the machine's clock the wait also ends as soon as
  // `fd` has something to read (a client at a listening socket, say), so a loop that pauses
  // between turns answers what came at once instead of at its next turn. A virtual clock waits
  // its own time only: the test that moves it decides when the turn comes.
  bool sleep_for_or_readable(int fd, Duration duration, std::stop_token stop = {}) {
    return do_sleep_for_or_readable(fd, duration, std::move(stop));
  }

 protected:
  virtual bool do_sleep_for(Duration duration, std::stop_token stop) = 0;
  virtual bool do_sleep_for_or_readable(int /*fd*/, Duration duration, std::stop_token stop) {
    return do_sleep_for(duration, std::move(stop));
  }
};

// The machine's clocks; sleeps really wait.
class RealClock final : public Clock {
 public:
  SteadyTime now_steady() const override;
  SystemTime now_system() const override;

 protected:
  bool do_sleep_for(Duration duration, std::stop_token stop) override;
  bool do_sleep_for_or_readable(int fd, Duration duration, std::stop_token stop) override;
};

// Virtual time for tests. Both clocks start at fixed points and move only forward, together, when
// the test advances them or (in advance_on_sleep mode) when code sleeps. Every sleep asked for is
// recorded, so a test can check a back-off schedule without waiting for it.
class ManualClock final : public Clock {
 public:
  enum class Mode {
    // A sleep moves virtual time forward by its length and returns at once.
    advance_on_sleep,
    // A sleep blocks until the test has advanced virtual time past its end (or it is stopped).
    wait_for_advance,
  };

  // 2025-01-01T00:00:00Z: a fixed wall-clock start keeps tests reproducible.
  static constexpr std::chrono::sys_seconds default_system_start{std::chrono::seconds{1735689600}};

  explicit ManualClock(Mode mode = Mode::advance_on_sleep,
                       SystemTime system_start = default_system_start);

  SteadyTime now_steady() const override;
  SystemTime now_system() const override;

  // Moves both clocks forward and wakes the sleepers whose time is up.
  void advance(Duration by);
  // Sets the wall clock alone, as when the user changes the system time; steady time stays.
  void set_system_time(SystemTime to);

  // Every sleep asked for so far, in order (also those that were stopped early).
  std::vector<Duration> sleeps() const;
  // Threads blocked in a sleep now (wait_for_advance mode).
  std::size_t sleepers() const;
  // Waits in real time, at most `real_timeout`, until at least `count` threads are asleep, so a
  // test knows the code under test has reached its wait before advancing.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const;

 protected:
  bool do_sleep_for(Duration duration, std::stop_token stop) override;

 private:
  const Mode mode_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  SteadyTime steady_now_;
  SystemTime system_now_;
  std::vector<Duration> sleeps_;
  std::size_t sleepers_ = 0;
};

// A source of uniformly distributed random numbers (back-off jitter, identifiers of attempts).
class RandomSource {
 public:
  virtual ~RandomSource() = default;

  virtual uint64_t next_u64() = 0;
  // A number in [0, 1) made from the top 53 bits of next_u64().
  double next_unit();
  // A number in [low, high], both included; high < low gives low.
  uint64_t uniform(uint64_t low, uint64_t high);
};

// A Mersenne Twister seeded from the operating system's entropy; safe to share between threads.
class SystemRandom final : public RandomSource {
 public:
  SystemRandom();
  uint64_t next_u64() override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

// Gives the scripted numbers in order and starts again from the first after the last; an empty
// script gives zeros.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<uint64_t> values);
  // A script whose next_unit() answers are exactly `units` (each in [0, 1)).
  static std::vector<uint64_t> from_units(std::initializer_list<double> units);

  uint64_t next_u64() override;
  // How many numbers were taken so far.
  std::size_t taken() const;

 private:
  mutable std::mutex mutex_;
  std::vector<uint64_t> values_;
  std::size_t next_ = 0;
};

// The process-wide clock and random source: the real ones unless a test has put others in place.
Clock& default_clock();
RandomSource& default_random();

// Puts `clock` in place of the process-wide clock for the lifetime of this object. Overrides nest;
// each restores the one before it.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(Clock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  Clock* previous_;
};

class ScopedRandomOverride {
 public:
  explicit ScopedRandomOverride(RandomSource& random);
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

 private:
  RandomSource* previous_;
};

}  // namespace quelby::platform
