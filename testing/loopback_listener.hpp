// A listening TCP socket of this process, for a test that serves its connections by hand: bound to
// 127.0.0.1 (or the address given) on `port` (0: a free one the kernel picks). SO_REUSEADDR lets it
// take a port an earlier test's connection still lingers on (TIME_WAIT), and lets the connections
// it accepted share the port with whoever takes it once it closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace quelby::testing {

class LoopbackListener {
 public:
  // The listener, or why it could not be made, bound or set listening (the system's words).
  static std::expected<LoopbackListener, std::string> open(std::uint16_t port = 0, int backlog = 1,
                                                           in_addr_t address = INADDR_LOOPBACK) {
    LoopbackListener made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (made.fd_ < 0) return std::unexpected(failed("socket"));
    const int reuse = 1;
    if (::setsockopt(made.fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
      return std::unexpected(failed("SO_REUSEADDR"));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(address);
    if (::bind(made.fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      return std::unexpected(failed("bind"));
    if (::listen(made.fd_, backlog) != 0) return std::unexpected(failed("listen"));
    socklen_t length = sizeof at;
    if (::getsockname(made.fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return std::unexpected(failed("getsockname"));
    made.port_ = ntohs(at.sin_port);
    return made;
  }

  LoopbackListener(LoopbackListener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  LoopbackListener& operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      port_ = other.port_;
    }
    return *this;
  }
  ~LoopbackListener() { close(); }

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Stops listening now (the port stays this listener's number to report).
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  static std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quelby::testing
