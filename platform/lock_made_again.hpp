// A lock made again in place in a forked child. The child has only the forking thread, and a lock
// another thread of the parent held (or the fork handlers took for the fork) would stay held in it
// for good: the child's fork handler makes it anew. The thread sanitizer would still take the old
// lock for held by the child's thread (as the fork handler took it) and read every lock taken after
// it as taken inside it, so it is told the old one was let go and is gone first.
#pragma once

#include <new>

#if defined(__SANITIZE_THREAD__)
#include <fcntl.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#endif

namespace quelby::platform {

#if defined(__SANITIZE_THREAD__)
namespace detail {

// Whether the fork under way was made beside threads of the process other than the forking one and
// the sanitizer's own: read in the parent right before the fork, so the child has the parent's look.
inline std::atomic<bool> forked_beside_other_threads{false};

// The process's count of threads, as the kernel keeps it (the 20th field of its stat); -1 unknown.
inline long threads_of_this_process() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  // "pid (name) state ...": the name may hold spaces and parentheses, so fields count from its end.
  const char* name_end = std::strrchr(text, ')');
  if (name_end == nullptr) return -1;
  int field = 2;
  for (const char* c = name_end + 1; *c != '\0'; ++c)
    if (*c == ' ' && ++field == 20) return std::strtol(c + 1, nullptr, 10);
  return -1;
}

inline void note_the_threads_at_a_fork() {
  const long threads = threads_of_this_process();
  forked_beside_other_threads.store(threads < 0 || threads > 2, std::memory_order_relaxed);
}

}  // namespace detail
#endif

// Has every fork look at the threads it is made beside, for make_lock_again_in_place below; called
// (once is enough, more is harmless) before the fork handlers that make a lock again are registered.
inline void watch_forks_for_locks_made_again() {
#if defined(__SANITIZE_THREAD__)
  [[maybe_unused]] static const bool watched = ::pthread_atfork(detail::note_the_threads_at_a_fork, nullptr, nullptr) == 0;
#endif
}

// How the forking thread held the lock as the fork was made (its fork handler's take, or its own).
enum class HeldAtTheFork { shared, exclusively };

template <class Lock>
void make_lock_again_in_place(Lock* lock, [[maybe_unused]] HeldAtTheFork held) {
#if defined(__SANITIZE_THREAD__)
  // Beside other threads, one of them may have held a lock of the sanitizer's own at the fork (its
  // store of stacks, which it does not take across a fork), and the bookkeeping of the calls below
  // would spin on it in the child for good. The sanitizer follows no lock of such a child anyway:
  // once the fork returns there, it ignores them all. So only a child of a process with no other
  // thread of its own (the sanitizer's background thread aside) has the old lock's end told.
  if (!detail::forked_beside_other_threads.load(std::memory_order_relaxed)) {
    // Every level of an exclusive hold, or the one shared hold.
    const unsigned how = held == HeldAtTheFork::shared ? __tsan_mutex_read_lock : __tsan_mutex_recursive_unlock;
    __tsan_mutex_pre_unlock(lock, how);
    __tsan_mutex_post_unlock(lock, how);
    __tsan_mutex_destroy(lock, 0);
  }
#endif
  new (lock) Lock;
}

}  // namespace quelby::platform
