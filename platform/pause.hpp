// Pauses of the machine's steady clock that end at their time whatever signals come meanwhile.
//
// A relative sleep that a signal interrupts, resumed with the time the kernel says is left (as
// std::this_thread::sleep_for and sleep_until do, and any loop over nanosleep's remainder), is given
// the timer's slack (50 µs by default) once more at each resumption: signals that come faster than
// the slack (a handler installed without SA_RESTART, a burst of them sent by another program of the
// account) hold such a sleep for ever, and a pause of 1 ms never ends. These sleep to one instant of
// the clock instead, which every resumption keeps. Header-only and async-signal-safe, so that the
// small libraries that do not link the platform library and a forked child may use them too.
#pragma once

#include <time.h>

#include <cerrno>
#include <chrono>

#include "platform/deadline.hpp"

namespace quelby::platform {

// Sleeps until `until` of std::chrono::steady_clock (the kernel's CLOCK_MONOTONIC); at once when it
// has passed.
inline void pause_until(std::chrono::steady_clock::time_point until) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  if (since <= 0) return;
  timespec at{};
  at.tv_sec = static_cast<time_t>(since / 1'000'000'000);
  at.tv_nsec = static_cast<long>(since % 1'000'000'000);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Sleeps `duration` (nothing for zero or less), to the instant it ends when asked; a pause longer
// than the clock can count from now lasts until the clock's last instant, never wraps to the past.
template <class Rep, class Period>
void pause_for(std::chrono::duration<Rep, Period> duration) {
  if (duration <= duration.zero()) return;
  pause_until(deadline_after(duration));
}

}  // namespace quelby::platform
