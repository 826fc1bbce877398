// Per-user records of the application's own updates: the automatic-update preference
// ("auto-update.json", camelCase keys) and the update report ("host-updater.json", snake_case keys,
// read only: nothing in this system writes it).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct Preference {
  bool enabled = true;
  std::optional<std::string> skipped_version;  // null reads as absent; never written as null
  bool operator==(const Preference&) const = default;
};

struct Report {
  std::uint32_t schema = 0;
  bool auto_update = false;
  bool admin_needed = false;
  std::string offered_version;
  bool skipped = false;
  bool scheduled = false;
  std::uint64_t window_start_at = 0;
  std::uint64_t window_end_at = 0;
  std::string window_start;
  std::string window_end;
  std::string tz;
  std::uint64_t checked_at = 0;
  std::string check;
  std::string error;
  std::uint64_t error_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const Report&) const = default;
};

const foundation::RecordSchema<Preference>& json_schema(std::type_identity<Preference>);
const foundation::RecordSchema<Report>& json_schema(std::type_identity<Report>);

std::expected<Preference, std::string> parse_preference(std::string_view bytes);
std::expected<Report, std::string> parse_update_report(std::string_view bytes);
// Two-space pretty, `enabled` then `skippedVersion` only when set; no line feed at the end.
std::string preference_to_json(const Preference& preference);

}  // namespace quelby::records
