/*
 * Pins down the JSON form of the activity record from both sides. Accepted bodies are read and
 * written again, and the text is compared byte for byte; refused bodies are checked by a fragment
 * of their failure message. The remaining tests cover an end time that JSON cannot hold, and the
 * mapping of state words and Status keys.
 */
#include "host/records/activity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

// Each row goes through a read and then a write, so the written text shows which defaults were
// filled in, which keys were dropped and in what order the members come out.
TEST(ActivityStatus, ReadWriteTable) {
  struct Case {
    const char* input;
    const char* written;
  };
  // The first row gains an empty unavailable_items. The second gives the state as
  // {"observing":null}, which reads like the plain word, skips the unknown "extra", drops the null
  // helpSession and fills in the empty gap. The third has every member set and comes back
  // unchanged. In the fourth, the activity's null code disappears and endsAt 12 becomes 12.0,
  // since it is held as a double.
  const Case cases[] = {
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false})",
       R"({"version":1,"state":"idle","activities":[],"unavailable":[],"unavailable_items":[],"paused":false})"},
      {R"({"version":1,"state":{"observing":null},"activities":[{"kind":"k","label":"l","actor":"a"}],)"
       R"("unavailable":["x"],"unavailable_items":[{}],"paused":true,"helpSession":null,"extra":[{"a":1}]})",
       R"({"version":1,"state":"observing","activities":[{"kind":"k","label":"l","actor":"a"}],"unavailable":["x"],)"
       R"("unavailable_items":[{"code":null,"detail":""}],"paused":true})"},
      {R"({"version":2,"state":"waiting","activities":[{"kind":"controlling","label":"l","actor":"a","code":"it_help_view"}],)"
       R"("unavailable":[],"unavailable_items":[{"code":"native_activity_not_connected","detail":"d"}],"paused":false,)"
       R"("helpSession":{"agent":"it","control":true,"endsAt":1700000000.5}})",
       R"({"version":2,"state":"waiting","activities":[{"kind":"controlling","label":"l","actor":"a","code":"it_help_view"}],)"
       R"("unavailable":[],"unavailable_items":[{"code":"native_activity_not_connected","detail":"d"}],"paused":false,)"
       R"("helpSession":{"agent":"it","control":true,"endsAt":1700000000.5}})"},
      {R"({"version":1,"state":"paused","activities":[{"kind":"k","label":"l","actor":"a","code":null}],)"
       R"("unavailable":[],"paused":false,"helpSession":{"agent":"it","control":false,"endsAt":12}})",
       R"({"version":1,"state":"paused","activities":[{"kind":"k","label":"l","actor":"a"}],"unavailable":[],)"
       R"("unavailable_items":[],"paused":false,"helpSession":{"agent":"it","control":false,"endsAt":12.0}})"},
  };
  for (const auto& c : cases) {
    auto status = activity_status_from_json(c.input);
    // Has to be an ASSERT: the next line dereferences the result, which is only valid when the
    // read succeeded. A failure here also ends the test, so later rows are not run.
    ASSERT_TRUE(status) << c.input << ": " << status.error();
    EXPECT_EQ(activity_status_to_json(*status), c.written) << c.input;
  }
}

