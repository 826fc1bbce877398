/*
 * Pins the saved form of NativeError from both sides: exact text for the writers, equality of the
 * whole message for the readers. The helpers `plain` and `coded` build the expected values, and
 * most tests go through JSON text. The mismatch and deep-nesting tests also go through a parsed
 * nlohmann value, since that path reports errors without a place. The `Failure` record exists to
 * show the same form nested in a larger object, with its indentation, field name and error column.
 */
#include "host/foundation/saved_form.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::foundation {
namespace {

NativeError plain(std::string text) { return NativeError{std::move(text), std::nullopt, {}}; }
NativeError coded(std::string code, std::string text, std::map<std::string, NativeError> params = {}) {
  return NativeError{std::move(text), std::move(code), std::move(params)};
}

// A stored failure record with a message map, as the status files carry them.
struct Failure {
  std::string revision;
  std::map<std::string, NativeError> detail_params;
  std::optional<NativeError> error;
};
// Nothing in this file calls this by name; it supplies the field names that the record tests
// expect. The static local is built on the first call, so the returned reference stays valid for
// the whole run.
const RecordSchema<Failure>& json_schema(std::type_identity<Failure>) {
  static const RecordSchema<Failure> schema{"Failure", {
                                                           field("revision", &Failure::revision),
                                                           field("detailParams", &Failure::detail_params).omit_when_empty(),
                                                           field("error", &Failure::error),
                                                       }};
  return schema;
}

TEST(SavedForm, WritesPlainAsTextAndCodedAsThreeMembers) {
  EXPECT_EQ(saved_form_to_json(plain("disk full")), R"("disk full")");
  EXPECT_EQ(saved_form_to_json(coded("native.a.b", "Done")), R"({"code":"native.a.b","params":{},"text":"Done"})");
  // A parameter on a message without a code is lost on writing, so such a message would not
  // compare equal after a round trip.
  NativeError with_params = plain("x");
  with_params.params["p"] = plain("lost");
  EXPECT_EQ(saved_form_to_json(with_params), R"("x")");
  // The parameters are given as z, then a, and come out as a, then z, because std::map orders them
  // by name. One is coded and one plain, so both shapes appear inside `params`.
  EXPECT_EQ(saved_form_to_json(coded("c", "T", {{"z", plain("1")}, {"a", coded("d", "2")}})),
            R"({"code":"c","params":{"a":{"code":"d","params":{},"text":"2"},"z":"1"},"text":"T"})");
}

TEST(SavedForm, ReadsBothShapes) {
  // A string that looks like a code is still plain text: the JSON type alone decides the shape,
  // never the content.
  auto code_like = saved_form_from_json(R"("native.update.failed")");
  ASSERT_TRUE(code_like);
  EXPECT_EQ(*code_like, plain("native.update.failed"));
  // `code` is the one required member; absent `params` and `text` read as empty.
  auto only_code = saved_form_from_json(R"({"code":"native.a.b"})");
  ASSERT_TRUE(only_code);
  EXPECT_EQ(*only_code, coded("native.a.b", ""));
  // Members may come in any order, and an unknown one such as `schema` is skipped rather than
  // refused.
  auto extra = saved_form_from_json(R"({"schema":2,"text":"t","code":"c","params":{"p":"v"}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, coded("c", "t", {{"p", plain("v")}}));
}

TEST(SavedForm, EveryMismatchGivesTheOneMessage) {
  // The last two cases fail inside `params`, one and two levels down, and must still give the same
  // message as a failure at the top, with no trace of the nested name.
  for (std::string_view text : {
           R"({"code":null})", R"({"code":"x","params":null})", R"({"code":"x","params":[]})",
           R"({"code":"x","text":5})", R"({"text":"t"})", "{}", "[]", "5", "true", "null",
           R"({"code":"a","code":"a"})", R"({"code":"a","text":"","text":""})",
           R"({"code":"a","params":{},"params":{}})", R"({"code":"x","params":{"p":5}})",
           R"({"code":"x","params":{"p":{"code":"y","params":{"q":null}}}})"}) {
    auto text_result = saved_form_from_json(text);
    ASSERT_FALSE(text_result) << text;
    // Read from text, the message carries the place after the value.
    EXPECT_EQ(text_result.error(), std::string(saved_form_mismatch) + " at line 1 column " +
                                       std::to_string(std::string_view(text).size()))
        << text;
    // nlohmann keeps a single value for a repeated name, so the parsed value of these texts is a
    // valid coded message and cannot fail. The match relies on duplicates using code "a" followed
    // by another member; a new case written that way would skip the value check too.
    if (std::string_view(text).find("\"code\":\"a\",\"") != std::string_view::npos) continue;  // duplicates
    auto value_result = saved_form_from_value(nlohmann::json::parse(text));
    ASSERT_FALSE(value_result) << text;
    EXPECT_EQ(value_result.error(), saved_form_mismatch) << text;
  }
}

TEST(SavedForm, RepeatedParameterNameKeepsTheLaterValue) {
  auto message = saved_form_from_json(R"({"code":"c","params":{"p":"first","p":"second"}})");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->params.at("p"), plain("second"));
}

TEST(SavedForm, MalformedJsonKeepsTheSyntaxError) {
  auto message = saved_form_from_json(R"({"code":"c",)");
  ASSERT_FALSE(message);
  // The text has 12 characters, so the column is that of the trailing comma, the last one read.
  EXPECT_EQ(message.error(), "EOF while parsing an object at line 1 column 12");
}

TEST(SavedForm, DeepNestingSurvivesEveryWriterAndReader) {
  NativeError message = plain("leaf");
  // Each turn wraps the message so far as `inner`, so "leaf" ends up under six coded messages, the
  // outermost being native.level.5.
  for (int level = 0; level < 6; ++level)
    message = coded("native.level." + std::to_string(level), "text " + std::to_string(level),
                    {{"inner", message}, {"other", plain("o")}});
  for (auto layout : {JsonLayout::compact, JsonLayout::pretty}) {
    auto back = saved_form_from_json(saved_form_to_json(message, layout));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, message);
  }
  nlohmann::json value;
  saved_form_to_value(message, value);
  auto back = saved_form_from_value(value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, message);
}

