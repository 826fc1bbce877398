/*
 * Maps three supervisor records to and from JSON through one field table per record, and wraps the
 * shared toolkit in small functions that fix the layout and line ending of each written form. A
 * record passes through write_json_text or read_json_text, which rely on the json_schema overload
 * for its type. The tables set the member names, their order, which members must be present and
 * which are left out when unset. Writing the configuration can fail, because its folder path may
 * not be valid UTF-8; the other writers here return no error.
 */
#include "host/records/supervisor_records.hpp"

#include "host/foundation/unicode.hpp"

namespace quelby::records {

using foundation::field;
using foundation::field_as;
using foundation::JsonLayout;
using foundation::JsonSink;
using foundation::JsonSource;
using foundation::JsonStatus;
using foundation::RecordSchema;

namespace {

// A folder path as its text.
struct PathCodec {
  // A null dataHome is refused rather than taken as an empty path.
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, std::filesystem::path& value) {
    std::string text;
    auto status = foundation::JsonCodec<std::string>::read(in, text);
    // The path is assigned only after the string was read successfully, so a failed read leaves
    // the caller's value as it was.
    if (status) value = std::filesystem::path(text);
    return status;
  }
  // This returns nothing and so cannot report a path whose text is not valid UTF-8.
  // cell_supervisor_config_to_json therefore checks the same string() result before it starts to
  // write.
  static void write(JsonSink& out, const std::filesystem::path& value) { out.string(value.string()); }
};

}  // namespace

const RecordSchema<CellSupervisorConfig>& json_schema(std::type_identity<CellSupervisorConfig>) {
  using C = CellSupervisorConfig;
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid. Field order is the order in the file. A required member must be present when
  // reading; relayPartitionId and relayRouteRevision may be missing, yet are written even when
  // empty or 0. The members from runtimeSequence on may be missing and are also left out while
  // unset, so a configuration that does not use them keeps its shorter form. Unknown members are
  // gathered in other and written after the known ones, and the array form is not accepted.
  static const RecordSchema<C> schema =
      RecordSchema<C>{"CellSupervisorConfig",
                      {
                          field("schema", &C::schema).required(),
                          field("cellId", &C::cell_id).required(),
                          field("customerId", &C::customer_id).required(),
                          field("generation", &C::generation).required(),
                          field("runtimeRelease", &C::runtime_release).required(),
                          field("coordinatorRevision", &C::coordinator_revision).required(),
                          field("coordinatorSchemaVersion", &C::coordinator_schema_version).required(),
                          field("supervisorConfigDigest", &C::supervisor_config_digest).required(),
                          field_as<PathCodec>("dataHome", &C::data_home).required(),
                          field("bindHost", &C::bind_host).required(),
                          field("bindPort", &C::bind_port).required(),
                          field("publicUrl", &C::public_url).required(),
                          field("globalUrl", &C::global_url).required(),
                          field("relayUrl", &C::relay_url).required(),
                          field("relayAudience", &C::relay_audience).required(),
                          field("relayPartitionId", &C::relay_partition_id),
                          field("relayRouteRevision", &C::relay_route_revision),
                          field("globalSigningKeysJson", &C::global_signing_keys_json).required(),
                          field("acceptNewSessions", &C::accept_new_sessions).required(),
                          field("acceptAgentTunnels", &C::accept_agent_tunnels).required(),
                          field("migrationMode", &C::migration_mode).required(),
                          field("runtimeSequence", &C::runtime_sequence).omit_when_zero(),
                          field("runtimeReleaseLevel", &C::runtime_release_level).omit_when_zero(),
                          field("runtimeMinReleaseLevel", &C::runtime_min_release_level).omit_when_zero(),
                          field("diskMinReleaseLevel", &C::disk_min_release_level).omit_when_zero(),
                          field("fallbackRuntimeRelease", &C::fallback_runtime_release).omit_when_empty(),
                          field("fallbackCoordinatorRevision", &C::fallback_coordinator_revision).omit_when_empty(),
                          field("fallbackCoordinatorSchemaVersion", &C::fallback_coordinator_schema_version)
                              .omit_when_empty(),
                          field("fallbackReleaseLevel", &C::fallback_release_level).omit_when_zero(),
                          field("switchDeadline", &C::switch_deadline).omit_when_none(),
                      }}
          .keep_unknown(&C::other)
          .object_only();
  return schema;
}

