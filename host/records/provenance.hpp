// Host provenance: which build of the host application is in use, with the digests of the two
// helper executables delivered beside it. Written as the per-user active copy, read from the copy
// shipped with the application and from the host daemon's report.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct HostRuntimeManifest {
  std::uint8_t schema = 0;  // copied unchanged, never compared
  std::string host_app_version;
  std::string host_app_commit;
  std::string daemon_source_commit;
  std::string built_at;  // copied unchanged, never parsed
  // Helper name (without ".exe") -> SHA-256 digest in lower-case hex; written in name order.
  std::map<std::string, std::string> sidecar_sha256;
  bool operator==(const HostRuntimeManifest&) const = default;
};

const foundation::RecordSchema<HostRuntimeManifest>& json_schema(std::type_identity<HostRuntimeManifest>);

// JSON text, object or array form; only white space after the value.
std::expected<HostRuntimeManifest, std::string> parse_host_runtime_manifest(std::string_view text);
// An already parsed value (the daemon's `runtime_manifest` member), object or array form.
std::expected<HostRuntimeManifest, std::string> host_runtime_manifest_from_value(const nlohmann::json& value);
// Two-space pretty form without a trailing line feed; the file writer adds one.
std::string host_runtime_manifest_to_json(const HostRuntimeManifest& manifest);

// Whether two records describe the same build: the schema and build time take no part.
bool same_runtime_manifest(const HostRuntimeManifest& a, const HostRuntimeManifest& b);

}  // namespace quelby::records
