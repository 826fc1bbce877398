// What the agents on this computer are doing right now, as the host daemon answers GET "/activity":
// read from the daemon, drawn by the tray and answered to the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

// In the order the tray ranks them.
enum class ActivityState { idle, observing, controlling, paused, unknown, waiting };

struct Activity {
  std::string kind;
  std::string label;
  std::string actor;
  std::optional<std::string> code;  // stands for the label when the catalog knows it
  bool operator==(const Activity&) const = default;
};

// One source of activity that failed to report.
struct Gap {
  std::optional<std::string> code;
  std::string detail;
  bool operator==(const Gap&) const = default;
};

struct HelpSession {
  std::string agent;
  bool control = false;
  double ends_at = 0;  // as the daemon gives it; a value that is not finite is written as null
  bool operator==(const HelpSession&) const = default;
};

struct Status {
  std::uint32_t version = 0;
  ActivityState state = ActivityState::idle;
  std::vector<Activity> activities;
  std::vector<std::string> unavailable;  // runs in parallel with unavailable_items
  std::vector<Gap> unavailable_items;
  bool paused = false;
  std::optional<HelpSession> help_session;
  bool operator==(const Status&) const = default;
};

const foundation::EnumWords<ActivityState>& json_words(std::type_identity<ActivityState>);
const foundation::RecordSchema<Activity>& json_schema(std::type_identity<Activity>);
const foundation::RecordSchema<Gap>& json_schema(std::type_identity<Gap>);
const foundation::RecordSchema<HelpSession>& json_schema(std::type_identity<HelpSession>);
const foundation::RecordSchema<Status>& json_schema(std::type_identity<Status>);

// Reads the whole body of the daemon's answer; only white space may follow the record.
std::expected<Status, std::string> activity_status_from_json(std::string_view text);

// Compact; "helpSession" and an activity's "code" are left out when none, a gap's "code" is null.
std::string activity_status_to_json(Status status);

// The exact word (case-sensitive), or the "unknown variant" failure naming the six words.
std::expected<ActivityState, std::string> activity_state_from_name(std::string_view name);

// Index of a Status key in written order (0 "version" … 6 "helpSession"); none for a key the
// reader skips.
std::optional<std::size_t> activity_status_field_from_name(std::string_view name);

}  // namespace quelby::records
