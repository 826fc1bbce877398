/*
 * Binds the JSON keys of four small daemon reports to their struct members, so that the shared
 * reader and writer can handle them without code of their own. The order of the fields is part of
 * the format: it sets the order of the written text and the position of each value in the array
 * form. Each schema is a function-local static, built on the first call and then shared by
 * reference.
 */
#include "host/records/agent_records.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

// Neither field is required, so [true] reads as recorded with generation left at 0.
const RecordSchema<HostAgentConsent>& json_schema(std::type_identity<HostAgentConsent>) {
  static const RecordSchema<HostAgentConsent> schema{"HostAgentConsent",
                                                     {
                                                         field("recorded", &HostAgentConsent::recorded),
                                                         field("generation", &HostAgentConsent::generation),
                                                     }};
  return schema;
}

// Only refusal is optional and may be null; a null for accepted, a plain bool, is refused.
const RecordSchema<HostingStatus>& json_schema(std::type_identity<HostingStatus>) {
  static const RecordSchema<HostingStatus> schema{"HostingStatus",
                                                  {
                                                      field("enabled", &HostingStatus::enabled),
                                                      field("offeredSeats", &HostingStatus::offered_seats),
                                                      field("hostedAgents", &HostingStatus::hosted_agents),
                                                      field("hostedAwake", &HostingStatus::hosted_awake),
                                                      field("accepted", &HostingStatus::accepted),
                                                      field("refusal", &HostingStatus::refusal),
                                                  }};
  return schema;
}

const RecordSchema<PartnerSharingStatus>& json_schema(std::type_identity<PartnerSharingStatus>) {
  static const RecordSchema<PartnerSharingStatus> schema{
      "PartnerSharingStatus",
      {
          field("paused", &PartnerSharingStatus::paused),
          field("keepingAwake", &PartnerSharingStatus::keeping_awake),
          field("isolationReady", &PartnerSharingStatus::isolation_ready),
          field("engineUserReady", &PartnerSharingStatus::engine_user_ready),
      }};
  return schema;
}

// Both fields are required, because an observation without its agent or its time must fail instead
// of reading as an empty name or 0.
const RecordSchema<ObservationActivity>& json_schema(std::type_identity<ObservationActivity>) {
  static const RecordSchema<ObservationActivity> schema{
      "ObservationActivity",
      {
          field("agent", &ObservationActivity::agent).required(),
          field("lastObservedAt", &ObservationActivity::last_observed_at).required(),
      }};
  return schema;
}

}  // namespace quelby::records
