// A display of its own in front of a test's X display, for tests: it passes every byte both ways
// and counts the turns of the talk, each time the client speaks again after the server has
// answered. A program that sends the questions of one step together and reads the answers after
// takes one turn for them; one that waits for each answer before the next question takes one a
// question. While another program keeps the server busy every turn waits for it, so the turns of a
// step are what it costs there.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quelby::testing {

class XTurnCounter {
 public:
  // Listens on a free local display number and passes each client on to the display `number`.
  explicit XTurnCounter(int target_number) : target_(target_number) {
    for (int n = 2000 + static_cast<int>(::getpid() % 500); n < 4000 && listener_ < 0; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (held < 0) continue;
      ::close(held);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) {
        listener_ = fd;
        number_ = n;
        break;
      }
      if (fd >= 0) ::close(fd);
      ::unlink(lock.c_str());
    }
    if (listener_ >= 0) thread_ = std::thread([this] { run(); });
  }
  XTurnCounter(const XTurnCounter&) = delete;
  XTurnCounter& operator=(const XTurnCounter&) = delete;
  ~XTurnCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, client_, server_}) {
      if (fd >= 0) ::close(fd);
    }
    if (number_ >= 0) {
      ::unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
      ::unlink(("/tmp/.X" + std::to_string(number_) + "-lock").c_str());
    }
  }

  // The display's name (":N"); empty when none could be made.
  std::string name() const { return number_ < 0 ? std::string() : ":" + std::to_string(number_); }

  // The turns the client takes during step, which must wait for every answer it asked for (the
  // server is quiet otherwise: nothing is sent to the client unasked meanwhile).
  // Runs `step` once, on the counter's own thread, when the client next speaks, before what it
  // said reaches the server: another program's change between a client's questions and the
  // server's answers. With `cut` the client is then cut off instead, as when its display dies.
  void before_next_question(std::function<void()> step, bool cut = false) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(step);
    cut_ = cut;
  }
  // Runs `step` on the counter's own thread before each request of the client reaches the server,
  // one request at a time, until called again with none: another program's doing at every point
  // between a client's requests, even those it sends together. Cleared, no step runs after this
  // returns.
  void before_each_request(std::function<void()> step) {
    std::lock_guard lock(each_mutex_);
    each_ = std::move(step);
  }
  // Has the server answer for the extension `name` ("SYNC") as one it lacks: the client's
  // questions for it ask for a name of the same length that no server has.
  void hide_extension(const std::string& name) {
    std::lock_guard lock(each_mutex_);
    hidden_extension_ = name;
  }
  // Whether the server has read all that was handed on to it so far: from a step, the requests
  // before the one it runs ahead of. The server carries out what it read of one client before it
  // answers another's next question.
  bool server_read_all() const {
    int unread = 0;
    return server_ >= 0 && ::ioctl(server_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }
  int turns_of(const std::function<void()>& step) {
    turns_ = 0;
    answered_ = true;  // the step's first question is a turn
    counting_ = true;
    step();
    counting_ = false;
    return turns_;
  }

 private:
  void run() {
    char buffer[65536];
    while (!stop_) {
      pollfd fds[3] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}, {server_, POLLIN, 0}};
      if (::poll(fds, 3, 50) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0 && client_ < 0) {
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        server_ = connect_target();
        if (server_ < 0) {
          ::close(client_);
          client_ = -1;
        }
        continue;
      }
      if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t got = ::read(client_, buffer, sizeof buffer);
        if (counting_ && answered_) ++turns_;
        answered_ = false;
        std::function<void()> hook;
        bool cut = false;
        if (got > 0) {
          std::lock_guard lock(hook_mutex_);
          hook = std::exchange(hook_, nullptr);
          cut = std::exchange(cut_, false);
        }
        if (hook) hook();
        if (got <= 0 || cut || !pass_requests(buffer, static_cast<std::size_t>(got))) {
          end_client();
          continue;
        }
      }
      if (server_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t got = ::read(server_, buffer, sizeof buffer);
        answered_ = true;
        if (got <= 0 || !write_all(client_, buffer, static_cast<std::size_t>(got))) end_client();
      }
    }
  }

  // Passes on what the client said, whole messages only (the connection's setup, then requests):
  // the rest of one cut by the read waits for the next. With a step for each request, one request
  // at a time after its step.
  bool pass_requests(const char* data, std::size_t size) {
    pending_.append(data, size);
    std::size_t at = 0;
    for (std::size_t length; (length = message_length(at)) > 0 && pending_.size() - at >= length;) {
      std::unique_lock lock(each_mutex_);
      if (setup_passed_ && !hidden_extension_.empty()) hide_in_question(at, length);
      if (each_ && setup_passed_) {
        if (at > 0 && !write_all(server_, pending_.data(), at)) return false;
        pending_.erase(0, at);
        at = 0;
        each_();
        if (!write_all(server_, pending_.data(), length)) return false;
        pending_.erase(0, length);
      } else {
        at += length;
      }
      setup_passed_ = true;
    }
    if (at > 0 && !write_all(server_, pending_.data(), at)) return false;
    pending_.erase(0, at);
    return true;
  }

  // A QueryExtension request at `at` for the hidden extension asks for "????…" instead.
  void hide_in_question(std::size_t at, std::size_t length) {
    constexpr unsigned char query_extension = 98;
    auto* bytes = reinterpret_cast<unsigned char*>(pending_.data()) + at;
    if (length < 8 || bytes[0] != query_extension) return;
    const std::size_t named = byte_order_ == 'l' ? std::size_t{bytes[4]} | std::size_t{bytes[5]} << 8
                                                 : std::size_t{bytes[4]} << 8 | std::size_t{bytes[5]};
    if (named != hidden_extension_.size() || 8 + named > length) return;
    if (std::memcmp(bytes + 8, hidden_extension_.data(), named) != 0) return;
    std::memset(bytes + 8, '?', named);
  }

  // The length of the message at `at` of what the client said, 0 while too little of it came.
  std::size_t message_length(std::size_t at) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(pending_.data()) + at;
    const std::size_t have = pending_.size() - at;
    if (have < 4) return 0;
    const char order = setup_passed_ ? byte_order_ : static_cast<char>(bytes[0]);
    const auto card16 = [&](std::size_t offset) {
      return order == 'l' ? std::size_t{bytes[offset]} | std::size_t{bytes[offset + 1]} << 8
                          : std::size_t{bytes[offset]} << 8 | std::size_t{bytes[offset + 1]};
    };
    if (!setup_passed_) {
      if (have < 12) return 0;
      byte_order_ = order;
      const auto padded = [](std::size_t n) { return (n + 3) / 4 * 4; };
      return 12 + padded(card16(6)) + padded(card16(8));
    }
    if (const std::size_t units = card16(2); units > 0) return units * 4;
    // A big request gives its length after the header.
    if (have < 8) return 0;
    const std::size_t high = card16(order == 'l' ? 6 : 4), low = card16(order == 'l' ? 4 : 6);
    return (high << 16 | low) * 4;
  }

  // A client that went (a look whether the display is served, before the real connection): the
  // next one is taken.
  void end_client() {
    for (int* fd : {&client_, &server_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    pending_.clear();
    setup_passed_ = false;
  }

  int connect_target() const {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(target_);
    for (bool abstract : {true, false}) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::size_t offset = abstract ? 1 : 0;
      std::memcpy(address.sun_path + offset, path.data(), path.size());
      const auto length =
          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
      ::close(fd);
    }
    return -1;
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // Either end may have gone (a client that closed, a server that ended): EPIPE, without SIGPIPE.
      const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
      if (put <= 0) return false;
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

  int target_;
  int number_ = -1;
  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> counting_{false};
  std::atomic<bool> answered_{true};
  std::atomic<int> turns_{0};
  std::mutex hook_mutex_;
  std::function<void()> hook_;
  bool cut_ = false;
  std::mutex each_mutex_;
  std::string hidden_extension_;  // guarded by each_mutex_
  std::function<void()> each_;
  // What the client said that has not been passed on yet, and whether its setup was.
  std::string pending_;
  bool setup_passed_ = false;
  char byte_order_ = 'l';
  std::thread thread_;
};

}  // namespace quelby::testing
