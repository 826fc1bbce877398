// A test's wait on a condition or a future, bounded in real time. A wait without a bound holds the
// test program for ever when what it waits for never comes (a thread that failed before its word, a
// peer that ended): the program's time limit ends it without a word of what it waited for, and a
// whole run of the program stops there. These wait within the suite's long bound, and a wait that
// ends without its condition fails the test, saying what it waited for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>

#include "testing/eventually.hpp"

namespace quelby::testing {

// Whether `ready` came true, `changed` told, within `limit` (longer under the sanitizers); the
// caller holds `lock`. One that did not fails the test, naming `what`.
template <typename Condition, typename Lock, typename Ready>
bool wait_within(Condition& changed, Lock& lock, Ready ready, std::string_view what,
                 std::chrono::milliseconds limit = eventually_limit) {
  const auto bound = sanitizer_scaled(limit);
  if (changed.wait_for(lock, bound, ready)) return true;
  ADD_FAILURE() << "waited " << bound.count() << " ms for " << what << ", which never came";
  return false;
}

// Whether `value` (a future) became ready within `limit`, the same.
template <typename Future>
bool future_ready_within(Future& value, std::string_view what, std::chrono::milliseconds limit = eventually_limit) {
  const auto bound = sanitizer_scaled(limit);
  if (value.wait_for(bound) == std::future_status::ready) return true;
  ADD_FAILURE() << "waited " << bound.count() << " ms for " << what << ", which never came";
  return false;
}

}  // namespace quelby::testing
