/*
 * Turns a JSON update policy into a checked daily window and works out, in UTC seconds, when such
 * a window last opened and next opens. A policy passes through parse_update_window, which refuses,
 * defaults or clamps its members, and cell_update_window puts a complete fallback behind that. The
 * window keeps only a zone name; a caller turns it into an offset with zone_offset_seconds, or
 * current_zone_offset where the wait belongs on a pool, and hands that number to the opening
 * functions. Those are pure arithmetic and read neither the clock nor the zone data.
 */
#include "host/update/update_window.hpp"
#include "platform/environment.hpp"

#include <time.h>

#include <array>
#include <memory>

#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include "host/records/cell_supervisor_config.hpp"
#include "platform/ascii.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"

namespace quelby::update {

namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::size_t zone_name_max = 64;
// Counted in UTF-16 units. A longer canonical name makes ICU report an overflow, which
// zone_offset_seconds answers with 0.
constexpr std::int32_t canonical_zone_capacity = 64;
constexpr std::uint64_t quiet_minutes_max = 240;
constexpr std::uint64_t force_hours_max = 720;

using platform::is_ascii_digit;

// Integer division truncates toward zero, so a negative inexact quotient comes out one too high:
// -171000 / 86400 gives -1, and the floor is -2. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A non-negative integer member clamped to 1..max; the default for anything else.
std::uint64_t clamped_count(const nlohmann::json& policy, const char* key, std::uint64_t max, std::uint64_t fallback) {
  auto member = policy.find(key);
  if (member == policy.end()) return fallback;
  std::uint64_t value = 0;
  // Unsigned goes first: a value above the signed 64-bit range would turn negative if read as
  // signed and miss the clamp.
  if (member->is_number_unsigned()) {
    value = member->get<std::uint64_t>();
  } else if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(member->get<std::int64_t>());
  } else {
    return fallback;
  }
  return std::max<std::uint64_t>(1, std::min(value, max));
}

// The offset includes daylight time in force now; a failed conversion counts as UTC.
std::int64_t local_zone_offset() {
  time_t now = ::time(nullptr);
  const auto local = platform::local_time(now);
  return local ? local->tm_gmtoff : 0;
}

// Lets unique_ptr close the ICU calendar on every way out of zone_offset_seconds.
struct CalendarCloser {
  void operator()(UCalendar* calendar) const { ucal_close(calendar); }
};

}  // namespace

std::uint32_t window_length_minutes(const UpdateWindow& window) {
  // The day is added before subtracting because the operands are unsigned. 22:00 to 02:00 is (120
  // + 1440 - 1320) % 1440 = 240; equal ends would give 0, which parse_update_window rules out.
  return (window.end + minutes_per_day - window.start) % minutes_per_day;
}

