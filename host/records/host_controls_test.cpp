/*
 * Checks the host controls record from four sides: the exact default text, what the reader accepts
 * and refuses, the positional array form, and the body of a change proposal. Much of it goes round
 * trip, reading a document, writing it and reading it again, so that reader and writer are held to
 * the same rules. The default text below is the base that several tests compare with or extend.
 */
#include "host/records/host_controls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

// Holds the 34 members that are always written, in record order. The 13 optional ones after them
// are none by default and so do not appear. The value 10737418240 is 10 x 2^30, the 10 GiB
// default.
constexpr const char* kDefaultWritten =
    R"({"hostProfile":"personal","slotCapacity":2,"remoteViewEnabled":false,"remoteControlEnabled":false,)"
    R"("remoteSemanticAccessUntil":0,"secureHostAccessEnabled":false,"secureHostAccessGeneration":0,)"
    R"("oversightEnabled":false,"oversightGeneration":0,"oversightUntil":0,"observationActivity":[],)"
    R"("localTrainingEnabled":true,"privateInferenceEnabled":true,"trainingMemoryLimitBytes":0,)"
    R"("trainingDiskLimitBytes":0,"modelCacheLimitBytes":0,"modelCacheMinFreeBytes":10737418240,)"
    R"("trainingWindow":"","hostAgentEnabled":false,"hostAgentAccess":"desktop","apprenticeMode":"off",)"
    R"("apprenticeUntil":0,"apprenticeGeneration":0,"apprenticePausedUntil":0,"apprenticeExcludedApps":[],)"
    R"("apprenticeKeepThumbnails":false,"managed":false,"lockedKeys":[],"dedicatedAgentComputer":null,)"
    R"("managedProblems":[],"managedTurnedOff":[],"managedSlotCapacity":null,"uninstallAllowed":true,)"
    R"("enrollment":null})";

TEST(HostControls, DefaultRecordWritesMembersOneToThirtyFour) {
  EXPECT_EQ(host_controls_to_json(HostSettings::defaults()), kDefaultWritten);
}

// Keys match exactly, so host_profile and HostProfile count as unknown members and are skipped,
// and hostProfile keeps "personal". An empty array, white space around the record and null for an
// optional member also leave the defaults in place.
TEST(HostControls, DocumentsThatReadAsTheDefaults) {
  for (const char* input : {"{}", " []\r\n\t ", R"({"host_profile":"dedicated"})", R"({"HostProfile":"dedicated"})",
                            R"({"enrollment":null,"itCare":null,"dedicatedAgentComputer":null})",
                            R"({"unknown":{"nested":[1,2,{"x":null}]}})"}) {
    auto controls = host_controls_from_json(input);
    ASSERT_TRUE(controls) << input << ": " << controls.error();
    EXPECT_EQ(*controls, HostSettings::defaults()) << input;
    // Writing again shows that an itCare given as null is dropped from the output, while
    // enrollment stays as null.
    EXPECT_EQ(host_controls_to_json(*controls), kDefaultWritten) << input;
  }
}

// The reader checks types and number ranges, not meaning: a capacity of 200 and the access word
// "robotic" are kept as given.
TEST(HostControls, ReadsValuesAsTheyStand) {
  struct Case {
    const char* input;
    std::function<bool(const HostControls&)> check;
  };
  const Case cases[] = {
      {R"({"slotCapacity":200})", [](const HostControls& c) { return c.slot_capacity == 200; }},
      {R"(["dedicated",4])",
       [](const HostControls& c) {
         // Two positions set the first two members. Comparing the whole record shows that the
         // other 45 take their defaults.
         HostControls expected;
         expected.host_profile = "dedicated";
         expected.slot_capacity = 4;
         return c == expected;
       }},
      {R"({"hostAgentAccess":"robotic"})", [](const HostControls& c) { return c.host_agent_access == "robotic"; }},
      {R"({"managedSlotCapacity":0,"dedicatedAgentComputer":true})",
       [](const HostControls& c) { return c.managed_slot_capacity == 0 && c.dedicated_agent_computer == true; }},
      {R"({"remoteSemanticAccessUntil":18446744073709551615})",
       [](const HostControls& c) { return c.remote_semantic_access_until == UINT64_MAX; }},
      {R"({"enrollment":{"state":"approved","nextCheckAt":5}})",
       [](const HostControls& c) { return c.enrollment && c.enrollment->state == "approved"; }},
  };
  for (const auto& c : cases) {
    auto controls = host_controls_from_json(c.input);
    ASSERT_TRUE(controls) << c.input << ": " << controls.error();
    EXPECT_TRUE(c.check(*controls)) << c.input;
    // The record is written in object form whatever form it was read from, so the array case also
    // shows that both forms give the same record.
    auto again = host_controls_from_json(host_controls_to_json(*controls));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *controls) << c.input;
  }
}

