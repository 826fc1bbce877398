/*
 * Turns the helper's byte stream into messages and sends commands back as JSON lines.
 * HelperReader::read_msg() takes one line, decodes it and, for two message types, takes the
 * payload bytes that follow. Lines and payloads come out of the same buffer, between begin_ and
 * end_, which fill() tops up, so they must be consumed strictly in stream order. wake() makes a
 * waiting fill() return through a second descriptor, while HelperWriter guards its own descriptor
 * with a mutex.
 */
#include "publisher/helper_wire.hpp"

#include "publisher/outside_json.hpp"
#include "platform/quiet_writes.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quelby::publisher {

namespace {

// Equals max_helper_line (1048576 bytes). With a smaller buffer, fill() would refuse a line that
// read_line() still permits.
constexpr size_t reader_buffer_size = 1 << 20;

// Copies one member into out if its JSON type fits T. An absent or null member counts as success
// and leaves out untouched, which is how defaults survive; false means present but unusable.
template <typename T>
bool take(const nlohmann::json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    // The parser stores -1 as a signed number, so negatives stop here. The range check below
    // refuses 4294967296, which the cast would turn into 0.
    if (!it->is_number_unsigned()) return false;
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
  } else {
    if (!it->is_number_integer()) return false;
    // Values above INT64_MAX are held as unsigned; 9223372036854775808 would come out negative if
    // it were converted.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = it->get<std::int64_t>();
  }
  return true;
}

}  // namespace

// Fills m step by step but gives it up for skip at the first bad member, so callers don't see a
// half-decoded message.
HelperMsg decode_helper_line(std::string_view line) {
  HelperMsg skip;
  skip.type = "_skip";
  nlohmann::json object = parse_outside_json(line);
  if (!object.is_object()) return skip;
  HelperMsg m;
  bool ok = take(object, "type", m.type) && take(object, "granted", m.granted) && take(object, "len", m.len) &&
            take(object, "key", m.key) && take(object, "pts_ns", m.pts_ns) &&
            take(object, "duration_ns", m.duration_ns) && take(object, "codec", m.codec) && take(object, "w", m.w) &&
            take(object, "h", m.h) && take(object, "source_w", m.source_w) && take(object, "source_h", m.source_h) &&
            take(object, "window", m.window) && take(object, "virtual", m.virtual_) &&
            take(object, "cursor", m.cursor) && take(object, "reason", m.reason) &&
            take(object, "canvas", m.canvas) && take(object, "error", m.error) && take(object, "files", m.files) &&
            take(object, "request_id", m.request_id) && take(object, "ok", m.ok) &&
            take(object, "clipboard", m.clipboard) && take(object, "pointer", m.pointer) &&
            take(object, "text", m.text) && take(object, "help", m.help) && take(object, "user_sid", m.user_sid) &&
            take(object, "interactive", m.interactive) && take(object, "agent_screen", m.agent_screen);
  if (!ok) return skip;
  // Kept as JSON text whatever its type, so an explicit null becomes the text "null" while an
  // absent member leaves the string empty.
  if (auto it = object.find("target"); it != object.end()) m.target = it->dump();
  // Handled apart from the chain above because the field is optional: a session id of 0 must stay
  // distinct from no id.
  if (auto it = object.find("session_id"); it != object.end() && !it->is_null()) {
    std::uint32_t id = 0;
    if (!take(object, "session_id", id)) return skip;
    m.session_id = id;
  }
  if (auto it = object.find("paths"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) return skip;
    for (const auto& p : *it) {
      if (!p.is_string()) return skip;
      m.paths.push_back(p.get<std::string>());
    }
  }
  if (auto it = object.find("displays"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) return skip;
    for (const auto& d : *it) {
      // One bad entry rejects the whole message; an object without an id is kept with id 0.
      if (!d.is_object()) return skip;
      HelperDisplay display;
      if (!take(d, "id", display.id)) return skip;
      m.displays.push_back(display);
    }
  }
  return m;
}

HelperReader::HelperReader(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC)), buffer_(reader_buffer_size) {}

