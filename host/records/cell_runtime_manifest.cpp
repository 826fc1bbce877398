/*
 * Holds the field table for a Cell runtime manifest and reads manifest text through the shared
 * JSON reader, which takes the names, order and required fields from that table.
 */
#include "host/records/cell_runtime_manifest.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

const RecordSchema<CellRuntimeManifest>& json_schema(std::type_identity<CellRuntimeManifest>) {
  using M = CellRuntimeManifest;
  // Built once, on the first call, so the returned reference stays valid. The order here is also
  // the order of the array form: ten required values, then four optional ones. A new field put in
  // the middle would shift the meaning of existing arrays. With surplus_as_trailing a fifteenth
  // value is reported as trailing characters, not as a wrong length.
  static const RecordSchema<M> schema =
      RecordSchema<M>{"RuntimeManifest",
                      {
                          field("schema_version", &M::schema_version).required(),
                          field("release", &M::release).required(),
                          field("coordinator_revision", &M::coordinator_revision).required(),
                          field("coordinator_schema_version", &M::coordinator_schema_version).required(),
                          field("python_version", &M::python_version).required(),
                          field("requirements_lock_sha256", &M::requirements_lock_sha256).required(),
                          field("role", &M::role).required(),
                          field("conformance", &M::conformance).required(),
                          field("entrypoint", &M::entrypoint).required(),
                          field("files", &M::files).required(),
                          field("sequence", &M::sequence),
                          field("pack_contract", &M::pack_contract),
                          field("release_level", &M::release_level),
                          field("min_release_level", &M::min_release_level),
                      }}
          .surplus_as_trailing();
  return schema;
}

std::expected<CellRuntimeManifest, std::string> parse_cell_runtime_manifest(std::string_view bytes) {
  return foundation::read_json_text<CellRuntimeManifest>(bytes);
}

}  // namespace quelby::records
