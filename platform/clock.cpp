/*
 * Puts real and virtual time, and real and scripted random numbers, behind the same calls. The
 * real clock blocks the calling thread, while the manual one keeps its time, sleep log and sleeper
 * count under one mutex and uses one condition variable to link sleepers with the thread that
 * advances time. Random sources supply raw 64-bit values, from which the shared base code derives
 * units and ranges. The process-wide defaults look up an atomic override pointer on each call and
 * fall back to the real object when it is null; scoped objects swap that pointer and put it back.
 */
#include "platform/clock.hpp"
#include "platform/pause.hpp"
#include "platform/deadline.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace quelby::platform {
namespace {

std::atomic<Clock*>& clock_override() {
  static std::atomic<Clock*> current{nullptr};
  return current;
}

std::atomic<RandomSource*>& random_override() {
  static std::atomic<RandomSource*> current{nullptr};
  return current;
}

// Virtual steady time starts far from the clock's epoch so that code subtracting intervals from
// "now" never goes below it.
constexpr auto manual_steady_start = std::chrono::hours(24 * 365);

}  // namespace

// --- RealClock -----------------------------------------------------------------------------

Clock::SteadyTime RealClock::now_steady() const { return std::chrono::steady_clock::now(); }

Clock::SystemTime RealClock::now_system() const { return std::chrono::system_clock::now(); }

bool RealClock::do_sleep_for(Duration duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (duration <= Duration::zero()) return true;
  if (!stop.stop_possible()) {
    pause_for(duration);
    return true;
  }
  // The mutex guards no data; it exists because the condition variable needs a lock to wait with.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Only a stop request ends the wait early; spurious wake-ups are absorbed by the predicate.
  wake.wait_until(lock, stop, platform::deadline_after(duration), [] { return false; });
  // The predicate is always false, so the wait's own result says nothing and the token is asked
  // instead.
  return !stop.stop_requested();
}

bool RealClock::do_sleep_for_or_readable(int fd, Duration duration, std::stop_token stop) {
  if (fd < 0) return do_sleep_for(duration, std::move(stop));
  if (stop.stop_requested()) return false;
  if (duration <= Duration::zero()) return true;
  const auto deadline = platform::deadline_after(duration);
  // A stop request rings this bell, so the poll below ends at it as the plain sleep does.
  int bell = -1;
  std::optional<std::stop_callback<std::function<void()>>> ring;
  if (stop.stop_possible()) {
    bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a bell a stop could not interrupt poll, so the wait gives up watching fd but still
    // obeys the token.
    if (bell < 0) return do_sleep_for(duration, std::move(stop));
    // If the stop has already been requested, emplace runs the callback at once and the bell is
    // readable before poll starts.
    ring.emplace(stop, std::function<void()>([bell] {
                   const std::uint64_t one = 1;
                   [[maybe_unused]] auto rung = ::write(bell, &one, sizeof(one));
                 }));
  }
  bool plain = false;
  for (;;) {
    // Recomputed each turn, so an interrupted poll resumes with the time left. Rounding up
    // matters: 0.4 ms becomes 1, where truncation would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero() || stop.stop_requested()) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {bell, POLLIN, 0}};
    // The cap keeps the count within poll's int timeout; a longer wait sees poll return 0 and goes
    // round again.
    const int ready = ::poll(fds, bell < 0 ? 1 : 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    // A descriptor poll cannot wait on never cuts the pause short: the rest is the plain sleep.
    if (ready < 0 || (fds[0].revents & (POLLNVAL | POLLERR)) != 0) {
      plain = true;
      break;
    }
    if (ready > 0) break;
  }
  // Must come before close: destroying the callback waits for one running on another thread, so it
  // cannot write to a closed or reused descriptor.
  ring.reset();
  if (bell >= 0) ::close(bell);
  if (plain) return do_sleep_for(deadline - std::chrono::steady_clock::now(), std::move(stop));
  // True means either that time ran out or that fd woke the poll; the caller cannot tell which.
  return !stop.stop_requested();
}

// --- ManualClock ---------------------------------------------------------------------------

ManualClock::ManualClock(Mode mode, SystemTime system_start)
    : mode_(mode), steady_now_(SteadyTime(manual_steady_start)), system_now_(system_start) {}

Clock::SteadyTime ManualClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_now_;
}

Clock::SystemTime ManualClock::now_system() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

void ManualClock::advance(Duration by) {
  if (by <= Duration::zero()) return;
  {
    std::lock_guard lock(mutex_);
    steady_now_ += by;
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(by);
  }
  changed_.notify_all();
}