bool zone_name_is_valid(std::string_view name) {
  if (name.empty() || name.size() > zone_name_max || name.front() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
  // Non-ASCII bytes match none of these ranges, so a UTF-8 name with an accented letter is
  // refused.
  for (char c : name) {
    bool allowed = is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
                   c == '/' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_window_time(const nlohmann::json* window, std::string_view key,
                                               std::string_view fallback) {
  std::string text(fallback);
  if (window != nullptr) {
    auto member = window->find(std::string(key));
    if (member != window->end() && !member->is_null()) {
      // A value of the wrong type refuses the time, and with it the whole policy, instead of
      // falling back to the default.
      if (!member->is_string()) return std::nullopt;
      text = member->get<std::string>();
    }
  }
  // The length test comes first so that the fixed positions below exist. It also refuses "7:00"
  // and "07:00:00".
  if (text.size() != 5 || !is_ascii_digit(text[0]) || !is_ascii_digit(text[1]) || text[2] != ':' || !is_ascii_digit(text[3]) ||
      !is_ascii_digit(text[4])) {
    return std::nullopt;
  }
  std::uint32_t hours = static_cast<std::uint32_t>((text[0] - '0') * 10 + (text[1] - '0'));
  std::uint32_t minutes = static_cast<std::uint32_t>((text[3] - '0') * 10 + (text[4] - '0'));
  // 24:00 is refused too, which keeps the result within 0 to 1439.
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

std::optional<UpdateWindow> parse_update_window(const nlohmann::json& policy) {
  if (!policy.is_object()) return std::nullopt;
  auto mode_member = policy.find("mode");
  if (mode_member == policy.end() || !mode_member->is_string()) return std::nullopt;
  const std::string& mode_text = mode_member->get_ref<const std::string&>();
  UpdateWindow window;
  if (mode_text == "quiet_or_window") {
    window.mode = UpdateMode::quiet_or_window;
  } else if (mode_text == "window") {
    window.mode = UpdateMode::window;
  } else if (mode_text == "anytime") {
    window.mode = UpdateMode::anytime;
  } else {
    return std::nullopt;
  }
  auto window_member = policy.find("window");
  // A window that is not an object is treated as absent, so its times and zone all take their
  // defaults.
  const nlohmann::json* object =
      window_member != policy.end() && window_member->is_object() ? &*window_member : nullptr;
  auto start = parse_window_time(object, "start", "01:00");
  if (!start) return std::nullopt;
  auto end = parse_window_time(object, "end", "05:00");
  // Compared after defaults are filled in: a policy giving only the start "05:00" meets the
  // default end and is refused.
  if (!end || *end == *start) return std::nullopt;
  window.start = *start;
  window.end = *end;
  // A bad zone, unlike a bad time, does not refuse the policy. A parsed window therefore always
  // names a zone and never means the local one.
  window.tz = "UTC";
  if (object != nullptr) {
    auto tz = object->find("tz");
    if (tz != object->end() && tz->is_string() && zone_name_is_valid(tz->get_ref<const std::string&>()))
      window.tz = tz->get<std::string>();
  }
  window.quiet_minutes = clamped_count(policy, "quiet_minutes", quiet_minutes_max, 10);
  window.force_hours = clamped_count(policy, "force_hours", force_hours_max, 168);
  return window;
}

std::int64_t zone_offset_seconds(const std::optional<std::string>& zone) {
  if (!zone) return local_zone_offset();
  if (*zone == "UTC" || *zone == "Etc/UTC") return 0;
  if (!zone_name_is_valid(*zone)) return 0;
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(*zone);
  std::array<UChar, canonical_zone_capacity> canonical{};
  UBool is_system = false;
  UErrorCode status = U_ZERO_ERROR;
  ucal_getCanonicalTimeZoneID(name.getBuffer(), name.length(), canonical.data(), canonical_zone_capacity,
                              &is_system, &status);
  // ICU also accepts custom zones such as "GMT+5", which pass the name check; is_system is false
  // for them, so they count as unknown.
  if (U_FAILURE(status) || !is_system) return 0;
  status = U_ZERO_ERROR;
  std::unique_ptr<UCalendar, CalendarCloser> calendar(
      ucal_open(name.getBuffer(), name.length(), nullptr, UCAL_DEFAULT, &status));
  if (U_FAILURE(status) || !calendar) return 0;
  // A newly opened calendar stands at the current time, so these fields describe the zone now. ICU
  // calls do nothing once the status holds a failure, so one check after both is enough.
  std::int32_t zone_offset = ucal_get(calendar.get(), UCAL_ZONE_OFFSET, &status);
  std::int32_t dst_offset = ucal_get(calendar.get(), UCAL_DST_OFFSET, &status);
  if (U_FAILURE(status)) return 0;
  // ICU counts in milliseconds: Berlin in summer is (3600000 + 3600000) / 1000 = 7200.
  return (static_cast<std::int64_t>(zone_offset) + dst_offset) / 1000;
}

std::int64_t current_zone_offset(platform::Runtime& runtime, const std::optional<std::string>& zone) {
  try {
    // The calling thread waits in get(), which also rethrows whatever the work threw.
    return runtime.spawn_blocking([zone] { return zone_offset_seconds(zone); }).get();
  } catch (...) {
    // A pool that is shutting down drops the work.
    return 0;
  }
}

namespace {

// `day` is a local midnight written as if it were UTC; subtracting the offset gives the real
// instant. With start 60 and offset 3600 the two cancel out, and the opening is `day` itself.
std::int64_t opening_on(std::int64_t day, std::uint32_t start, std::int64_t offset) {
  return day + static_cast<std::int64_t>(start) * 60 - offset;
}

std::int64_t local_day(std::int64_t now, std::int64_t offset) {
  return floor_div(now + offset, seconds_per_day) * seconds_per_day;
}

}  // namespace

std::int64_t next_window_opening(std::int64_t now, std::uint32_t start, std::int64_t offset) {
  // Yesterday's opening has always passed, so the loop steps once or twice for a start within the
  // day. An opening equal to `now` is stepped over, which makes the result strictly later.
  std::int64_t opening = opening_on(local_day(now, offset) - seconds_per_day, start, offset);
  while (opening <= now) opening += seconds_per_day;
  return opening;
}

std::int64_t current_window_opening(std::int64_t now, std::uint32_t start, std::int64_t offset) {
  std::int64_t today = opening_on(local_day(now, offset), start, offset);
  // `now` lies inside the local day, so only today's or yesterday's opening can be the latest one.
  return now >= today ? today : today - seconds_per_day;
}

UpdateWindow cell_update_window(const TargetPolicyReader& read_policy) {
  UpdateWindow fallback{.mode = UpdateMode::quiet_or_window, .start = 60, .end = 300, .tz = std::nullopt};
  auto root = records::supervisor_cells_root();
  if (!root) return fallback;
  // A root that could not be looked at reads as a policy that could not be read: the default window,
  // which only decides when the update runs, never whether.
  const auto type = platform::path_type(*root);
  if (!type || *type != std::filesystem::file_type::directory) return fallback;
  // Calling an empty std::function would throw.
  if (!read_policy) return fallback;
  auto policy = read_policy(*root);
  if (!policy) return fallback;
  // A refused policy yields the whole fallback, local zone included, and nothing from the policy
  // is mixed in.
  return parse_update_window(*policy).value_or(fallback);
}

}  // namespace quelby::update
