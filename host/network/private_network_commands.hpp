// The private network outside the enrolment flow: the coordinator's view of the account's private
// network, and clearing a private network that an earlier registration of this computer left.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/network/private_network.hpp"
#include "host/network/reported_host.hpp"
#include "host/service/elevation.hpp"

namespace quelby::network {

// The `private_network_state` answer, or the error text.
std::expected<std::string, std::string> private_network_state(std::string_view base);

// What clearing uses of the outside world; every member has a working default.
struct ClearPrivateNetworkDeps {
  std::function<std::string()> base_url;
  // The host id the host daemon reports.
  ReportedHostId reported_host_id;
  // The host id of the per-user host configuration, asked when the host daemon cannot be.
  std::function<std::optional<std::string>()> configured_host_id;
  // Relaunches this program elevated in its clear-private-network mode and waits for it.
  std::function<service::ElevatedRunResult()> run_clear_elevated;
  OverlayDeps overlay;
  static ClearPrivateNetworkDeps with_defaults(ClearPrivateNetworkDeps given = {});
};

// Null when there is nothing to clear or the clearing succeeded ("null"), else the error text.
std::expected<std::string, std::string> clear_old_private_network(const ClearPrivateNetworkDeps& deps = {});

}  // namespace quelby::network