const RecordSchema<CellSupervisorSecrets>& json_schema(std::type_identity<CellSupervisorSecrets>) {
  using S = CellSupervisorSecrets;
  // federationPrivateKey and backupRootKey may be missing when reading and then stay empty; the
  // other five must be present. No member has an omit rule, so an unset key is still written, as
  // an empty string. The secret() mark applies to the whole record, so a key added to the list
  // comes under it too.
  static const RecordSchema<S> schema = RecordSchema<S>{"CellSupervisorSecrets",
                                      {
                                          field("identityPrivateKey", &S::identity_private_key).required(),
                                          field("migrationPrivateKey", &S::migration_private_key).required(),
                                          field("federationPrivateKey", &S::federation_private_key),
                                          field("dataHomeKey", &S::data_home_key).required(),
                                          field("coordinatorSecretsKey", &S::coordinator_secrets_key).required(),
                                          field("managementToken", &S::management_token).required(),
                                          field("backupRootKey", &S::backup_root_key),
                                      }}.secret();
  return schema;
}

const RecordSchema<CellSupervisorStatus>& json_schema(std::type_identity<CellSupervisorStatus>) {
  using S = CellSupervisorStatus;
  // There is no object_only() here, so a status may also be read from an array, where a value's
  // position decides its member; moving or inserting a field changes what such an array means.
  // childPid has no omit rule and is written as null when there is no process, while detailCode
  // and detailParams disappear when unset. supervisorRevision and childPid may be missing when
  // reading.
  static const RecordSchema<S> schema{"CellSupervisorStatus",
                                      {
                                          field("schema", &S::schema).required(),
                                          field("supervisorRevision", &S::supervisor_revision),
                                          field("state", &S::state).required(),
                                          field("cellId", &S::cell_id).required(),
                                          field("customerId", &S::customer_id).required(),
                                          field("generation", &S::generation).required(),
                                          field("runtimeRelease", &S::runtime_release).required(),
                                          field("coordinatorRevision", &S::coordinator_revision).required(),
                                          field("runtimePath", &S::runtime_path).required(),
                                          field("childPid", &S::child_pid),
                                          field("ready", &S::ready).required(),
                                          field("usingPreviousRuntime", &S::using_previous_runtime).required(),
                                          field("consecutiveFailures", &S::consecutive_failures).required(),
                                          field("detail", &S::detail).required(),
                                          field("detailCode", &S::detail_code).omit_when_none(),
                                          field("detailParams", &S::detail_params).omit_when_empty(),
                                          field("updatedAt", &S::updated_at).required(),
                                      }};
  return schema;
}

std::expected<std::string, std::string> cell_supervisor_config_to_json(const CellSupervisorConfig& config) {
  // Checked before any output, since the path codec has no way to fail while writing. The error
  // text does not include the path.
  if (!foundation::is_valid_utf8(config.data_home.string()))
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  // The text ends at the closing brace. Unlike the status file form, no line feed is added, so the
  // two forms must not be merged into one helper without keeping that difference.
  return foundation::write_json_text(config, JsonLayout::pretty);
}

// With no layout given the text is compact. The result holds the keys in plain text until the
// caller seals it.
std::string cell_secrets_to_json(const CellSupervisorSecrets& secrets) { return foundation::write_json_text(secrets); }

void serialize_cell_supervisor_status(const CellSupervisorStatus& status, JsonSink& out) {
  // Goes to the schema directly instead of through write_json_text, because the sink belongs to
  // the caller and may already hold the start of an enclosing object. The status becomes one value
  // in it.
  json_schema(std::type_identity<CellSupervisorStatus>{}).write(out, status);
}

std::string serialize_cell_supervisor_status(const CellSupervisorStatus& status) {
  return foundation::write_json_text(status);
}

std::expected<CellSupervisorStatus, std::string> read_cell_supervisor_status(std::string_view text) {
  // The number in schema is handed back as read, so a caller that depends on a certain form has to
  // compare it itself.
  return foundation::read_json_text<CellSupervisorStatus>(text);
}

std::string cell_supervisor_status_to_json(const CellSupervisorStatus& status) {
  // write_json_text stops at the closing brace; the line feed the file form ends with is added
  // here.
  return foundation::write_json_text(status, JsonLayout::pretty) + "\n";
}

}  // namespace quelby::records
