/*
 * Drives the four report records through reading and writing and pins the exact text or the
 * failure for each input. One table serves the different record types, because round_trip hides
 * the type behind a function from text to text. Two further tests cover the value form used for
 * the daemon and the reading of reports nested inside the host controls.
 */
#include "host/records/agent_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "host/records/host_controls.hpp"

namespace quelby::records {
namespace {

using foundation::read_json_text;
using foundation::write_json_text;
using ::testing::HasSubstr;

// Reads one record from text and writes it back compactly, or gives the reading failure.
using RoundTrip = std::function<std::expected<std::string, std::string>(std::string_view)>;

// Fixes the record type at compile time and returns a function whose signature no longer mentions
// it, which lets one array hold cases for different records.
template <class T>
RoundTrip round_trip() {
  return [](std::string_view text) -> std::expected<std::string, std::string> {
    auto value = read_json_text<T>(text);
    // The value may be dereferenced only after this check; a reading failure is passed on with its
    // text unchanged.
    if (!value) return std::unexpected(value.error());
    return write_json_text(*value);
  };
}

// The written member decides the branch: with text the input must read and write back exactly so,
// with nullptr it must be refused and message must occur in the error. An accepted case leaves
// message empty, since it is not looked at.
struct Case {
  const char* record;
  RoundTrip read;
  const char* input;
  const char* written;  // nullptr when refused
  const char* message;  // part of the failure text
};

// The numbers sit on the edge of 32 bits: 4294967295 is the largest value accepted and 4294967296
// is one too many. 2.0 and 2e0 are refused although they equal 2, because a count must be written
// as an integer. Arrays may be short only where the missing members are not required, so [true]
// reads as consent but ["ada"] fails as an observation.
TEST(AgentRecords, ReadWriteTable) {
  const Case cases[] = {
      {"hosting", round_trip<HostingStatus>(), R"({})",
       R"({"enabled":false,"offeredSeats":0,"hostedAgents":0,"hostedAwake":0,"accepted":false,"refusal":null})", ""},
      {"hosting", round_trip<HostingStatus>(), R"({"refusal":null,"enabled":true})",
       R"({"enabled":true,"offeredSeats":0,"hostedAgents":0,"hostedAwake":0,"accepted":false,"refusal":null})", ""},
      {"hosting", round_trip<HostingStatus>(), R"({"offeredSeats":4294967295,"refusal":"cell_hosting_on"})",
       R"({"enabled":false,"offeredSeats":4294967295,"hostedAgents":0,"hostedAwake":0,"accepted":false,)"
       R"("refusal":"cell_hosting_on"})",
       ""},
      {"hosting", round_trip<HostingStatus>(), R"({"refusal":7})", nullptr, "expected a string"},
      {"hosting", round_trip<HostingStatus>(), R"({"offeredSeats":4294967296})", nullptr, "expected u32"},
      {"hosting", round_trip<HostingStatus>(), R"({"offeredSeats":-1})", nullptr, "expected u32"},
      {"hosting", round_trip<HostingStatus>(), R"({"offeredSeats":2.0})", nullptr, "expected u32"},
      {"hosting", round_trip<HostingStatus>(), R"({"offeredSeats":2e0})", nullptr, "expected u32"},
      {"hosting", round_trip<HostingStatus>(), R"({"accepted":null})", nullptr, "expected a boolean"},
      {"hosting", round_trip<HostingStatus>(), R"({"x":{"deep":[1,{"y":null}]},"enabled":true})",
       R"({"enabled":true,"offeredSeats":0,"hostedAgents":0,"hostedAwake":0,"accepted":false,"refusal":null})", ""},
      {"consent", round_trip<HostAgentConsent>(), R"([true,12])", R"({"recorded":true,"generation":12})", ""},
      {"consent", round_trip<HostAgentConsent>(), R"([true])", R"({"recorded":true,"generation":0})", ""},
      {"consent", round_trip<HostAgentConsent>(), R"([true,12,0])", nullptr,
       "invalid length 3, expected struct HostAgentConsent with 2 elements"},
      {"consent", round_trip<HostAgentConsent>(), R"({"recorded":true,"recorded":true})", nullptr,
       "duplicate field `recorded`"},
      {"consent", round_trip<HostAgentConsent>(), R"(true)", nullptr, "expected struct HostAgentConsent"},
      {"sharing", round_trip<PartnerSharingStatus>(), R"({"engineUserReady":null})",
       R"({"paused":"","keepingAwake":false,"isolationReady":false,"engineUserReady":null})", ""},
      {"sharing", round_trip<PartnerSharingStatus>(), R"({"paused":"thermal","engineUserReady":false})",
       R"({"paused":"thermal","keepingAwake":false,"isolationReady":false,"engineUserReady":false})", ""},
      {"sharing", round_trip<PartnerSharingStatus>(), R"({"paused":null})", nullptr, "expected a string"},
      {"observation", round_trip<ObservationActivity>(), R"(["ada",1700000000])",
       R"({"agent":"ada","lastObservedAt":1700000000})", ""},
      {"observation", round_trip<ObservationActivity>(), R"({"agent":"ada"})", nullptr,
       "missing field `lastObservedAt`"},
      {"observation", round_trip<ObservationActivity>(), R"({})", nullptr, "missing field `agent`"},
      {"observation", round_trip<ObservationActivity>(), R"(["ada"])", nullptr,
       "invalid length 1, expected struct ObservationActivity with 2 elements"},
      {"observation", round_trip<ObservationActivity>(), R"({"agent":null,"lastObservedAt":1})", nullptr,
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto result = c.read(c.input);
    if (c.written) {
      // The text after the assertion is evaluated only when it fails, and only then does result
      // hold an error. The refusing branch relies on the same rule to print the value it did not
      // expect.
      ASSERT_TRUE(result) << c.record << " " << c.input << ": " << result.error();
      EXPECT_EQ(*result, c.written) << c.record << " " << c.input;
    } else {
      ASSERT_FALSE(result) << c.record << " " << c.input << " read as " << *result;
      EXPECT_THAT(result.error(), HasSubstr(c.message)) << c.record << " " << c.input;
    }
  }
}

// The value form is an nlohmann::json object, which keeps its keys sorted, while the text writer
// follows the schema. So paused, the first field of the schema, comes last here.
TEST(AgentRecords, ValueFormSortsKeysForTheDaemon) {
  PartnerSharingStatus sharing{"battery", true, false, std::nullopt};
  EXPECT_EQ(foundation::to_json_value(sharing).dump(),
            R"({"engineUserReady":null,"isolationReady":false,"keepingAwake":true,"paused":"battery"})");
  EXPECT_EQ(foundation::to_json_value(ObservationActivity{"ada", 5}).dump(), R"({"agent":"ada","lastObservedAt":5})");
}

TEST(AgentRecords, ReadFromAParsedValueLikeFromText) {
  // The two nested reports use different forms, object and array, to show that both work below the
  // top level and from an already parsed value.
  auto parsed = nlohmann::json::parse(R"({"hosting":{"enabled":true,"hostedAgents":2},"hostAgentConsent":[true,3]})");
  auto controls = host_controls_from_value(parsed);
  ASSERT_TRUE(controls) << controls.error();
  ASSERT_TRUE(controls->hosting);
  EXPECT_EQ(controls->hosting->hosted_agents, 2u);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(controls->host_agent_consent, (HostAgentConsent{true, 3}));

  // A required field missing deep inside a list fails the whole controls record, and the field's
  // name still reaches the outer error.
  auto refused = host_controls_from_value(nlohmann::json::parse(R"({"observationActivity":[{"agent":"a"}]})"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("missing field `lastObservedAt`"));
}

}  // namespace
}  // namespace quelby::records
