// The desktop side of the request channel to the host service: the account leaves one request in
// <state folder>/update/requests/<SID>.json and reads the service's seen note and result from
// <state folder>/update/results. Both sides name a request by its scheduledAt.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host/records/update_schedule.hpp"

namespace quelby::update {

struct RequestChannel {
  std::filesystem::path requests;
  std::filesystem::path results;
  std::string sid;
};

// Limit of the request, seen note and result files the application reads, in bytes.
inline constexpr std::size_t channel_file_limit = 4096;

// The channel under the host service's state folder, when its requests folder exists and this
// account may list it.
std::optional<RequestChannel> update_request_paths(const std::filesystem::path& state_dir);

// The request for a schedule: drain only for an automatic booking that was busy three nights.
records::update_schedule::Request build_update_request(const records::Schedule& schedule);
using records::request_is_valid;

// Writes through a fresh randomly named temporary file, flushed before the rename. A denied
// creation gives the text that updates on Windows install through Update now.
std::expected<void, std::string> write_update_request(const RequestChannel& channel,
                                                      const records::update_schedule::Request& request);
// Writes the schedule's request unless the stored one already says the same; a failure is also
// written to standard error.
std::expected<void, std::string> leave_update_request(const RequestChannel& channel,
                                                      const records::Schedule& schedule);
// Deletes the account's request when it is a file; a removal the disk refuses is answered with
// its words, as the service then still holds the request.
std::expected<void, std::string> remove_update_request(const RequestChannel& channel);
// Whether the account's request is there (a file); a look that fails is answered with its words.
std::expected<bool, std::string> update_request_left(const RequestChannel& channel);
// Whether the service has taken the request of this schedule.
bool request_seen(const std::filesystem::path& state_dir, const records::Schedule& schedule);
bool request_seen(const RequestChannel& channel, const records::Schedule& schedule);
// The service's result for this schedule's request; none for an earlier night's or a bad file.
std::optional<records::TimerResult> read_timer_result(const RequestChannel& channel,
                                                      const records::Schedule& schedule);
// The word of why the service's run of this schedule's request is held up, from the note beside
// the result; none for an earlier night's note, a bad file or none.
std::optional<std::string> read_held_up_reason(const RequestChannel& channel, const records::Schedule& schedule);

// A failure's text as the log shows it: Other("...") with quotes, backslashes and control
// characters escaped.
std::string debug_failure_text(std::string_view cause);

}  // namespace quelby::update
