/*
 * Reads and writes the activity record as JSON through one table per type. The generic reader and
 * writer pick a table by the type_identity tag of the json_words or json_schema overload, so
 * reading a Status also walks the tables of Activity, Gap and HelpSession. Each table is a
 * function-local static, built on first use and shared by later calls. One array of Status keys
 * serves both the schema and the lookup from key to index, which keeps the two in agreement.
 */
#include "host/records/activity.hpp"

#include <array>

#include "host/records/optional_records.hpp"

namespace quelby::records {

using foundation::field;
using foundation::field_as;
using foundation::RecordSchema;

namespace {

// The order matters: the Status schema binds members by position here, and
// activity_status_field_from_name returns the same position. Swapping two entries without swapping
// their uses in the schema would bind a key to the wrong member.
constexpr std::array<std::string_view, 7> kStatusKeys{"version", "state",  "activities", "unavailable",
                                                      "unavailable_items", "paused", "helpSession"};

}  // namespace

// Matching is exact, so "Idle" is refused.
const foundation::EnumWords<ActivityState>& json_words(std::type_identity<ActivityState>) {
  static const foundation::EnumWords<ActivityState> words{"ActivityState",
                                                          {{ActivityState::idle, "idle"},
                                                           {ActivityState::observing, "observing"},
                                                           {ActivityState::controlling, "controlling"},
                                                           {ActivityState::paused, "paused"},
                                                           {ActivityState::unknown, "unknown"},
                                                           {ActivityState::waiting, "waiting"}}};
  return words;
}

// A missing kind, label or actor fails the read, and with it the whole Status. A code that is
// absent or null reads as none and is then left out on writing.
const RecordSchema<Activity>& json_schema(std::type_identity<Activity>) {
  static const RecordSchema<Activity> schema{"Activity",
                                             {
                                                 field("kind", &Activity::kind).required(),
                                                 field("label", &Activity::label).required(),
                                                 field("actor", &Activity::actor).required(),
                                                 field("code", &Activity::code).omit_when_none(),
                                             }};
  return schema;
}

// Neither key is required: {} reads as no code and an empty detail, and is written as
// {"code":null,"detail":""}. A null detail is still refused, because detail is a plain string.
const RecordSchema<Gap>& json_schema(std::type_identity<Gap>) {
  static const RecordSchema<Gap> schema{"Gap",
                                        {
                                            field("code", &Gap::code),
                                            field("detail", &Gap::detail),
                                        }};
  return schema;
}

const RecordSchema<HelpSession>& json_schema(std::type_identity<HelpSession>) {
  static const RecordSchema<HelpSession> schema{"HelpSession",
                                                {
                                                    field("agent", &HelpSession::agent).required(),
                                                    field("control", &HelpSession::control).required(),
                                                    field("endsAt", &HelpSession::ends_at).required(),
                                                }};
  return schema;
}

// unavailable_items is the one list that may be absent; it then stays empty and is written as [].
// An absent or null helpSession reads as none.
const RecordSchema<Status>& json_schema(std::type_identity<Status>) {
  static const RecordSchema<Status> schema{
      "Status",
      {
          field(std::string(kStatusKeys[0]), &Status::version).required(),
          field(std::string(kStatusKeys[1]), &Status::state).required(),
          field(std::string(kStatusKeys[2]), &Status::activities).required(),
          field(std::string(kStatusKeys[3]), &Status::unavailable).required(),
          field(std::string(kStatusKeys[4]), &Status::unavailable_items),
          field(std::string(kStatusKeys[5]), &Status::paused).required(),
          field_as<OptionalRecordCodec<HelpSession>>(std::string(kStatusKeys[6]), &Status::help_session)
              .omit_when_none(),
      }};
  return schema;
}

std::expected<Status, std::string> activity_status_from_json(std::string_view text) {
  return foundation::read_json_text<Status>(text);
}

std::string activity_status_to_json(Status status) {
  return foundation::write_json_text(status);
}

// Quoting the name as a JSON string first sends it through the same word table as a "state" value,
// so both give the same failure text.
std::expected<ActivityState, std::string> activity_state_from_name(std::string_view name) {
  auto text = foundation::json_string(name);
  return foundation::read_json_text<ActivityState>(text);
}

std::optional<std::size_t> activity_status_field_from_name(std::string_view name) {
  // Compares with the JSON spelling, not the member name: "helpSession" gives 6, "help_session"
  // gives none.
  for (std::size_t i = 0; i < kStatusKeys.size(); ++i)
    if (kStatusKeys[i] == name) return i;
  return std::nullopt;
}

}  // namespace quelby::records
