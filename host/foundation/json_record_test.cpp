/*
 * Pins down the reading rules, the exact error texts and the written forms of JSON records. The
 * sample records come first, in a namespace of their own, where argument-dependent lookup finds
 * their json_schema and json_words overloads; each sample combines the field options that a group
 * of tests needs. Most tests pass a text through error_of or value_error_of, which turn a read
 * into one comparable string, and compare it with the whole message. The columns in those messages
 * are part of the contract, so a change in how far the reader has advanced when it reports shows
 * up here.
 */
#include "host/foundation/json_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quelby::foundation::record_samples {

// The plain case: both members have defaults and neither is required, so {}, [] and [true] all
// read.
struct Consent {
  bool recorded = false;
  std::uint64_t generation = 0;
};
// The type_identity argument carries no data. Its template argument makes the record's namespace
// an associated one, which is how the generic reader finds this overload. The schema is a
// function-local static, so it is built on first use and the returned reference stays valid.
inline const RecordSchema<Consent>& json_schema(std::type_identity<Consent>) {
  static const RecordSchema<Consent> schema{"Consent", {
                                                           field("recorded", &Consent::recorded),
                                                           field("generation", &Consent::generation),
                                                       }};
  return schema;
}

// Nested in Controls as an optional member. refusal has no omit option, so an empty one is written
// as null instead of being left out.
struct Hosting {
  bool enabled = false;
  std::uint32_t offered_seats = 0;
  std::optional<std::string> refusal;
};
inline const RecordSchema<Hosting>& json_schema(std::type_identity<Hosting>) {
  static const RecordSchema<Hosting> schema{"Hosting", {
                                                           field("enabled", &Hosting::enabled),
                                                           field("offeredSeats", &Hosting::offered_seats),
                                                           field("refusal", &Hosting::refusal),
                                                       }};
  return schema;
}

// Both members are required, so neither {} nor [] reads. It also serves as the element type of a
// vector, where an element may be an object or an array.
struct Observation {
  std::string agent;
  std::uint64_t last_observed_at = 0;
};
inline const RecordSchema<Observation>& json_schema(std::type_identity<Observation>) {
  static const RecordSchema<Observation> schema{"Observation", {
                                                                   field("agent", &Observation::agent).required(),
                                                                   field("lastObservedAt", &Observation::last_observed_at).required(),
                                                               }};
  return schema;
}

enum class Severity { info, warning, error, fatal };
inline const EnumWords<Severity>& json_words(std::type_identity<Severity>) {
  // The first string is the name used in "expected enum Severity". The pairs are listed in error
  // texts in the order given here, so reordering them changes the expected messages.
  static const EnumWords<Severity> words{"Severity",
                                         {{Severity::info, "info"},
                                          {Severity::warning, "warning"},
                                          {Severity::error, "error"},
                                          {Severity::fatal, "fatal"}}};
  return words;
}

// Several defaults differ from zero and from empty, so a test can tell a member that kept its
// default from one that was merely cleared. The default of cache_min_free is above 4294967295 and
// would not fit in 32 bits.
struct Controls {
  std::string host_profile = "personal";
  std::uint8_t slot_capacity = 2;
  std::uint64_t cache_min_free = 10737418240ull;
  std::vector<Observation> observation;
  std::vector<std::string> locked_keys;
  std::optional<bool> dedicated;
  std::optional<Hosting> hosting;
  std::optional<std::string> it_ownership;
  std::optional<std::uint8_t> running_at_once;
  Severity severity = Severity::info;
};
// The table order is both the order of writing and the meaning of positions in the array form.
// dedicated, hosting and runningAtOnce are all optionals but differ when written: null when empty,
// left out when empty, and left out when empty or zero.
inline const RecordSchema<Controls>& json_schema(std::type_identity<Controls>) {
  static const RecordSchema<Controls> schema{"Controls", {
                                                             field("hostProfile", &Controls::host_profile),
                                                             field("slotCapacity", &Controls::slot_capacity),
                                                             field("cacheMinFree", &Controls::cache_min_free),
                                                             field("observation", &Controls::observation),
                                                             field("lockedKeys", &Controls::locked_keys),
                                                             field("dedicated", &Controls::dedicated),
                                                             field("hosting", &Controls::hosting).omit_when_none(),
                                                             field("itOwnership", &Controls::it_ownership).omit_when_none(),
                                                             field("runningAtOnce", &Controls::running_at_once).omit_when_zero(),
                                                             field("severity", &Controls::severity),
                                                         }};
  return schema;
}

// One member for each number type whose range is tested. The key equals the type name used in the
// messages, which keeps the expected texts easy to compare.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};
inline const RecordSchema<Numbers>& json_schema(std::type_identity<Numbers>) {
  static const RecordSchema<Numbers> schema{"Numbers", {
                                                           field("u8", &Numbers::u8),
                                                           field("u16", &Numbers::u16),
                                                           field("u32", &Numbers::u32),
                                                           field("u64", &Numbers::u64),
                                                           field("i32", &Numbers::i32),
                                                           field("i64", &Numbers::i64),
                                                           field("f64", &Numbers::f64),
                                                       }};
  return schema;
}

// The account language: left out when no account answer was read, null when it had none.
struct Status {
  std::string base_url;
  std::optional<std::optional<std::string>> ui_language;
  std::map<std::string, nlohmann::json> attrs;
  std::unordered_map<std::string, std::uint32_t> counts;
};
// attrs and counts are both maps, but only attrs has omit_when_empty: an empty Status is written
// with "counts":{} and without attrs.
inline const RecordSchema<Status>& json_schema(std::type_identity<Status>) {
  static const RecordSchema<Status> schema{"Status", {
                                                         field("baseUrl", &Status::base_url),
                                                         field("uiLanguage", &Status::ui_language).omit_when_none(),
                                                         field("attrs", &Status::attrs).omit_when_empty(),
                                                         field("counts", &Status::counts),
                                                     }};
  return schema;
}

