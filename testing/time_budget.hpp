// A test's budget of its own under the time limit its runner gives it: a test that may run long on a
// slow machine (starts beside a storm of signals and forks) stops at its budget and says how far it
// came, rather than running into the limit, where all that is said is that it was ended.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/environment.hpp"

namespace quelby::testing {

// The limit the test's command carries (cmake/QuelbyTargets.cmake tells it to the launcher beside
// CTest's TIMEOUT, and the test keeps it); nothing when it runs without one, by hand.
inline std::optional<std::chrono::milliseconds> test_time_limit() {
  const auto text = platform::nonempty_environment_value("QUELBY_TEST_TIME_LIMIT");
  if (!text) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || *end != '\0' || !(seconds > 0)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// The test's budget: `share` of its limit, or `otherwise` without one.
inline std::chrono::milliseconds test_budget(double share, std::chrono::milliseconds otherwise) {
  const auto limit = test_time_limit();
  if (!limit) return otherwise;
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit->count()) * share));
}

}  // namespace quelby::testing
