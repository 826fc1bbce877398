// A loopback TCP listener held by another account: a forked child that drops to another uid, listens
// on 127.0.0.1 (a fixed port or one the system picks), takes every connection, reads the request and
// answers with a fixed text. It records what it was sent, so a test can show that nothing reached a
// port that another account took first. Only root can start one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace quelby::testing {

class ForeignListener {
 public:
  // Listens as `uid` on 127.0.0.1:`port` (0: a free port); none when the process is not root or the
  // port cannot be taken. `answer` is sent, whole, to every connection once its request has come in.
  static std::optional<ForeignListener> start(uid_t uid, std::uint16_t port, std::string answer);

  ForeignListener(ForeignListener&& other) noexcept;
  ForeignListener& operator=(ForeignListener&&) = delete;
  ~ForeignListener();

  std::uint16_t port() const { return port_; }
  // Ends the listener and returns every byte that connections sent it.
  std::string stop();

 private:
  ForeignListener(pid_t pid, int control, int report, std::uint16_t port) : pid_(pid), control_(control), report_(report), port_(port) {}
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  std::uint16_t port_ = 0;
};

// A sleeper started in `job`, holding the listening socket `listener` when it is not -1: a program
// of that job that listens where the test put its socket, beside listeners of other jobs and accounts;
// answered once it sleeps (a program still starting opens and closes descriptors: no bundle yet).
platform::OsResult<platform::Process> start_sleeper_in_job(platform::Job& job, int listener);

// Whether the sleeping program `sleeper` (a /bin/sleep of the test's) sits in its sleep within the
// suite's bound; true at once where the kernel does not show it.
bool wait_for_its_sleep(const platform::Process& sleeper);

// The uid that tests use for "another account".
inline constexpr uid_t foreign_test_uid = 1002;

}  // namespace quelby::testing
