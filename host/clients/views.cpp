/*
 * Turns coordinator records into JSON text for the interface. Each view builds an ordered object
 * or array and hands it to write, so keys come out in the order they are assigned here. Views that
 * take an optional record answer the bare text null when it is absent, and or_null does the same
 * for single optional members. Key names are spelled out by hand, so renaming a struct member
 * leaves the output unchanged.
 */
#include "host/clients/views.hpp"

#include <nlohmann/json.hpp>

namespace quelby::clients {

namespace {

using Ordered = nlohmann::ordered_json;

// Keeps the key in place with a null value, so a reader can tell "not known" from a key that was
// never part of the form.
template <typename T>
Ordered or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// An indent of -1 keeps the text on one line. With the replace handler, bytes that aren't valid
// UTF-8 become U+FFFD; the default handler would throw on them.
std::string write(const Ordered& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string take_turns_view(const std::optional<HostTakeTurns>& turns) {
  if (!turns) return "null";
  Ordered view = Ordered::object();
  view["state"] = turns->state;
  view["available"] = turns->available;
  view["unavailableReason"] = or_null(turns->unavailable_reason);
  view["canChange"] = turns->can_change;
  view["waitingForHost"] = turns->waiting_for_host;
  view["freePlaces"] = or_null(turns->free_places);
  view["runningPlaces"] = or_null(turns->running_places);
  view["placedAgents"] = or_null(turns->placed_agents);
  return write(view);
}

std::string refusal_view(const TakeTurnsRefusal& refusal) {
  Ordered view = Ordered::object();
  view["mustMove"] = refusal.must_move;
  view["agents"] = Ordered(refusal.agents);
  return write(view);
}

// Has three shapes: null when nothing is known, an object when everyone is assigned, and an array
// of {"name": ...} objects otherwise. An empty list of names stays [], which is different from
// null.
std::string assigned_people_view(const std::optional<AssignedPeople>& people) {
  if (!people) return "null";
  if (std::holds_alternative<AssignedEveryone>(*people)) return R"({"everyone":true})";
  Ordered list = Ordered::array();
  for (const auto& name : std::get<std::vector<std::string>>(*people)) list.push_back(Ordered{{"name", name}});
  return write(list);
}

std::string host_capacity_view(const std::optional<HostCapacity>& capacity) {
  if (!capacity) return "null";
  Ordered view = Ordered::object();
  view["capacity"] = capacity->capacity;
  view["inUse"] = capacity->in_use;
  view["free"] = capacity->free;
  view["agents"] = capacity->agents;
  view["memoryShort"] = capacity->memory_short;
  view["turns"] = capacity->turns;
  return write(view);
}

// Five of these keys use underscores, unlike the camelCase of the other views, so they can't be
// brought into line without changing what readers look up.
std::string agent_placement_view(const std::optional<AgentPlacement>& placement) {
  if (!placement) return "null";
  Ordered view = Ordered::object();
  view["name"] = placement->name;
  view["desired_placement_kind"] = or_null(placement->desired_placement_kind);
  view["desired_guest_profile"] = or_null(placement->desired_guest_profile);
  view["desired_host_id"] = or_null(placement->desired_host_id);
  view["placement_state"] = or_null(placement->placement_state);
  view["placement_error"] = or_null(placement->placement_error);
  return write(view);
}

std::string agent_purpose_view(const std::optional<AgentPurpose>& purpose) {
  if (!purpose) return "null";
  Ordered view = Ordered::object();
  view["purpose"] = purpose->purpose;
  view["aiChosen"] = purpose->ai_chosen;
  return write(view);
}

std::string agents_availability_view(const std::vector<AgentAvailability>& agents) {
  Ordered list = Ordered::array();
  for (const auto& agent : agents) {
    Ordered element = Ordered::object();
    element["name"] = agent.name;
    element["state"] = agent.state;
    list.push_back(std::move(element));
  }
  return write(list);
}

std::string update_waiting_event(std::string_view agent) {
  Ordered view = Ordered::object();
  view["agent"] = std::string(agent);
  return write(view);
}

std::string private_network_state_view(const PrivateNetworkState& state) {
  Ordered view = Ordered::object();
  view["backend"] = or_null(state.backend);
  view["state"] = state.state;
  view["retryAfterS"] = or_null(state.retry_after_s);
  return write(view);
}

}  // namespace quelby::clients
