/*
 * Gives the JSON form of taking turns as the daemon and the coordinator report it, and builds the
 * request that switches it. The three tables have no required members, so a missing one keeps its
 * default, and no omit rules, so every member is written. The request starts from the ordinary
 * controls body and changes its top level only.
 */
#include "host/records/take_turns.hpp"

#include <nlohmann/json.hpp>

#include "host/records/host_controls.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

const RecordSchema<TakeTurnsStep>& json_schema(std::type_identity<TakeTurnsStep>) {
  // The field order is also the order of the array form: ["sleep"] sets id and leaves state and
  // reason empty.
  static const RecordSchema<TakeTurnsStep> schema{"TakeTurnsStep",
                                                  {
                                                      field("id", &TakeTurnsStep::id),
                                                      field("state", &TakeTurnsStep::state),
                                                      field("reason", &TakeTurnsStep::reason),
                                                  }};
  return schema;
}

const RecordSchema<TakeTurnsStatus>& json_schema(std::type_identity<TakeTurnsStatus>) {
  static const RecordSchema<TakeTurnsStatus> schema{"TakeTurnsStatus",
                                                    {
                                                        field("enabled", &TakeTurnsStatus::enabled),
                                                        field("effective", &TakeTurnsStatus::effective),
                                                        field("reason", &TakeTurnsStatus::reason),
                                                        field("steps", &TakeTurnsStatus::steps),
                                                        field("key", &TakeTurnsStatus::key),
                                                    }};
  return schema;
}

const RecordSchema<HostTakeTurnsState>& json_schema(std::type_identity<HostTakeTurnsState>) {
  // The optional members have no omit rule, so an unknown count or reason is written as null.
  static const RecordSchema<HostTakeTurnsState> schema{
      "HostTakeTurnsState",
      {
          field("state", &HostTakeTurnsState::state),
          field("available", &HostTakeTurnsState::available),
          field("unavailableReason", &HostTakeTurnsState::unavailable_reason),
          field("canChange", &HostTakeTurnsState::can_change),
          field("waitingForHost", &HostTakeTurnsState::waiting_for_host),
          field("freePlaces", &HostTakeTurnsState::free_places),
          field("runningPlaces", &HostTakeTurnsState::running_places),
          field("placedAgents", &HostTakeTurnsState::placed_agents),
      }};
  return schema;
}

std::expected<std::string, std::string> take_turns_request_body(const HostControls& current, bool take_turns,
                                                                 std::optional<std::uint8_t> running_at_once) {
  // Passing current twice makes the proposal equal to the expected controls, so the edits below
  // are the only change asked for.
  auto body = controls_request_body(current, current);
  if (!body) return body;
  // Parsed to a general value so that the top level can be edited while the nested
  // expectedControls stays as it is. The object check comes first because nlohmann's access by key
  // throws on values such as arrays or strings.
  auto value = foundation::read_json_text<nlohmann::json>(*body);
  if (!value || !value->is_object()) return std::unexpected(std::string("invalid controls"));
  (*value)["takeTurns"] = take_turns;
  // Without a count the member is not touched, so a count held in current is not turned into a
  // request.
  if (running_at_once) (*value)["runningAtOnce"] = *running_at_once;
  // Written through the toolkit: keys in byte order, and text kept byte for byte.
  return foundation::write_json_text(*value);
}

}  // namespace quelby::records
