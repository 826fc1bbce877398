/*
 * Checks the helper's line format in both directions without any descriptor, by calling the parser
 * and the serialiser directly on in-memory text. Reading is covered by a table of lines and by
 * inputs around the nesting limit, writing by exact comparison of the bytes produced. The tests
 * share no state and can run in any order.
 */
#include "panestream-helper/line_protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

namespace quelby::panestream {
namespace {

using nlohmann::json;

TEST(LineProtocolTest, ReadingCommandLines) {
  struct Case {
    std::string line;
    LineKind kind;
    std::string name;
  };
  // `name` counts only in the command rows. "\xFF" first becomes a replacement character, which
  // starts no JSON value, and 1e999 is refused by the parser because it overflows a double.
  const std::vector<Case> cases = {
      {"", LineKind::empty, ""},
      {" \t\r\n", LineKind::empty, ""},
      {"\xE3\x80\x80", LineKind::empty, ""},  // ideographic space
      {R"({"cmd":"ping"})", LineKind::command, "ping"},
      {R"(  {"cmd":"ping"}  )" "\r\n", LineKind::command, "ping"},
      {R"({"cmd":"a","cmd":"b"})", LineKind::command, "b"},
      {R"({"cmd":""})", LineKind::command, ""},
      {R"({"cmd":"ping"}x)", LineKind::bad_request, ""},
      {R"({"cmd":"ping"}{})", LineKind::bad_request, ""},
      {R"({"cmd":"ping",})", LineKind::bad_request, ""},
      {R"({"cmd":"\ud800"})", LineKind::bad_request, ""},  // a lone surrogate is no text
      {R"({"cmd":1e999})", LineKind::bad_request, ""},
      {"[]", LineKind::bad_request, ""},
      {"null", LineKind::bad_request, ""},
      {R"({"cmd":true})", LineKind::bad_request, ""},
      {"\xFF", LineKind::bad_request, ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, since the parser writes both outputs only for a command and would
    // otherwise leave the previous case's values in place.
    json object;
    std::string name;
    EXPECT_EQ(parse_command_line(c.line, object, name), c.kind) << c.line;
    if (c.kind == LineKind::command) {
      EXPECT_EQ(name, c.name) << c.line;
      EXPECT_TRUE(object.is_object());
    }
  }
}

TEST(LineProtocolTest, NestingLimit) {
  // The outer object counts as one level, so `depth - 1` arrays give exactly `depth` levels.
  auto nested = [](int depth) { return R"({"cmd":"x","a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; };
  json object;
  std::string name;
  EXPECT_EQ(parse_command_line(nested(command_nesting_limit), object, name), LineKind::command);
  // The parser's depth starts at 0, so 128 levels reach depth 127 and pass, while the 129th
  // container arrives at depth 128 and is refused.
  EXPECT_EQ(parse_command_line(nested(command_nesting_limit + 1), object, name), LineKind::bad_request);
  // Parsing stops at the 129th bracket; the rest is never read.
  EXPECT_EQ(parse_command_line(std::string(100000, '['), object, name), LineKind::bad_request);
}

TEST(LineProtocolTest, WritingOutputLines) {
  const json value = {{"type", "t"},  {"_", 1},    {"Z", 2},     {"a", 1.0},
                      {"b", 0.1},     {"c", -2.5}, {"d", 1e300}, {"e", std::numeric_limits<double>::quiet_NaN()},
                      {"f", std::numeric_limits<double>::infinity()}, {"\xC3\xA9", "\xC3\xA9\n"},
                      {"g", json::array()}, {"h", nullptr}};
  // Byte order puts "Z" (0x5A) before "_" (0x5F), then the lower-case letters, then "\xC3\xA9".
  // The line feed inside the string is escaped, so the only raw one ends the line.
  EXPECT_EQ(serialize_line(value),
            "{\"Z\":2,\"_\":1,\"a\":1.0,\"b\":0.1,\"c\":-2.5,\"d\":1e+300,\"e\":null,\"f\":null,\"g\":[],\"h\":null,"
            "\"type\":\"t\",\"\xC3\xA9\":\"\xC3\xA9\\n\"}\n");
  // Text that is not UTF-8 never stops a line from going out.
  EXPECT_EQ(serialize_line({{"error", std::string("a\xFF")}}), "{\"error\":\"a\xEF\xBF\xBD\"}\n");
}

}  // namespace
}  // namespace quelby::panestream
