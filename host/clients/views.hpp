// The JSON forms in which coordinator records reach the interface: compact, keys in a fixed order,
// every optional member written (null when absent).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/clients/agent_calls.hpp"
#include "host/clients/api_error.hpp"
#include "host/clients/host_calls.hpp"

namespace quelby::clients {

std::string take_turns_view(const std::optional<HostTakeTurns>& turns);
std::string refusal_view(const TakeTurnsRefusal& refusal);
std::string assigned_people_view(const std::optional<AssignedPeople>& people);
std::string host_capacity_view(const std::optional<HostCapacity>& capacity);
std::string agent_placement_view(const std::optional<AgentPlacement>& placement);
std::string agent_purpose_view(const std::optional<AgentPurpose>& purpose);
std::string agents_availability_view(const std::vector<AgentAvailability>& agents);
std::string update_waiting_event(std::string_view agent);
std::string private_network_state_view(const PrivateNetworkState& state);

}  // namespace quelby::clients
