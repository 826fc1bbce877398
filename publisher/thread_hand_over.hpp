// GLib and GStreamer hand the project's data to the thread that uses it (a signal's handler, a
// clock's wait, a streaming thread's probe), and back to the thread that frees it, through locks
// and reference counts of their own: futexes and atomics in a library the thread sanitizer does not
// see into. Each such hand-over is told to it: `handed_over` where the data leaves a thread,
// `taken_over` where another takes it up. Outside the sanitizer both are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quelby::publisher {

inline void handed_over([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(data));
#endif
}

inline void taken_over([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(data));
#endif
}

}  // namespace quelby::publisher
