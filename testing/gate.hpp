// A gate a test holds shut and opens: code under test that waits at it lasts exactly as long as the
// test wants, however fast or slow the machine, so a limit is tested by a delay the test controls
// (shut until the limit's answer is in, then opened) rather than by a margin of the clock.
#pragma once

#include <condition_variable>
#include <mutex>

#include "testing/bounded_wait.hpp"

namespace quelby::testing {

class Gate {
 public:
  // Waits until the gate is open, within the long bound (a test that never opens it fails, saying so).
  void pass() {
    std::unique_lock lock(mutex_);
    (void)wait_within(opened_, lock, [&] { return open_; }, "the test to open its gate");
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace quelby::testing
