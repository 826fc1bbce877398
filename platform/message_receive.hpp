#pragma once

// One whole message from a message socket (a Unix SOCK_SEQPACKET or datagram socket), waited for
// until one deadline. A receive into a buffer shorter than the message cuts it silently, so a
// message longer than its reader's cap would be read as a shorter (or, parsed, an empty) one:
// the kernel is asked for the message's whole length and a longer one is refused. A signal that
// interrupts the wait takes nothing of the deadline: the wait goes on for what is left.
// A message of no bytes is a message, not the peer's end, though the kernel answers both with a
// length of 0: only a socket whose peer is gone (poll's POLLHUP) can be at its end, and then only
// when nothing is left queued, so that what the peer sent before it went is still read.
// Header-only, as socket_send.hpp.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <span>

#include "platform/socket_send.hpp"

namespace quelby::platform {

// Whether a receive on `fd` that came back with no bytes met the peer's end rather than an empty
// message. A peer still there (no POLLHUP) has not ended, so the receive took a message: the end is
// set before the receive that meets it, and poll is asked after. A peer gone with bytes still
// queued left messages to read, so the one taken was an empty one too; with none queued, what may
// be left are empty messages of a peer that is gone, which say nothing.
inline bool peer_ended(int fd) {
  pollfd state{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&state, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || !(state.revents & POLLHUP)) return false;
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0;
}

// Receives the next message of `fd` into `buffer` before `deadline`, its length in `length`.
// 0 when one came (a length of 0 is an empty message); else the errno: ECONNRESET when the peer
// has ended and nothing of it is left, ETIMEDOUT when none came in time, EMSGSIZE when the message
// was longer than `buffer` (it is taken from the socket and dropped, so the next one can be read).
inline int receive_message_within(int fd, std::span<char> buffer, std::chrono::steady_clock::time_point deadline,
                                  std::size_t& length) {
  length = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got >= 0) {
      if (static_cast<std::size_t>(got) > buffer.size()) return EMSGSIZE;
      length = static_cast<std::size_t>(got);
      if (got == 0 && peer_ended(fd)) return ECONNRESET;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const int step = poll_step_ms(deadline);
    if (step <= 0) return ETIMEDOUT;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, step) < 0 && errno != EINTR) return errno;
  }
}

}  // namespace quelby::platform
