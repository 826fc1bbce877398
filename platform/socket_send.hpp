#pragma once

// A send on a connected socket that waits at most until a deadline. A blocking send waits for room
// in the peer's buffer for as long as the peer does not read, so a peer that accepts and never
// reads holds it once the buffer fills; a send time-out bounds each call only, and a peer that
// takes a byte now and then restarts it. Each send here is made without waiting and the wait for
// room is one poll up to what is left of the deadline. Header-only, so that the small libraries
// that open sockets of their own can use it.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace quelby::platform {

// The longest single poll of a wait up to a deadline. poll takes its time-out as an int of
// milliseconds, which a deadline some 25 days away overflows (into a wait without end, or none);
// a far deadline is waited for in steps of this much instead.
inline constexpr std::chrono::milliseconds longest_poll_step{60'000};

// What one poll may wait of what is left until `deadline`: 0 once it has passed, never more than
// longest_poll_step. An interrupted poll asks again and so waits only for what is still left.
inline int poll_step_ms(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (deadline <= now) return 0;
  return static_cast<int>(std::min(ceil<milliseconds>(deadline - now), longest_poll_step).count());
}

// Waits until `fd` has one of `events` or `deadline` passes. A signal that interrupts the poll is no
// answer: it asks again for what is left. The events there (POLLERR and POLLHUP among them); 0 when
// the deadline passed first; -1 with errno set when the poll failed.
inline int poll_within(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int step = poll_step_ms(deadline);
    pollfd waiting{fd, events, 0};
    const int ready = ::poll(&waiting, 1, step);
    if (ready > 0) return waiting.revents;
    if (ready == 0 && step == 0) return 0;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

// Receives what there is on `fd` (at most `size` bytes, once some arrived) before `deadline`, an
// interrupted wait waited again. The bytes received, 0 at the end of the stream; -1 with errno set
// (ETIMEDOUT when the deadline passed first).
inline ssize_t recv_within(int fd, char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const int ready = poll_within(fd, POLLIN, deadline);
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// Sends all of `data` on `fd` (blocking or not) before `deadline`. 0 once all is sent; else the
// errno of the failure, ETIMEDOUT when the deadline passed first. Never raises SIGPIPE.
inline int send_all_within(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent == 0) return EPIPE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const int step = poll_step_ms(deadline);
    if (step <= 0) return ETIMEDOUT;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, step) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace quelby::platform