struct Config {
  std::string name = "default";
  UnknownMembers extra;
};
inline const RecordSchema<Config>& json_schema(std::type_identity<Config>) {
  // keep_unknown is callable on a temporary only, so the schema is built and changed in one
  // expression. It hands back a reference to that temporary, from which the static is constructed
  // before the temporary ends.
  static const RecordSchema<Config> schema =
      RecordSchema<Config>("Config", {field("name", &Config::name)}).keep_unknown(&Config::extra);
  return schema;
}

// A status whose trailing members have defaults between required ones.
struct Progress {
  std::string engine;
  std::optional<std::string> detail_code;
  std::map<std::string, std::string> params;
  std::uint64_t updated_at = 0;
  std::string note;
};
// The required members sit at index 0 and index 3, with defaulted ones at 1, 2 and 4. That gap is
// what lets a test tell the length of a short array from the index of the member it lacks.
inline const RecordSchema<Progress>& json_schema(std::type_identity<Progress>) {
  static const RecordSchema<Progress> schema{"Progress", {
                                                             field("engine", &Progress::engine).required(),
                                                             field("detail_code", &Progress::detail_code),
                                                             field("params", &Progress::params),
                                                             field("updated_at", &Progress::updated_at).required(),
                                                             field("note", &Progress::note),
                                                         }};
  return schema;
}

// Keys it does not know refuse it; surplus array elements are trailing characters.
struct Strict {
  std::uint32_t schema = 0;
  bool drain = false;
};
// schema is required and drain is not, so [1] would read while [] does not. Both options are set
// on the temporary before the static takes it over.
inline const RecordSchema<Strict>& json_schema(std::type_identity<Strict>) {
  static const RecordSchema<Strict> schema = RecordSchema<Strict>("Strict", {
                                                                                field("schema", &Strict::schema).required(),
                                                                                field("drain", &Strict::drain),
                                                                            })
                                                 .deny_unknown()
                                                 .surplus_as_trailing();
  return schema;
}

struct Session {
  std::string token;
  std::optional<std::uint64_t> expires;
};
// The secret option covers the record's whole read, wherever the record is nested. Member names
// and kinds may still appear in the errors.
inline const RecordSchema<Session>& json_schema(std::type_identity<Session>) {
  static const RecordSchema<Session> schema = RecordSchema<Session>("Session", {
                                                                                   field("token", &Session::token).required(),
                                                                                   field("expires", &Session::expires),
                                                                               })
                                                  .secret();
  return schema;
}

// Not secret itself, so it shows that redaction begins and ends with the session member. extra
// accepts any JSON value, which also makes it the place to put deeply nested input.
struct Holder {
  std::string name;
  Session session;
  nlohmann::json extra;
};
inline const RecordSchema<Holder>& json_schema(std::type_identity<Holder>) {
  static const RecordSchema<Holder> schema{"Holder", {
                                                         field("name", &Holder::name),
                                                         field("session", &Holder::session),
                                                         field("extra", &Holder::extra),
                                                     }};
  return schema;
}

}  // namespace quelby::foundation::record_samples

