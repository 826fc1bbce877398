// Records through which the host service, the update runner and the host daemon hand an update to
// each other: the plan of one run ("plan.json"), the phase of the run in flight ("state.json"), the
// busy reasons that hold an update ("update-inhibit") and what the service has reported about a
// request (two members of the result file). The plan refuses keys it does not know; the others skip
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct Plan {
  std::uint32_t schema = 0;
  std::string run;
  std::uint64_t request = 0;
  std::uint64_t window_end_at = 0;
  std::string owner_sid;
  std::string previous;
  std::string target;
  std::string setup_sha256;
  std::string rollback_sha256;
  bool drain = false;  // written only when true
  bool operator==(const Plan&) const = default;
};

struct State {
  std::string phase;  // empty with everything else at 0: no state on disk
  std::string run;
  std::uint64_t updated_at = 0;
  std::uint32_t resumes = 0;
  bool operator==(const State&) const = default;
};

struct Inhibitor {
  std::uint64_t updated_at = 0;
  std::vector<std::string> reasons;
  bool operator==(const Inhibitor&) const = default;
};

struct Said {
  std::uint64_t request = 0;
  std::string outcome;
  bool operator==(const Said&) const = default;
};

const foundation::RecordSchema<Plan>& json_schema(std::type_identity<Plan>);
const foundation::RecordSchema<State>& json_schema(std::type_identity<State>);
const foundation::RecordSchema<Inhibitor>& json_schema(std::type_identity<Inhibitor>);
const foundation::RecordSchema<Said>& json_schema(std::type_identity<Said>);

std::expected<Plan, std::string> parse_update_plan(std::string_view bytes);
std::expected<State, std::string> parse_update_state(std::string_view bytes);
std::expected<Inhibitor, std::string> parse_update_inhibitor(std::string_view bytes);
std::expected<Said, std::string> parse_said(std::string_view bytes);

// Two-space pretty, keys in table order, no line feed at the end.
std::string update_plan_to_json(const Plan& plan);
std::string update_state_to_json(const State& state);

// The SID shape: "S", "1", then at least two more parts of ASCII digits, joined by "-".
bool looks_like_sid(std::string_view text);
// A plan the runner may act on (apart from naming the run the runner was started for).
bool plan_is_sane(const Plan& plan);

// Freshness of the daemon's marker, in whole seconds.
inline constexpr std::uint64_t inhibitor_future_slack = 60;
inline constexpr std::uint64_t inhibitor_max_age = 599;
// The marker's reasons while it is fresh: written at most 60 s ahead of now and at most 599 s ago.
// None when it does not read or is stale.
std::optional<std::vector<std::string>> fresh_update_inhibitor(std::string_view bytes, std::uint64_t now);

}  // namespace quelby::records
