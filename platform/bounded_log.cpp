#include "platform/bounded_log.hpp"
#include "platform/pause.hpp"
#include "platform/deadline.hpp"
#include "platform/outside_text.hpp"
#include "platform/timed_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quelby::platform {

namespace {

// The creation mode holds only for a new file: a log an older build left readable by others is
// closed to them before anything more goes into it.
OsResult<FileHandle> open_log_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO put at the name cannot stall the open; it is refused below.
  FileHandle file(open_with_mode(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!file.valid()) return std::unexpected(os_error_from_errno(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_from_errno(EINVAL));
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(os_error_from_errno(errno));
  return file;
}

}  // namespace

BoundedLog::BoundedLog(std::filesystem::path path, std::uintmax_t bound) : path_(std::move(path)), bound_(bound) {}

std::filesystem::path BoundedLog::older_path() const {
  auto older = path_;
  older += ".1";
  return older;
}

OsStatus BoundedLog::open_current() {
  if (file_.valid()) {
    // The open file is still the log only while the name leads to it.
    struct stat open_st {};
    struct stat named_st {};
    if (::fstat(file_.get(), &open_st) == 0 && ::lstat(path_.c_str(), &named_st) == 0 &&
        open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino)
      return {};
    file_ = FileHandle();
  }
  auto opened = open_log_file(path_);
  if (!opened) return std::unexpected(opened.error());
  file_ = std::move(*opened);
  return {};
}

OsResult<std::uintmax_t> BoundedLog::size_locked() {
  if (auto opened = open_current(); !opened) return std::unexpected(opened.error());
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
  return static_cast<std::uintmax_t>(st.st_size);
}

OsResult<std::uintmax_t> BoundedLog::size() {
  std::lock_guard lock(mutex_);
  return size_locked();
}

OsStatus BoundedLog::turn_over_locked() {
  file_ = FileHandle();
  // A log named at a device (a setting of /dev/null, say) is never renamed away from it.
  if (auto refused = refuse_special_file_at(path_); !refused) return refused;
  if (::rename(path_.c_str(), older_path().c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error_from_errno(errno));
  return {};
}

OsStatus BoundedLog::turn_over() {
  std::lock_guard lock(mutex_);
  return turn_over_locked();
}

OsStatus BoundedLog::write_locked(std::string_view text) {
  if (auto opened = open_current(); !opened) return std::unexpected(opened.error());
  auto written = write_all(file_.get(), text);
  if (written && !text.empty()) line_open_ = text.back() != '\n';
  // A log that cannot be written is opened afresh for the next line.
  if (!written) file_ = FileHandle();
  return written;
}

OsStatus BoundedLog::append(std::string_view text) {
  if (text.empty()) return {};
  std::lock_guard lock(mutex_);
  if (dropping_partial_line_) {
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) return {};
    text.remove_prefix(line_end + 1);
    dropping_partial_line_ = false;
    if (text.empty()) return {};
  }
  auto size = size_locked();
  if (!size) return std::unexpected(size.error());
  if (*size > 0 && *size + text.size() > bound_) {
    // A new file never starts inside a line: what a reader finds at its start would be the end of a
    // line whose beginning is in the older copy, a secret's last few characters among them. The
    // line in progress is ended in this file first; one that runs on past twice the bound is
    // dropped up to its end.
    if (line_open_) {
      const std::size_t line_end = text.find('\n');
      if (line_end == std::string_view::npos) {
        if (*size + text.size() <= 2 * bound_) return write_locked(text);
        dropping_partial_line_ = true;
        line_open_ = false;
        return turn_over_locked();
      }
      if (auto written = write_locked(text.substr(0, line_end + 1)); !written) return written;
      text.remove_prefix(line_end + 1);
      line_open_ = false;
    }
    if (auto turned = turn_over_locked(); !turned) return turned;
  }
  if (text.empty()) return {};
  return write_locked(text);
}

OsStatus BoundedLog::append_here(std::string_view text) {
  if (text.empty()) return {};
  std::lock_guard lock(mutex_);
  return write_locked(text);
}

namespace {

ssize_t bounded_stream_write(void* cookie, const char* data, std::size_t size) {
  auto* log = static_cast<BoundedLog*>(cookie);
  if (!log->append(std::string_view(data, size))) return -1;
  return static_cast<ssize_t>(size);
}

int bounded_stream_close(void* cookie) {
  delete static_cast<BoundedLog*>(cookie);
  return 0;
}

}  // namespace

std::FILE* open_bounded_log_stream(const std::filesystem::path& path, std::uintmax_t bound) {
  auto* log = new BoundedLog(path, bound);
  // The file is opened at once, so that a log that cannot be written is known before it is needed.
  if (auto opened = log->size(); !opened) {
    const int cause = errno;
    delete log;
    errno = cause;
    return nullptr;
  }
  cookie_io_functions_t functions{};
  functions.write = bounded_stream_write;
  functions.close = bounded_stream_close;
  std::FILE* stream = ::fopencookie(log, "a", functions);
  if (stream == nullptr) {
    delete log;
    return nullptr;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The stream owns its writer and frees it at fclose. The address sanitizer wraps a cookie
  // stream's writer in memory of its own that the leak checker never scans, so every stream still
  // open when its process ends (the log of a detached thread) read as a lost writer, and symbolizing
  // that report cost each such program about a third of a second. An open stream is no leak: the
  // C library keeps it in its list of open streams until fclose.
  __lsan_ignore_object(log);
#endif
  // A buffer wide enough for any line a caller writes, so that each line reaches the log whole.
  (void)std::setvbuf(stream, nullptr, _IOLBF, 64 * 1024);
  return stream;
}

namespace {

// A pump running in this process, as the end of the process sees it.
struct RunningPump {
  std::atomic<bool> end_asked{false};
  std::atomic<bool> ended{false};
};

// The pumps now running. A timed lock: the end of a panicking process takes it within its limit.
struct RunningPumps {
  std::timed_mutex mutex;
  std::vector<std::shared_ptr<RunningPump>> pumps;
};

RunningPumps& running_pumps() {
  static RunningPumps* instance = new RunningPumps();  // used by threads until the process ends
  return *instance;
}

// Listed while its pump runs; said ended when it returns.
class PumpListed {
 public:
  PumpListed() : pump_(std::make_shared<RunningPump>()) {
    std::lock_guard lock(running_pumps().mutex);
    running_pumps().pumps.push_back(pump_);
  }
  ~PumpListed() {
    pump_->ended.store(true);
    std::lock_guard lock(running_pumps().mutex);
    auto& pumps = running_pumps().pumps;
    pumps.erase(std::remove(pumps.begin(), pumps.end(), pump_), pumps.end());
  }
  PumpListed(const PumpListed&) = delete;
  PumpListed& operator=(const PumpListed&) = delete;
  bool end_asked() const { return pump_->end_asked.load(); }

 private:
  std::shared_ptr<RunningPump> pump_;
};

}  // namespace

bool finish_log_pumps_within(std::chrono::milliseconds limit) {
  constexpr auto look_again = std::chrono::milliseconds(5);
  const auto deadline = platform::deadline_after(limit);
  std::vector<std::shared_ptr<RunningPump>> asked;
  {
    RunningPumps& running = running_pumps();
    if (!lock_by(running.mutex, deadline)) return false;
    std::lock_guard lock(running.mutex, std::adopt_lock);
    asked = running.pumps;
  }
  for (const auto& pump : asked) pump->end_asked.store(true);
  for (const auto& pump : asked) {
    while (!pump->ended.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pause_for(look_again);
    }
  }
  return true;
}

void pump_into_bounded_log(int pipe_fd, BoundedLog& log, std::uintmax_t line_allowance, std::stop_token stop) {
  // Listed for the end of the process, which asks it to take what the pipe holds as a stop does.
  const PumpListed listed;
  constexpr int stop_check_ms = 200;
  constexpr std::size_t stop_drain_bytes = 1u << 20;
  FileHandle pipe(pipe_fd);
  const std::uintmax_t bound = log.bound();
  // Whether what was written last ends a line (a log found on disk is taken to).
  bool at_line_end = true;
  bool dropping_partial_line = false;
  bool stopping = false;
  bool nonblocking = false;
  std::size_t drained = 0;
  std::vector<char> buffer(64 * 1024);
  // The program's lines go in escaped: what it writes can neither forge a line that reads as
  // another's nor act on the terminal that shows the log.
  LinesEscaped escaping;
  const auto leave = [&] {
    if (const std::string held = escaping.rest(); !held.empty()) (void)log.append_here(held);
  };
  for (;;) {
    if (stopping && drained >= stop_drain_bytes) return leave();
    // A stop is looked for at every turn, not only when the pipe is quiet: a writer that outlived
    // its job and writes a line every few moments would otherwise keep the pump (and whoever waits
    // for it to end) going for as long as it writes.
    if (!stopping && (stop.stop_requested() || listed.end_asked())) {
      stopping = true;
      if (!nonblocking) nonblocking = ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK) == 0;
    }
    // A poll the system refuses (the process may make no descriptor for a moment, or the kernel
    // has no memory for it) says nothing of the output: the writer goes on, and a pump that ended
    // here would close the pipe under it. The pipe is then looked at without waiting, a turn at a
    // time, so that its end and a stop are still seen.
    bool looked_without_poll = false;
    if (!stopping) {
      pollfd ready{pipe.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, stop_check_ms);
      if (polled < 0 && errno != EINTR) {
        if (!nonblocking) nonblocking = ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK) == 0;
        looked_without_poll = nonblocking;
        if (!looked_without_poll) {
          pause_for(std::chrono::milliseconds(stop_check_ms));
          continue;
        }
      } else if (polled <= 0) {
        continue;
      }
    }
    const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && looked_without_poll && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pause_for(std::chrono::milliseconds(stop_check_ms));
      continue;
    }
    if (got <= 0) return leave();
    if (stopping) drained += static_cast<std::size_t>(got);
    const std::string escaped = escaping.take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    std::string_view chunk(escaped);
    auto size = log.size();
    if (size && *size == 0) at_line_end = true;
    if (size && *size > 0 && *size + chunk.size() > bound) {
      const std::size_t room = static_cast<std::size_t>(*size < bound ? bound - *size : 0);
      std::size_t line_end = chunk.substr(0, std::min(room, chunk.size())).rfind('\n');
      if (line_end == std::string_view::npos && !at_line_end) line_end = chunk.find('\n');
      if (line_end != std::string_view::npos) {
        (void)log.append_here(chunk.substr(0, line_end + 1));
        chunk.remove_prefix(line_end + 1);
        (void)log.turn_over();
        at_line_end = true;
      } else if (at_line_end) {
        (void)log.turn_over();
      } else if (*size + chunk.size() > bound + line_allowance) {
        (void)log.turn_over();
        at_line_end = true;
        dropping_partial_line = true;
      }
    }
    if (dropping_partial_line) {
      const std::size_t line_end = chunk.find('\n');
      if (line_end == std::string_view::npos) continue;
      chunk.remove_prefix(line_end + 1);
      dropping_partial_line = false;
    }
    if (chunk.empty()) continue;
    if (log.append_here(chunk)) at_line_end = chunk.back() == '\n';
  }
}

}  // namespace quelby::platform