namespace quelby::foundation {
namespace {

using namespace record_samples;
using ::testing::HasSubstr;

// "<read>" stands for success. Success and failure thus compare as plain strings, and a wrong
// outcome prints the message that was returned.
template <class T>
std::string error_of(std::string_view text) {
  auto result = read_json_text<T>(text);
  return result ? std::string("<read>") : result.error();
}

// Here nlohmann parses the text, and its parse throws on malformed input. Only well-formed texts
// belong here; syntax errors have to go through error_of.
template <class T>
std::string value_error_of(std::string_view text) {
  auto result = read_json_value<T>(nlohmann::json::parse(text));
  return result ? std::string("<read>") : result.error();
}

TEST(JsonRecord, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  // The third text has all four JSON white space characters before or after the value, and a space
  // inside the braces.
  for (std::string_view text : {"{}", "[]", " \r\n\t{ }\n"}) {
    auto controls = read_json_text<Controls>(text);
    ASSERT_TRUE(controls) << text << ": " << controls.error();
    EXPECT_EQ(controls->host_profile, "personal");
    EXPECT_EQ(controls->slot_capacity, 2);
    EXPECT_EQ(controls->cache_min_free, 10737418240ull);
    EXPECT_FALSE(controls->hosting);
  }
}

TEST(JsonRecord, ObjectFormReadsNestedMembersInAnyOrder) {
  // The second observation, ["b",6], uses the array form inside an object that uses the key form.
  // Each nested record chooses its form by its own first bracket.
  auto controls = read_json_text<Controls>(
      R"({"severity":"fatal","hosting":{"refusal":null,"enabled":true},"slotCapacity":200,)"
      R"("observation":[{"agent":"a","lastObservedAt":5},["b",6]],"lockedKeys":["x"],"dedicated":true})");
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_EQ(controls->slot_capacity, 200);
  ASSERT_TRUE(controls->hosting);
  EXPECT_TRUE(controls->hosting->enabled);
  EXPECT_FALSE(controls->hosting->refusal);
  ASSERT_EQ(controls->observation.size(), 2u);
  EXPECT_EQ(controls->observation[1].agent, "b");
  EXPECT_EQ(controls->observation[1].last_observed_at, 6u);
  EXPECT_EQ(controls->dedicated, std::optional<bool>(true));
  EXPECT_EQ(controls->severity, Severity::fatal);
}

TEST(JsonRecord, RepeatedKnownKeyIsRefusedButRepeatedUnknownKeyIsNot) {
  // The error is raised as soon as the second key is read. The first member with its comma ends at
  // column 17, the second key fills columns 18 to 27, and the colon behind it is column 28.
  EXPECT_EQ(error_of<Consent>(R"({"recorded":true,"recorded":true})"), "duplicate field `recorded` at line 1 column 28");
  EXPECT_EQ(error_of<Controls>(R"({"hosting":{"enabled":true,"enabled":false}})"), "duplicate field `enabled` at line 1 column 37");
  // Repeats are tracked per table entry, so a key without an entry cannot be a duplicate.
  EXPECT_EQ(error_of<Consent>(R"({"other":1,"other":2})"), "<read>");
}

TEST(JsonRecord, UnknownKeysAreSkippedWithTheirValuesButMustBeWellFormed) {
  // "Recorded" differs from the table's key only in case and must count as unknown. If keys were
  // matched without regard to case, the later "recorded" would be a duplicate and the read would
  // fail.
  auto consent = read_json_text<Consent>(R"({"x":{"a":[1,{"b":null}]},"Recorded":false,"recorded":true})");
  ASSERT_TRUE(consent) << consent.error();
  EXPECT_TRUE(consent->recorded);
  // Skipping still parses the value: the stray brace inside the unknown member's array fails the
  // whole record.
  EXPECT_THAT(error_of<Consent>(R"({"x":[1,}, "recorded":true})"), HasSubstr("expected value"));
  EXPECT_EQ(write_json_text(*consent), R"({"recorded":true,"generation":0})");
}

TEST(JsonRecord, MissingRequiredMembersAreNamedInDeclarationOrder) {
  // Missing members are looked for after the closing brace, so the column is the length of the
  // text: 2 for {} and 13 for the second text.
  EXPECT_EQ(error_of<Observation>("{}"), "missing field `agent` at line 1 column 2");
  EXPECT_EQ(error_of<Observation>(R"({"agent":"a"})"), "missing field `lastObservedAt` at line 1 column 13");
}

TEST(JsonRecord, ArrayFormLengths) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  // A surplus array is read to its end before it is refused, so the message gives the full count
  // and the column of the closing bracket. [true,12,[1],{}] has 4 elements and 16 characters. A
  // bad element stops the read at once instead: null ends at column 5.
  const Case consent_cases[] = {
      {"[true,12]", ""},
      {"[true]", ""},
      {"[true,12,3]", "invalid length 3, expected struct Consent with 2 elements at line 1 column 11"},
      {"[true,12,[1],{}]", "invalid length 4, expected struct Consent with 2 elements at line 1 column 16"},
      {"[null]", "invalid type: null, expected a boolean for field `recorded` at line 1 column 5"},
  };
  for (const auto& c : consent_cases) {
    auto consent = read_json_text<Consent>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(consent) << c.text << ": " << consent.error();
    } else {
      EXPECT_EQ(consent ? "<read>" : consent.error(), c.error) << c.text;
    }
  }
  auto consent = read_json_text<Consent>("[true,12]");
  EXPECT_TRUE(consent->recorded);
  EXPECT_EQ(consent->generation, 12u);
  // The length in the message is the index of the first required member not reached: 1 after
  // ["a"], 0 for the empty array.
  EXPECT_EQ(error_of<Observation>(R"(["a"])"), "invalid length 1, expected struct Observation with 2 elements at line 1 column 5");
  EXPECT_EQ(error_of<Observation>("[]"), "invalid length 0, expected struct Observation with 2 elements at line 1 column 2");
  // Positions follow the table, so "dedicated" is the value of hostProfile here and not the key of
  // the same name. Members after the second keep the schema's defaults.
  auto controls = read_json_text<Controls>(R"(["dedicated",4])");
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->host_profile, "dedicated");
  EXPECT_EQ(controls->slot_capacity, 4);
  EXPECT_EQ(controls->cache_min_free, 10737418240ull);
}

