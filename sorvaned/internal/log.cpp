#include "sorvaned/internal/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <ctime>
#include <mutex>

namespace quelby::sorvaned {
namespace {

std::atomic<int> log_fd{STDERR_FILENO};
std::atomic<platform::BoundedLog*> log_file{nullptr};
std::mutex log_mutex;
// Lines the bounded log refused (its turn-over or its write failed), and the last cause: said in
// the log by the first line it takes again.
std::uint64_t lines_refused = 0;
std::string refused_because;

// A field's value is text from outside as often as not (a controller's answer, an engine's words,
// a system error): each is escaped and capped, so that no value can forge a line or swell the log.
constexpr std::size_t field_cap = 2048;

std::string value_text(const std::string& value) {
  const std::string excerpt = platform::log_excerpt(value, field_cap);
  bool plain = !excerpt.empty();
  for (char c : excerpt) {
    if (c == ' ' || c == '"' || c == '=') plain = false;
  }
  if (plain) return excerpt;
  // The excerpt has written backslashes and control characters as escapes already.
  std::string out = "\"";
  for (char c : excerpt) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_line(std::string_view level, std::string_view message, const LogFields& fields) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof(fraction), ".%03dZ", static_cast<int>(millis));
  std::string line = std::string(stamp) + fraction + " " + std::string(level) + " " + value_text(std::string(message));
  for (const auto& [key, value] : fields) line += " " + key + "=" + value_text(value);
  line += "\n";
  std::lock_guard lock(log_mutex);
  if (auto* file = log_file.load()) {
    if (lines_refused > 0) {
      std::string note = std::string(stamp) + fraction + " WARN " +
                         value_text("the log could not take " + std::to_string(lines_refused) + " lines") +
                         " error=" + value_text(refused_because) + "\n";
      if (file->append(note)) lines_refused = 0;
    }
    if (lines_refused == 0) {
      auto written = file->append(line);
      if (written) return;
      refused_because = written.error().text();
    }
    ++lines_refused;
    return;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(log_fd.load(), line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void log_info(std::string_view message, const LogFields& fields) { write_line("INFO", message, fields); }
void log_warn(std::string_view message, const LogFields& fields) { write_line("WARN", message, fields); }
void log_error(std::string_view message, const LogFields& fields) { write_line("ERROR", message, fields); }
void set_log_descriptor(int fd) { log_fd = fd < 0 ? STDERR_FILENO : fd; }
void set_log_file(platform::BoundedLog* log) { log_file = log; }

}  // namespace quelby::sorvaned
