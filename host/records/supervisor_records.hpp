// The written forms of the Vizavuru Dizo supervisor's three records: its configuration file, the
// Cell's key material (sealed before it is stored) and its status (pipe replies and status file).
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

namespace quelby::records {

struct CellSupervisorConfig {
  std::uint32_t schema = 0;
  std::string cell_id;
  std::int64_t customer_id = 0;
  std::uint64_t generation = 0;
  std::string runtime_release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string supervisor_config_digest;
  std::filesystem::path data_home;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string public_url;
  std::string global_url;
  std::string relay_url;
  std::string relay_audience;
  std::string relay_partition_id;
  std::uint64_t relay_route_revision = 0;
  std::string global_signing_keys_json;
  bool accept_new_sessions = false;
  bool accept_agent_tunnels = false;
  std::string migration_mode;
  // Left out of the file while 0, empty or none.
  std::uint64_t runtime_sequence = 0;
  std::uint64_t runtime_release_level = 0;
  std::uint64_t runtime_min_release_level = 0;
  std::uint64_t disk_min_release_level = 0;
  std::string fallback_runtime_release;
  std::string fallback_coordinator_revision;
  std::string fallback_coordinator_schema_version;
  std::uint64_t fallback_release_level = 0;
  std::optional<std::uint64_t> switch_deadline;
  // Members a newer supervisor wrote that this version does not know; kept so a rewrite keeps them.
  foundation::UnknownMembers other;
  bool operator==(const CellSupervisorConfig&) const = default;
};

// Key material and an access token: the written text goes straight to sealing, never to a log.
struct CellSupervisorSecrets {
  std::string identity_private_key;
  std::string migration_private_key;
  std::string federation_private_key;
  std::string data_home_key;
  std::string coordinator_secrets_key;
  std::string management_token;
  std::string backup_root_key;
  bool operator==(const CellSupervisorSecrets&) const = default;
};

struct CellSupervisorStatus {
  std::uint32_t schema = 0;
  std::string supervisor_revision;
  std::string state;
  std::string cell_id;
  std::int64_t customer_id = 0;
  std::uint64_t generation = 0;
  std::string runtime_release;
  std::string coordinator_revision;
  std::string runtime_path;
  std::optional<std::uint32_t> child_pid;
  bool ready = false;
  bool using_previous_runtime = false;
  std::uint32_t consecutive_failures = 0;
  // A coded message in its stored form: text, key and parameters.
  std::string detail;
  std::optional<std::string> detail_code;
  std::map<std::string, foundation::NativeError> detail_params;
  std::uint64_t updated_at = 0;  // whole seconds since 1970
  bool operator==(const CellSupervisorStatus&) const = default;
};

const foundation::RecordSchema<CellSupervisorConfig>& json_schema(std::type_identity<CellSupervisorConfig>);
const foundation::RecordSchema<CellSupervisorSecrets>& json_schema(std::type_identity<CellSupervisorSecrets>);
const foundation::RecordSchema<CellSupervisorStatus>& json_schema(std::type_identity<CellSupervisorStatus>);

// `supervisor.json`: two-space pretty, no line feed after the closing brace. Fails only when the
// data folder's path is not valid Unicode.
std::expected<std::string, std::string> cell_supervisor_config_to_json(const CellSupervisorConfig& config);
// Compact text for sealing.
std::string cell_secrets_to_json(const CellSupervisorSecrets& secrets);
// Compact object as a value of an enclosing writer (pipe reply body, hosting status member).
void serialize_cell_supervisor_status(const CellSupervisorStatus& status, foundation::JsonSink& out);
// The same as the whole body of a supervisor pipe answer.
std::string serialize_cell_supervisor_status(const CellSupervisorStatus& status);
// Object or array form; nothing beyond the common reading rules is checked (`schema` included).
std::expected<CellSupervisorStatus, std::string> read_cell_supervisor_status(std::string_view text);
// `supervisor-status.json`: two-space pretty, one line feed after the closing brace.
std::string cell_supervisor_status_to_json(const CellSupervisorStatus& status);

}  // namespace quelby::records
