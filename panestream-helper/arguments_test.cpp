#include "panestream-helper/arguments.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quelby::panestream {
namespace {

using nlohmann::json;

TEST(ArgumentsTest, IdsAndCounts) {
  struct Case {
    json value;
    std::optional<std::int64_t> integer;
  };
  const std::vector<Case> cases = {
      {json(7), 7},
      {json(-3), -3},
      {json(2.9), 2},
      {json(-2.9), -2},
      {json(true), 1},
      {json(false), 0},
      {json(1e300), std::numeric_limits<std::int64_t>::max()},
      {json(-1e300), std::numeric_limits<std::int64_t>::min()},
      {json(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {json(std::numeric_limits<double>::infinity()), std::nullopt},
      {json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {json("5"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    const json command = {{"cmd", "x"}, {"id", c.value}};
    EXPECT_EQ(read_integer(command, "id"), c.integer) << c.value.dump();
    EXPECT_EQ(read_count(command, "id", 1280), c.integer.value_or(1280)) << c.value.dump();
    const auto id = read_required_id(command, "id");
    EXPECT_EQ(id.has_value(), c.integer.has_value());
    if (c.integer) {
      EXPECT_EQ(*id, static_cast<std::uint32_t>(*c.integer));
    }
    EXPECT_EQ(read_optional_id(command, "id"), c.integer ? static_cast<std::uint32_t>(*c.integer) : 0u);
  }
  EXPECT_EQ(read_required_id({{"cmd", "x"}}, "id"), std::nullopt);
  EXPECT_EQ(read_required_id({{"id", 0x1'0000'0005LL}}, "id"), 5u);  // the low 32 bits
  EXPECT_EQ(read_required_id({{"id", -1}}, "id"), 0xFFFF'FFFFu);
  EXPECT_EQ(read_count({{"cmd", "x"}}, "fps", 30), 30);
}

TEST(ArgumentsTest, Flags) {
  struct Case {
    json value;
    bool flag;
  };
  const std::vector<Case> cases = {
      {json(true), true}, {json(false), false}, {json(1), true},   {json(0), false},  {json(-2), true},
      {json(0.0), false}, {json(0.5), true},    {json("1"), false}, {json(nullptr), false},
      {json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_flag({{"on", c.value}}, "on"), c.flag) << c.value.dump();
  EXPECT_FALSE(read_flag({{"cmd", "x"}}, "on"));
}

TEST(ArgumentsTest, Texts) {
  struct Case {
    json value;
    std::size_t limit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json("abc"), 256, "abc"},
      {json(nullptr), 256, ""},
      {json(42), 256, "42"},
      {json(1.5), 256, "1.5"},
      {json(true), 256, "true"},
      {json::array({1, "a"}), 256, R"([1,"a"])"},
      {json(std::string("a\0b\0", 4)), 256, "ab"},
      {json(std::string(300, 'x')), 256, std::string(256, 'x')},
      {json(std::string(70, 'y')), clipboard_text_limit, std::string(64, 'y')},
      // Characters, not bytes: three-byte characters are kept whole.
      {json("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"), 2, "\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text({{"request_id", c.value}}, "request_id", c.limit), c.text) << c.value.dump();
  }
  EXPECT_EQ(read_text({{"cmd", "x"}}, "request_id"), "");
}

}  // namespace
}  // namespace quelby::panestream
