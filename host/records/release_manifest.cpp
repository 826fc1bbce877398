/*
 * Describes the update manifest and its platform entries as schemas and reads a manifest from JSON
 * text.
 */
#include "host/records/release_manifest.hpp"

namespace quelby::records::windows_update {

using foundation::field;
using foundation::RecordSchema;

const RecordSchema<Platform>& json_schema(std::type_identity<Platform>) {
  // Both fields are required, so an entry without its signature is refused while reading.
  static const RecordSchema<Platform> schema{"Platform",
                                             {
                                                 field("url", &Platform::url).required(),
                                                 field("signature", &Platform::signature).required(),
                                             }};
  return schema;
}

const RecordSchema<Manifest>& json_schema(std::type_identity<Manifest>) {
  // Only version is required; a body without platforms still reads, so callers have to expect
  // none.
  static const RecordSchema<Manifest> schema{"Manifest",
                                             {
                                                 field("version", &Manifest::version).required(),
                                                 field("platforms", &Manifest::platforms),
                                             }};
  return schema;
}

// Checks form only: the signature is carried along as read, not verified here.
std::expected<Manifest, std::string> parse_release_manifest(std::string_view body) {
  return foundation::read_json_text<Manifest>(body);
}

}  // namespace quelby::records::windows_update