TEST(JsonRecord, NumberRangesAndForms) {
  struct Case {
    std::string_view member;
    std::string_view number;
    std::string_view error;  // empty: reads
  };
  // For a scalar the column is where the value ends: {"u8": takes 6 characters, so 256 ends at 9
  // and -1 at 8. A list or an object is refused at its kind, before its bracket is consumed, which
  // gives column 7 for u64. The whole numbers 2.0 and 1e2 are still floating point and do not fit
  // an integer member. 18446744073709551616 is one above the u64 maximum and is also read as
  // floating point, hence "invalid type" instead of "invalid value".
  const Case cases[] = {
      {"u8", "255", ""},
      {"u8", "256", "invalid value: integer `256`, expected u8 for field `u8` at line 1 column 9"},
      {"u8", "-1", "invalid value: integer `-1`, expected u8 for field `u8` at line 1 column 8"},
      {"u8", "2.5", "invalid type: floating point `2.5`, expected u8 for field `u8` at line 1 column 9"},
      {"u8", "2.0", "invalid type: floating point `2.0`, expected u8 for field `u8` at line 1 column 9"},
      {"u8", "1e2", "invalid type: floating point `100.0`, expected u8 for field `u8` at line 1 column 9"},
      {"u8", "\"5\"", "invalid type: string \"5\", expected u8 for field `u8` at line 1 column 9"},
      {"u8", "true", "invalid type: boolean `true`, expected u8 for field `u8` at line 1 column 10"},
      {"u8", "null", "invalid type: null, expected u8 for field `u8` at line 1 column 10"},
      {"u16", "65535", ""},
      {"u16", "65536", "invalid value: integer `65536`, expected u16 for field `u16` at line 1 column 12"},
      {"u32", "4294967295", ""},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32 for field `u32` at line 1 column 17"},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64 for field `u64` at line 1 column 27"},
      {"u64", "[1]", "invalid type: sequence, expected u64 for field `u64` at line 1 column 7"},
      {"u64", "{}", "invalid type: map, expected u64 for field `u64` at line 1 column 7"},
      {"i32", "-2147483648", ""},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32 for field `i32` at line 1 column 17"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "1.5", "invalid type: floating point `1.5`, expected i64 for field `i64` at line 1 column 10"},
      {"f64", "7", ""},
      {"f64", "-1.5e-3", ""},
      {"f64", "\"1\"", "invalid type: string \"1\", expected f64 for field `f64` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    std::string text = "{\"" + std::string(c.member) + "\":" + std::string(c.number) + "}";
    // One expected text serves both forms. For the parsed value it is cut at " for field `"; when
    // that is absent, as in "<read>", find returns npos and substr keeps the whole string.
    std::string expected = c.error.empty() ? "<read>" : std::string(c.error);
    EXPECT_EQ(error_of<Numbers>(text), expected) << text;
    // A parsed value has no places, so its message ends before the member's name.
    EXPECT_EQ(value_error_of<Numbers>(text), expected.substr(0, expected.find(" for field `")))
        << "value form of " << text;
  }
  // Kept out of the table because only text preserves this spelling: once parsed, -0 is the
  // integer 0 and its sign is gone. An unsigned member refuses it, a signed one takes it.
  EXPECT_EQ(error_of<Numbers>(R"({"u8":-0})"), "invalid value: integer `-0`, expected u8 for field `u8` at line 1 column 8");
  EXPECT_EQ(error_of<Numbers>(R"({"i64":-0})"), "<read>");
  EXPECT_THAT(error_of<Numbers>(R"({"f64":1e400})"), HasSubstr("number out of range"));
  EXPECT_THAT(error_of<Numbers>(R"({"u8":01})"), HasSubstr("invalid number"));
  EXPECT_THAT(error_of<Numbers>(R"({"u8":+1})"), HasSubstr("expected value"));
}

TEST(JsonRecord, OnlyJsonWhiteSpaceMayFollowTheValue) {
  EXPECT_EQ(error_of<Consent>("{} \t\r\n"), "<read>");
  // The column is that of the first character that may not follow, here the x in column 4.
  EXPECT_EQ(error_of<Consent>("{} x"), "trailing characters at line 1 column 4");
  EXPECT_THAT(error_of<Consent>("{}{}"), HasSubstr("trailing characters"));
  EXPECT_THAT(error_of<Consent>("{}\f"), HasSubstr("trailing characters"));
  EXPECT_THAT(error_of<Consent>("{}\n\n  ,"), HasSubstr("at line 3 column 3"));
}

TEST(JsonRecord, NullOnlyForOptionalMembers) {
  EXPECT_EQ(error_of<Controls>(R"({"hostProfile":null})"), "invalid type: null, expected a string for field `hostProfile` at line 1 column 19");
  // The inner record's member is named, not hosting: once an error has a place, outer records pass
  // it on unchanged.
  EXPECT_EQ(error_of<Controls>(R"({"hosting":{"offeredSeats":null}})"), "invalid type: null, expected u32 for field `offeredSeats` at line 1 column 31");
  auto controls = read_json_text<Controls>(R"({"dedicated":null,"hosting":null,"itOwnership":null})");
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_FALSE(controls->dedicated);
  EXPECT_FALSE(controls->hosting);
  // All three members were read as none, yet dedicated comes back as null while the other two
  // vanish, because they are declared with omit_when_none.
  std::string written = write_json_text(*controls);
  EXPECT_THAT(written, HasSubstr(R"("dedicated":null)"));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("hosting")));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("itOwnership")));
}

TEST(JsonRecord, WrongTopLevelTypeNamesTheRecord) {
  // No member is being read at the top level, so the text goes from the expected type straight to
  // the place.
  EXPECT_EQ(error_of<Controls>(R"("x")"), "invalid type: string \"x\", expected struct Controls at line 1 column 3");
  EXPECT_EQ(error_of<Controls>("5"), "invalid type: integer `5`, expected struct Controls at line 1 column 1");
  EXPECT_EQ(error_of<Controls>("null"), "invalid type: null, expected struct Controls at line 1 column 4");
  EXPECT_EQ(value_error_of<Controls>("false"), "invalid type: boolean `false`, expected struct Controls");
  // The nested record reports this failure itself and places it, so there is no "for field
  // `hosting`". The message names struct Hosting instead.
  EXPECT_EQ(error_of<Controls>(R"({"hosting":7})"), "invalid type: integer `7`, expected struct Hosting at line 1 column 12");
}

TEST(JsonRecord, NestedFailureFailsTheWholeRecord) {
  // Exactly one member name appears although two records were open. read_member of Hosting adds
  // offeredSeats and the place; read_member of Controls sees the place and leaves the error alone.
  EXPECT_EQ(error_of<Controls>(R"({"slotCapacity":1,"hosting":{"offeredSeats":-1}})"),
            "invalid value: integer `-1`, expected u32 for field `offeredSeats` at line 1 column 46");
  EXPECT_EQ(error_of<Controls>(R"({"observation":[{"agent":"a","lastObservedAt":1},{"agent":"b"}]})"),
            "missing field `lastObservedAt` at line 1 column 62");
  // A list element has no name of its own. Its error is named after the member that holds the
  // list, and the index of the element is not given.
  EXPECT_EQ(error_of<Controls>(R"({"lockedKeys":["a",1]})"), "invalid type: integer `1`, expected a string for field `lockedKeys` at line 1 column 20");
}

