// Another program that floods an X display without pause, for tests: a connection of its own on a
// thread of its own, sending a test's burst again and again until the flood goes out of scope.
// Sends to a window that is gone by then (the question or the prompt answered) fail: those errors
// are the flood's own, not the test's, and are let pass while the flood lasts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Xlib's words are macros: after everything else.
#include <X11/Xlib.h>

#include "testing/x_extension_tables.hpp"

namespace quelby::testing {

class XFlood {
 public:
  // `burst` sends one round of events through the flood's connection (it may keep state of its own
  // there); `events_a_burst` is what a round counts; `pause`, when not zero, is waited after each
  // round, so that the flooded program reads them at its own pace.
  XFlood(std::string display_name, std::function<void(Display*)> burst, long events_a_burst,
         std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : tables_(display_name), burst_(std::move(burst)) {
    before_ = XSetErrorHandler([](Display* d, XErrorEvent* error) { return d == flooding_ ? 0 : before_(d, error); });
    thread_ = std::thread([this, name = std::move(display_name), events_a_burst, pause] {
      Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
      if (d == nullptr) return;
      flooding_ = d;
      while (!stop_) {
        burst_(d);
        XSync(d, False);
        sent_ += events_a_burst;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      XCloseDisplay(d);
      flooding_ = nullptr;
    });
  }
  ~XFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    XSetErrorHandler(before_);
  }
  XFlood(const XFlood&) = delete;
  XFlood& operator=(const XFlood&) = delete;

  long sent() const { return sent_.load(); }

 private:
  static inline std::atomic<Display*> flooding_{nullptr};
  static inline XErrorHandler before_ = nullptr;
  // Made before the flood's thread starts, dropped after it ended.
  XExtensionTables tables_;
  std::function<void(Display*)> burst_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

}  // namespace quelby::testing
