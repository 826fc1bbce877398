// The publisher's log: every line goes to standard error as the local date and time
// ("2006/01/02 15:04:05"), a blank and the message; lifecycle events are "publisher-qoe {json}"
// lines among them. Each call writes one whole line.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::publisher {

// Where log lines go; standard error unless a test replaces it. Receives the whole line with its
// line feed.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

void log_line(std::string_view message);

// One "publisher-qoe" line: {"event": name, ...fields}. A value that cannot be encoded drops the
// line.
void publisher_event(std::string_view name, const nlohmann::json& fields);
void publisher_event(std::string_view name);

// A message that can recur at frame rate: its first occurrence is logged with its cause, later
// ones are counted, and a line with the count and the latest cause is written at most once every
// `every`. What is still counted when it ends is written then. Safe from several threads.
class RepeatedLogLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RepeatedLogLine(std::chrono::steady_clock::duration every, Clock now = nullptr);
  ~RepeatedLogLine();
  RepeatedLogLine(const RepeatedLogLine&) = delete;
  RepeatedLogLine& operator=(const RepeatedLogLine&) = delete;

  void note(std::string_view message);

 private:
  std::chrono::steady_clock::time_point now() const;

  std::chrono::steady_clock::duration every_;
  Clock now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> told_at_;
  std::uint64_t untold_ = 0;
  std::string latest_;
};

}  // namespace quelby::publisher
