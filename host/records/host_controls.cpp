/*
 * Reads and writes the host controls record as JSON, and builds the body that proposes a change to
 * it. Text and value forms share one schema, so keys, order and defaults are set in a single
 * place. For a proposal both records become JSON objects, lose the reported members, and the
 * record the change was made from is nested inside the new one.
 */
#include "host/records/host_controls.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "host/records/optional_records.hpp"

namespace quelby::records {

namespace {

// Members that the host daemon or the machine policy own; a proposal never carries them.
constexpr std::array<std::string_view, 15> kReportedMembers{
    "managed",       "lockedKeys",          "dedicatedAgentComputer", "managedProblems",
    "managedTurnedOff", "managedSlotCapacity", "uninstallAllowed",       "enrollment",
    "managedAgentsTakeTurns", "takeTurns",  "runningAtOnce",          "hosting",
    "hostAgentConsent", "hostAgentAllowed",  "hostAgentRefusal"};

// Works on JSON keys, not on C++ member names: a key renamed in the schema must be renamed in
// kReportedMembers as well, or it stays in the proposal. Only the top level is searched, so a key
// of the same name inside a nested record is kept.
void drop_reported_members(nlohmann::json& value) {
  // Erasing by key throws on a value that is not an object, so such a value is left as it is for
  // the caller to check.
  if (!value.is_object()) return;
  // Erasing an absent key does nothing, which matters because seven of the fifteen are left out of
  // the object while they are none.
  for (auto key : kReportedMembers) value.erase(std::string(key));
}

}  // namespace

HostControls HostSettings::defaults() { return HostControls{}; }

// Lists 47 fields. The first 34 are always written, with null for an empty optional such as
// enrollment; the 13 after them are left out while none. The array form goes by position, so a
// field put in the middle shifts the meaning of every later position.
const foundation::RecordSchema<HostControls>& json_schema(std::type_identity<HostControls>) {
  using foundation::field;
  using foundation::field_as;
  using C = HostControls;
  // The last argument names the function that supplies the values of members a document leaves
  // out.
  static const foundation::RecordSchema<C> schema{
      "HostControls",
      {
          field("hostProfile", &C::host_profile),
          field("slotCapacity", &C::slot_capacity),
          field("remoteViewEnabled", &C::remote_view_enabled),
          field("remoteControlEnabled", &C::remote_control_enabled),
          field("remoteSemanticAccessUntil", &C::remote_semantic_access_until),
          field("secureHostAccessEnabled", &C::secure_host_access_enabled),
          field("secureHostAccessGeneration", &C::secure_host_access_generation),
          field("oversightEnabled", &C::oversight_enabled),
          field("oversightGeneration", &C::oversight_generation),
          field("oversightUntil", &C::oversight_until),
          field("observationActivity", &C::observation_activity),
          field("localTrainingEnabled", &C::local_training_enabled),
          field("privateInferenceEnabled", &C::private_inference_enabled),
          field("trainingMemoryLimitBytes", &C::training_memory_limit_bytes),
          field("trainingDiskLimitBytes", &C::training_disk_limit_bytes),
          field("modelCacheLimitBytes", &C::model_cache_limit_bytes),
          field("modelCacheMinFreeBytes", &C::model_cache_min_free_bytes),
          field("trainingWindow", &C::training_window),
          field("hostAgentEnabled", &C::host_agent_enabled),
          field("hostAgentAccess", &C::host_agent_access),
          field("apprenticeMode", &C::apprentice_mode),
          field("apprenticeUntil", &C::apprentice_until),
          field("apprenticeGeneration", &C::apprentice_generation),
          field("apprenticePausedUntil", &C::apprentice_paused_until),
          field("apprenticeExcludedApps", &C::apprentice_excluded_apps),
          field("apprenticeKeepThumbnails", &C::apprentice_keep_thumbnails),
          field("managed", &C::managed),
          field("lockedKeys", &C::locked_keys),
          field("dedicatedAgentComputer", &C::dedicated_agent_computer),
          field("managedProblems", &C::managed_problems),
          field("managedTurnedOff", &C::managed_turned_off),
          field("managedSlotCapacity", &C::managed_slot_capacity),
          field("uninstallAllowed", &C::uninstall_allowed),
          field_as<OptionalRecordCodec<CompanyEnrollment>>("enrollment", &C::enrollment),
          field("partnerServingEnabled", &C::partner_serving_enabled).omit_when_none(),
          field_as<OptionalRecordCodec<PartnerSharingStatus>>("partnerSharingStatus", &C::partner_sharing_status)
              .omit_when_none(),
          field("itHealthReport", &C::it_health_report).omit_when_none(),
          field("itHelpSessions", &C::it_help_sessions).omit_when_none(),
          field("itOwnership", &C::it_ownership).omit_when_none(),
          field_as<OptionalRecordCodec<ItCareStatus>>("itCare", &C::it_care).omit_when_none(),
          field_as<OptionalRecordCodec<TakeTurnsStatus>>("takeTurns", &C::take_turns).omit_when_none(),
          field("runningAtOnce", &C::running_at_once).omit_when_none(),
          field("managedAgentsTakeTurns", &C::managed_agents_take_turns).omit_when_none(),
          field_as<OptionalRecordCodec<HostingStatus>>("hosting", &C::hosting).omit_when_none(),
          field_as<OptionalRecordCodec<HostAgentConsent>>("hostAgentConsent", &C::host_agent_consent)
              .omit_when_none(),
          field("hostAgentAllowed", &C::host_agent_allowed).omit_when_none(),
          field("hostAgentRefusal", &C::host_agent_refusal).omit_when_none(),
      },
      &HostSettings::defaults};
  return schema;
}

std::expected<HostControls, std::string> host_controls_from_json(std::string_view text) {
  return foundation::read_json_text<HostControls>(text);
}

// An nlohmann object holds a key only once, so the refusal of a repeated member applies to the
// text form and cannot arise here.
std::expected<HostControls, std::string> host_controls_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<HostControls>(value);
}

std::string host_controls_to_json(const HostControls& controls) { return foundation::write_json_text(controls); }

nlohmann::json host_controls_to_value(const HostControls& controls) {
  return foundation::to_json_value(controls);
}

// Of the 34 members that are always written, 8 are reported ones, so 26 stay in the body. Up to 6
// optional ones can join them, and expectedControls comes on top.
std::expected<std::string, std::string> controls_request_body(const HostControls& proposed,
                                                              const HostControls& expected_controls) {
  nlohmann::json body = host_controls_to_value(proposed);
  nlohmann::json expected_value = host_controls_to_value(expected_controls);
  drop_reported_members(body);
  drop_reported_members(expected_value);
  // Comes before the keyed assignment below, which would throw on a string, number or array.
  if (!body.is_object()) return std::unexpected(std::string("invalid controls"));
  // Added after the cleaning, so the nested record is a member of the body and not part of what
  // was cleaned at its top level.
  body["expectedControls"] = std::move(expected_value);
  return foundation::write_json_text(body);
}

}  // namespace quelby::records
