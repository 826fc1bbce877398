// A lock made again in place in a forked child. The child has only the forking thread, and a lock
// another thread of the parent held (or the fork handlers took for the fork) would stay held in it
// for good: the child's fork handler makes it anew. The thread sanitizer would still take the old
// lock for held by the child's thread and read every lock taken after it as taken inside it, so it
// is told the old one is gone first.
#pragma once

#include <new>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quelby::platform {

template <class Lock>
void make_lock_again_in_place(Lock* lock) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_destroy(lock, 0);
#endif
  new (lock) Lock;
}

}  // namespace quelby::platform