// Closes just the eventfd made by the constructor; fd_ is not closed here and stays with whoever
// passed it in.
HelperReader::~HelperReader() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Nothing reads the eventfd back, so it stays readable after one write and later fill() calls fail
// too. Lines already in the buffer can still be returned.
void HelperReader::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// Adds at least one byte after end_ or returns an error. It may move the unread bytes to the
// front, so positions and pointers into the buffer taken before the call no longer hold.
std::expected<size_t, std::string> HelperReader::fill() {
  if (begin_ > 0 && begin_ == end_) begin_ = end_ = 0;
  // Compacts only when there is no room at the tail, which spares a move on most reads. The
  // regions can overlap, hence memmove.
  if (end_ == buffer_.size() && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return std::unexpected("helper line too long");
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("read helper: ") + std::strerror(errno));
    }
    // Looked at before reading, so a wake wins even when helper data is waiting too.
    if (fds[1].revents) return std::unexpected("helper closed");
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::string("read helper: ") + std::strerror(errno));
    }
    if (n == 0) return std::unexpected("EOF");
    end_ += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
}

// Returns the line with its newline and leaves begin_ on the byte after it, where a payload would
// start.
std::expected<std::string, std::string> HelperReader::read_line() {
  size_t scanned = begin_;
  for (;;) {
    auto* start = buffer_.data();
    auto* found = static_cast<char*>(std::memchr(start + scanned, '\n', end_ - scanned));
    if (found) {
      std::string line(start + begin_, found + 1);
      begin_ = static_cast<size_t>(found - start) + 1;
      return line;
    }
    if (end_ - begin_ >= max_helper_line) return std::unexpected("helper line too long");
    // Kept relative to begin_ because fill() may shift the data. With begin_ 1048000 and end_
    // 1048576, 576 bytes are pending; they move to the front and the search resumes at 576, not at
    // the start of the line.
    size_t offset = scanned - begin_;
    size_t pending = end_ - begin_;
    auto got = fill();
    if (!got) return std::unexpected(got.error());
    scanned = begin_ + std::max(offset, pending);
  }
}

// Uses up buffered bytes first, since fill() for the line may have read part of the payload. For n
// = 3000 with 1000 buffered, it copies 1000 and then refills until the other 2000 have come.
std::expected<void, std::string> HelperReader::read_exact(std::vector<std::uint8_t>& out, size_t n) {
  out.resize(n);
  size_t have = 0;
  while (have < n) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      auto got = fill();
      // The line before promised these bytes, so an end of stream here is told apart from the
      // plain "EOF" between messages.
      if (!got) return std::unexpected(got.error() == "EOF" ? std::string("unexpected EOF") : got.error());
    }
    size_t take = std::min(n - have, end_ - begin_);
    std::memcpy(out.data() + have, buffer_.data() + begin_, take);
    begin_ += take;
    have += take;
  }
  return {};
}

std::expected<HelperRead, std::string> HelperReader::read_msg() {
  auto line = read_line();
  if (!line) return std::unexpected(line.error());
  HelperRead read;
  read.raw = std::move(*line);
  read.msg = decode_helper_line(read.raw);
  if ((read.msg.type == "nal" || read.msg.type == "frame") && read.msg.len > 0) {
    // Checked before read_exact() sizes the vector, so the helper's number can't cause a larger
    // allocation: 16777216 passes, 16777217 does not.
    if (read.msg.len > max_helper_payload) return std::unexpected("helper payload too large");
    auto got = read_exact(read.payload, static_cast<size_t>(read.msg.len));
    if (!got) return std::unexpected(got.error());
  }
  return read;
}

std::expected<void, std::string> HelperWriter::send(const nlohmann::json& command) {
  std::string line;
  try {
    // Compact output escapes newlines inside strings, so the one added below is the only one in
    // the line. Strict handling throws on invalid UTF-8, before anything is written.
    line = command.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("encode helper command: ") + e.what());
  }
  line += '\n';
  // Held across the whole write so that lines from two threads can't interleave, and so that
  // shut() can't close the descriptor in the middle of one.
  std::lock_guard lock(mutex_);
  if (shut_ || fd_ < 0) return std::unexpected("helper closed");
  // A helper that went away fails the write; it must not end the publisher with SIGPIPE.
  if (!platform::write_all_without_sigpipe(fd_, line))
    return std::unexpected(std::string("write helper: ") + std::strerror(errno));
  return {};
}

// May be called again, as the destructor does: fd_ is -1 after the first call, so a descriptor
// number reused elsewhere is not closed.
void HelperWriter::shut() {
  std::lock_guard lock(mutex_);
  shut_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quelby::publisher
