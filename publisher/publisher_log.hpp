// The publisher's log: every line goes to standard error as the local date and time
// ("2006/01/02 15:04:05"), a blank and the message; lifecycle events are "publisher-qoe {json}"
// lines among them. Each call writes one whole line.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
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

}  // namespace quelby::publisher