// Wakes nobody, because sleepers measure their deadlines in steady time.
void ManualClock::set_system_time(SystemTime to) {
  std::lock_guard lock(mutex_);
  system_now_ = to;
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, platform::deadline_after(real_timeout), [&] { return sleepers_ >= count; });
}

bool ManualClock::do_sleep_for(Duration duration, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Recorded ahead of the early returns, so stopped and zero-length sleeps appear in the log too.
  sleeps_.push_back(duration);
  if (stop.stop_requested()) return false;
  if (duration <= Duration::zero()) return true;

  if (mode_ == Mode::advance_on_sleep) {
    steady_now_ += duration;
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(duration);
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Deadline and sleeper count are set under one lock, so a test that sees the sleeper can advance
  // knowing its deadline is fixed. After a 5 s sleep begins, advancing 3 s leaves it blocked and 2
  // s more releases it.
  const SteadyTime deadline = steady_now_ + duration;
  ++sleepers_;
  changed_.notify_all();
  // Yields the predicate's final value, so a stop that arrives once the deadline is reached still
  // counts as a full sleep.
  const bool elapsed = changed_.wait(lock, stop, [&] { return steady_now_ >= deadline; });
  --sleepers_;
  lock.unlock();
  changed_.notify_all();
  return elapsed;
}

// --- Random sources ------------------------------------------------------------------------

double RandomSource::next_unit() {
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

uint64_t RandomSource::uniform(uint64_t low, uint64_t high) {
  if (high <= low) return low;
  const uint64_t span = high - low;
  // Here span + 1 would wrap to 0 and every answer would be low.
  if (span == UINT64_MAX) return next_u64();
  // Scaling a unit (rather than taking a remainder) lets a scripted 0.5 land mid-range.
  const auto offset = static_cast<uint64_t>(next_unit() * static_cast<double>(span + 1));
  // For 10 to 20 a unit of 0.5 gives 11 * 0.5 = 5.5, cut to 5, hence 15. The min holds the result
  // at high whatever the rounding in double.
  return low + std::min(offset, span);
}

SystemRandom::SystemRandom() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
  engine_.seed(seed);
}

uint64_t SystemRandom::next_u64() {
  std::lock_guard lock(mutex_);
  return engine_();
}

ScriptedRandom::ScriptedRandom(std::vector<uint64_t> values) : values_(std::move(values)) {}

std::vector<uint64_t> ScriptedRandom::from_units(std::initializer_list<double> units) {
  std::vector<uint64_t> values;
  values.reserve(units.size());
  for (double unit : units) {
    // A unit of 1.0 would scale to 2^53, and the shift would push its only set bit out, leaving 0.
    const double clamped = std::clamp(unit, 0.0, 1.0 - 0x1.0p-53);
    // Reverses next_unit: 0.5 becomes 2^52, shifted to 2^63, which next_unit turns back into 0.5.
    values.push_back(static_cast<uint64_t>(clamped * 0x1.0p53) << 11);
  }
  return values;
}

uint64_t ScriptedRandom::next_u64() {
  std::lock_guard lock(mutex_);
  if (values_.empty()) {
    // Still counted, so taken() is right for an empty script, and returning here avoids a modulo
    // by zero.
    ++next_;
    return 0;
  }
  return values_[next_++ % values_.size()];
}

std::size_t ScriptedRandom::taken() const {
  std::lock_guard lock(mutex_);
  return next_;
}

// --- Process-wide defaults -----------------------------------------------------------------

Clock& default_clock() {
  static RealClock real;
  Clock* current = clock_override().load(std::memory_order_acquire);
  return current != nullptr ? *current : real;
}

RandomSource& default_random() {
  static SystemRandom real;
  RandomSource* current = random_override().load(std::memory_order_acquire);
  return current != nullptr ? *current : real;
}

// The given clock must outlive this object, as only its address is stored. Nested overrides must
// end in reverse order, since each destructor writes back the pointer it found.
ScopedClockOverride::ScopedClockOverride(Clock& clock)
    : previous_(clock_override().exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() {
  clock_override().store(previous_, std::memory_order_release);
}

ScopedRandomOverride::ScopedRandomOverride(RandomSource& random)
    : previous_(random_override().exchange(&random, std::memory_order_acq_rel)) {}

ScopedRandomOverride::~ScopedRandomOverride() {
  random_override().store(previous_, std::memory_order_release);
}

}  // namespace quelby::platform
