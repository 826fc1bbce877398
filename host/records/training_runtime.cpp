/*
 * Turns JSON into the training runtime's status, manifest and package records, and turns a status
 * back into text. Each record has one field table, picked by overload on the record's type, and
 * the functions at the end pass their input to shared readers and writers that work from that
 * table. Table order is part of the format: it sets the order of written members and the place of
 * each value in the array form. The tables settle presence and type; what the versions and digests
 * mean is not checked here.
 */
#include "host/records/training_runtime.hpp"

#include <nlohmann/json.hpp>

namespace quelby::records::training_runtime {

using foundation::field;
using foundation::RecordSchema;

// Twelve of the fourteen members must be present. The two optional ones stand before `updated_at`,
// so an array-form record still has to fill places 11 and 12, for example with `null` and `{}`, to
// reach it at place 13.
const RecordSchema<RuntimeStatus>& json_schema(std::type_identity<RuntimeStatus>) {
  using S = RuntimeStatus;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const RecordSchema<S> schema{"RuntimeStatus",
                                      {
                                          field("engine", &S::engine).required(),
                                          field("state", &S::state).required(),
                                          field("release", &S::release).required(),
                                          field("mlx_lm_version", &S::mlx_lm_version).required(),
                                          field("mlx_vlm_version", &S::mlx_vlm_version).required(),
                                          field("archive_sha256", &S::archive_sha256).required(),
                                          field("manifest_sha256", &S::manifest_sha256).required(),
                                          field("python_sha256", &S::python_sha256).required(),
                                          field("code_signing", &S::code_signing).required(),
                                          field("team_id", &S::team_id).required(),
                                          field("detail", &S::detail).required(),
                                          field("detail_code", &S::detail_code).omit_when_none(),
                                          field("detail_params", &S::detail_params).omit_when_empty(),
                                          field("updated_at", &S::updated_at).required(),
                                      }};
  return schema;
}

// `dependencies` and `files` must be present but may be empty. `schema_version` takes any unsigned
// 32-bit number, so a caller that supports just some versions has to compare it after the read.
const RecordSchema<RuntimeManifest>& json_schema(std::type_identity<RuntimeManifest>) {
  using M = RuntimeManifest;
  static const RecordSchema<M> schema{
      "RuntimeManifest",
      {
          field("schema_version", &M::schema_version).required(),
          field("release", &M::release).required(),
          field("python_version", &M::python_version).required(),
          field("mlx_lm_version", &M::mlx_lm_version).required(),
          field("mlx_vlm_version", &M::mlx_vlm_version).required(),
          field("requirements_lock_sha256", &M::requirements_lock_sha256).required(),
          field("license_inventory_path", &M::license_inventory_path).required(),
          field("license_inventory_sha256", &M::license_inventory_sha256).required(),
          field("license_component_count", &M::license_component_count).required(),
          field("dependencies", &M::dependencies).required(),
          field("files", &M::files).required(),
      }};
  return schema;
}

// Every member is required, so an entry that lacks one fails as a whole instead of yielding blank
// text or a zero count.
const RecordSchema<PackageManifest>& json_schema(std::type_identity<PackageManifest>) {
  using P = PackageManifest;
  static const RecordSchema<P> schema{
      "PackageManifest",
      {
          field("release", &P::release).required(),
          field("archive", &P::archive).required(),
          field("archive_sha256", &P::archive_sha256).required(),
          field("manifest_sha256", &P::manifest_sha256).required(),
          field("license_inventory_sha256", &P::license_inventory_sha256).required(),
          field("license_component_count", &P::license_component_count).required(),
          field("python_sha256", &P::python_sha256).required(),
          field("mlx_lm_version", &P::mlx_lm_version).required(),
          field("mlx_vlm_version", &P::mlx_vlm_version).required(),
          field("code_signing", &P::code_signing).required(),
          field("team_id", &P::team_id).required(),
      }};
  return schema;
}

std::expected<RuntimeStatus, std::string> parse_training_runtime_status(std::string_view bytes) {
  return foundation::read_json_text<RuntimeStatus>(bytes);
}

std::expected<RuntimeManifest, std::string> parse_training_runtime_manifest(std::string_view bytes) {
  return foundation::read_json_text<RuntimeManifest>(bytes);
}

// Required members are written even when blank or zero, which is what lets the result be read back
// by `parse_training_runtime_status`.
std::string training_runtime_status_to_json(const RuntimeStatus& status) {
  return foundation::write_json_text(status, foundation::JsonLayout::pretty);
}

// The value is already parsed, so what can fail here is the shape of the record, not the JSON
// syntax.
std::expected<PackageManifest, std::string> read_training_package_manifest(const nlohmann::json& package) {
  return foundation::read_json_value_in<PackageManifest>(package, "parse training runtime package metadata");
}

}  // namespace quelby::records::training_runtime
