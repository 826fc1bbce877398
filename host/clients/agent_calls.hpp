// Coordinator requests about the account's agents: the agent list (with a short-lived shared
// cache and the poll guard), this host's agents report, an agent's placement, the Cell proxy
// requests with their error mapping, the placement change, and the small text helpers of the host
// agent flows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/clients/api_error.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/poll_guard.hpp"

namespace quelby::clients {

// An array element without these fields is still kept, as an entry with an empty name and url that
// is offline, so a blank name can turn up in the list.
struct AccountAgent {
  std::string name;
  std::string url;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  bool online = false;
  bool operator==(const AccountAgent&) const = default;
};

struct AgentsCache {
  std::vector<AccountAgent> agents;
  // Names that were asked for but not found in the fetched list, in lower case: asking for "Ghost"
  // stores "ghost", so a later "GHOST" is known to be absent without a new request.
  std::vector<std::string> missing_names;
  MonoTime fetched_at{};
  // Ties the list to the session that fetched it: a call with another token does not use it,
  // however fresh it is.
  Digest session{};
};

struct HostVmVerdict {
  std::string vm_name;
  std::string verdict;
  std::optional<std::string> agent_name;
  bool operator==(const HostVmVerdict&) const = default;
};

// An empty tag that keeps "everyone" apart from a list of people, which may itself be empty.
struct AssignedEveryone {
  bool operator==(const AssignedEveryone&) const = default;
};
using AssignedPeople = std::variant<std::vector<std::string>, AssignedEveryone>;

struct HostAgentEntry {
  std::string name;
  std::optional<std::string> display_name;
  bool host_native = false;
  // Set from a JSON boolean; a number such as 1 leaves it absent.
  std::optional<bool> assigned_to_you;
  std::optional<AssignedPeople> assigned_people;
  bool operator==(const HostAgentEntry&) const = default;
};

struct HostAgentsReport {
  std::string host_id;
  std::vector<HostVmVerdict> vms;
  std::vector<HostAgentEntry> agents;
  std::optional<std::uint64_t> other_workspace_agents;
  bool operator==(const HostAgentsReport&) const = default;
};

// On failure report holds the error text and outcome its kind: a 401 gives signed_out, a 410
// host_gone, and a report for another host_id plain failure.
struct HostAgentsResult {
  std::expected<HostAgentsReport, std::string> report;
  PollOutcome outcome = PollOutcome::failure;
};

struct AgentPlacement {
  std::string name;
  std::optional<std::string> desired_placement_kind;
  std::optional<std::string> desired_guest_profile;
  std::optional<std::string> desired_host_id;
  std::optional<std::string> placement_state;
  std::optional<std::string> placement_error;
  bool operator==(const AgentPlacement&) const = default;
};

struct AgentPurpose {
  std::string purpose;
  bool ai_chosen = true;
  bool operator==(const AgentPurpose&) const = default;
};

struct AgentAvailability {
  std::string name;
  std::string state;
  bool operator==(const AgentAvailability&) const = default;
};

// Below this age the list answers a call for any name, even one it has not looked up.
inline constexpr std::chrono::seconds agents_cache_fresh{5};
// Below this age it still answers when each wanted name is in the list or in missing_names.
inline constexpr std::chrono::seconds agents_cache_covering{30};

// Returns the whole list, not just the wanted names; wanted decides whether the cached list will
// do. Names are matched without regard to case, and now is measured against fetched_at.
std::expected<std::vector<AccountAgent>, std::string> list_agents(std::string_view base, std::string_view token,
                                                                  const std::vector<std::string>& wanted, MonoTime now = std::chrono::steady_clock::now());
std::expected<std::vector<AccountAgent>, std::string> fetch_agents(std::string_view base, std::string_view token);
HostAgentsResult list_host_agents(std::string_view base, std::string_view token, std::string_view host_id);
// Three results to tell apart: an error, a request that worked but has no entry for the name, and
// the placement itself.
std::expected<std::optional<AgentPlacement>, std::string> agent_placements(std::string_view base, std::string_view token,
                                                                           std::string_view agent_name);
std::expected<nlohmann::json, ApiError> send_agent_request(const HttpRequest& request, std::string_view label);
std::expected<nlohmann::json, ApiError> post_cell_proxy(std::string_view base, std::string_view token,
                                                        std::string_view path, const nlohmann::json& body,
                                                        std::string_view label);
// The same through the caller's own client and time limit (no limit when absent).
std::expected<nlohmann::json, ApiError> post_cell_proxy(const CoordinatorClient& client,
                                                        std::optional<std::chrono::milliseconds> timeout,
                                                        std::string_view base, std::string_view token,
                                                        std::string_view path, const nlohmann::json& body,
                                                        std::string_view label);
std::expected<std::optional<AgentPurpose>, ApiError> list_cell_agents(std::string_view base, std::string_view token,
                                                                      std::string_view agent_name);
std::expected<nlohmann::json, ApiError> set_agent_placement(std::string_view base, std::string_view token,
                                                            std::string_view agent_name, const nlohmann::json& body);

// The process-wide agents cache (shared with the agent-computer list).
std::optional<AgentsCache> agents_cache();
void store_agents_cache(AgentsCache cache);
void reset_agents_cache();

HostAgentsReport read_host_agents_report(std::string_view host_id, const nlohmann::json& document);
std::optional<AgentPurpose> agent_purpose(const nlohmann::json& document, std::string_view agent_name);
std::optional<AgentAvailability> agent_availability(const nlohmann::json& agent);
// A present agent_id settles the result even when it has the wrong type; agent.name is read when
// agent_id is missing.
std::optional<std::string> agent_identifier_from_json(const nlohmann::json& object);
std::string name_slug(std::string_view text);
// Blank text gives an empty string, not an absent one; an absent result means there was no text to
// trim.
std::optional<std::string> trim_optional_string(const std::optional<std::string>& text);
bool holds_runtime_auth_failure(const nlohmann::json& values);

}  // namespace quelby::clients
