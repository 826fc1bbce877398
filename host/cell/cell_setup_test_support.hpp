// Test support for the Cell moves: a clock that watches setup.json. Every store of the setup state
// reads the wall clock first, so noting the phase on disk at each such read sees every phase the
// move wrote, in order, however quickly they follow each other.
#pragma once

#include <functional>
#include <utility>

#include "platform/clock.hpp"

namespace quelby::cell::test_support {

class WatchingClock final : public platform::Clock {
 public:
  WatchingClock(platform::Clock& inner, std::function<void()> watch) : inner_(inner), watch_(std::move(watch)) {}
  SteadyTime now_steady() const override { return inner_.now_steady(); }
  SystemTime now_system() const override {
    watch_();
    return inner_.now_system();
  }

 protected:
  bool do_sleep_for(Duration duration, std::stop_token stop) override { return inner_.sleep_for(duration, std::move(stop)); }

 private:
  platform::Clock& inner_;
  std::function<void()> watch_;
};

}  // namespace quelby::cell::test_support