TEST(JsonRecord, EnumWordsAreExactAndMayStandAloneInAnObject) {
  // Wraps the given JSON in a severity member, which puts 12 characters in front of it. A scalar
  // of one character therefore ends at column 13.
  auto read = [](std::string_view severity) { return error_of<Controls>("{\"severity\":" + std::string(severity) + "}"); };
  EXPECT_EQ(read(R"("warning")"), "<read>");
  EXPECT_EQ(read(R"({"warning":null})"), "<read>");
  EXPECT_EQ(read(R"("Warning")"),
            "unknown variant `Warning`, expected one of `info`, `warning`, `error`, `fatal` for field `severity` at line 1 column 21");
  // The word is known, so it is the value behind it that fails. Only null may stand there.
  EXPECT_EQ(read(R"({"warning":1})"), "invalid type: integer `1`, expected unit variant for field `severity` at line 1 column 24");
  // The refusal comes once the second key is read, before its value: the colon behind "info" is
  // column 35.
  EXPECT_EQ(read(R"({"warning":null,"info":null})"), "invalid type: map, expected enum Severity for field `severity` at line 1 column 35");
  EXPECT_EQ(read("{}"), "invalid type: map, expected enum Severity for field `severity` at line 1 column 14");
  EXPECT_EQ(read("2"), "invalid type: integer `2`, expected enum Severity for field `severity` at line 1 column 13");
  // Both accepted input forms end in the same value, so the object form is not preserved: it is
  // written back as a plain string.
  auto controls = read_json_text<Controls>(R"({"severity":{"error":null}})");
  ASSERT_TRUE(controls);
  EXPECT_THAT(write_json_text(*controls), HasSubstr(R"("severity":"error")"));
  EXPECT_EQ(json_word(Severity::fatal), "fatal");
}

