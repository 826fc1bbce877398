// A write into a pipe whose reader may be gone (a child's input, a helper that ended) raises
// SIGPIPE first, whose default ends the whole process. Ignoring the signal for the process would
// change it for every thread, every caller that links this code (a test program counting such
// writes among them) and every program started without resetting it. These writes block the
// signal in the calling thread for the call alone and take the one the write raised, so it answers
// EPIPE and nothing else in the process sees a thing. On a socket, send with MSG_NOSIGNAL does the
// same with less.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "platform/proc_files.hpp"

namespace quelby::platform {

// Whether SIGPIPE waits for the calling thread itself rather than for the process: sigpending()
// answers both sets together, the thread's status tells them apart. Read with the plain calls of
// proc_files (no allocation, no lock), so a forked child may ask; without the status it answers
// that it does.
inline bool sigpipe_waits_for_this_thread() {
  char text[4096];
  const std::size_t size = read_proc_file("/proc/thread-self/status", text, sizeof text);
  unsigned long long mask = 0;
  if (!hex_number_after(text, size, "SigPnd:", mask)) return true;
  return (mask >> (SIGPIPE - 1) & 1) != 0;
}

// As ::write; a reader that is gone answers -1 with EPIPE.
inline ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  // One already waiting for this thread (raised while the caller blocked it) is not this write's,
  // and the write's own then joins it unseen. One waiting for the process is not either, but the
  // write's own is then this thread's apart from it, and taken first.
  sigset_t pending;
  const bool waiting = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
                      sigpipe_waits_for_this_thread();
  const ssize_t wrote = ::write(fd, data, size);
  const int err = errno;
  // Only a write that met a gone reader raised one: it answers EPIPE, or, left by the reader in the
  // middle, what it wrote, raising the signal all the same. A signal sent meanwhile by another
  // thread or process to a write that went through whole is not this write's to take.
  const bool raised = wrote < 0 ? err == EPIPE : static_cast<std::size_t>(wrote) < size;
  if (raised && !waiting) {
    const timespec none{};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return wrote;
}

// The whole of `bytes`, a write at a time (EINTR tried again); false once a write failed, with
// errno saying why.
inline bool write_all_without_sigpipe(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write_without_sigpipe(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    if (wrote == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace quelby::platform
