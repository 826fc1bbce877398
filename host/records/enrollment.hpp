// Enrolment records: the company enrolment request of this host as the host daemon reports it, and
// the private-network enrolment credential that the coordinator issues for one host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

// The company enrolment request. Every member may be left out of a document and then keeps the
// value below; `next_check_at` is the daemon's own number and is passed through untouched.
struct CompanyEnrollment {
  std::string state;
  std::string detail;
  std::optional<std::string> code;
  std::string request_id;
  std::string host_id;
  std::string source;
  std::uint64_t next_check_at = 0;
  bool operator==(const CompanyEnrollment&) const = default;
};

// The daemon's state words; a request in any other state is not shown as a company enrolment.
inline constexpr std::array<std::string_view, 5> kCompanyEnrollmentStates = {
    "approved", "declined", "not_enrolled", "needs_new_request", "waiting_for_approval"};
bool is_known_company_enrollment_state(std::string_view state);

const foundation::RecordSchema<CompanyEnrollment>& json_schema(std::type_identity<CompanyEnrollment>);

// Field index (table order) of a key, or none for a key that is skipped.
std::optional<std::size_t> read_company_enrollment_key(std::string_view key);

// Reads the record at the source's position (object or array form), checking no state word.
foundation::JsonStatus read_company_enrollment(foundation::JsonSource& in, CompanyEnrollment& value);
// A whole text: one record, only white space after it.
std::expected<CompanyEnrollment, std::string> company_enrollment_from_json(std::string_view text);
std::expected<CompanyEnrollment, std::string> company_enrollment_from_value(const nlohmann::json& value);
// The daemon's enrolment answer: none when it does not read or its state is not one of the five.
std::optional<CompanyEnrollment> parse_company_enrollment(const nlohmann::json& value);
// Compact, all seven members; an absent record is null.
std::string company_enrollment_to_json(const std::optional<CompanyEnrollment>& enrollment);

// The private-network enrolment credential. `credential` is a secret: it is handed on to the host
// daemon and never logged.
struct Enrollment {
  std::string backend;
  std::string credential;
  std::string management_url;
  std::optional<std::string> controller_ca_pem;
  bool operator==(const Enrollment&) const = default;
};

inline constexpr std::string_view kPrivateNetworkBackend = "sorvane";

const foundation::RecordSchema<Enrollment>& json_schema(std::type_identity<Enrollment>);

// The coordinator's answer body: one JSON object, only white space after it.
std::expected<Enrollment, std::string> read_network_enrollment(std::string_view body);
// Compact, four members, `controller_ca_pem` null when none.
std::string write_network_enrollment(const Enrollment& enrollment);

}  // namespace quelby::records
