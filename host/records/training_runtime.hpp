// Records of the MLX training runtime: its status files ("runtime-status.json" and
// "runtime-status-<release>.json"), the manifest each runtime carries
// ("quelby-training-runtime.json"), and the training pack's package metadata from the catalog.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/license_inventory.hpp"

namespace quelby::records::training_runtime {

struct RuntimeStatus {
  std::string engine;
  std::string state;
  std::string release;
  std::string mlx_lm_version;
  std::string mlx_vlm_version;
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string python_sha256;
  std::string code_signing;
  std::string team_id;
  std::string detail;
  std::optional<std::string> detail_code;
  std::map<std::string, foundation::NativeError> detail_params;
  std::uint64_t updated_at = 0;  // whole seconds since 1970
  bool operator==(const RuntimeStatus&) const = default;
};

struct RuntimeManifest {
  std::uint32_t schema_version = 0;
  std::string release;
  std::string python_version;
  std::string mlx_lm_version;
  std::string mlx_vlm_version;
  std::string requirements_lock_sha256;
  std::string license_inventory_path;
  std::string license_inventory_sha256;
  std::uint64_t license_component_count = 0;
  std::vector<RuntimeDependency> dependencies;
  std::map<std::string, std::string> files;  // relative path -> SHA-256 text
  bool operator==(const RuntimeManifest&) const = default;
};

// The `package` value of the training pack's catalog entry.
struct PackageManifest {
  std::string release;
  std::string archive;
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string license_inventory_sha256;
  std::uint64_t license_component_count = 0;
  std::string python_sha256;
  std::string mlx_lm_version;
  std::string mlx_vlm_version;
  std::string code_signing;
  std::string team_id;
  bool operator==(const PackageManifest&) const = default;
};

const foundation::RecordSchema<RuntimeStatus>& json_schema(std::type_identity<RuntimeStatus>);
const foundation::RecordSchema<RuntimeManifest>& json_schema(std::type_identity<RuntimeManifest>);
const foundation::RecordSchema<PackageManifest>& json_schema(std::type_identity<PackageManifest>);

// Whole byte buffers: one value, object or array form, only white space after it.
std::expected<RuntimeStatus, std::string> parse_training_runtime_status(std::string_view bytes);
std::expected<RuntimeManifest, std::string> parse_training_runtime_manifest(std::string_view bytes);
// The status file as the training code writes it: two-space pretty, members in table order,
// `detail_code` left out when absent and `detail_params` when empty, no line feed at the end.
std::string training_runtime_status_to_json(const RuntimeStatus& status);
// From the catalog entry's parsed `package` value; a failure reads
// "parse training runtime package metadata: <reader error>".
std::expected<PackageManifest, std::string> read_training_package_manifest(const nlohmann::json& package);

}  // namespace quelby::records::training_runtime
