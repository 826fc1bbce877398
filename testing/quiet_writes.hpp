// A test writes into pipes whose reader may be gone first: a program's standard input (it may end,
// or stop reading at a cap, before all of it is written), a line the code under test refuses and
// returns from. Such a write raises SIGPIPE, which the shared test main counts as a failure of the
// test (its default would end the whole program). These writes answer EPIPE and raise nothing;
// the signal stays blocked only in the writing thread and only for the write. On a socket, send
// with MSG_NOSIGNAL does the same.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace quelby::testing {

// As ::write; a reader that is gone answers -1 with EPIPE.
inline ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  // One already waiting for this thread is not this write's to take.
  sigset_t pending;
  const bool waiting = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  const ssize_t wrote = ::write(fd, data, size);
  const int err = errno;
  // A write the reader left in the middle answers what it wrote and raises the signal all the same.
  if (!waiting) {
    const timespec none{};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return wrote;
}

// The whole of `bytes`, a write at a time (EINTR tried again); false once a write failed.
inline bool write_all_without_sigpipe(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write_without_sigpipe(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace quelby::testing
