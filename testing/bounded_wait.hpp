// A test's wait on a condition or a future, bounded in real time. A wait without a bound holds the
// test program for ever when what it waits for never comes (a thread that failed before its word, a
// peer that ended): the program's time limit ends it without a word of what it waited for, and a
// whole run of the program stops there. These wait within the suite's long bound, and a wait that
// ends without its condition fails the test, saying what it waited for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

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

// What a wait that ran out throws where the test cannot go on without what it waited for (a value
// to check): the test fails, naming it, and the test's body ends there.
struct WaitRanOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What `value` (a future) holds, once it became ready within `limit`, the same; get() throws what
// the future holds when it holds an exception. One that did not fails the test and throws
// WaitRanOut, which ends the test's body. A future made in the call (`value_within(pool.spawn(f),
// ...)`) is taken too: its value is moved out before it goes.
template <typename Future>
decltype(auto) value_within(Future&& value, std::string_view what, std::chrono::milliseconds limit = eventually_limit) {
  if (!future_ready_within(value, what, limit))
    throw WaitRanOut("waited " + std::to_string(sanitizer_scaled(limit).count()) + " ms for " + std::string(what));
  return value.get();
}

// Whether `gate` (a latch) opened within `limit`, the same. A latch gives no timed wait, so its
// state is looked at until it opens.
template <typename Latch>
bool latch_open_within(Latch& gate, std::string_view what, std::chrono::milliseconds limit = eventually_limit) {
  if (eventually([&] { return gate.try_wait(); }, limit)) return true;
  ADD_FAILURE() << "waited " << sanitizer_scaled(limit).count() << " ms for " << what << ", which never came";
  return false;
}

// How `child` (a started process: platform::Process or one that waits as it does) ended, once it
// ended within `limit`, the same. One that did not is failed, then killed and reaped, so the test
// goes on to its end and leaves no process behind; none then, and none when it could not be waited
// for.
template <typename Child>
auto ended_within(Child& child, std::string_view what, std::chrono::milliseconds limit = eventually_limit) {
  const auto bound = sanitizer_scaled(limit);
  auto ended = child.wait_for(bound);
  std::optional<std::remove_cvref_t<decltype(**ended)>> status;
  if (ended && *ended) {
    status = **ended;
  } else if (!ended) {
    ADD_FAILURE() << "could not wait for " << what << " to end";
  } else {
    ADD_FAILURE() << "waited " << bound.count() << " ms for " << what << " to end, which it did not: killed";
    (void)child.kill();
    (void)child.wait();
  }
  return status;
}

}  // namespace quelby::testing
