// A Unix socket server that listens and never accepts, its listen backlog already filled by
// connects of its own: a new connect to it waits as long as the kernel lets it. Closing it refuses
// the connects still waiting, so a test whose call hangs there ends once it lets go.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/eventually.hpp"

namespace quelby::testing {

class FullBacklogListener {
 public:
  // Listens at `name` (a socket file's path, or an abstract name starting with a NUL) with sockets of
  // `type` (SOCK_STREAM, SOCK_SEQPACKET); none when the name cannot be taken or the backlog not filled.
  static std::optional<FullBacklogListener> start(const std::string& name, int type) {
    sockaddr_un address{};
    if (name.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const bool abstract = !name.empty() && name[0] == '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    FullBacklogListener made;
    made.listener_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (made.listener_ < 0 || ::bind(made.listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(made.listener_, 0) != 0)
      return std::nullopt;
    if (!abstract) made.path_ = name;
    // The kernel takes one connect past a backlog of 0; each is held unaccepted until one is
    // answered "try again".
    for (int tries = 0; tries < 64; ++tries) {
      const int filler = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (filler < 0) return std::nullopt;
      if (::connect(filler, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        made.fillers_.push_back(filler);
        continue;
      }
      const int err = errno;
      ::close(filler);
      if (err == EAGAIN && !made.fillers_.empty()) return made;
      return std::nullopt;
    }
    return std::nullopt;
  }

  FullBacklogListener(FullBacklogListener&& other) noexcept
      : listener_(std::exchange(other.listener_, -1)), fillers_(std::move(other.fillers_)), path_(std::move(other.path_)) {
    other.fillers_.clear();
    other.path_.clear();
  }
  FullBacklogListener& operator=(FullBacklogListener&&) = delete;
  ~FullBacklogListener() { close(); }

  // Stops listening: connects still waiting are refused.
  void close() {
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
    for (int filler : fillers_) ::close(filler);
    fillers_.clear();
    if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
  }

 private:
  FullBacklogListener() = default;
  int listener_ = -1;
  std::vector<int> fillers_;
  std::string path_;
};

// Runs `call` on a thread of its own and whether it returned within the suite's long bound; either
// way `listener` is closed before the thread is joined, so a call held by its backlog ends then.
template <typename Call>
bool returns_while_backlog_full(FullBacklogListener& listener, Call&& call) {
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    call();
    returned = true;
  });
  const bool in_time = eventually([&] { return returned.load(); });
  listener.close();
  caller.join();
  return in_time;
}

}  // namespace quelby::testing