// Each case pairs a document with a part of its error text, so the rest of the message may change
// without failing the test.
TEST(HostControls, Refusals) {
  // A u8 takes 0 to 255, so 256, -1 and 2.5 are refused, and 1e3 is refused for a u64 although its
  // value is whole. Null is accepted only for optional members. An optional still checks a value
  // that is given, as with 300 for runningAtOnce, and a repeated member is refused even with equal
  // values.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"slotCapacity":256})", "expected u8"},
      {R"({"slotCapacity":-1})", "expected u8"},
      {R"({"slotCapacity":2.5})", "expected u8"},
      {R"({"slotCapacity":null})", "expected u8"},
      {R"({"hostProfile":null})", "expected a string"},
      {R"({"managed":null})", "expected a boolean"},
      {R"({"oversightUntil":"12"})", "expected u64"},
      {R"({"modelCacheMinFreeBytes":1e3})", "expected u64"},
      {R"({"runningAtOnce":300})", "expected u8"},
      {R"({"lockedKeys":[1]})", "expected a string"},
      {R"({"apprenticeExcludedApps":null})", "expected a sequence"},
      {R"({"managed":true,"managed":true})", "duplicate field `managed`"},
      {R"({"hostProfile":"a"} x)", "trailing"},
      {R"("dedicated")", "expected struct HostControls"},
      {R"(17)", "expected struct HostControls"},
      {R"({"enrollment":"approved"})", "expected struct CompanyEnrollment"},
      {R"({"hosting":false})", "expected struct HostingStatus"},
      {R"({"partnerSharingStatus":1})", "expected struct PartnerSharingStatus"},
      {R"({"hostAgentConsent":"yes"})", "expected struct HostAgentConsent"},
      {R"({"takeTurns":true})", "expected struct TakeTurnsStatus"},
      {R"({"observationActivity":[3]})", "expected struct ObservationActivity"},
  };
  for (const auto& [input, message] : cases) {
    auto controls = host_controls_from_json(input);
    ASSERT_FALSE(controls) << input;
    EXPECT_THAT(controls.error(), HasSubstr(message)) << input;
  }
}

TEST(HostControls, ArrayFormLength) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 47; ++i) items.push_back(nullptr);
  // Position 0 gets a valid string so that reading moves on to position 1, slotCapacity. That one
  // is a u8 and not optional, so its null causes the refusal.
  items[0] = "personal";
  // 47 positions: the optional ones take null, the others are refused at the first non-optional.
  auto refused = host_controls_from_json(items.dump());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("expected u8"));

  auto defaults = HostSettings::defaults();
  // The value form keeps its keys in byte order, not in record order, so it cannot simply be
  // walked to build the array.
  auto value = host_controls_to_value(defaults);
  nlohmann::json full = nlohmann::json::array();
  // The 34 always-written keys must stand in the order of the schema. A misspelt key would put a
  // null in the array, since indexing a non-const object adds the missing key as null.
  for (const char* key :
       {"hostProfile", "slotCapacity", "remoteViewEnabled", "remoteControlEnabled", "remoteSemanticAccessUntil",
        "secureHostAccessEnabled", "secureHostAccessGeneration", "oversightEnabled", "oversightGeneration",
        "oversightUntil", "observationActivity", "localTrainingEnabled", "privateInferenceEnabled",
        "trainingMemoryLimitBytes", "trainingDiskLimitBytes", "modelCacheLimitBytes", "modelCacheMinFreeBytes",
        "trainingWindow", "hostAgentEnabled", "hostAgentAccess", "apprenticeMode", "apprenticeUntil",
        "apprenticeGeneration", "apprenticePausedUntil", "apprenticeExcludedApps", "apprenticeKeepThumbnails",
        "managed", "lockedKeys", "dedicatedAgentComputer", "managedProblems", "managedTurnedOff",
        "managedSlotCapacity", "uninstallAllowed", "enrollment"})
    full.push_back(value[key]);
  // Thirteen nulls fill the optional tail, 34 + 13 = 47 positions, and each reads as none. The
  // record therefore equals the defaults.
  for (int i = 34; i < 47; ++i) full.push_back(nullptr);
  auto read = host_controls_from_json(full.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, defaults);

  // One position more than the record has is refused even though it holds only null. A shorter
  // array is accepted, as the two-position case above shows.
  full.push_back(nullptr);
  auto too_long = host_controls_from_json(full.dump());
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error(), HasSubstr("invalid length 48, expected struct HostControls with 47 elements"));
}

