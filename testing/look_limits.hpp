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
#include <mutex>
#include <optional>
#include <vector>

#include "platform/proc_tables.hpp"
#include "testing/eventually.hpp"
#include "testing/sanitizer_waits.hpp"

namespace quelby::testing {

// The wide limit is the suite's long bound, what a test gives any condition it waits for. Scopes
// need not end in the order they began (one kept by a thread, or in an optional): the limit held is
// the latest one of those still held, and the one found before the first, once all have ended.
class LookLimitScope {
 public:
  explicit LookLimitScope(std::chrono::steady_clock::duration limit = sanitizer_scaled(eventually_limit)) {
    const std::lock_guard lock(held_mutex());
    auto& held = held_scopes();
    const auto earlier = platform::hold_look_limit_for_testing(limit);
    if (held.empty()) found_before() = earlier;
    held.push_back({this, limit});
  }
  ~LookLimitScope() {
    const std::lock_guard lock(held_mutex());
    auto& held = held_scopes();
    std::erase_if(held, [this](const Held& scope) { return scope.scope == this; });
    platform::hold_look_limit_for_testing(held.empty() ? found_before() : std::optional(held.back().limit));
  }
  LookLimitScope(const LookLimitScope&) = delete;
  LookLimitScope& operator=(const LookLimitScope&) = delete;

 private:
  struct Held {
    const LookLimitScope* scope;
    std::chrono::steady_clock::duration limit;
  };
  static std::mutex& held_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Held>& held_scopes() {
    static std::vector<Held> held;
    return held;
  }
  // What was held while no scope was (none, unless the program's own code held one).
  static std::optional<std::chrono::steady_clock::duration>& found_before() {
    static std::optional<std::chrono::steady_clock::duration> found;
    return found;
  }
};

}  // namespace quelby::testing
