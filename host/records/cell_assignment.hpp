// The coordinator's signed Cell assignment with its routes, and the discovery answer that carries
// it together with the coordinator's signing keys.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

enum class RouteKind { direct, private_route, relay };
enum class CellDeploymentProfile { managed, host, enterprise };

struct CellRoute {
  RouteKind kind = RouteKind::direct;
  std::string url;
  std::uint16_t priority = 0;
  bool operator==(const CellRoute&) const = default;
};

struct CellAssignment {
  std::string type;
  std::uint16_t schema_version = 0;
  std::string assignment_id;
  std::uint64_t customer_id = 0;
  std::string cell_id;
  std::uint64_t generation = 0;
  CellDeploymentProfile deployment_profile = CellDeploymentProfile::managed;
  std::string public_key_thumbprint;
  std::vector<CellRoute> routes;
  std::uint64_t route_revision = 0;
  std::string protocol_min;
  std::string protocol_max;
  std::vector<std::string> capabilities;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::string signer_key_id;
  std::string signature;
  bool operator==(const CellAssignment&) const = default;
};

struct CellDiscovery {
  CellAssignment assignment;
  std::map<std::string, std::string> signing_keys;  // key id -> public key text
  bool operator==(const CellDiscovery&) const = default;
};

const foundation::EnumWords<RouteKind>& json_words(std::type_identity<RouteKind>);
const foundation::EnumWords<CellDeploymentProfile>& json_words(std::type_identity<CellDeploymentProfile>);
const foundation::RecordSchema<CellRoute>& json_schema(std::type_identity<CellRoute>);
const foundation::RecordSchema<CellAssignment>& json_schema(std::type_identity<CellAssignment>);
const foundation::RecordSchema<CellDiscovery>& json_schema(std::type_identity<CellDiscovery>);

std::expected<RouteKind, std::string> read_route_kind(std::string_view text);
std::expected<RouteKind, std::string> route_kind_from_value(const nlohmann::json& value);
nlohmann::json route_kind_to_value(RouteKind kind);
std::expected<CellDeploymentProfile, std::string> read_deployment_profile(std::string_view text);
std::expected<CellDeploymentProfile, std::string> deployment_profile_from_value(const nlohmann::json& value);
nlohmann::json deployment_profile_to_value(CellDeploymentProfile profile);

std::expected<CellRoute, std::string> read_cell_route(std::string_view text);
std::expected<CellRoute, std::string> cell_route_from_value(const nlohmann::json& value);
nlohmann::json cell_route_to_value(const CellRoute& route);
// Pretty, as the value of a member at the enclosing document's nesting level.
std::string write_cell_route(const CellRoute& route, std::size_t nesting_level);
std::expected<std::vector<CellRoute>, std::string> route_list_from_value(const nlohmann::json& value);

std::expected<CellAssignment, std::string> read_cell_assignment(std::string_view text);
std::expected<CellAssignment, std::string> cell_assignment_from_value(const nlohmann::json& value);
nlohmann::json cell_assignment_to_value(const CellAssignment& assignment);
std::string write_cell_assignment(const CellAssignment& assignment, std::size_t nesting_level);

// The bytes the coordinator's Ed25519 signature covers: the assignment rebuilt as a value without
// `signature`, written compact with the keys of every object in byte order.
std::string cell_assignment_signing_text(const CellAssignment& assignment);

std::expected<CellDiscovery, std::string> read_cell_discovery(std::string_view text);

}  // namespace quelby::records
