// The publisher's end of the helper wire: JSON command lines to the helper, JSON lines back, with
// the raw bytes of one access unit (or picture) after each `nal` (or `frame`) line.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelby::publisher {

// A helper line longer than this is refused: no answer of the helper comes near it.
inline constexpr size_t max_helper_line = 1 << 20;
// The largest access unit or picture taken after a line.
inline constexpr std::int64_t max_helper_payload = 16 << 20;

struct HelperDisplay {
  std::int64_t id = 0;
};

// One decoded helper line; absent members keep their zero values, unknown ones are ignored.
struct HelperMsg {
  std::string type;
  bool granted = false;
  std::int64_t len = 0;
  bool key = false;
  std::int64_t pts_ns = 0;
  std::int64_t duration_ns = 0;
  std::string codec;
  std::int64_t w = 0, h = 0, source_w = 0, source_h = 0;
  std::uint32_t window = 0;
  bool virtual_ = false;
  std::string cursor, reason, canvas, error;
  std::int64_t files = 0;
  std::string request_id;
  bool ok = false;
  std::string target;  // raw JSON text
  std::vector<std::string> paths;
  std::vector<HelperDisplay> displays;
  std::int64_t clipboard = 0, pointer = 0;
  std::string text, help;
  std::optional<std::uint32_t> session_id;
  std::string user_sid;
  bool interactive = false, agent_screen = false;
};

// A line that does not decode (or whose members have the wrong types) has the type "_skip".
HelperMsg decode_helper_line(std::string_view line);

// One line read from the helper with its payload.
struct HelperRead {
  std::string raw;
  std::vector<std::uint8_t> payload;
  HelperMsg msg;
};

// Reads lines and payloads from the helper's standard output through a 1 MiB buffer. `wake`
// ends a blocked read from another thread, which a plain close of a pipe does not do.
class HelperReader {
 public:
  explicit HelperReader(int fd);
  ~HelperReader();
  HelperReader(const HelperReader&) = delete;
  HelperReader& operator=(const HelperReader&) = delete;

  // "EOF" at the end of the stream; "helper closed" after wake().
  std::expected<HelperRead, std::string> read_msg();
  void wake();

 private:
  std::expected<std::string, std::string> read_line();
  std::expected<void, std::string> read_exact(std::vector<std::uint8_t>& out, size_t n);
  std::expected<size_t, std::string> fill();

  int fd_;
  int wake_fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

// Writes command lines to the helper's standard input, one whole line per call. Owns the
// descriptor.
class HelperWriter {
 public:
  explicit HelperWriter(int fd) : fd_(fd) {}
  ~HelperWriter() { shut(); }
  HelperWriter(const HelperWriter&) = delete;
  HelperWriter& operator=(const HelperWriter&) = delete;
  std::expected<void, std::string> send(const nlohmann::json& command);
  // Closes the descriptor (the helper reads the end of its input); writes fail from now on.
  void shut();

 private:
  std::mutex mutex_;
  int fd_;
  bool shut_ = false;
};

}  // namespace quelby::publisher
