// Coordinator requests about the signed-in account and its hosts, and the readers that turn the
// coordinator's host documents into the small records the host uses. One request per call; no
// retry, cache or state. Callers tell failures apart by their text: the trailing tag, or the
// exact untagged texts "session not accepted by the coordinator" and "gone".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/records/take_turns.hpp"

namespace quelby::clients {

inline constexpr std::string_view session_not_accepted_text = "session not accepted by the coordinator";
inline constexpr std::string_view host_gone_text = "gone";

using HostTakeTurns = records::HostTakeTurnsState;

struct AccountHost {
  std::string host_id;
  std::optional<std::string> sharing_scope;
  bool can_change_sharing = false;
  std::optional<std::string> ownership;
  std::optional<HostTakeTurns> take_turns;
  bool operator==(const AccountHost&) const = default;
};

struct HostSummary {
  std::string host_id;
  std::string label;
  std::optional<std::string> host_native_agent;
  bool host_native_ready = false;
  bool operator==(const HostSummary&) const = default;
};

struct HostCapacity {
  std::uint64_t capacity = 0;
  std::uint64_t in_use = 0;
  std::uint64_t free = 0;
  std::uint64_t agents = 0;
  bool memory_short = false;
  bool turns = false;
  bool operator==(const HostCapacity&) const = default;
};

struct PrivateNetworkState {
  std::string state = "unknown";
  std::optional<std::string> backend;
  std::optional<std::uint64_t> retry_after_s;
  bool operator==(const PrivateNetworkState&) const = default;
};

enum class HostKeyAnswer { revoked, accepted, unknown };

// The bearer GET every call here and the agent calls share: the transport text on a failure to
// send, else the answer whatever its status.
std::expected<HttpAnswer, std::string> bearer_get(const std::string& url, std::string_view token, std::string_view label);
// The whole body as JSON, or the client's description of why it does not decode.
std::expected<nlohmann::json, std::string> decode_json_body(const HttpAnswer& answer);
// "<label> returned <status> [host_error:<code>:<status>]".
std::string status_text(std::string_view label, std::uint16_t status);
std::string signed_out_session_text();

std::expected<nlohmann::json, std::string> get_me(std::string_view base, std::string_view token);
std::expected<std::vector<AccountHost>, std::string> list_hosts(std::string_view base, std::string_view token);
std::expected<std::vector<std::string>, std::string> list_account_hosts(std::string_view base, std::string_view token);
std::expected<nlohmann::json, std::string> fetch_host_detail(std::string_view base, std::string_view token,
                                                             std::string_view host_id);
// The eligibility answer as the coordinator sent it (an object).
std::expected<nlohmann::json, std::string> cell_hosting_eligibility(std::string_view base, std::string_view token,
                                                                    std::string_view host_id);
std::optional<std::string> verified_session_token(std::string_view base);
// Never revoked on this platform: no request is sent.
bool check_host_key(std::string_view base, std::string_view host_id, std::uint32_t attempts);
HostKeyAnswer host_key_status(std::uint16_t status, std::string_view body);

std::optional<AccountHost> read_account_host(const nlohmann::json& element);
HostSummary host_summary(std::string_view host_id, const nlohmann::json& detail);
std::optional<HostCapacity> host_capacity(const nlohmann::json& detail);
PrivateNetworkState parse_private_network_state(const nlohmann::json& answer);

}  // namespace quelby::clients
