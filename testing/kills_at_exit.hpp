// A process a test started outside its own reach (a descendant that left its parent's session, say)
// that must not outlive the test, whatever the test found about it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "platform/process.hpp"

namespace quelby::testing {

struct KillsAtExit {
  explicit KillsAtExit(pid_t target) : pid(target) {}
  KillsAtExit(const KillsAtExit&) = delete;
  KillsAtExit& operator=(const KillsAtExit&) = delete;
  ~KillsAtExit() {
    if (pid > 0 && platform::process_alive(pid)) ::kill(pid, SIGKILL);
  }
  pid_t pid;
};

}  // namespace quelby::testing
