// A signal's handler is process-wide: set for the body of one test and put back at its end, also
// when an assertion leaves the test early (a handler left behind would change how every later test
// of the program takes that signal).
#pragma once

#include <signal.h>

namespace quelby::testing {

class ScopedSignalHandler {
 public:
  // `flags` as `sa_flags`: none means no SA_RESTART, so each signal ends the wait it lands in.
  ScopedSignalHandler(int signal, void (*handler)(int), int flags = 0) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(signal, &action, &before_) == 0;
  }
  ~ScopedSignalHandler() {
    if (installed_) ::sigaction(signal_, &before_, nullptr);
  }
  ScopedSignalHandler(const ScopedSignalHandler&) = delete;
  ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

  bool installed() const { return installed_; }

 private:
  int signal_;
  struct sigaction before_ {};
  bool installed_ = false;
};

}  // namespace quelby::testing
