// Test side of the helper's wire: reads output lines from a descriptor, and after a "nal" or
// "frame" line exactly "len" raw bytes, the way a driver must (payloads may hold line feeds).
// Every read has a deadline so a silent helper fails a test instead of hanging it.
#pragma once

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/eventually.hpp"

namespace quelby::panestream::test {

struct OutputMessage {
  std::string line;  // without the line feed
  nlohmann::json value;
  std::vector<std::uint8_t> payload;
};

class OutputReader {
 public:
  explicit OutputReader(int fd) : fd_(fd) {}

  // The next line and its payload; none at the end of the output or when the deadline passes (by
  // default the suite's long bound: only a silent helper waits it out).
  std::optional<OutputMessage> next(std::chrono::milliseconds timeout = quelby::testing::eventually_limit) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t feed;
    while ((feed = buffer_.find('\n')) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    OutputMessage message;
    message.line = buffer_.substr(0, feed);
    buffer_.erase(0, feed + 1);
    message.value = nlohmann::json::parse(message.line, nullptr, false);
    if (message.value.is_object()) {
      const auto type = message.value.value("type", std::string());
      if ((type == "nal" || type == "frame") && message.value.contains("len")) {
        const auto length = message.value["len"].get<std::size_t>();
        while (buffer_.size() < length) {
          if (!fill(deadline)) return std::nullopt;
        }
        message.payload.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
        buffer_.erase(0, length);
      }
    }
    return message;
  }

  // True when nothing more arrives within `quiet` (the output stays silent).
  bool silent_for(std::chrono::milliseconds quiet) {
    return buffer_.empty() && !fill(std::chrono::steady_clock::now() + quiet);
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

}  // namespace quelby::panestream::test
