// The program's own looks at the machine (who holds a loopback port or the other end of a
// connection, which descriptors a job's processes hold) each end within a fixed limit, a few
// seconds at most, so that a machine whose tables grew past what can be read in it leaves the
// answer "not known". A machine starved by other work can miss such a limit with a table of an
// ordinary size: a test that needs only that the look ends, and then what it found, holds a
// LookLimitScope for the whole of its calls (a forked child inherits it), which gives every such
// look one wide limit and puts back what it found. A test that checks a bound is kept (a kernel
// that never answers, a table cut short) still sees the look end, only within the wide limit.
#pragma once

#include <chrono>
#include <optional>

#include "platform/proc_tables.hpp"
#include "testing/eventually.hpp"
#include "testing/sanitizer_waits.hpp"

namespace quelby::testing {

// The wide limit is the suite's long bound, what a test gives any condition it waits for.
class LookLimitScope {
 public:
  explicit LookLimitScope(std::chrono::steady_clock::duration limit = sanitizer_scaled(eventually_limit))
      : earlier_(platform::hold_look_limit_for_testing(limit)) {}
  ~LookLimitScope() { platform::hold_look_limit_for_testing(earlier_); }
  LookLimitScope(const LookLimitScope&) = delete;
  LookLimitScope& operator=(const LookLimitScope&) = delete;

 private:
  std::optional<std::chrono::steady_clock::duration> earlier_;
};

}  // namespace quelby::testing
