/*
 * Checks that both update records can be read from partial input and that the preference is
 * written in its exact form. Leaving a member out is accepted, while a wrong type, a repeat or too
 * many array values is not.
 */
#include "host/records/update_preference.hpp"

#include "host/records/record_test_cases.hpp"

namespace quelby::records {
namespace {

using testing_support::expect_reads;

// The expected values are built in full, so each line also checks the member that its input does
// not mention.
TEST(Preference, ReadsWithDefaultsAndWritesThePrettyForm) {
  EXPECT_EQ(*parse_preference("{}"), (Preference{true, std::nullopt}));
  EXPECT_EQ(*parse_preference(R"({"enabled":false})"), (Preference{false, std::nullopt}));
  EXPECT_EQ(*parse_preference(R"({"skippedVersion":null})"), (Preference{true, std::nullopt}));
  EXPECT_EQ(*parse_preference(R"({"skipped_version":"1.2.3"})"), (Preference{true, std::nullopt}));
  EXPECT_EQ(*parse_preference(R"([false,"0.3.0"])"), (Preference{false, "0.3.0"}));
  // Leaving `enabled` out gives the default, but an explicit `null` is an error.
  expect_reads(parse_preference, {
                                     {R"({"enabled":null})", "invalid type: null, expected a boolean for field `enabled`"},
                                     {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
                                     {R"([true,null,1])", "invalid length 3, expected struct Preference with 2 elements"},
                                     {"{} ", ""},
                                     {"{}{}", "trailing characters"},
                                 });
  EXPECT_EQ(preference_to_json(Preference{}), "{\n  \"enabled\": true\n}");
  EXPECT_EQ(preference_to_json(Preference{false, "0.2.560"}), "{\n  \"enabled\": false,\n  \"skippedVersion\": \"0.2.560\"\n}");
}

// Setting one member on a default `Report` and comparing the whole proves that the other fifteen
// were left untouched.
TEST(UpdateReport, EveryKeyHasItsDefault) {
  auto only_check = parse_update_report(R"({"check":"offered"})");
  ASSERT_TRUE(only_check);
  Report expected;
  expected.check = "offered";
  EXPECT_EQ(*only_check, expected);
  // The camelCase key is unknown to this record, so the time stays 0.
  EXPECT_EQ(parse_update_report(R"({"checkedAt":5})")->checked_at, 0u);
  // Four array values are enough because the other twelve have defaults, but seventeen exceed the
  // sixteen places. The run of spaces in that case is plain JSON white space and adds no value.
  expect_reads(parse_update_report,
               {
                   {R"({"checked_at":-5})", "invalid value: integer `-5`, expected u64 for field `checked_at`"},
                   {R"({"checked_at":1.5})", "invalid type: floating point `1.5`"},
                   {R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32"},
                   {R"({"schema":4294967295,"checked_at":18446744073709551615})", ""},
                   {R"({"tz":null})", "invalid type: null, expected a string for field `tz`"},
                   {R"([1,true,false,"0.2.560"])", ""},
                   {"[" + std::string("0,") + std::string(15 * 2, ' ') + "false,false,\"\",false,false,0,0,\"\",\"\",\"\",0,\"\",\"\",0,0,0]",
                    "invalid length 17, expected struct Report with 16 elements"},
                   {R"({"check":"a"} ,)", "trailing characters"},
               });
}

}  // namespace
}  // namespace quelby::records
