// A lock made again in place in a forked child. The child has only the forking thread, and a lock
// another thread of the parent held (or the fork handlers took for the fork) would stay held in it
// for good: the child's fork handler makes it anew. The thread sanitizer would still take the old
// lock for held by the child's thread (as the fork handler took it) and read every lock taken after
// it as taken inside it, so it is told the old one was let go and is gone first.
#pragma once

#include <new>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quelby::platform {

// How the forking thread held the lock as the fork was made (its fork handler's take, or its own).
enum class HeldAtTheFork { shared, exclusively };

template <class Lock>
void make_lock_again_in_place(Lock* lock, [[maybe_unused]] HeldAtTheFork held) {
#if defined(__SANITIZE_THREAD__)
  // Every level of an exclusive hold, or the one shared hold.
  const unsigned how = held == HeldAtTheFork::shared ? __tsan_mutex_read_lock : __tsan_mutex_recursive_unlock;
  __tsan_mutex_pre_unlock(lock, how);
  __tsan_mutex_post_unlock(lock, how);
  __tsan_mutex_destroy(lock, 0);
#endif
  new (lock) Lock;
}

}  // namespace quelby::platform
