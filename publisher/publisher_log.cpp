#include "publisher/publisher_log.hpp"
#include "platform/environment.hpp"
#include "platform/outside_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace quelby::publisher {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& sink_slot() {
  static LogSink sink;
  return sink;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  const std::tm local = quelby::platform::local_time(now).value_or(std::tm{});
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

// Every line is escaped here, whoever made it: a peer's identity, a file's id or a cause the helper
// or the room server wrote can neither end the line and start one that reads as the publisher's,
// nor act on a terminal that shows its standard error. A backslash stays as it is, so that an event's
// JSON reads the same.
void log_line(std::string_view message) {
  std::string line = timestamp();
  line += ' ';
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line += quelby::platform::line_escaped(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(sink_mutex());
  if (sink_slot()) {
    sink_slot()(line);
    return;
  }
  // One write per line, so that lines from different threads never interleave.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void publisher_event(std::string_view name, const nlohmann::json& fields) {
  std::string encoded;
  try {
    nlohmann::ordered_json event;
    event["event"] = std::string(name);
    if (fields.is_object()) {
      for (auto it = fields.begin(); it != fields.end(); ++it) event[it.key()] = it.value();
    }
    encoded = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  log_line("publisher-qoe " + encoded);
}

void publisher_event(std::string_view name) { publisher_event(name, nlohmann::json::object()); }

RepeatedLogLine::RepeatedLogLine(std::chrono::steady_clock::duration every, Clock now)
    : every_(every), now_(std::move(now)) {}

RepeatedLogLine::~RepeatedLogLine() {
  if (untold_ > 0) log_line(latest_ + " (" + std::to_string(untold_) + " like it since the last line)");
}

std::chrono::steady_clock::time_point RepeatedLogLine::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void RepeatedLogLine::note(std::string_view message) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    const auto at = now();
    if (!told_at_) {
      line = message;
    } else {
      ++untold_;
      latest_ = message;
      if (at - *told_at_ < every_) return;
      line = latest_ + " (" + std::to_string(untold_) + " like it since the last line)";
      untold_ = 0;
    }
    told_at_ = at;
  }
  // Written outside the lock: a sink that is slow holds back no other caller's count.
  log_line(line);
}

}  // namespace quelby::publisher
