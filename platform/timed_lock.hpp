// A timed mutex taken by a steady-clock deadline. The C++ library takes such a lock through
// pthread_mutex_clocklock, which GCC 12's thread sanitizer does not intercept: it never saw the
// take, read everything done under the lock as a race with the last holder and its release as an
// unlock of an unlocked mutex. The take is told to it here, around the library's own call.
#pragma once

#include <chrono>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quelby::platform {

// Takes `lock` unless the deadline passes first; whether it was taken.
inline bool lock_by(std::timed_mutex& lock, std::chrono::steady_clock::time_point deadline) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(lock.native_handle(), __tsan_mutex_try_lock);
  const bool taken = lock.try_lock_until(deadline);
  __tsan_mutex_post_lock(lock.native_handle(), __tsan_mutex_try_lock | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
  return taken;
#else
  return lock.try_lock_until(deadline);
#endif
}

}  // namespace quelby::platform
