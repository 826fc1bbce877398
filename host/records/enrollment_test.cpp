/*
 * Checks both enrolment records through their public readers and writers. For the company record
 * it separates plain reading, which takes any state word, from parse_company_enrollment, which
 * keeps five of them. For the network credential it checks the required members, the object-only
 * form and what is passed on when the record is written again.
 */
#include "host/records/enrollment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

// What a record with nothing set is written as: a missing code becomes null and is not left out.
constexpr const char* kEmptyWritten =
    R"({"state":"","detail":"","code":null,"requestId":"","hostId":"","source":"","nextCheckAt":0})";

TEST(CompanyEnrollment, ReadsAnySubsetAndWritesAllSevenMembers) {
  // Each input is read and written back, so one expected text checks both directions. The largest
  // 64-bit value, 18446744073709551615, must survive unchanged, which a detour through a double
  // would not allow. A short array is fine because no member is required: ["Declined"] sets the
  // state alone, and its unlisted word is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", kEmptyWritten},
      {R"({"code":null,"extra":[1,{"a":null}]})", kEmptyWritten},
      {R"({"nextCheckAt":18446744073709551615,"state":"approved","code":"c"})",
       R"({"state":"approved","detail":"","code":"c","requestId":"","hostId":"","source":"","nextCheckAt":18446744073709551615})"},
      {R"(["waiting_for_approval","d",null,"r","h","s",7])",
       R"({"state":"waiting_for_approval","detail":"d","code":null,"requestId":"r","hostId":"h","source":"s","nextCheckAt":7})"},
      {R"(["Declined"])",
       R"({"state":"Declined","detail":"","code":null,"requestId":"","hostId":"","source":"","nextCheckAt":0})"},
  };
  for (const auto& [input, written] : cases) {
    auto enrollment = company_enrollment_from_json(input);
    ASSERT_TRUE(enrollment) << input << ": " << enrollment.error();
    EXPECT_EQ(company_enrollment_to_json(*enrollment), written) << input;
  }
  EXPECT_EQ(company_enrollment_to_json(std::nullopt), "null");
}

TEST(CompanyEnrollment, RefusesWhatTheRulesRefuse) {
  // 18446744073709551616 is one above the 64-bit maximum, and 1e3 is refused for being written as
  // a floating-point number. Null is an error for detail and nextCheckAt, since code alone is
  // optional. An array may be shorter than seven elements but not longer.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"nextCheckAt":null})", "null"},
      {R"({"nextCheckAt":-1})", "invalid value"},
      {R"({"nextCheckAt":1.5})", "expected u64"},
      {R"({"nextCheckAt":1e3})", "expected u64"},
      {R"({"nextCheckAt":18446744073709551616})", "expected u64"},
      {R"({"nextCheckAt":"5"})", "invalid type"},
      {R"({"detail":null})", "null"},
      {R"({"state":1})", "invalid type"},
      {R"({"state":"a","state":"a"})", "duplicate field `state`"},
      {R"(["a","b",null,"c","d","e",1,2])", "invalid length 8, expected struct CompanyEnrollment with 7 elements"},
      {R"("approved")", "expected struct CompanyEnrollment"},
      {R"({} {})", ""},
  };
  for (const auto& [input, message] : cases) {
    auto enrollment = company_enrollment_from_json(input);
    ASSERT_FALSE(enrollment) << input;
    EXPECT_THAT(enrollment.error(), HasSubstr(message)) << input;
  }
}

TEST(CompanyEnrollment, ParseKeepsOnlyTheFiveStates) {
  // Two separate causes give false: "revoked" and the capital in "Waiting_for_approval" fail the
  // word check, while the approved record with a null nextCheckAt already fails to read. "{}"
  // reads, but its default state is not a listed word.
  const std::pair<const char*, bool> cases[] = {
      {R"({"state":"waiting_for_approval"})", true},
      {R"({"state":"approved","unknown":{"x":1}})", true},
      {R"(["not_enrolled"])", true},
      {R"({"state":"needs_new_request"})", true},
      {R"({"state":"declined"})", true},
      {R"({"state":"Waiting_for_approval"})", false},
      {R"({"state":"revoked"})", false},
      {R"({})", false},
      {R"({"state":"approved","nextCheckAt":null})", false},
      {R"(null)", false},
  };
  for (const auto& [input, kept] : cases) {
    EXPECT_EQ(parse_company_enrollment(nlohmann::json::parse(input)).has_value(), kept) << input;
  }
}

TEST(CompanyEnrollment, KeyIndexesFollowTheTable) {
  // First and last entries of the key table; the two lookups after them show that neither the C++
  // member name nor another case is accepted.
  EXPECT_EQ(read_company_enrollment_key("state"), 0u);
  EXPECT_EQ(read_company_enrollment_key("nextCheckAt"), 6u);
  EXPECT_EQ(read_company_enrollment_key("next_check_at"), std::nullopt);
  EXPECT_EQ(read_company_enrollment_key("State"), std::nullopt);
}

TEST(NetworkEnrollment, ReadsTheCoordinatorsAnswerAndPassesItOn) {
  // The line break after the object counts as white space and is allowed. The unknown "expires" is
  // dropped, so it does not appear in the text that is passed on.
  auto enrollment = read_network_enrollment(
      R"({"backend":"sorvane","credential":"tok","management_url":"https://m","expires":3})"
      "\r\n");
  ASSERT_TRUE(enrollment) << enrollment.error();
  EXPECT_EQ(write_network_enrollment(*enrollment),
            R"({"backend":"sorvane","credential":"tok","management_url":"https://m","controller_ca_pem":null})");
  // Member order does not matter, and the reader takes a backend other than
  // kPrivateNetworkBackend.
  auto with_ca = read_network_enrollment(
      R"({"controller_ca_pem":"PEM","backend":"other","credential":"","management_url":""})");
  ASSERT_TRUE(with_ca) << with_ca.error();
  EXPECT_EQ(with_ca->controller_ca_pem, "PEM");
  EXPECT_EQ(with_ca->backend, "other");
}

TEST(NetworkEnrollment, RefusesWhatTheRulesRefuse) {
  // Missing members are reported in schema order: with only a credential given, the error names
  // backend and not management_url. The array row holds three strings, one for each required
  // member, and is still refused because of its form.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"backend":"sorvane","management_url":"m"})", "missing field `credential`"},
      {R"({})", "missing field `backend`"},
      {R"({"credential":"c"})", "missing field `backend`"},
      {R"({"backend":"sorvane","credential":"c","management_url":"m"} {})", "trailing"},
      {R"(["sorvane","c","m"])", "expected struct Enrollment"},
      {R"({"backend":"sorvane","credential":null,"management_url":"m"})", "null"},
      {R"({"backend":"sorvane","credential":"c","credential":"c","management_url":"m"})", "duplicate field `credential`"},
  };
  for (const auto& [input, message] : cases) {
    auto enrollment = read_network_enrollment(input);
    ASSERT_FALSE(enrollment) << input;
    EXPECT_THAT(enrollment.error(), HasSubstr(message)) << input;
  }
}

}  // namespace
}  // namespace quelby::records
