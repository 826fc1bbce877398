// Records of the compute-engine runtime: the status file the engine folder keeps
// ("runtime-status.json"), the manifest each runtime release carries ("quelby-exo-runtime.json"), and
// the pack's package metadata as the runtime-pack catalog hands it over.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::records::exo_runtime {

struct RuntimeStatus {
  std::string engine;
  std::string state;
  std::string release;
  std::string archive_sha256;
  std::string runtime_sha256;
  std::string code_signing;
  std::string team_id;  // empty when absent
  std::string detail;
  std::optional<std::string> detail_code;
  std::map<std::string, foundation::NativeError> detail_params;
  std::uint64_t updated_at = 0;  // whole seconds since 1970
  bool operator==(const RuntimeStatus&) const = default;
};

struct RuntimeManifest {
  std::string release;
  std::string runtime_sha256;
  bool operator==(const RuntimeManifest&) const = default;
};

// The `package` value of the compute-engine pack's catalog entry.
struct PackageManifest {
  std::string release;
  std::string archive;
  std::string archive_sha256;
  std::string runtime_sha256;
  std::string code_signing;
  std::string team_id;
  bool operator==(const PackageManifest&) const = default;
};

const foundation::RecordSchema<RuntimeStatus>& json_schema(std::type_identity<RuntimeStatus>);
const foundation::RecordSchema<RuntimeManifest>& json_schema(std::type_identity<RuntimeManifest>);
const foundation::RecordSchema<PackageManifest>& json_schema(std::type_identity<PackageManifest>);

// Whole byte buffers: one value, object or array form, only white space after it.
std::expected<RuntimeStatus, std::string> parse_exo_runtime_status(std::string_view bytes);
std::expected<RuntimeManifest, std::string> parse_exo_runtime_manifest(std::string_view bytes);
// From the catalog entry's parsed `package` value; a failure reads
// "parse Exo runtime package metadata: <reader error>".
std::expected<PackageManifest, std::string> read_exo_package_manifest(const nlohmann::json& package);

}  // namespace quelby::records::exo_runtime
