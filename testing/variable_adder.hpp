// A thread that keeps adding new names to the environment through the platform's setter, for a
// test of a call that runs beside it: each new name moves the C library's table to new memory and
// frees the old one, so a read of the table without the environment held reads freed memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>

#include "testing/machine_root_fixture.hpp"

namespace quelby::testing {

class VariableAdder {
 public:
  // Returns once the first name was added.
  VariableAdder() : thread_([this] { add_until_stopped(); }) {
    while (added_.load() == 0) std::this_thread::yield();
  }
  VariableAdder(const VariableAdder&) = delete;
  VariableAdder& operator=(const VariableAdder&) = delete;
  ~VariableAdder() {
    done_ = true;
    thread_.join();
  }

 private:
  void add_until_stopped() {
    constexpr std::size_t kNames = 200;
    while (!done_.load()) {
      // Each name is new, so each moves the table; the scopes' end removes them again.
      std::deque<ScopedEnv> names;
      for (std::size_t n = 0; n < kNames && !done_.load(); ++n, ++added_)
        names.emplace_back("QUELBY_ADDED_" + std::to_string(n), "x");
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<std::size_t> added_{0};
  std::thread thread_;
};

}  // namespace quelby::testing