TEST(JsonRecord, CompactAndPrettyGoldenText) {
  Controls controls;
  controls.observation = {{"agent \"one\"", 17}};
  controls.hosting = Hosting{true, 3, std::nullopt};
  // omit_when_zero looks through the optional: a contained 0 is left out just like an empty
  // optional, so runningAtOnce must not appear in the expected texts below.
  controls.running_at_once = 0;
  EXPECT_EQ(write_json_text(controls),
            R"({"hostProfile":"personal","slotCapacity":2,"cacheMinFree":10737418240,)"
            R"("observation":[{"agent":"agent \"one\"","lastObservedAt":17}],"lockedKeys":[],"dedicated":null,)"
            R"("hosting":{"enabled":true,"offeredSeats":3,"refusal":null},"severity":"info"})");
  // An empty list stays on one line as [] even in the pretty layout, and no line feed follows the
  // closing brace.
  EXPECT_EQ(write_json_text(controls, JsonLayout::pretty),
            "{\n"
            "  \"hostProfile\": \"personal\",\n"
            "  \"slotCapacity\": 2,\n"
            "  \"cacheMinFree\": 10737418240,\n"
            "  \"observation\": [\n"
            "    {\n"
            "      \"agent\": \"agent \\\"one\\\"\",\n"
            "      \"lastObservedAt\": 17\n"
            "    }\n"
            "  ],\n"
            "  \"lockedKeys\": [],\n"
            "  \"dedicated\": null,\n"
            "  \"hosting\": {\n"
            "    \"enabled\": true,\n"
            "    \"offeredSeats\": 3,\n"
            "    \"refusal\": null\n"
            "  },\n"
            "  \"severity\": \"info\"\n"
            "}");
  controls.running_at_once = 4;
  EXPECT_THAT(write_json_text(controls), HasSubstr(R"("runningAtOnce":4)"));
  // Controls has no equality operator, so the round trip is compared through its compact text.
  // This also shows that the layout does not affect what is read.
  auto back = read_json_text<Controls>(write_json_text(controls, JsonLayout::pretty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(write_json_text(*back), write_json_text(controls));
}

TEST(JsonRecord, MapsAndParsedValuesAreWrittenInKeyByteOrder) {
  Status status;
  status.base_url = "https://x";
  // The keys are chosen so that byte order differs from alphabetical order: "B" is 0x42 and
  // precedes "b" at 0x62, and the accented letter begins with byte 0xC3 and comes last.
  status.attrs = {{"b", 1}, {"B", nlohmann::json{{"z", 1}, {"a", 2.5}}}, {"\xc3\xa9", nullptr}};
  // counts is an unordered_map with no stable order of its own. The writer has to sort it, or the
  // same value could give different texts.
  status.counts = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  EXPECT_EQ(write_json_text(status), R"({"baseUrl":"https://x","attrs":{"B":{"a":2.5,"z":1},"b":1,"é":null},)"
                                     R"("counts":{"Mid":3,"alpha":2,"zeta":1}})");
  // As a parsed value the record loses its table order too: nlohmann::json keeps object keys
  // sorted, so attrs now precedes baseUrl. Reading it back works because the object form does not
  // depend on order.
  nlohmann::json value = to_json_value(status);
  EXPECT_EQ(value.dump(), R"({"attrs":{"B":{"a":2.5,"z":1},"b":1,"é":null},"baseUrl":"https://x",)"
                          R"("counts":{"Mid":3,"alpha":2,"zeta":1}})");
  auto back = read_json_value<Status>(value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->attrs, status.attrs);
  EXPECT_EQ(back->counts, status.counts);
}

TEST(JsonRecord, TwoLevelOptionalTellsAbsentFromNull) {
  Status status;
  EXPECT_EQ(write_json_text(status), R"({"baseUrl":"","counts":{}})");
  // The outer optional now holds an empty inner one. omit_when_none looks at the outer level only,
  // so the member is written, and the inner level gives null.
  status.ui_language = std::optional<std::string>{};
  EXPECT_EQ(write_json_text(status), R"({"baseUrl":"","uiLanguage":null,"counts":{}})");
  status.ui_language = std::optional<std::string>{"de"};
  EXPECT_EQ(write_json_text(status), R"({"baseUrl":"","uiLanguage":"de","counts":{}})");
  auto absent = read_json_text<Status>("{}");
  auto null = read_json_text<Status>(R"({"uiLanguage":null})");
  ASSERT_TRUE(absent && null);
  EXPECT_FALSE(absent->ui_language.has_value());
  // Null sets the outer optional and leaves the inner one empty. With a single level, absent and
  // null would both end as none.
  ASSERT_TRUE(null->ui_language.has_value());
  EXPECT_FALSE(null->ui_language->has_value());
}

TEST(JsonRecord, DoublesRoundTripInShortestForm) {
  // The list includes the smallest positive subnormal and the largest finite double, plus 1.0 / 3,
  // which has no short decimal form.
  const double values[] = {0.1, 1.0, -0.0, 1e300, 5e-324, 123456.789, 2.5, 1.7976931348623157e308, 1.0 / 3};
  for (double d : values) {
    Numbers numbers;
    numbers.f64 = d;
    std::string text = write_json_text(numbers);
    auto back = read_json_text<Numbers>(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    // Compared bit by bit because -0.0 == 0.0 holds for doubles; a lost sign would pass an
    // ordinary comparison.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->f64), std::bit_cast<std::uint64_t>(d)) << text;
  }
  EXPECT_EQ(format_double(0.1), "0.1");
  EXPECT_EQ(format_double(1.0), "1.0");
  EXPECT_EQ(format_double(1e300), "1e+300");
  // JSON has no notation for infinity, so null is written. Such a value does not survive a round
  // trip, since f64 does not accept null.
  EXPECT_EQ(write_json_text(std::vector<double>{std::numeric_limits<double>::infinity()}), "[null]");
}

TEST(JsonRecord, StringsAreEscapedLikeCommonWritersAndDecodedStrictly) {
  EXPECT_EQ(json_string("a\"b\\c\n\r\t\b\f\x01\x1f\x7f é/"), "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é/\"");
  struct Case {
    std::string_view text;
    std::string_view result;  // decoded string, or the error's start
    bool ok;
  };
  // The first case joins two escapes, d83d and de00, into one character; either half alone is
  // refused. In the raw byte cases, C3 needs a continuation byte and 28 is none, while ED A0 80 is
  // a surrogate encoded directly, which UTF-8 forbids.
  const Case cases[] = {
      {R"("\u00e9\ud83d\ude00\/")", "é😀/", true},
      {R"("\ud800")", "lone surrogate in hex escape", false},
      {R"("\udc00x")", "lone surrogate in hex escape", false},
      {R"("\x")", "invalid escape", false},
      {R"("\u12g4")", "invalid escape", false},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", false},
      {"\"\xc3\x28\"", "invalid unicode code point", false},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", false},
      {"\"abc", "EOF while parsing a string", false},
  };
  for (const auto& c : cases) {
    auto s = read_json_text<std::string>(c.text);
    if (c.ok) {
      ASSERT_TRUE(s) << c.text << ": " << s.error();
      EXPECT_EQ(*s, c.result);
    } else {
      ASSERT_FALSE(s) << c.text;
      // Only the start is compared because every text error ends with its place.
      EXPECT_THAT(s.error(), ::testing::StartsWith(std::string(c.result))) << c.text;
    }
  }
}

TEST(JsonRecord, SyntaxErrorsCarryTheirPlace) {
  // The column is that of the character that broke the syntax, or of the last one read when the
  // text ends early. Hence column 0 for the empty text. A literal that is cut off by the end of
  // the text is an EOF error, whereas tru followed by a brace is a wrong word: "expected ident" at
  // that brace, column 16.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"recorded" true})", "expected `:` at line 1 column 13"},
      {R"({"recorded":true,})", "trailing comma at line 1 column 18"},
      {R"({"recorded":true "generation":1})", "expected `,` or `}` at line 1 column 18"},
      {R"({recorded:true})", "key must be a string at line 1 column 2"},
      {R"({"recorded":tru})", "expected ident at line 1 column 16"},
      {R"({"recorded":nul)", "EOF while parsing a value at line 1 column 15"},
      {R"([true,])", "trailing comma at line 1 column 7"},
      {R"([true)", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of<Consent>(text), error) << text;
}

TEST(JsonRecord, CapsOnSizeAndDepth) {
  // 200 levels lie between the default cap and the 256 set further down, so the same text fails
  // first and then reads.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string text = R"({"name":"n","deep":)" + deep + "}";
  auto config = read_json_text<Config>(text);
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error(), HasSubstr("recursion limit exceeded"));
  EXPECT_TRUE(read_json_text<Config>(text, JsonLimits{.max_bytes = 1 << 20, .max_depth = 256}));
  // The size is checked before any parsing, so the message has no line and column. The text has 22
  // bytes: 13 of them are the quoted string, 9 the rest.
  auto capped = read_json_text<Config>(R"({"name":"long enough"})", JsonLimits{.max_bytes = 8});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "input of 22 bytes exceeds the limit of 8 bytes");
  // Skipped unknown members count towards the depth too.
  auto skipped = read_json_text<Consent>(R"({"x":)" + deep + "}");
  ASSERT_FALSE(skipped);
  EXPECT_THAT(skipped.error(), HasSubstr("recursion limit exceeded"));
}