TEST(HostControls, OptionalTailIsWrittenOnlyWhenSet) {
  HostControls controls;
  controls.it_ownership = "workspace";
  std::string written = host_controls_to_json(controls);
  // Cuts the closing brace off the default text and appends the one optional member, so the output
  // must match the defaults exactly up to that point.
  EXPECT_EQ(written, std::string(kDefaultWritten).substr(0, std::string(kDefaultWritten).size() - 1) +
                         R"(,"itOwnership":"workspace"})");

  // The members are set in another order than the record has them. The comparisons below look at
  // positions in the text, which must follow the schema: itOwnership, runningAtOnce, hosting,
  // hostAgentRefusal.
  controls.host_agent_refusal = "policy";
  controls.running_at_once = 64;
  controls.hosting = HostingStatus{};
  written = host_controls_to_json(controls);
  EXPECT_LT(written.find("\"itOwnership\""), written.find("\"runningAtOnce\":64"));
  EXPECT_LT(written.find("\"runningAtOnce\""), written.find("\"hosting\":{"));
  EXPECT_LT(written.find("\"hosting\""), written.find("\"hostAgentRefusal\":\"policy\""));
}

TEST(HostControls, ValueReaderAndWriterAgreeWithText) {
  HostControls controls;
  controls.apprentice_excluded_apps = {"com.example.mail"};
  // Calling emplace fills the empty optional with a default record and returns a reference to it,
  // so a step can be added at once.
  controls.take_turns.emplace().steps.push_back({"sleep", "done", ""});
  controls.observation_activity.push_back({"ada", 9});
  nlohmann::json value = host_controls_to_value(controls);
  ASSERT_TRUE(value.is_object());
  // Parsing the text form puts its keys into byte order as well, so both dumps can be compared as
  // strings.
  EXPECT_EQ(value.dump(), nlohmann::json::parse(host_controls_to_json(controls)).dump());
  auto read = host_controls_from_value(value);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, controls);

  auto refused = host_controls_from_value(nlohmann::json::parse(R"({"itCare":0})"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("expected struct ItCareStatus"));
  // A bare string is neither an object nor an array, so the value reader refuses it just as the
  // text reader refuses "dedicated".
  EXPECT_FALSE(host_controls_from_value(nlohmann::json("text")));
}

// Sets all seven reported members that are left out while none. Without values they would be
// missing from the body anyway, and their removal would not be tested.
TEST(ControlsRequestBody, LeavesOutTheReportedMembersAndSortsKeys) {
  HostControls proposed;
  proposed.slot_capacity = 1;
  proposed.managed = true;
  proposed.locked_keys = {"slotCapacity"};
  proposed.take_turns = TakeTurnsStatus{};
  proposed.running_at_once = 2;
  proposed.hosting = HostingStatus{};
  proposed.host_agent_consent = HostAgentConsent{};
  proposed.host_agent_allowed = true;
  proposed.host_agent_refusal = "no";
  proposed.managed_agents_take_turns = true;
  proposed.partner_sharing_status = PartnerSharingStatus{};
  proposed.it_ownership = "person";
  HostControls expected_controls;

  auto body = controls_request_body(proposed, expected_controls);
  ASSERT_TRUE(body) << body.error();
  auto value = nlohmann::json::parse(*body);
  // Repeats the names of kReportedMembers, which is local to its source file and cannot be used
  // here. A name added there needs adding here to be covered.
  for (const char* key : {"managed", "lockedKeys", "dedicatedAgentComputer", "managedProblems", "managedTurnedOff",
                          "managedSlotCapacity", "uninstallAllowed", "enrollment", "managedAgentsTakeTurns",
                          "takeTurns", "runningAtOnce", "hosting", "hostAgentConsent", "hostAgentAllowed",
                          "hostAgentRefusal"}) {
    EXPECT_FALSE(value.contains(key)) << key;
    // The nested record is the default one, whose eight always-written reported members would show
    // up here if only the outer record were cleaned.
    EXPECT_FALSE(value["expectedControls"].contains(key)) << key;
  }
  EXPECT_EQ(value["slotCapacity"], 1);
  EXPECT_EQ(value["itOwnership"], "person");
  EXPECT_EQ(value["partnerSharingStatus"].dump(),
            R"({"engineUserReady":null,"isolationReady":false,"keepingAwake":false,"paused":""})");
  EXPECT_EQ(value["expectedControls"]["slotCapacity"], 2);
  // The 26 is 34 always-written members less the 8 reported ones among them, which makes 29 keys
  // in all.
  EXPECT_EQ(value.size(), 26u + 2u + 1u);  // always-written members not reported, 2 set optional ones, expectedControls
  // Written compact with keys in byte order.
  EXPECT_EQ(*body, value.dump());
}

}  // namespace
}  // namespace quelby::records
