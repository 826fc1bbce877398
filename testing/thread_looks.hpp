// What a thread of the test is doing, as the kernel shows it. A test that checks a thread has NOT
// got past a wait (a lock held, a turn not yet given) first looks for that thread asleep in the
// wait: on a loaded machine a thread that has not even reached the wait has not got past it either,
// and a check of absence after a fixed pause then proves nothing.
//
// The thread opens its own /proc entry ("/proc/thread-self", which names the calling thread in
// whatever namespace's /proc this is), and the test reads the system call it is in through it.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <optional>

namespace quelby::testing {

class ThreadLook {
 public:
  // Made by the thread to be looked at, on its own stack; valid while it runs.
  ThreadLook() : folder_(::open("/proc/thread-self", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~ThreadLook() {
    if (folder_ >= 0) ::close(folder_);
  }
  ThreadLook(const ThreadLook&) = delete;
  ThreadLook& operator=(const ThreadLook&) = delete;

  // Whether the kernel shows this thread's system call at all (a container may hide it); asked of
  // a look the asking thread made of itself, which is then in a call of its own.
  bool readable() const { return call_now().has_value(); }

  // Whether the thread sleeps in one of `calls` (SYS_futex, SYS_clock_nanosleep …) now.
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
    if (folder_ < 0) return std::nullopt;
    const int fd = ::openat(folder_, "syscall", O_RDONLY | O_CLOEXEC);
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

  int folder_ = -1;
};

}  // namespace quelby::testing
