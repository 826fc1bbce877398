/*
 * Describes each enrolment record once as a schema and leaves the reading and writing to the
 * shared JSON code. The company record is lenient: no member is required, and its state word is
 * checked only in parse_company_enrollment. The network credential is strict, with three required
 * members and no array form.
 */
#include "host/records/enrollment.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

// The comparison is exact, so "Approved" is not a known state.
bool is_known_company_enrollment_state(std::string_view state) {
  return std::ranges::find(kCompanyEnrollmentStates, state) != kCompanyEnrollmentStates.end();
}

namespace {
// The position of a key here is its index in the schema, its place in the array form and the
// result of read_company_enrollment_key. Reordering the list without the member pointers below
// would store values in the wrong members.
constexpr std::array<std::string_view, 7> kCompanyEnrollmentKeys = {
    "state", "detail", "code", "requestId", "hostId", "source", "nextCheckAt"};
}

const RecordSchema<CompanyEnrollment>& json_schema(std::type_identity<CompanyEnrollment>) {
  using E = CompanyEnrollment;
  static const RecordSchema<E> schema{"CompanyEnrollment",
                                      {
                                          field(std::string(kCompanyEnrollmentKeys[0]), &E::state),
                                          field(std::string(kCompanyEnrollmentKeys[1]), &E::detail),
                                          field(std::string(kCompanyEnrollmentKeys[2]), &E::code),
                                          field(std::string(kCompanyEnrollmentKeys[3]), &E::request_id),
                                          field(std::string(kCompanyEnrollmentKeys[4]), &E::host_id),
                                          field(std::string(kCompanyEnrollmentKeys[5]), &E::source),
                                          field(std::string(kCompanyEnrollmentKeys[6]), &E::next_check_at),
                                      }};
  return schema;
}

// Matches the JSON spelling only: "nextCheckAt" gives 6, while the member name "next_check_at"
// gives none.
std::optional<std::size_t> read_company_enrollment_key(std::string_view key) {
  auto found = std::ranges::find(kCompanyEnrollmentKeys, key);
  if (found == kCompanyEnrollmentKeys.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kCompanyEnrollmentKeys.begin());
}

foundation::JsonStatus read_company_enrollment(foundation::JsonSource& in, CompanyEnrollment& value) {
  return json_schema(std::type_identity<CompanyEnrollment>{}).read_into(in, value);
}

std::expected<CompanyEnrollment, std::string> company_enrollment_from_json(std::string_view text) {
  return foundation::read_json_text<CompanyEnrollment>(text);
}

std::expected<CompanyEnrollment, std::string> company_enrollment_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<CompanyEnrollment>(value);
}

std::optional<CompanyEnrollment> parse_company_enrollment(const nlohmann::json& value) {
  auto enrollment = company_enrollment_from_value(value);
  // An unreadable record and an unlisted state both end as none, so a caller that needs the
  // reader's error has to use company_enrollment_from_value. The state is looked at only after the
  // read has succeeded.
  if (!enrollment || !is_known_company_enrollment_state(enrollment->state)) return std::nullopt;
  return std::move(*enrollment);
}

std::string company_enrollment_to_json(const std::optional<CompanyEnrollment>& enrollment) {
  return foundation::write_json_text(enrollment);
}

// Only controller_ca_pem may be missing, and it then stays none. The schema is marked secret
// because it carries the credential.
const RecordSchema<Enrollment>& json_schema(std::type_identity<Enrollment>) {
  using E = Enrollment;
  // The coordinator's answer is an object; an array is not a form it sends.
  static const RecordSchema<E> schema = RecordSchema<E>{"Enrollment",
                                                        {
                                                            field("backend", &E::backend).required(),
                                                            field("credential", &E::credential).required(),
                                                            field("management_url", &E::management_url).required(),
                                                            field("controller_ca_pem", &E::controller_ca_pem),
                                                        }}
                                            .object_only()
                                            .secret();
  return schema;
}

std::expected<Enrollment, std::string> read_network_enrollment(std::string_view body) {
  return foundation::read_json_text<Enrollment>(body);
}

// The text contains the credential in plain form, so the rule against logging it covers this
// string as well.
std::string write_network_enrollment(const Enrollment& enrollment) { return foundation::write_json_text(enrollment); }

}  // namespace quelby::records
