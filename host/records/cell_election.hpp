// The coordinator's election and recovery answers: the election target, the bootstrap with its
// digest and its mapping to the supervisor's configuration, and the acceptance checks made before
// the host acts on an answer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/cell_assignment.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::records {

struct BootstrapConfig {
  std::uint32_t schema = 0;
  std::string cell_id;
  std::int64_t customer_id = 0;
  std::uint64_t generation = 0;
  std::string runtime_release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string public_url;
  std::string global_url;
  std::string relay_url;
  std::string relay_audience;
  std::optional<std::string> relay_partition_id;
  std::optional<std::uint64_t> relay_route_revision;
  std::map<std::string, std::string> global_signing_keys;
  bool accept_new_sessions = false;
  bool accept_agent_tunnels = false;
  std::string migration_mode;
  bool operator==(const BootstrapConfig&) const = default;
};

struct ElectionTarget {
  std::string migration_id;
  std::string cell_id;
  std::uint64_t generation = 0;
  std::string runtime_release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string supervisor_config_digest;
  bool operator==(const ElectionTarget&) const = default;
};

struct ElectionResponse {
  ElectionTarget target;
  BootstrapConfig bootstrap;
  std::string readiness_nonce;
};

struct RecoveryElectionResponse {
  ElectionTarget target;
  BootstrapConfig bootstrap;
  std::string readiness_nonce;
  std::string download_url;
};

// The Cell runtime installed on this host, as far as an election compares and carries it.
struct CurrentCellRuntime {
  std::string release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::uint64_t sequence = 0;
  std::uint64_t release_level = 0;
  std::uint64_t min_release_level = 0;
};

const foundation::RecordSchema<BootstrapConfig>& json_schema(std::type_identity<BootstrapConfig>);
const foundation::RecordSchema<ElectionTarget>& json_schema(std::type_identity<ElectionTarget>);
const foundation::RecordSchema<ElectionResponse>& json_schema(std::type_identity<ElectionResponse>);
const foundation::RecordSchema<RecoveryElectionResponse>& json_schema(std::type_identity<RecoveryElectionResponse>);

std::expected<BootstrapConfig, std::string> read_bootstrap_config(std::string_view text);
std::expected<ElectionTarget, std::string> read_election_target(std::string_view text);
std::expected<ElectionResponse, std::string> read_election_response(std::string_view text);
std::expected<RecoveryElectionResponse, std::string> read_recovery_election_response(std::string_view text);

// Relay members left out when absent; keys of every object in byte order.
nlohmann::json bootstrap_config_to_value(const BootstrapConfig& bootstrap);
// "sha256:" and 64 lower-case hexadecimal digits over the canonical compact text.
std::expected<std::string, std::string> bootstrap_digest(const BootstrapConfig& bootstrap);

// The new supervisor configuration of an accepted bootstrap; runtime levels are carried only when
// the installed runtime is the one the bootstrap names.
CellSupervisorConfig supervisor_config_from_bootstrap(
    const BootstrapConfig& bootstrap, const ElectionTarget& target, const std::filesystem::path& cells_root,
    const std::optional<CurrentCellRuntime>& runtime);

// The acceptance checks of an election (and of the three shared members of a recovery): the
// answer must be bound to the Cell and customer of the kept assignment, to the installed runtime
// and to a loopback-only start, and its generation must be above the one this host has run the
// Cell at (`live_generation`: none when this host never ran it); then the bootstrap digest must
// be the target's.
std::expected<void, foundation::NativeError> accept_election(const ElectionTarget& target,
                                                             const BootstrapConfig& bootstrap,
                                                             std::string_view readiness_nonce,
                                                             const CellAssignment& source_assignment,
                                                             const std::optional<CurrentCellRuntime>& runtime,
                                                             std::optional<std::uint64_t> live_generation = std::nullopt);
// The recovery's address: absolute, and https.
std::expected<void, foundation::NativeError> check_recovery_download_url(std::string_view url);
std::expected<void, foundation::NativeError> accept_recovery(const RecoveryElectionResponse& answer,
                                                             const CellAssignment& source_assignment,
                                                             const std::optional<CurrentCellRuntime>& runtime,
                                                             std::optional<std::uint64_t> live_generation = std::nullopt);

}  // namespace quelby::records
