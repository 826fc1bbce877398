// A display of its own number that passes every connection on to a real X server, and acts as the
// server may toward a chosen one once it is set up: holds back every answer until told to let go
// (a server slow to answer, or held by another program for that client alone), or closes it at its
// first request (another program killing the client, or the server going). Connections are
// numbered in the order they were made, from 0; what happened is kept in order, to tell which came
// first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/quiet_writes.hpp"

namespace quelby::testing {

class DisplayStandIn {
 public:
  enum class Treatment { pass, hold_answers, close_at_first_request };

  // `served`: the real display, ":N".
  explicit DisplayStandIn(std::string served) : served_(std::move(served)) {}
  DisplayStandIn(const DisplayStandIn&) = delete;
  DisplayStandIn& operator=(const DisplayStandIn&) = delete;
  ~DisplayStandIn() {
    if (stop_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : forwarders_) t.join();
    for (const auto& [index, wake] : wakes_) ::close(wake);
    if (listener_ >= 0) ::close(listener_);
    if (stop_ >= 0) ::close(stop_);
    if (!number_.empty()) {
      ::unlink(("/tmp/.X11-unix/X" + number_).c_str());
      ::unlink(("/tmp/.X" + number_ + "-lock").c_str());
    }
  }

  // False when no number was free or the socket could not be made.
  bool start() {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) return false;
    // Numbers above those the tests' servers take; a number is claimed by its lock file, as a
    // server claims it.
    for (int step = 0; step < 100 && number_.empty(); ++step) {
      const std::string number = std::to_string(900 + (static_cast<int>(::getpid()) + step) % 100);
      const std::string lock = "/tmp/.X" + number + "-lock";
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) continue;
      char pid[16];
      const int length = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
      (void)!::write(fd, pid, static_cast<std::size_t>(length));
      ::close(fd);
      const std::string path = "/tmp/.X11-unix/X" + number;
      ::unlink(path.c_str());
      listener_ = listen_at(path);
      if (listener_ < 0) {
        ::unlink(lock.c_str());
        continue;
      }
      number_ = number;
    }
    if (number_.empty()) return false;
    acceptor_ = std::thread([this] { accept_all(); });
    return true;
  }

  std::string name() const { return ":" + number_; }

  // How the connection numbered `index` is treated from its making on (set before it is made).
  void treat(int index, Treatment treatment) {
    std::lock_guard lock(mutex_);
    treatments_[index] = treatment;
  }
  // Hands a held connection the answers kept back, and every later one at once.
  void let_go(int index) {
    std::lock_guard lock(mutex_);
    treatments_[index] = Treatment::pass;
    happened_.push_back("let go " + std::to_string(index));
    const std::uint64_t one = 1;
    if (auto wake = wakes_.find(index); wake != wakes_.end()) (void)!::write(wake->second, &one, sizeof one);
  }
  void let_go_all() {
    std::vector<int> held;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [index, treatment] : treatments_)
        if (treatment == Treatment::hold_answers) held.push_back(index);
    }
    for (int index : held) let_go(index);
  }

  int made() const { return made_.load(); }
  // "made N", "set up N", "let go N", "closed N" (by the stand-in), "ended N" (by its client).
  std::vector<std::string> happened() const {
    std::lock_guard lock(mutex_);
    return happened_;
  }
  bool has(const std::string& what) const {
    std::lock_guard lock(mutex_);
    for (const auto& h : happened_)
      if (h == what) return true;
    return false;
  }

 private:
  static int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int dial_served() const {
    const std::string number = served_.substr(served_.find(':') + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + number.substr(0, number.find('.'));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void note(std::string what) {
    std::lock_guard lock(mutex_);
    happened_.push_back(std::move(what));
  }

  Treatment treatment_of(int index) {
    std::lock_guard lock(mutex_);
    const auto found = treatments_.find(index);
    return found == treatments_.end() ? Treatment::pass : found->second;
  }

  void accept_all() {
    for (;;) {
      pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = dial_served();
      if (server < 0) {
        ::close(client);
        continue;
      }
      const int index = made_.load();
      const int wake = ::eventfd(0, EFD_CLOEXEC);
      {
        std::lock_guard lock(mutex_);
        wakes_[index] = wake;
        happened_.push_back("made " + std::to_string(index));
      }
      ++made_;
      forwarders_.emplace_back([this, index, client, server, wake] { forward(index, client, server, wake); });
    }
  }

  // Passes bytes both ways; the server's set-up answer always, what follows as the connection's
  // treatment says.
  void forward(int index, int client, int server, int wake) {
    std::string kept;           // the server's answers held back
    std::string setup_head;     // the set-up answer's first bytes, for its length
    std::size_t setup_left = 0;  // bytes of the set-up answer still to pass; known from its head
    bool set_up = false;
    bool little_endian = true, order_known = false;
    char buffer[65536];
    for (;;) {
      pollfd waits[4] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(waits, 4, -1) < 0) continue;
      if (waits[2].revents != 0) break;
      if (waits[3].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
      }
      const Treatment treatment = treatment_of(index);
      if (set_up && treatment != Treatment::hold_answers && !kept.empty()) {
        if (!write_all_without_sigpipe(client, kept)) break;
        kept.clear();
      }
      if (waits[0].revents != 0) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          note("ended " + std::to_string(index));
          break;
        }
        if (!order_known) {
          little_endian = buffer[0] == 'l';
          order_known = true;
        }
        if (set_up && treatment == Treatment::close_at_first_request) {
          note("closed " + std::to_string(index));
          break;
        }
        if (!write_all_without_sigpipe(server, {buffer, static_cast<std::size_t>(n)})) break;
      }
      if (waits[1].revents != 0) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::size_t offset = 0;
        const auto size = static_cast<std::size_t>(n);
        if (!set_up) {
          // The set-up answer: 8 bytes, then as many 4-byte units as its bytes 6 and 7 say.
          while (setup_head.size() < 8 && offset < size) setup_head.push_back(buffer[offset++]);
          if (setup_head.size() == 8 && setup_left == 0) {
            const auto b6 = static_cast<std::uint8_t>(setup_head[6]), b7 = static_cast<std::uint8_t>(setup_head[7]);
            const std::size_t units = little_endian ? (b6 | (b7 << 8)) : ((b6 << 8) | b7);
            setup_left = units * 4 + 1;  // one past, so that 0 means unknown
          }
          if (setup_left > 0) {
            const std::size_t passing = std::min(setup_left - 1, size - offset);
            offset += passing;
            setup_left -= passing;
            if (setup_left == 1) {
              set_up = true;
              note("set up " + std::to_string(index));
            }
          }
          if (!write_all_without_sigpipe(client, {buffer, offset})) break;
        }
        if (offset < size) {
          if (treatment == Treatment::hold_answers) {
            kept.append(buffer + offset, size - offset);
          } else if (!write_all_without_sigpipe(client, {buffer + offset, size - offset})) {
            break;
          }
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  std::string served_;
  std::string number_;
  int listener_ = -1;
  int stop_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> forwarders_;  // only the acceptor adds, only the destructor joins after it
  std::atomic<int> made_{0};
  mutable std::mutex mutex_;
  std::map<int, Treatment> treatments_;
  std::map<int, int> wakes_;
  std::vector<std::string> happened_;
};

}  // namespace quelby::testing