TEST(SavedForm, NestsInsideRecordsAtTheirIndentation) {
  // "status" is given first but "path" is written first, by map order. The empty `error` is
  // written as null, because only `detailParams` is marked to be left out when empty.
  Failure failure{"r1", {{"status", coded("native.s", "503", {{"n", plain("x")}})}, {"path", plain("/tmp")}}, std::nullopt};
  EXPECT_EQ(write_json_text(failure, JsonLayout::pretty),
            "{\n"
            "  \"revision\": \"r1\",\n"
            "  \"detailParams\": {\n"
            "    \"path\": \"/tmp\",\n"
            "    \"status\": {\n"
            "      \"code\": \"native.s\",\n"
            "      \"params\": {\n"
            "        \"n\": \"x\"\n"
            "      },\n"
            "      \"text\": \"503\"\n"
            "    }\n"
            "  },\n"
            "  \"error\": null\n"
            "}");
  EXPECT_EQ(write_json_text(coded("c", "t"), JsonLayout::pretty),
            "{\n  \"code\": \"c\",\n  \"params\": {},\n  \"text\": \"t\"\n}");
  auto bad = read_json_text<Failure>(R"({"revision":"r","detailParams":{"a":"ok","b":7}})");
  ASSERT_FALSE(bad);
  // Column 46 is the 7 itself, the value that failed, not the end of the 48-character text; the
  // record reader adds the field name before the place.
  EXPECT_EQ(bad.error(), std::string(saved_form_mismatch) + " for field `detailParams` at line 1 column 46");
  // The record reads although `revision` is absent and `error` comes before `detailParams`.
  auto read = read_json_text<Failure>(R"({"error":{"code":"c","text":"t"},"detailParams":{"a":"x"}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->error, std::optional<NativeError>(coded("c", "t")));
}

TEST(SavedForm, CodedMessagesSurviveUnchanged) {
  // Built with the type's own factories instead of the helpers above, and with a "{message}"
  // placeholder in its text, which must come back as it was stored.
  NativeError message = NativeError::coded("native.runtime_pack.download_interrupted", "{message}. Try again",
                                           {{"message", NativeError::plain("timed out")}});
  auto back = saved_form_from_json(saved_form_to_json(message));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, message);
}

}  // namespace
}  // namespace quelby::foundation
