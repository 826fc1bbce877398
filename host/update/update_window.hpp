// The update window: a daily span of local wall-clock time in a named zone, read from a runtime's
// update policy, with the zone's current offset and the arithmetic of its openings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelby::platform {
class Runtime;
}

namespace quelby::update {

enum class UpdateMode { quiet_or_window, window, anytime };

struct UpdateWindow {
  UpdateMode mode = UpdateMode::quiet_or_window;
  std::uint32_t start = 60;  // minute of the day
  std::uint32_t end = 300;   // never equal to start
  std::optional<std::string> tz;  // none: the computer's local zone
  std::uint64_t quiet_minutes = 10;
  std::uint64_t force_hours = 168;
  bool operator==(const UpdateWindow&) const = default;
};

inline constexpr std::uint32_t minutes_per_day = 1440;

// Length of the window in minutes, 1 to 1439; a window past midnight wraps.
std::uint32_t window_length_minutes(const UpdateWindow& window);

// 1 to 64 bytes of ASCII letters, digits, "+", "-", "/" and "_", not starting with "/", without
// ".." or "//".
bool zone_name_is_valid(std::string_view name);

// None when the policy is not valid; an invalid or missing zone reads as "UTC".
std::optional<UpdateWindow> parse_update_window(const nlohmann::json& policy);
// "HH:MM" in the window object (or the default when it is absent or null) as a minute of the day.
std::optional<std::uint32_t> parse_window_time(const nlohmann::json* window, std::string_view key,
                                               std::string_view fallback);

// Seconds east of UTC of the zone right now; 0 for "UTC", an invalid name, a name the zone data
// does not hold or any failure. Without a zone: the computer's local zone. May block while the
// zone data loads.
std::int64_t zone_offset_seconds(const std::optional<std::string>& zone);

// zone_offset_seconds on the runtime's blocking pool, waited for; 0 when that work fails.
std::int64_t current_zone_offset(platform::Runtime& runtime, const std::optional<std::string>& zone);

// The first opening strictly after `now`, in UTC seconds.
std::int64_t next_window_opening(std::int64_t now, std::uint32_t start, std::int64_t offset);
// The latest opening at or before `now`.
std::int64_t current_window_opening(std::int64_t now, std::uint32_t start, std::int64_t offset);

// The policy a runtime's target state carries ("update_policy"), none when there is none. Handed in
// by the caller: the reader of the target state belongs to the runtime's supervisor.
using TargetPolicyReader = std::function<std::optional<nlohmann::json>(const std::filesystem::path& cells_root)>;

// The runtime's window when the cells root exists and its policy reads; otherwise 01:00-05:00 in the
// local zone.
UpdateWindow cell_update_window(const TargetPolicyReader& read_policy);

}  // namespace quelby::update
