/*
 * Gives fixed-type entry points over the header's two templates, so a caller names a function
 * instead of a template argument. Functions taking a source read at its current position; those
 * taking a parsed value wrap it in a source first and then pass through the same reading rule. No
 * state is kept between calls.
 */
#include "host/records/optional_records.hpp"

#include <nlohmann/json.hpp>

namespace quelby::records {

// Success and presence are separate answers: `null` succeeds with none, while `{}` succeeds with a
// record. An absent member must be settled by the parent before this call, since empty input is an
// error here.
OptionalRecord<ItCareStatus> read_optional_it_care_status(foundation::JsonSource& in) {
  return read_optional_record<ItCareStatus>(in);
}
OptionalRecord<ItCareStatus> optional_it_care_status_from_value(const nlohmann::json& value) {
  return optional_record_from_value<ItCareStatus>(value);
}
OptionalRecord<HostingStatus> read_optional_hosting_status(foundation::JsonSource& in) {
  return read_optional_record<HostingStatus>(in);
}
// An array is taken as well as an object: `[true,3]` gives a record whose offered_seats is 3.
OptionalRecord<HostingStatus> optional_hosting_status_from_value(const nlohmann::json& value) {
  return optional_record_from_value<HostingStatus>(value);
}
OptionalRecord<TakeTurnsStatus> read_optional_take_turns_status(foundation::JsonSource& in) {
  return read_optional_record<TakeTurnsStatus>(in);
}
OptionalRecord<TakeTurnsStatus> optional_take_turns_status_from_value(const nlohmann::json& value) {
  return optional_record_from_value<TakeTurnsStatus>(value);
}
OptionalRecord<HostAgentConsent> read_optional_host_agent_consent(foundation::JsonSource& in) {
  return read_optional_record<HostAgentConsent>(in);
}
OptionalRecord<HostAgentConsent> optional_host_agent_consent_from_value(const nlohmann::json& value) {
  return optional_record_from_value<HostAgentConsent>(value);
}
OptionalRecord<PartnerSharingStatus> read_optional_partner_sharing_status(foundation::JsonSource& in) {
  return read_optional_record<PartnerSharingStatus>(in);
}
OptionalRecord<PartnerSharingStatus> optional_partner_sharing_status_from_value(const nlohmann::json& value) {
  return optional_record_from_value<PartnerSharingStatus>(value);
}
OptionalRecord<CompanyEnrollment> read_optional_company_enrollment(foundation::JsonSource& in) {
  return read_optional_record<CompanyEnrollment>(in);
}
// A bare string such as "approved" is refused; the state has to arrive inside a record, as in
// `{"state":"approved"}`.
OptionalRecord<CompanyEnrollment> optional_company_enrollment_from_value(const nlohmann::json& value) {
  return optional_record_from_value<CompanyEnrollment>(value);
}
OptionalRecord<NetworkWatchStatus> read_optional_network_watch_status(foundation::JsonSource& in) {
  return read_optional_record<NetworkWatchStatus>(in);
}
// Unlike the records that accept `{}`, this one has required members: `{"agent":"it"}` fails for
// want of `control`.
OptionalRecord<HelpSession> read_optional_help_session(foundation::JsonSource& in) {
  return read_optional_record<HelpSession>(in);
}

}  // namespace quelby::records
