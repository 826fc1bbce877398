#pragma once

// A connect to a local stream or packet socket that waits at most a limit. The kernel holds such a
// connect for as long as the server's listen backlog is full, so a server that accepts nothing
// would hold it for ever. A non-blocking connect does not help there: on a Unix socket it answers
// EAGAIN at once rather than EINPROGRESS, and the unconnected socket polls writable at once, so
// there is nothing to poll for. The kernel bounds the wait by the socket's send time-out instead.
// Header-only, so that the small libraries that open sockets of their own can use it.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include "platform/deadline.hpp"

namespace quelby::platform {

// Connects `fd` (blocking) to `address`, waiting at most `limit` while the server's backlog is
// full. 0 once connected; else the errno of the failure, EAGAIN when the limit passed. The socket's
// send time-out is left as it was (none).
inline int connect_unix_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = platform::deadline_after(limit);
  const timeval none{};
  for (;;) {
    const auto left = duration_cast<microseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {  // a zero time-out would mean none at all
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
      return EAGAIN;
    }
    const timeval bound{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) return errno;
    const int err = ::connect(fd, address, length) == 0 ? 0 : errno;
    // A signal ends the timed wait with EINTR; the next try waits only what is left.
    if (err == EINTR) continue;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return err;
  }
}

}  // namespace quelby::platform
