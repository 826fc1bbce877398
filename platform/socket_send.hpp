#pragma once

// A send on a connected socket that waits at most until a deadline. A blocking send waits for room
// in the peer's buffer for as long as the peer does not read, so a peer that accepts and never
// reads holds it once the buffer fills; a send time-out bounds each call only, and a peer that
// takes a byte now and then restarts it. Each send here is made without waiting and the wait for
// room is one poll up to what is left of the deadline. Header-only, so that the small libraries
// that open sockets of their own can use it.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace quelby::platform {

// Sends all of `data` on `fd` (blocking or not) before `deadline`. 0 once all is sent; else the
// errno of the failure, ETIMEDOUT when the deadline passed first. Never raises SIGPIPE.
inline int send_all_within(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent == 0) return EPIPE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const auto left = ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace quelby::platform
