// A port of 127.0.0.1 held by another process: see HeldPort.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>
#include "testing/test_fork.hpp"

namespace quelby::testing {

// A socket a forked child holds on 127.0.0.1:`port` (0: a free port), as `uid`, listening on it or bound to it
// only (then it shows in no listener table, yet no other program can bind that port while it
// lasts). The child is named `name` ("port-keeper" unless said). Only root can take one as another
// account; none otherwise.
class HeldPort {
 public:
  static std::optional<HeldPort> take(uid_t uid, bool listening, std::uint16_t at = 0,
                                       const char* name = "port-keeper") {
    if (uid != ::geteuid() && ::geteuid() != 0) return std::nullopt;
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    int hold[2];
    if (::pipe(hold) != 0) return std::nullopt;
    const pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      if (uid != ::geteuid() &&
          (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
        ::_exit(1);
      (void)::prctl(PR_SET_NAME, name);
      const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(at);
      socklen_t size = sizeof address;
      if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          (listening && ::listen(socket, 4) != 0) ||
          ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        ::_exit(1);
      const std::uint16_t port = ntohs(address.sin_port);
      if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(1);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    std::uint16_t port = 0;
    const bool got = ::read(report[0], &port, sizeof port) == sizeof port;
    ::close(report[0]);
    HeldPort taken(pid, hold[1], port);
    if (!got) return std::nullopt;
    return taken;
  }
  HeldPort(HeldPort&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), hold_(std::exchange(other.hold_, -1)), port_(other.port_) {}
  ~HeldPort() { release(); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  void release() {
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  HeldPort(pid_t pid, int hold, std::uint16_t port) : pid_(pid), hold_(hold), port_(port) {}
  pid_t pid_ = -1;
  int hold_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quelby::testing