TEST(JsonRecord, UnknownMembersCanBeKept) {
  auto config = read_json_text<Config>(R"({"zeta":[1,{"b":2,"a":1}],"name":"n","alpha":null})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->extra.size(), 2u);
  // The known member comes first, then the kept ones sorted by key and not in the order they
  // arrived. Inside zeta the keys are sorted as well, because the value is held as nlohmann::json.
  EXPECT_EQ(write_json_text(*config), R"({"name":"n","alpha":null,"zeta":[1,{"a":1,"b":2}]})");
  EXPECT_EQ(write_json_text(*config, JsonLayout::pretty),
            "{\n  \"name\": \"n\",\n  \"alpha\": null,\n  \"zeta\": [\n    1,\n    {\n      \"a\": 1,\n"
            "      \"b\": 2\n    }\n  ]\n}");
}

TEST(JsonRecord, ValueFormFollowsTheSameRules) {
  // "Slot" has no entry in the table and is passed over, as it would be in text. The seat count is
  // the u32 maximum, which must not be refused.
  auto value = nlohmann::json::parse(R"({"hosting":{"enabled":true,"offeredSeats":4294967295},"Slot":1})");
  auto controls = read_json_value<Controls>(value);
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_EQ(controls->hosting->offered_seats, 4294967295u);
  EXPECT_EQ(value_error_of<Controls>(R"({"hosting":0})"), "invalid type: integer `0`, expected struct Hosting");
  // The array form works for parsed values too, so the 1 lands in hostProfile. The member is not
  // named, since read_member adds the name only where a place is known.
  EXPECT_EQ(value_error_of<Controls>(R"([1])"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(value_error_of<Observation>(R"(["a",1,2])"), "invalid length 3, expected struct Observation with 2 elements");
  auto written = to_json_value(Hosting{true, 2, "x"});
  EXPECT_EQ(written.dump(), R"({"enabled":true,"offeredSeats":2,"refusal":"x"})");
}

TEST(JsonRecord, ErrorsFromTextNameTheMemberAndThePlace) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"hostProfile":7})", "invalid type: integer `7`, expected a string for field `hostProfile` at line 1 column 16"},
      {"{\n  \"slotCapacity\": 300\n}", "invalid value: integer `300`, expected u8 for field `slotCapacity` at line 2 column 21"},
      {R"({"hosting":{"offeredSeats":"4"}})",
       "invalid type: string \"4\", expected u32 for field `offeredSeats` at line 1 column 30"},
      {R"({"observation":[{"agent":"a","lastObservedAt":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 for field `lastObservedAt` at line 1 column 49"},
      {R"(["p",300])", "invalid value: integer `300`, expected u8 for field `slotCapacity` at line 1 column 8"},
      {R"({"severity":"loud"})",
       "unknown variant `loud`, expected one of `info`, `warning`, `error`, `fatal` for field `severity` at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Controls>(c.text), c.error) << c.text;
  // Syntax errors keep their own place and are not renamed.
  EXPECT_EQ(error_of<Controls>(R"({"hostProfile":tru})"), "expected ident at line 1 column 19");
  // Long texts from outside are quoted only in part, cut between characters.
  const std::string long_text = std::string(127, 'a') + "\u00e9" + std::string(1000, 'b');
  // The excerpt stops after 127 letters because the two-byte character would cross the 128-byte
  // cut and is dropped whole. The column counts bytes: 7 up to the opening quote, 127 + 2 + 1000
  // of text and the closing quote make 1137.
  EXPECT_EQ(error_of<Numbers>(R"({"u8":")" + long_text + "\"}"),
            "invalid type: string \"" + std::string(127, 'a') + "\u2026\", expected u8 for field `u8` at line 1 column 1137");
  // With one-byte characters the cut falls at exactly 128, and the dots are added outside that
  // count.
  EXPECT_THAT(error_of<Strict>(R"({")" + std::string(5000, 'k') + R"(":1})"),
              HasSubstr("unknown field `" + std::string(128, 'k') + "\u2026`"));
  // Outside a record the place is still given.
  EXPECT_EQ(error_of<std::uint8_t>(" 256 "), "invalid value: integer `256`, expected u8 at line 1 column 4");
}

TEST(JsonRecord, SecretRecordsKeepValuesOutOfErrors) {
  const std::string token = "qh_live_0123456789abcdef";
  // Each text puts a value where it does not fit, in the object and in the array form, so that an
  // ordinary record would quote it in the error.
  const std::string cases[] = {
      "\"" + token + "\"",
      R"({"name":"n","session":")" + token + "\"}",
      R"({"session":{"token":"a","expires":")" + token + "\"}}",
      R"({"session":{"token":"a","expires":-17}})",
      R"({"session":[")" + token + R"(",1.25]})",
  };
  for (const auto& text : cases) {
    // A text that starts with a quote is a bare string and is read as the secret record itself.
    // The others are objects and go through Holder, which is not secret.
    std::string error = text.front() == '"' ? error_of<Session>(text) : error_of<Holder>(text);
    EXPECT_EQ(error.find(token), std::string::npos) << error;
    EXPECT_EQ(error.find("-17"), std::string::npos) << error;
    EXPECT_EQ(error.find("1.25"), std::string::npos) << error;
    EXPECT_THAT(error, HasSubstr(" at line 1 column ")) << error;
  }
  // The kind is still named, but the value after "string" is gone. The place stays exact: 24
  // characters and two quotes end at column 26.
  EXPECT_EQ(error_of<Session>("\"" + token + "\""), "invalid type: string, expected struct Session at line 1 column 26");
  EXPECT_EQ(error_of<Holder>(R"({"session":{"token":"a","expires":")" + token + "\"}}"),
            "invalid type: string, expected u64 for field `expires` at line 1 column 60");
  // The same reader outside a secret record still shows what it found.
  EXPECT_THAT(error_of<Holder>(R"({"name":5})"), HasSubstr("integer `5`"));
  // A whole read can be redacted too, whatever the record.
  auto redacted = read_json_text<Controls>(R"({"hostProfile":"")" + token + "\"}", JsonLimits{.redact_values = true});
  ASSERT_FALSE(redacted);
  EXPECT_EQ(redacted.error().find(token), std::string::npos) << redacted.error();
  // Redaction belongs to the schema and not to the text reader, so a parsed value is covered as
  // well; only the place is missing.
  auto value = read_json_value<Session>(nlohmann::json(token));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "invalid type: string, expected struct Session");
}

