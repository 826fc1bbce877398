// A fork of a threaded test program whose child goes on without `exec` (it runs some of the
// test's own work): the child holds every lock another thread held at that moment, for ever. The C
// library takes its allocator's locks across a fork, but GCC 12's AddressSanitizer does not take
// its own, so a child forked while a server thread of the test was allocating waits at its first
// allocation. Forking once every other thread waits in the kernel (asleep in a poll, a read or a
// condition) leaves no such lock held.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace quelby::testing {

// Whether every thread of this process but the calling one is asleep in the kernel ("S").
inline bool other_threads_asleep() {
  const long self = ::syscall(SYS_gettid);
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return true;  // nothing to tell: fork as before
  bool asleep = true;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::strtol(entry->d_name, nullptr, 10) == self) continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the thread has ended
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    // "tid (name) S ...": the state follows the last parenthesis, as the name may hold one.
    const char* end = std::strrchr(text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] != 'S') {
      asleep = false;
      break;
    }
  }
  ::closedir(tasks);
  return asleep;
}

// Forks once the other threads are asleep, or after `limit` all the same.
inline pid_t fork_with_other_threads_asleep(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       !other_threads_asleep() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::fork();
}

}  // namespace quelby::testing