// Any one fault must refuse the whole body; no partly filled Status comes back.
TEST(ActivityStatus, UnreadableBodies) {
  // The first five rows each leave out one required key. The version rows sit just outside the u32
  // range: -1 is below 0, and 4294967296 is one more than the largest value, 4294967295.
  // {"idle":1} fails where {"observing":null} is accepted, because a state word in object form may
  // carry only null. The later rows cover nested records, wrong types, a repeated key and text
  // after the record.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"state":"idle","activities":[],"unavailable":[],"paused":false})", "missing field `version`"},
      {R"({"version":1,"activities":[],"unavailable":[],"paused":false})", "missing field `state`"},
      {R"({"version":1,"state":"idle","unavailable":[],"paused":false})", "missing field `activities`"},
      {R"({"version":1,"state":"idle","activities":[],"paused":false})", "missing field `unavailable`"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[]})", "missing field `paused`"},
      {R"({"version":-1,"state":"idle","activities":[],"unavailable":[],"paused":false})", "expected u32"},
      {R"({"version":4294967296,"state":"idle","activities":[],"unavailable":[],"paused":false})", "expected u32"},
      {R"({"version":1,"state":"Idle","activities":[],"unavailable":[],"paused":false})",
       "unknown variant `Idle`, expected one of `idle`, `observing`, `controlling`, `paused`, `unknown`, `waiting`"},
      {R"({"version":1,"state":"busy","activities":[],"unavailable":[],"paused":false})", "unknown variant `busy`"},
      {R"({"version":1,"state":{"idle":1},"activities":[],"unavailable":[],"paused":false})", "unit variant"},
      {R"({"version":1,"state":null,"activities":[],"unavailable":[],"paused":false})", "ActivityState"},
      {R"({"version":1,"state":"idle","activities":[{"kind":"k","label":"l"}],"unavailable":[],"paused":false})",
       "missing field `actor`"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"unavailable_items":null,"paused":false})",
       "expected a sequence"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"unavailable_items":[{"detail":null}],"paused":false})",
       "expected a string"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false,"helpSession":{"agent":"a","control":1,"endsAt":1}})",
       "expected a boolean"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false,"helpSession":{"agent":"a","control":true}})",
       "missing field `endsAt`"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false,"helpSession":{"agent":"a","control":true,"endsAt":null}})",
       "expected f64"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false,"paused":false})",
       "duplicate field `paused`"},
      {R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false} {})", "trailing"},
  };
  for (const auto& [input, message] : cases) {
    auto status = activity_status_from_json(input);
    // Stops before error() is called on a result that holds a value, which would be undefined
    // behaviour.
    ASSERT_FALSE(status) << input;
    // Only a fragment is compared, so wording around it, such as a position, may change without
    // breaking the row.
    EXPECT_THAT(status.error(), HasSubstr(message)) << input;
  }
}

// JSON has no infinity, so the number is replaced by null while the key stays in place. The Status
// is built directly, as no JSON body could supply this value.
TEST(ActivityStatus, EndTimeThatIsNotFiniteIsWrittenAsNull) {
  Status status;
  status.version = 1;
  status.help_session = HelpSession{"it", true, std::numeric_limits<double>::infinity()};
  EXPECT_THAT(activity_status_to_json(status), HasSubstr(R"("helpSession":{"agent":"it","control":true,"endsAt":null})"));
}

// Guards the spelling of each word and the index of each key, in both directions for the words.
TEST(ActivityStatus, StateWordsAndFieldNames) {
  const std::pair<const char*, ActivityState> words[] = {
      {"idle", ActivityState::idle},       {"observing", ActivityState::observing},
      {"controlling", ActivityState::controlling}, {"paused", ActivityState::paused},
      {"unknown", ActivityState::unknown}, {"waiting", ActivityState::waiting}};
  // Reading and writing are both checked, so a word bound to the wrong state fails whichever way
  // it is used.
  for (const auto& [word, state] : words) {
    EXPECT_EQ(activity_state_from_name(word), state) << word;
    EXPECT_EQ(foundation::json_word(state), word);
  }
  // Case counts: the upper-case form is refused, and the message repeats the name as it was given.
  auto refused = activity_state_from_name("IDLE");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("unknown variant `IDLE`"));

  // Spelled out again rather than taken from the code under test, so a reordered or renamed key
  // shows up here as a wrong index.
  const char* keys[] = {"version", "state", "activities", "unavailable", "unavailable_items", "paused", "helpSession"};
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(activity_status_field_from_name(keys[i]), i);
  // Near misses: the member's own name, a camel-case form of a key that is written with an
  // underscore, a capital letter and the empty name.
  for (const char* other : {"help_session", "unavailableItems", "Version", ""})
    EXPECT_EQ(activity_status_field_from_name(other), std::nullopt) << other;
}

}  // namespace
}  // namespace quelby::records
