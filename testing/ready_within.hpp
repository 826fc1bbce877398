// A test's wait for a descriptor (a pipe's byte, a socket's reply, a peer's end) within the suite's
// long bound: the poll is handed what is left of the deadline, asked again after a signal, so a
// loaded machine is given as long as testing::eventually gives it, longer under the sanitizers.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "testing/eventually.hpp"

namespace quelby::testing {

// Whether `fd` showed one of `events` (or an error or its end, which poll always tells) before
// `deadline`.
inline bool ready_within(int fd, short events = POLLIN,
                         std::chrono::steady_clock::time_point deadline = eventually_deadline()) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && left.count() <= 0) return false;
  }
}

}  // namespace quelby::testing
