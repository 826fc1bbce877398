// What a thread of the test is doing, as the kernel shows it. A test that checks a thread has NOT
// got past a wait (a lock held, a turn not yet given) first looks for that thread asleep in the
// wait: on a loaded machine a thread that has not even reached the wait has not got past it either,
// and a check of absence after a fixed pause then proves nothing.
//
// The test makes the look and keeps it past the thread's end; the thread takes it as its first
// step, opening its own /proc entry ("/proc/thread-self", which names the calling thread in
// whatever namespace's /proc this is). The test reads the system call it is in through it: a look
// of a thread that got past its wait and ended (the fault such a test looks for) is still there to
// be read, and sleeps in nothing.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <optional>

namespace quelby::testing {

class ThreadLook {
 public:
  // Made by the test, before the thread it looks at; looks at nothing until that thread takes it.
  ThreadLook() = default;
  ~ThreadLook() {
    if (const int folder = folder_.load(); folder >= 0) ::close(folder);
  }
  ThreadLook(const ThreadLook&) = delete;
  ThreadLook& operator=(const ThreadLook&) = delete;

  // Called by the thread to be looked at, before the wait: the look is of it from then on.
  void take() {
    const int folder = ::open("/proc/thread-self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    if (const int before = folder_.exchange(folder); before >= 0) ::close(before);
  }

  // Whether the kernel shows a thread's system call at all (a container may hide it): asked of a
  // look the calling thread takes of itself, which is then in a call of its own.
  static bool works_here() {
    ThreadLook self;
    self.take();
    return self.call_now().has_value();
  }

  // Whether the thread sleeps in one of `calls` (SYS_futex, SYS_clock_nanosleep …) now; false
  // before it took the look and once it ended.
  bool sleeps_in(std::initializer_list<long> calls) const {
    const auto call = call_now();
    if (!call) return false;
    for (const long wanted : calls) {
      if (*call == wanted) return true;
    }
    return false;
  }

 private:
  // The number of the system call the thread is in; none while it runs outside one, once it ended,
  // or where it cannot be read.
  std::optional<long> call_now() const {
    const int folder = folder_.load();
    if (folder < 0) return std::nullopt;
    const int fd = ::openat(folder, "syscall", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[256] = {};
    ssize_t got = -1;
    do {
      got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0 || text[0] < '0' || text[0] > '9') return std::nullopt;  // "running", "-1 …"
    return std::strtol(text, nullptr, 10);
  }

  std::atomic<int> folder_ = -1;
};

}  // namespace quelby::testing
