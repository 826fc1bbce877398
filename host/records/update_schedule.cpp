#include "host/records/update_schedule.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/ascii.hpp"

namespace quelby::records {

using foundation::field;
using foundation::JsonLayout;
using foundation::RecordSchema;

const RecordSchema<Schedule>& json_schema(std::type_identity<Schedule>) {
  using S = Schedule;
  static const RecordSchema<S> schema{"Schedule",
                                      {
                                          field("version", &S::version).required(),
                                          field("scheduledAt", &S::scheduled_at).required(),
                                          field("installAt", &S::install_at).required(),
                                          field("windowEndAt", &S::window_end_at).required(),
                                          field("windowStart", &S::window_start).required(),
                                          field("windowEnd", &S::window_end).required(),
                                          field("tz", &S::tz),
                                          field("retryAt", &S::retry_at),
                                          field("busy", &S::busy).omit_when_none(),
                                          field("auto", &S::auto_update).omit_when_zero(),
                                          field("immediate", &S::immediate).omit_when_zero(),
                                          field("failedNights", &S::failed_nights).omit_when_zero(),
                                          field("busyNights", &S::busy_nights).omit_when_zero(),
                                          field("agentHeld", &S::agent_held).omit_when_zero(),
                                          field("busyAgent", &S::busy_agent).omit_when_none(),
                                          field("movedAt", &S::moved_at).omit_when_zero(),
                                          field("moved", &S::moved).omit_when_none(),
                                          field("heldUp", &S::held_up).omit_when_none(),
                                      }};
  return schema;
}

namespace update_schedule {

const RecordSchema<Request>& json_schema(std::type_identity<Request>) {
  using R = Request;
  static const RecordSchema<R> schema = RecordSchema<R>{"Request",
                                                        {
                                                            field("schema", &R::schema).required(),
                                                            field("uid", &R::uid).required(),
                                                            field("version", &R::version).required(),
                                                            field("scheduledAt", &R::scheduled_at).required(),
                                                            field("installAt", &R::install_at).required(),
                                                            field("windowEndAt", &R::window_end_at).required(),
                                                            field("drain", &R::drain).omit_when_zero(),
                                                        }}
                                            .deny_unknown();
  return schema;
}

}  // namespace update_schedule

const RecordSchema<TimerResult>& json_schema(std::type_identity<TimerResult>) {
  using T = TimerResult;
  static const RecordSchema<T> schema{"TimerResult",
                                      {
                                          field("request", &T::request).required(),
                                          field("outcome", &T::outcome).required(),
                                          field("state", &T::state),
                                          field("reason", &T::reason),
                                          field("installed_version", &T::installed_version),
                                          field("opening_end", &T::opening_end),
                                          field("gave_up", &T::gave_up).never_written(),
                                      }};
  return schema;
}

std::expected<Schedule, std::string> parse_update_schedule(std::string_view bytes) {
  return foundation::read_json_text<Schedule>(bytes);
}

std::expected<update_schedule::Request, std::string> parse_update_request(std::string_view bytes) {
  return foundation::read_json_text<update_schedule::Request>(bytes);
}

std::expected<TimerResult, std::string> parse_timer_result(std::string_view bytes) {
  return foundation::read_json_text<TimerResult>(bytes);
}

std::string serialize_update_schedule(const Schedule& schedule) { return foundation::write_json_text(schedule); }

std::string update_schedule_file_text(const Schedule& schedule) {
  return foundation::write_json_text(schedule, JsonLayout::pretty);
}

std::string update_request_to_json(const update_schedule::Request& request) {
  return foundation::write_json_text(request);
}

std::string timer_result_to_json(const TimerResult& result) {
  return foundation::write_json_text(result, JsonLayout::pretty);
}

namespace {

using platform::is_ascii_digit;
bool is_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "HH:MM" with the hour 00 to 23 and the minute 00 to 59, as minutes of the day.
std::optional<int> minute_of_day(std::string_view text) {
  if (text.size() != 5 || text[2] != ':' || !is_ascii_digit(text[0]) || !is_ascii_digit(text[1]) || !is_ascii_digit(text[3]) ||
      !is_ascii_digit(text[4]))
    return std::nullopt;
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

bool time_zone_name_is_valid(std::string_view tz) {
  if (tz.empty() || tz.size() > schedule_tz_max || tz.front() == '/') return false;
  if (tz.find("..") != std::string_view::npos || tz.find("//") != std::string_view::npos) return false;
  return std::all_of(tz.begin(), tz.end(),
                     [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '_' || c == '/'; });
}

// installAt before windowEndAt, the window at most one day long.
bool window_is_valid(std::uint64_t install_at, std::uint64_t window_end_at) {
  return install_at < window_end_at && window_end_at - install_at <= schedule_window_max;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool schedule_is_valid(const Schedule& schedule) {
  const auto& version = schedule.version;
  if (version.empty() || version.size() > schedule_version_max ||
      !std::all_of(version.begin(), version.end(), [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }))
    return false;
  auto start = minute_of_day(schedule.window_start);
  auto end = minute_of_day(schedule.window_end);
  if (!start || !end || *start == *end) return false;
  if (schedule.tz && !time_zone_name_is_valid(*schedule.tz)) return false;
  if (!window_is_valid(schedule.install_at, schedule.window_end_at)) return false;
  if (schedule.install_at > saturating_add(schedule.scheduled_at, schedule_ahead_max)) return false;
  if (schedule.busy && schedule.busy->size() > schedule_busy_max) return false;
  if (schedule.moved && schedule.moved->size() > schedule_moved_max) return false;
  if (schedule.held_up && schedule.held_up->size() > schedule_held_up_max) return false;
  return true;
}

std::optional<std::array<std::uint32_t, 3>> parse_update_version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t dot = i + 1 < parts.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
    std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    text = i + 1 < parts.size() ? text.substr(dot + 1) : std::string_view{};
  }
  return parts;
}

bool request_is_valid(const update_schedule::Request& request) {
  return request.schema == 1 && parse_update_version(request.version) &&
         window_is_valid(request.install_at, request.window_end_at);
}

}  // namespace quelby::records
