#include "host/clients/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelby::clients {
namespace {

// An answer nested far deeper than any real one is refused as it is read: what a caller does with
// a value (print it, copy it, compare it) walks it by recursion, and a deep enough one ends the
// program on its stack.
TEST(ReadWholeJson, RefusesAnswersNestedBeyondAnyRealOne) {
  const std::size_t deep = 200000;
  const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
  std::string objects;
  objects.reserve(deep * 6 + 1);
  for (std::size_t i = 0; i < deep; ++i) objects += "{\"a\":";
  objects += "1" + std::string(deep, '}');
  for (const std::string& text : {arrays, objects}) {
    auto value = read_whole_json(text);
    if (value) (void)value->dump();
    EXPECT_FALSE(value);
  }
  auto ordinary = read_whole_json(R"({"a": [[{"b": [1, 2]}]]})");
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(ordinary->dump(), R"({"a":[[{"b":[1,2]}]]})");
}

// Answers read leniently (null when not JSON) are bounded the same way: a daemon or coordinator
// answer nested beyond any real one is no answer, not the end of the program.
TEST(JsonOrNull, TakesAnAnswerNestedBeyondAnyRealOneForNoAnswer) {
  const std::size_t deep = 200000;
  const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
  const std::string wrapped = "{\"auth_state\":" + arrays + "}";
  for (const std::string& text : {arrays, wrapped}) {
    const nlohmann::json value = json_or_null(text);
    EXPECT_TRUE(value.is_null()) << value.type_name();
  }
  EXPECT_EQ(json_or_null(R"({"a": [1, {"b": null}]})").dump(), R"({"a":[1,{"b":null}]})");
  EXPECT_TRUE(json_or_null("{\"a\": 1} x").is_null());
}

TEST(ReadWholeJson, NamesThePlaceOfAnErrorWithoutQuotingTheText) {
  auto value = read_whole_json("{\"token\": \"s3cret-value\" x}");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().find("s3cret"), std::string::npos) << value.error();
}

}  // namespace
}  // namespace quelby::clients
