/*
 * Reads, writes and compares the host build record, with one schema behind every conversion. Text
 * and already parsed values follow the same field rules, and what the writer produces can be read
 * back to an equal record.
 */
#include "host/records/provenance.hpp"

#include <nlohmann/json.hpp>

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

const RecordSchema<HostRuntimeManifest>& json_schema(std::type_identity<HostRuntimeManifest>) {
  using M = HostRuntimeManifest;
  // The order of the fields matters: it sets the positions in the array form and the order of the
  // written members. Without sidecar_sha256 the map stays empty and the record still reads.
  static const RecordSchema<M> schema{"HostRuntimeManifest",
                                      {
                                          field("schema", &M::schema).required(),
                                          field("host_app_version", &M::host_app_version).required(),
                                          field("host_app_commit", &M::host_app_commit).required(),
                                          field("daemon_source_commit", &M::daemon_source_commit).required(),
                                          field("built_at", &M::built_at).required(),
                                          field("sidecar_sha256", &M::sidecar_sha256),
                                      }};
  return schema;
}

std::expected<HostRuntimeManifest, std::string> parse_host_runtime_manifest(std::string_view text) {
  return foundation::read_json_text<HostRuntimeManifest>(text);
}

std::expected<HostRuntimeManifest, std::string> host_runtime_manifest_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<HostRuntimeManifest>(value);
}

std::string host_runtime_manifest_to_json(const HostRuntimeManifest& manifest) {
  return foundation::write_json_text(manifest, foundation::JsonLayout::pretty);
}

// Use this instead of operator== to compare builds, since operator== also compares schema and
// built_at. The helper maps must match entirely, so one extra helper makes the builds differ.
bool same_runtime_manifest(const HostRuntimeManifest& a, const HostRuntimeManifest& b) {
  return a.host_app_version == b.host_app_version && a.host_app_commit == b.host_app_commit &&
         a.daemon_source_commit == b.daemon_source_commit && a.sidecar_sha256 == b.sidecar_sha256;
}

}  // namespace quelby::records
