// Whether this test program runs under ThreadSanitizer (the tsan preset), for the few tests that
// GCC 12's sanitizer cannot follow: they say why and are skipped there only.
#pragma once

namespace quelby::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif

// The sanitizer does not follow a child forked from a threaded program that starts threads of its
// own (the child dies at its first thread).
inline constexpr const char* forked_child_starts_threads =
    "its child, forked from this threaded test program, starts threads, which the sanitizer cannot follow";
// Nor a child forked while a lock was held, which the child starts afresh (the sanitizer still
// takes it for held and reports the next lock taken as out of order).
inline constexpr const char* forked_child_restarts_a_lock =
    "its child, forked from this threaded test program, starts a held lock afresh, which the sanitizer cannot follow";

}  // namespace quelby::testing

// Skips the running test under ThreadSanitizer, saying why.
#define QUELBY_SKIP_UNDER_THREAD_SANITIZER(why) \
  if (::quelby::testing::under_thread_sanitizer) GTEST_SKIP() << "not run under ThreadSanitizer: " << (why)
