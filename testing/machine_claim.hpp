// A name claimed by one test process on this machine for as long as it lives: a port its test
// servers will take, an account only its run uses. Every copy of the suite (two checkouts, one
// beside its sanitizer tree) sees the claim, and nothing is left behind when the holder ends, killed
// or not: the claim is a Unix socket bound in the abstract namespace, which has no file and goes
// with its last descriptor. A lock file under /tmp would do the same while held, and stay there
// after every run.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace quelby::testing {

class MachineClaim {
 public:
  // The claim of `name`, or none while another process holds it (or no socket could be made).
  static std::optional<MachineClaim> take(const std::string& name) {
    const std::string bound = "quelby-test-claim/" + name;
    sockaddr_un address{};
    if (bound.size() + 1 > sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    // A first byte of zero puts the name in the abstract namespace; its length is the address's.
    std::memcpy(address.sun_path + 1, bound.data(), bound.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + bound.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return MachineClaim(fd);
  }

  MachineClaim(MachineClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MachineClaim& operator=(MachineClaim&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  MachineClaim(const MachineClaim&) = delete;
  MachineClaim& operator=(const MachineClaim&) = delete;
  ~MachineClaim() { release(); }

  // Kept for the rest of the program's life (a port handed out by number, with no object to hold).
  void keep_until_exit() && { fd_ = -1; }

 private:
  explicit MachineClaim(int fd) : fd_(fd) {}
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

}  // namespace quelby::testing
