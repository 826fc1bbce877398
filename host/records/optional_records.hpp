// Readers of records held as optional members: an absent member and null read as none, anything
// else is handed to the nested record's own reader, whose refusal fails the parent as a whole.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "host/foundation/json_record.hpp"
#include "host/records/activity.hpp"
#include "host/records/agent_records.hpp"
#include "host/records/enrollment.hpp"
#include "host/records/it_care.hpp"
#include "host/records/take_turns.hpp"

namespace quelby::records {

template <class T>
using OptionalRecord = std::expected<std::optional<T>, std::string>;

// Text form, at the member's value: a value starting with `n` must be the literal null (otherwise
// "expected ident", or "EOF while parsing a value" when the text ends inside it); anything else,
// the end of the text included, goes to the record's reader.
template <foundation::JsonRecord T>
OptionalRecord<T> read_optional_record(foundation::JsonSource& in) {
  auto kind = in.peek();
  if (kind && *kind == foundation::JsonKind::null) {
    if (auto s = in.read_null(); !s) return std::unexpected(s.error());
    return std::optional<T>{};
  }
  auto value = json_schema(std::type_identity<T>{}).read(in);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// Value form: null gives none; a boolean, number or string is refused as a value of the wrong type
// naming the record; objects and arrays go to the record's reader.
template <foundation::JsonRecord T>
OptionalRecord<T> optional_record_from_value(const nlohmann::json& value) {
  auto source = foundation::make_value_source(value);
  return read_optional_record<T>(*source);
}

// Member codec for schemas: the rule above on reading, null for none on writing (a schema's omit
// option decides whether none is written at all).
template <foundation::JsonRecord T>
struct OptionalRecordCodec {
  static constexpr bool accepts_null = true;
  static foundation::JsonStatus read(foundation::JsonSource& in, std::optional<T>& value) {
    auto read = read_optional_record<T>(in);
    if (!read) return std::unexpected(read.error());
    value = std::move(*read);
    return {};
  }
  static void write(foundation::JsonSink& out, const std::optional<T>& value) {
    foundation::JsonCodec<std::optional<T>>::write(out, value);
  }
};

OptionalRecord<ItCareStatus> read_optional_it_care_status(foundation::JsonSource& in);
OptionalRecord<ItCareStatus> optional_it_care_status_from_value(const nlohmann::json& value);
OptionalRecord<HostingStatus> read_optional_hosting_status(foundation::JsonSource& in);
OptionalRecord<HostingStatus> optional_hosting_status_from_value(const nlohmann::json& value);
OptionalRecord<TakeTurnsStatus> read_optional_take_turns_status(foundation::JsonSource& in);
OptionalRecord<TakeTurnsStatus> optional_take_turns_status_from_value(const nlohmann::json& value);
OptionalRecord<HostAgentConsent> read_optional_host_agent_consent(foundation::JsonSource& in);
OptionalRecord<HostAgentConsent> optional_host_agent_consent_from_value(const nlohmann::json& value);
OptionalRecord<PartnerSharingStatus> read_optional_partner_sharing_status(foundation::JsonSource& in);
OptionalRecord<PartnerSharingStatus> optional_partner_sharing_status_from_value(const nlohmann::json& value);
OptionalRecord<CompanyEnrollment> read_optional_company_enrollment(foundation::JsonSource& in);
OptionalRecord<CompanyEnrollment> optional_company_enrollment_from_value(const nlohmann::json& value);
OptionalRecord<NetworkWatchStatus> read_optional_network_watch_status(foundation::JsonSource& in);
OptionalRecord<HelpSession> read_optional_help_session(foundation::JsonSource& in);

}  // namespace quelby::records
