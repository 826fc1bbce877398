/*
 * Holds the schemas of the three runtime records and thin readers over them. The status and the
 * release manifest are read from raw text, the package metadata from a JSON value that is already
 * parsed. The order of the fields in a schema is also the order of the array form, so it is part
 * of the format.
 */
#include "host/records/exo_runtime.hpp"

#include <nlohmann/json.hpp>

namespace quelby::records::exo_runtime {

using foundation::field;
using foundation::RecordSchema;

// An object may leave out team_id, detail_code and detail_params, which then keep their defaults.
// In the array form updated_at comes last and is required, so the places before it must be filled
// even when they only hold null or {}.
const RecordSchema<RuntimeStatus>& json_schema(std::type_identity<RuntimeStatus>) {
  using S = RuntimeStatus;
  static const RecordSchema<S> schema{"RuntimeStatus",
                                      {
                                          field("engine", &S::engine).required(),
                                          field("state", &S::state).required(),
                                          field("release", &S::release).required(),
                                          field("archive_sha256", &S::archive_sha256).required(),
                                          field("runtime_sha256", &S::runtime_sha256).required(),
                                          field("code_signing", &S::code_signing).required(),
                                          field("team_id", &S::team_id),
                                          field("detail", &S::detail).required(),
                                          field("detail_code", &S::detail_code).omit_when_none(),
                                          field("detail_params", &S::detail_params).omit_when_empty(),
                                          field("updated_at", &S::updated_at).required(),
                                      }};
  return schema;
}

// Unknown keys are skipped, so a release's manifest may carry more than these two members.
const RecordSchema<RuntimeManifest>& json_schema(std::type_identity<RuntimeManifest>) {
  using M = RuntimeManifest;
  static const RecordSchema<M> schema{"RuntimeManifest",
                                      {
                                          field("release", &M::release).required(),
                                          field("runtime_sha256", &M::runtime_sha256).required(),
                                      }};
  return schema;
}

// team_id is required here, unlike in RuntimeStatus where a missing one reads as empty.
const RecordSchema<PackageManifest>& json_schema(std::type_identity<PackageManifest>) {
  using P = PackageManifest;
  static const RecordSchema<P> schema{"PackageManifest",
                                      {
                                          field("release", &P::release).required(),
                                          field("archive", &P::archive).required(),
                                          field("archive_sha256", &P::archive_sha256).required(),
                                          field("runtime_sha256", &P::runtime_sha256).required(),
                                          field("code_signing", &P::code_signing).required(),
                                          field("team_id", &P::team_id).required(),
                                      }};
  return schema;
}

std::expected<RuntimeStatus, std::string> parse_exo_runtime_status(std::string_view bytes) {
  return foundation::read_json_text<RuntimeStatus>(bytes);
}

std::expected<RuntimeManifest, std::string> parse_exo_runtime_manifest(std::string_view bytes) {
  return foundation::read_json_text<RuntimeManifest>(bytes);
}

// The given phrase is put before the reader's error, which tells the caller which document failed.
// A parsed object holds each key once, so a duplicate member, an error for the text readers,
// cannot show up at this point.
std::expected<PackageManifest, std::string> read_exo_package_manifest(const nlohmann::json& package) {
  return foundation::read_json_value_in<PackageManifest>(package, "parse Exo runtime package metadata");
}

}  // namespace quelby::records::exo_runtime
