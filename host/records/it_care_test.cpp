/*
 * Checks how IT care records are read and written, first alone and then inside the host controls
 * that carry them. The tables cover defaults for absent keys, array input, number limits and the
 * error texts. The last test separates an absent record, whose key is left out of the controls,
 * from an empty one, which is written in full.
 */
#include "host/records/it_care.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/records/host_controls.hpp"

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

// The text of a record with nothing but defaults: plain members appear as empty text, false or 0,
// optional ones as null.
constexpr const char* kEmptyItCare =
    R"({"ownership":"","healthReportActive":false,"healthReportSupported":false,"lastCheckedAt":null,)"
    R"("lastSentAt":null,"helpCanFix":null,"fixHelperOn":false,"fixHelperInstalled":false,)"
    R"("networkWatchOn":false,"networkWatch":null,"homeNetworkAvailable":null})";

TEST(ItCareStatus, ReadWriteTable) {
  struct Case {
    const char* input;
    const char* written;
  };
  // A null in the written column means that the input must be refused. That row gives networkWatch
  // nine array elements, one more than its eight fields. Unknown keys, by contrast, are skipped,
  // and the largest 64-bit value, 18446744073709551615, must come back digit for digit.
  const Case cases[] = {
      {R"({})", kEmptyItCare},
      {R"({"helpCanFix":null,"networkWatch":null,"unknown":[{}]})", kEmptyItCare},
      {R"(["workspace",true])",
       R"({"ownership":"workspace","healthReportActive":true,"healthReportSupported":false,"lastCheckedAt":null,)"
       R"("lastSentAt":null,"helpCanFix":null,"fixHelperOn":false,"fixHelperInstalled":false,)"
       R"("networkWatchOn":false,"networkWatch":null,"homeNetworkAvailable":null})"},
      {R"({"lastSentAt":18446744073709551615,"networkWatchOn":true,"networkWatch":{},"homeNetworkAvailable":true})",
       R"({"ownership":"","healthReportActive":false,"healthReportSupported":false,"lastCheckedAt":null,)"
       R"("lastSentAt":18446744073709551615,"helpCanFix":null,"fixHelperOn":false,"fixHelperInstalled":false,)"
       R"("networkWatchOn":true,"networkWatch":{"state":"","kind":null,"office":null,"networkName":null,)"
       R"("routerUp":null,"internetUp":null,"devices":0,"lastReportAt":null},"homeNetworkAvailable":true})"},
      {R"({"networkWatch":["watching","home",null,"Flat",true,false,4294967295,7,"x"]})", nullptr},
      {R"({"networkWatch":{"state":"watching","kind":"home","networkName":"Flat","devices":4294967295,"office":"HQ","z":1}})",
       R"({"ownership":"","healthReportActive":false,"healthReportSupported":false,"lastCheckedAt":null,)"
       R"("lastSentAt":null,"helpCanFix":null,"fixHelperOn":false,"fixHelperInstalled":false,)"
       R"("networkWatchOn":false,"networkWatch":{"state":"watching","kind":"home","office":"HQ","networkName":"Flat",)"
       R"("routerUp":null,"internetUp":null,"devices":4294967295,"lastReportAt":null},"homeNetworkAvailable":null})"},
  };
  for (const auto& c : cases) {
    auto status = foundation::read_json_text<ItCareStatus>(c.input);
    if (!c.written) {
      EXPECT_FALSE(status) << c.input;
      continue;
    }
    ASSERT_TRUE(status) << c.input << ": " << status.error();
    EXPECT_EQ(foundation::write_json_text(*status), c.written) << c.input;
  }
}

TEST(ItCareStatus, RefusalsFailTheWholeControls) {
  // An absent key takes its default, but an explicit null is refused for a member that is not
  // optional. For devices, 4294967295 passes in the table above and 4294967296 does not fit 32
  // bits. The array of twelve numbers fails at its first element, since ownership must be a
  // string; the other one has a fitting type in each of its eleven places, so its length is what
  // gets reported.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"itCare":{"networkWatch":{"devices":-1}}})", "expected u32"},
      {R"({"itCare":{"networkWatch":{"devices":4294967296}}})", "expected u32"},
      {R"({"itCare":{"networkWatch":{"lastReportAt":1.5}}})", "expected u64"},
      {R"({"itCare":{"networkWatch":{"devices":null}}})", "expected u32"},
      {R"({"itCare":{"networkWatch":{"state":null}}})", "expected a string"},
      {R"({"itCare":{"lastCheckedAt":-3}})", "expected u64"},
      {R"({"itCare":{"healthReportActive":null}})", "expected a boolean"},
      {R"({"itCare":{"ownership":"a","ownership":"a"}})", "duplicate field `ownership`"},
      {R"({"itCare":"workspace"})", "expected struct ItCareStatus"},
      {R"({"itCare":{"networkWatch":true}})", "expected struct NetworkWatchStatus"},
      {R"({"itCare":[1,2,3,4,5,6,7,8,9,10,11,12]})", "expected a string"},
      {R"({"itCare":["",false,false,null,null,null,false,false,false,null,null,null]})",
       "invalid length 12, expected struct ItCareStatus with 11 elements"},
  };
  // A bad value deep inside IT care refuses the whole controls, not just that part.
  for (const auto& [input, message] : cases) {
    auto controls = host_controls_from_json(input);
    ASSERT_FALSE(controls) << input;
    EXPECT_THAT(controls.error(), HasSubstr(message)) << input;
  }
}

TEST(ItCareStatus, NoneLeavesTheKeyOutOfTheControls) {
  // A missing key and an explicit null both read as none, and writing drops the key in either
  // case.
  for (const char* input : {R"({})", R"({"itCare":null})"}) {
    auto controls = host_controls_from_json(input);
    ASSERT_TRUE(controls) << controls.error();
    EXPECT_FALSE(controls->it_care);
    EXPECT_EQ(host_controls_to_json(*controls).find("itCare"), std::string::npos);
  }
  // An empty object counts as present, so it is written back with each of its keys.
  auto controls = host_controls_from_json(R"({"itCare":{}})");
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_NE(host_controls_to_json(*controls).find(std::string(R"("itCare":)") + kEmptyItCare), std::string::npos);
}

}  // namespace
}  // namespace quelby::records
