#include "panestream-helper/output.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "panestream-helper/line_protocol.hpp"

namespace quelby::panestream {

void OutputChannel::write(std::string_view line, std::span<const std::uint8_t> payload) {
  iovec parts[2] = {
      {const_cast<char*>(line.data()), line.size()},
      {const_cast<std::uint8_t*>(payload.data()), payload.size()},
  };
  int first = 0;
  const int count = payload.empty() ? 1 : 2;
  std::lock_guard lock(mutex_);
  while (first < count) {
    const ssize_t written = ::writev(fd_, parts + first, count - first);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor from the parent: wait for room rather than cut a line or
        // its payload short, which would leave the reader out of step for good.
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // the reader has gone or the descriptor is unusable: nothing to tell anyone
    }
    auto left = static_cast<std::size_t>(written);
    while (first < count && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < count) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

OutputChannel& standard_output() {
  static OutputChannel channel(STDOUT_FILENO);
  return channel;
}

void write_line(OutputChannel& out, const nlohmann::json& value) {
  write_line_with_payload(out, value, {});
}

void write_line_with_payload(OutputChannel& out, const nlohmann::json& value,
                             std::span<const std::uint8_t> payload) {
  auto line = serialize_line(value);
  if (!line) return;
  out.write(*line, payload);
}

void write_line(const nlohmann::json& value) { write_line(standard_output(), value); }

void write_line_with_payload(const nlohmann::json& value, std::span<const std::uint8_t> payload) {
  write_line_with_payload(standard_output(), value, payload);
}

}  // namespace quelby::panestream
