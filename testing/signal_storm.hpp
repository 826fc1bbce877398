// A storm of one signal at one thread, or at the whole process, for as long as the scope lasts: the
// next signal is sent once the last was taken, so signals come as fast as the target takes them,
// and the target runs on between two of them. A storm that sent without waiting outran its target
// on a loaded machine: each return from the handler found the next signal pending, the thread did
// nothing but take them, and twenty process starts under it took 150 s.
//
// The signal's handler is `SignalStorm::take` (installed by the test with `ScopedSignalHandler`,
// no SA_RESTART, so each signal ends the wait it lands in). Where the target blocks the signal for
// a while the storm waits with it; it ends when the scope does, or `calm()` is called, which a
// storm at a thread must be before that thread is joined.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

namespace quelby::testing {

class SignalStorm {
 public:
  // The handler that counts each signal taken.
  static void take(int) { taken_.fetch_add(1, std::memory_order_relaxed); }
  // How many signals were taken so far, by any storm's target.
  static unsigned long taken() { return taken_.load(); }

  // At `target`, a thread of this process.
  SignalStorm(int signal, pthread_t target) : SignalStorm(signal, std::optional<pthread_t>(target)) {}
  // At the whole process: the kernel gives each to a thread that does not block it.
  explicit SignalStorm(int signal) : SignalStorm(signal, std::optional<pthread_t>()) {}
  ~SignalStorm() { calm(); }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // Ends the storm: no signal is sent once this returns.
  void calm() {
    stormy_ = false;
    if (sender_.joinable()) sender_.join();
  }
  // How many this storm sent.
  unsigned long sent() const { return sent_.load(); }

 private:
  SignalStorm(int signal, std::optional<pthread_t> target) {
    sender_ = std::thread([this, signal, target] {
      // Sent at the process, a signal this thread took would be no signal at the target.
      sigset_t own;
      sigemptyset(&own);
      sigaddset(&own, signal);
      ::pthread_sigmask(SIG_BLOCK, &own, nullptr);
      while (stormy_.load()) {
        const unsigned long before = taken_.load();
        if (target ? ::pthread_kill(*target, signal) != 0 : ::kill(::getpid(), signal) != 0) return;
        sent_.fetch_add(1);
        while (stormy_.load() && taken_.load() == before) std::this_thread::yield();
      }
    });
  }

  static inline std::atomic<unsigned long> taken_{0};
  std::atomic<bool> stormy_{true};
  std::atomic<unsigned long> sent_{0};
  std::thread sender_;
};

}  // namespace quelby::testing
