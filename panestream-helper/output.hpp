// The one output path of the helper. Every thread writes through it; one lock covers a line from
// its first byte to the end of its payload, so lines never interleave and a payload always
// follows its own line. A failed write (the reader has gone) is ignored: the helper keeps serving
// until its input ends.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace quelby::panestream {

class OutputChannel {
 public:
  explicit OutputChannel(int fd) : fd_(fd) {}
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  // Writes the serialised line and then the payload straight from the caller's buffer, under one
  // hold of the lock, in as few system calls as the descriptor takes.
  void write(std::string_view line, std::span<const std::uint8_t> payload = {});

 private:
  int fd_;
  std::mutex mutex_;
};

// Standard output, created on first use.
OutputChannel& standard_output();

void write_line(OutputChannel& out, const nlohmann::json& value);
void write_line_with_payload(OutputChannel& out, const nlohmann::json& value,
                             std::span<const std::uint8_t> payload);

// The same on standard output.
void write_line(const nlohmann::json& value);
void write_line_with_payload(const nlohmann::json& value, std::span<const std::uint8_t> payload);

}  // namespace quelby::panestream
