// Taking turns: the host daemon's view (TakeTurnsStatus, carried inside the host controls), the
// coordinator's view (HostTakeTurnsState, carried inside the host status) and the body that asks
// the host daemon to switch taking turns on or off.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct HostControls;

// One set-up step. Ids and states are the daemon's words; the host carries any text unchanged.
struct TakeTurnsStep {
  std::string id;
  std::string state;
  std::string reason;
  bool operator==(const TakeTurnsStep&) const = default;
};

struct TakeTurnsStatus {
  bool enabled = false;
  bool effective = false;
  std::string reason;
  std::vector<TakeTurnsStep> steps;
  std::string key;  // "on_disk" when sleeping Agents' memory is protected by a key on this disk
  bool operator==(const TakeTurnsStatus&) const = default;
};

// The coordinator's take-turns state of this host, as the host status hands it to the interface.
struct HostTakeTurnsState {
  std::string state;
  bool available = false;
  std::optional<std::string> unavailable_reason;
  bool can_change = false;
  bool waiting_for_host = false;
  std::optional<std::uint64_t> free_places;
  std::optional<std::uint64_t> running_places;
  std::optional<std::uint64_t> placed_agents;
  bool operator==(const HostTakeTurnsState&) const = default;
};

const foundation::RecordSchema<TakeTurnsStep>& json_schema(std::type_identity<TakeTurnsStep>);
const foundation::RecordSchema<TakeTurnsStatus>& json_schema(std::type_identity<TakeTurnsStatus>);
const foundation::RecordSchema<HostTakeTurnsState>& json_schema(std::type_identity<HostTakeTurnsState>);

// The POST "/controls" body that changes only taking turns: the current controls serve as both the
// proposal and the expected controls; the top-level "takeTurns" becomes a plain boolean and
// "runningAtOnce" is added only when a count is given. "expectedControls" carries neither.
std::expected<std::string, std::string> take_turns_request_body(const HostControls& current, bool take_turns,
                                                                 std::optional<std::uint8_t> running_at_once);

}  // namespace quelby::records
