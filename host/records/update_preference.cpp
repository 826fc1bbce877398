/*
 * Reads the update preference and the update report from JSON, and writes the preference. Unlike a
 * record with required members, both start from the struct's default values and replace those that
 * the input names, so `{}` is a valid text for either. Unknown keys are skipped, which means that
 * a misspelt key silently leaves its default in place.
 */
#include "host/records/update_preference.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

// With no `enabled` key the preference reads as true, the struct's default. The key
// `skippedVersion` has to match exactly; `skipped_version` is ignored.
const RecordSchema<Preference>& json_schema(std::type_identity<Preference>) {
  using P = Preference;
  static const RecordSchema<P> schema{"Preference",
                                      {
                                          field("enabled", &P::enabled),
                                          field("skippedVersion", &P::skipped_version).omit_when_none(),
                                      }};
  return schema;
}

// A missing member and one saved as zero, false or blank give the same result, so callers cannot
// tell them apart. The array form may stop early, and the remaining members keep their defaults.
const RecordSchema<Report>& json_schema(std::type_identity<Report>) {
  using R = Report;
  static const RecordSchema<R> schema{"Report",
                                      {
                                          field("schema", &R::schema),
                                          field("auto_update", &R::auto_update),
                                          field("admin_needed", &R::admin_needed),
                                          field("offered_version", &R::offered_version),
                                          field("skipped", &R::skipped),
                                          field("scheduled", &R::scheduled),
                                          field("window_start_at", &R::window_start_at),
                                          field("window_end_at", &R::window_end_at),
                                          field("window_start", &R::window_start),
                                          field("window_end", &R::window_end),
                                          field("tz", &R::tz),
                                          field("checked_at", &R::checked_at),
                                          field("check", &R::check),
                                          field("error", &R::error),
                                          field("error_at", &R::error_at),
                                          field("updated_at", &R::updated_at),
                                      }};
  return schema;
}

std::expected<Preference, std::string> parse_preference(std::string_view bytes) {
  return foundation::read_json_text<Preference>(bytes);
}

std::expected<Report, std::string> parse_update_report(std::string_view bytes) {
  return foundation::read_json_text<Report>(bytes);
}

// `enabled` is written even when it equals its default.
std::string preference_to_json(const Preference& preference) {
  return foundation::write_json_text(preference, foundation::JsonLayout::pretty);
}

}  // namespace quelby::records
