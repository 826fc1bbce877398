// How long a test waits for a condition under the thread sanitizer, which runs threaded code
// several times slower: a wait that holds on a loaded machine in the plain build would be cut
// off there while the code under test is still on its way.
#pragma once

#include <chrono>

namespace quelby::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int sanitizer_wait_scale = 4;
#else
inline constexpr int sanitizer_wait_scale = 1;
#endif

inline std::chrono::milliseconds sanitizer_scaled(std::chrono::milliseconds limit) {
  return limit * sanitizer_wait_scale;
}

}  // namespace quelby::testing
