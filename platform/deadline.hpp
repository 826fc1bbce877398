// The instant of the machine's steady clock a wait of a given length ends at. The clock counts in
// nanoseconds from the computer's start and ends some 292 years after it: a length added to now
// that the clock cannot count past (a limit given as "as long as it takes", the widest a duration
// type holds) overflows, and wraps to an instant in the past that ends the wait before it began.
// Header-only, so that the small libraries that do not link the platform library may use it too.
#pragma once

#include <chrono>
#include <string>

namespace quelby::platform {

// `now` + `length`: `now` itself for none or less, the clock's last instant for a length it cannot
// count from `now` (never an instant before `now`).
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> length,
                                                     std::chrono::steady_clock::time_point now) {
  using std::chrono::steady_clock;
  if (length <= length.zero()) return now;
  const auto room = steady_clock::time_point::max() - now;
  if (std::chrono::duration<long double>(length) >= std::chrono::duration<long double>(room))
    return steady_clock::time_point::max();
  return now + std::chrono::ceil<steady_clock::duration>(length);
}

template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> length) {
  return deadline_after(length, std::chrono::steady_clock::now());
}

// A wait's length as the owner is told it, "N s": whole seconds rounded up, so that a patience of
// 1.5 s is never said as 1 s, and none for a length of none or less (a wait given less than none
// waited none). One spelling for every message that says how long something was waited for.
template <class Rep, class Period>
std::string whole_seconds(std::chrono::duration<Rep, Period> length) {
  if (length <= length.zero()) return "0 s";
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(length).count()) + " s";
}

}  // namespace quelby::platform
