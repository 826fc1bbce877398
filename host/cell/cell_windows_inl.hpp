// Templates of cell_windows.hpp.
#pragma once

#include <algorithm>
#include "platform/deadline.hpp"

namespace quelby::cell {

// Gathers bytes until `done` accepts the buffer, `max_bytes` is reached or the other end closes.
// Each of these returns what was read, so the caller must judge whether it is whole; a timeout or
// another error drops it.
template <class Done>
platform::OsResult<std::string> read_bounded(platform::PipeConnection& connection, std::chrono::milliseconds limit,
                                             std::size_t max_bytes, std::size_t chunk, Done done) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = platform::deadline_after(limit);
  std::string buffer;
  std::vector<char> block(chunk);
  while (buffer.size() < max_bytes) {
    // Worked out anew each round, so a peer that sends a byte at a time cannot stretch the read
    // past `limit`. Less than 1 ms left is cut to 0 and times out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(platform::os_error_from_code(platform::win_error::timeout));
    if (auto set = connection.set_timeouts(left, std::chrono::milliseconds(0)); !set) return std::unexpected(set.error());
    std::size_t want = std::min(block.size(), max_bytes - buffer.size());
    auto got = connection.read_some(std::span<char>(block.data(), want));
    if (!got) {
      const auto code = got.error().code;
      if (code == platform::win_error::broken_pipe || code == platform::win_error::pipe_not_connected ||
          code == platform::win_error::no_data)
        break;
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    buffer.append(block.data(), *got);
    if (done(buffer)) break;
  }
  return buffer;
}

}  // namespace quelby::cell
