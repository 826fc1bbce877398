/*
 * Checks the strict progress record and the lenient result record of the Linux updater. Both
 * accept object and array form, but leaving members out is an error for the first and normal for
 * the second.
 */
#include "host/records/linux_update.hpp"

#include "host/records/record_test_cases.hpp"

namespace quelby::records {
namespace {

using testing_support::expect_reads;

TEST(StepRecord, ReadingFollowsTheRules) {
  // Keys come in a different order from the struct, which object form must allow.
  auto read = parse_step_record(R"({"total":10,"stage":"download","downloaded":4})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (StepRecord{"download", 4, 10}));
  // An empty message marks input that must read. 1e3 is refused although it equals 1000, since an
  // exponent makes it a floating point number, and the message shows it as 1000.0. The unknown eta
  // member is skipped with everything nested in it.
  expect_reads(parse_step_record,
               {
                   {R"(["verify",0,18446744073709551615])", ""},
                   {R"(["verify",0])", "invalid length 2, expected struct StepRecord with 3 elements"},
                   {R"({"stage":"install","downloaded":1})", "missing field `total`"},
                   {R"({"stage":"x","downloaded":-1,"total":0})", "invalid value: integer `-1`"},
                   {R"({"stage":"x","downloaded":1.5,"total":0})", "invalid type: floating point `1.5`"},
                   {R"({"stage":"x","downloaded":0,"total":1e3})", "invalid type: floating point `1000.0`"},
                   {R"({"stage":"x","stage":"x","downloaded":0,"total":0})", "duplicate field `stage`"},
                   {R"({"stage":"x","downloaded":0,"total":0,"eta":{"s":[1]}})", ""},
                   {R"({"stage":"x","downloaded":0,"total":0} x)", "trailing characters"},
                   {R"("download")", "expected struct StepRecord"},
               });
}

TEST(RunResult, EveryMemberIsOptional) {
  EXPECT_EQ(*parse_run_result("{}"), linux_update::RunResult{});
  EXPECT_EQ(*parse_run_result("[]"), linux_update::RunResult{});
  // With no required members an array may stop early: two elements fill state and reason, and
  // installed_version stays empty.
  auto two = parse_run_result(R"(["up_to_date","current"])");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (linux_update::RunResult{"up_to_date", "current", ""}));
  // Optional does not mean nullable, so a null state is refused. A fourth element gives a length
  // error here, unlike the licence records, whose schemas report surplus as trailing characters.
  expect_reads(parse_run_result, {
                                     {R"({"state":null})", "invalid type: null, expected a string for field `state`"},
                                     {R"(["a","b","c","d"])", "invalid length 4, expected struct RunResult with 3 elements"},
                                     {R"({"reason":"a","reason":"a"})", "duplicate field `reason`"},
                                     {R"({"other":[]})", ""},
                                     {"5", "expected struct RunResult"},
                                 });
}

}  // namespace
}  // namespace quelby::records