TEST(JsonRecord, ShortArrayNamesThePlaceOfTheFirstMissingRequiredMember) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  // ["e"] has one element, yet the message says 3: members 1 and 2 have defaults, so the first one
  // really lacking is updated_at at index 3. That is why the next two texts report 3 as well. Four
  // elements are enough, as note has a default. The last text is too long, and there the number is
  // its true size, 6.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Progress with 5 elements at line 1 column 2"},
      {R"(["e"])", "invalid length 3, expected struct Progress with 5 elements at line 1 column 5"},
      {R"(["e",null])", "invalid length 3, expected struct Progress with 5 elements at line 1 column 10"},
      {R"(["e",null,{}])", "invalid length 3, expected struct Progress with 5 elements at line 1 column 13"},
      {R"(["e",null,{},4])", ""},
      {R"(["e",null,{},4,"n"])", ""},
      {R"(["e",null,{},4,"n",0])", "invalid length 6, expected struct Progress with 5 elements at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto read = read_json_text<Progress>(c.text);
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
  }
  auto value = read_json_value<Progress>(nlohmann::json::parse(R"(["e"])"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "invalid length 3, expected struct Progress with 5 elements");
}

TEST(JsonRecord, UnknownKeysAndSurplusElementsCanBeRefused) {
  EXPECT_EQ(error_of<Strict>(R"({"schema":1,"drain":true})"), "<read>");
  // Refused as soon as the key is read, whatever its value: the colon behind "extra" is column 20.
  EXPECT_EQ(error_of<Strict>(R"({"schema":1,"extra":0})"),
            "unknown field `extra`, expected one of `schema`, `drain` at line 1 column 20");
  EXPECT_EQ(error_of<Strict>(R"([1,true])"), "<read>");
  // The surplus element is refused before it is read, so the column is that of the comma in front
  // of it. A schema without this option reads to the end of the array and counts.
  EXPECT_EQ(error_of<Strict>(R"([1,true,3])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(error_of<Strict>(R"([])"), "invalid length 0, expected struct Strict with 2 elements at line 1 column 2");
  // A key that differs only in case is unknown, and with deny_unknown that refuses the record
  // instead of silently leaving drain at false.
  EXPECT_EQ(value_error_of<Strict>(R"({"schema":1,"Drain":true})"), "unknown field `Drain`, expected one of `schema`, `drain`");
  // Without the option a surplus element is an invalid length of the array's size.
  EXPECT_EQ(error_of<Consent>("[true,1,2]"), "invalid length 3, expected struct Consent with 2 elements at line 1 column 10");
}

TEST(JsonRecord, DepthCapHoldsForParsedValues) {
  // Built without recursion, so that only the reader could overflow the stack.
  auto deep = [](std::size_t levels) {
    nlohmann::json value = nlohmann::json::array();
    // Starts at 1 because the empty array made above is already one level; deep(1) is [].
    for (std::size_t i = 1; i < levels; ++i) {
      nlohmann::json outer = nlohmann::json::array();
      // Moved, not copied, at every step: copying a nested nlohmann::json descends through all its
      // levels recursively and could itself exhaust the stack.
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  nlohmann::json very_deep = deep(200000);
  auto as_value = read_json_value<nlohmann::json>(very_deep);
  ASSERT_FALSE(as_value);
  // A parsed value has no place, so the message stands alone. It has to be an ordinary error:
  // reading 200000 levels recursively without the cap could overflow the stack.
  EXPECT_EQ(as_value.error(), "recursion limit exceeded");
  nlohmann::json holder = {{"name", "n"}};
  holder["extra"] = std::move(very_deep);
  auto as_member = read_json_value<Holder>(holder);
  ASSERT_FALSE(as_member);
  EXPECT_EQ(as_member.error(), "recursion limit exceeded");
  nlohmann::json config = {{"name", "n"}};
  // An unknown member that is kept takes a different path, through capture, and has to hold the
  // same cap.
  config["kept"] = deep(200000);
  EXPECT_FALSE(read_json_value<Config>(config));
  // Up to the cap a value reads whole: 128 levels at the top, one fewer inside a record.
  EXPECT_TRUE(read_json_value<nlohmann::json>(deep(128)));
  EXPECT_FALSE(read_json_value<nlohmann::json>(deep(129)));
  // The record's own object uses up one of the 128 levels, so 127 fit in its member and 128 do
  // not.
  nlohmann::json inside = {{"extra", deep(127)}};
  EXPECT_TRUE(read_json_value<Holder>(inside));
  inside["extra"] = deep(128);
  EXPECT_FALSE(read_json_value<Holder>(inside));
  // The text reader agrees.
  EXPECT_TRUE(read_json_text<nlohmann::json>(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(read_json_text<nlohmann::json>(std::string(129, '[') + std::string(129, ']')));
}

TEST(JsonRecord, TimesAreWrittenWithoutExponent) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Shows where the notation changes: 1e15 and 0.00001 are written out in full, 1e16 and 1e-7 with
  // an exponent. Whole numbers keep ".0", so they still read as floating point.
  const Case cases[] = {
      {1700000000.0, "1700000000.0"},
      {1700000000.5, "1700000000.5"},
      {1700000000.123456, "1700000000.123456"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {1e16, "1e+16"},
      {1e-7, "1e-07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    Numbers numbers;
    numbers.f64 = c.value;
    auto back = read_json_text<Numbers>(write_json_text(numbers));
    ASSERT_TRUE(back);
    // The exponent forms have to read back to the same bits too, so the choice of notation loses
    // nothing.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->f64), std::bit_cast<std::uint64_t>(c.value)) << c.text;
  }
}

}  // namespace
}  // namespace quelby::foundation
