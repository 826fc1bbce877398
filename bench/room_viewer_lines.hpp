// Output lines of the room viewer page's driver (publisher/browser/room_viewer.mjs), for the
// benchmarks that watch a screen in headless Chromium.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace quelby::bench {

// Reads lines from a descriptor until one starts with `kind`, within the limit; the rest of it.
inline std::optional<std::string> line_of(int fd, const std::string& kind, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  std::string buffer;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line.starts_with(kind + " ")) return line.substr(kind.size() + 1);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace quelby::bench
