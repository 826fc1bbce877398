// A scheduled update travels through three records: the owner's schedule
// ("update-schedule.json", camelCase), the request the application leaves for the host service
// ("update/requests/<SID>.json", camelCase, unknown keys refused) and the service's answer
// ("update/results/<SID>.json", snake_case).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct Schedule {
  std::string version;
  std::uint64_t scheduled_at = 0;
  std::uint64_t install_at = 0;
  std::uint64_t window_end_at = 0;
  std::string window_start;  // "HH:MM", local time
  std::string window_end;
  std::optional<std::string> tz;  // written as null when absent
  std::uint64_t retry_at = 0;
  std::optional<std::string> busy;
  bool auto_update = false;  // the key `auto`
  bool immediate = false;
  std::uint32_t failed_nights = 0;
  std::uint32_t busy_nights = 0;
  bool agent_held = false;
  std::optional<std::string> busy_agent;
  // When and why the booking was made again from the corrected clock (the owner's words); absent
  // for a booking that never moved that way.
  std::uint64_t moved_at = 0;
  std::optional<std::string> moved;
  // Why the booked run is held up in flight (the owner's words), while the host service has not yet
  // told how it ended; absent otherwise.
  std::optional<std::string> held_up;
  bool operator==(const Schedule&) const = default;
};

namespace update_schedule {

struct Request {
  std::uint32_t schema = 1;
  std::uint32_t uid = 0;
  std::string version;
  std::uint64_t scheduled_at = 0;
  std::uint64_t install_at = 0;
  std::uint64_t window_end_at = 0;
  bool drain = false;  // written only when true
  bool operator==(const Request&) const = default;
};

const foundation::RecordSchema<Request>& json_schema(std::type_identity<Request>);

}  // namespace update_schedule

struct TimerResult {
  std::uint64_t request = 0;
  std::string outcome;  // "installed", "waiting" or "failed"
  std::string state;
  std::string reason;
  std::string installed_version;
  std::uint64_t opening_end = 0;
  bool gave_up = false;  // read, never written
  bool operator==(const TimerResult&) const = default;
};

const foundation::RecordSchema<Schedule>& json_schema(std::type_identity<Schedule>);
const foundation::RecordSchema<TimerResult>& json_schema(std::type_identity<TimerResult>);

std::expected<Schedule, std::string> parse_update_schedule(std::string_view bytes);
std::expected<update_schedule::Request, std::string> parse_update_request(std::string_view bytes);
std::expected<TimerResult, std::string> parse_timer_result(std::string_view bytes);

// Compact: the interface's view of the schedule. The file holds the pretty form of the same record.
std::string serialize_update_schedule(const Schedule& schedule);
std::string update_schedule_file_text(const Schedule& schedule);
// Compact, `drain` only when true.
std::string update_request_to_json(const update_schedule::Request& request);
// Pretty, the six members always, `gave_up` never.
std::string timer_result_to_json(const TimerResult& result);

// Limits of a schedule's values, in bytes and seconds.
inline constexpr std::size_t schedule_version_max = 64;
inline constexpr std::size_t schedule_tz_max = 64;
inline constexpr std::size_t schedule_busy_max = 1024;
inline constexpr std::size_t schedule_moved_max = 1024;
inline constexpr std::size_t schedule_held_up_max = 1024;
inline constexpr std::uint64_t schedule_window_max = 86400;
inline constexpr std::uint64_t schedule_ahead_max = 777600;  // nine days

// major.minor.patch with 1 to 6 ASCII digits in each part (leading zeros allowed), as numbers; the
// form requests and update plans name versions in.
std::optional<std::array<std::uint32_t, 3>> parse_update_version(std::string_view text);

bool schedule_is_valid(const Schedule& schedule);
bool request_is_valid(const update_schedule::Request& request);

}  // namespace quelby::records
