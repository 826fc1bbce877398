// Values the controller's records and the runtime status share, with the checks the node store
// applies to every bundle: roles, endpoints, and IP addresses and networks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvaned/internal/error.hpp"

namespace quelby::sorvaned {

inline constexpr std::array<std::string_view, 7> all_roles = {"agent", "cell", "coordinator", "host",
                                                               "inference-node", "lighthouse", "relay"};

Status validate_role(std::string_view role);
std::string role_group(std::string_view role);
std::vector<std::string> all_role_groups();

struct Endpoint {
  std::string node_name;
  std::string overlay_ip;
  std::string host;
  int64_t port = 0;
  std::string scope;
  bool operator==(const Endpoint&) const = default;
};

Status validate_endpoint(const Endpoint& endpoint);

// An IPv4 or IPv6 address; IPv4 in IPv6 form counts as IPv6.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  int bits() const { return v6 ? 128 : 32; }
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress address;
  int length = 0;
  // The network with its host bits cleared.
  IpPrefix masked() const;
  bool contains(const IpAddress& address) const;
  std::string text() const;
  bool operator==(const IpPrefix&) const = default;
};

// An address literal (no prefix, no port, no zone); the reason when it is not one.
Result<IpAddress> parse_ip(std::string_view text);
// "address/length" exactly.
std::optional<IpPrefix> parse_prefix(std::string_view text);

}  // namespace quelby::sorvaned
