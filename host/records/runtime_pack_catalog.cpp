#include "host/records/runtime_pack_catalog.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

const RecordSchema<PlatformManifest>& json_schema(std::type_identity<PlatformManifest>) {
  using P = PlatformManifest;
  static const RecordSchema<P> schema = RecordSchema<P>{"PlatformManifest",
                                                        {
                                                            field("signature", &P::signature).required(),
                                                            field("url", &P::url).required(),
                                                            field("archive_sha256", &P::archive_sha256).required(),
                                                            field("archive_bytes", &P::archive_bytes).required(),
                                                            field("package", &P::package).required(),
                                                        }}
                                            .surplus_as_trailing();
  return schema;
}

const RecordSchema<ReleaseManifest>& json_schema(std::type_identity<ReleaseManifest>) {
  using R = ReleaseManifest;
  static const RecordSchema<R> schema = RecordSchema<R>{"ReleaseManifest",
                                                        {
                                                            field("version", &R::version).required(),
                                                            field("sequence", &R::sequence),
                                                            field("platforms", &R::platforms).required(),
                                                        }}
                                            .surplus_as_trailing();
  return schema;
}

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view body) {
  return foundation::read_json_text<ReleaseManifest>(body);
}

}  // namespace quelby::records
