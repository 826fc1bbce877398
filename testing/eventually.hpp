// Waiting in a test for something the code under test does on its own time: the condition is
// polled against the steady clock, never counted in rounds, so a wait lasts as long as it says
// however slowly a loaded machine runs each round. The bound is generous because a test that
// passes waits only as long as the condition takes; only a failing one waits it out.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "testing/sanitizer_waits.hpp"

namespace quelby::testing {

inline constexpr std::chrono::milliseconds eventually_limit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds eventually_pause = std::chrono::milliseconds(20);

// The point `limit` from now on the steady clock (longer under the thread sanitizer): what a call
// that takes a deadline rather than a condition is handed (a read of a child's output up to its
// end), so that it waits as long as a wait through eventually would.
inline std::chrono::steady_clock::time_point eventually_deadline(std::chrono::milliseconds limit = eventually_limit) {
  return std::chrono::steady_clock::now() + sanitizer_scaled(limit);
}

// Whether `condition` came true within `limit` (longer under the thread sanitizer), asked every
// `pause`. It is asked once more at the deadline, so a last pause that overran it still counts.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = eventually_limit,
                       std::chrono::milliseconds pause = eventually_pause) {
  const auto deadline = eventually_deadline(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
  }
  return condition();
}

}  // namespace quelby::testing
