/*
 * Checks the hexadecimal pair: the round trip over every byte value, then texts that from_hex must
 * refuse.
 */
#include "platform/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelby::platform {
namespace {

TEST(Hex, EveryByteGoesToTwoLowerCaseDigitsAndBack) {
  std::vector<uint8_t> every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<uint8_t>(b));
  const std::string text = to_hex(every);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Byte b's digits start at 2 * b; 0x9f to 0xa1 spans the high digit's step from 9 to a.
  EXPECT_EQ(text.substr(0x9f * 2, 6), "9fa0a1");
  EXPECT_EQ(text.substr(496), "f8f9fafbfcfdfeff");
  EXPECT_EQ(from_hex(text), every);
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
}

TEST(Hex, TextThatIsNotLowerCaseHexOfWholeBytesIsRefused) {
  struct Case {
    std::string text;
    const char* why;
  };
  // Characters just outside the accepted ranges catch a bound off by one. The zero byte needs the
  // explicit length, since a literal alone would end at it; "\x80" stands apart from "0" because a
  // hex escape takes every hex digit that follows.
  const std::vector<Case> cases = {
      {"abc", "an odd length"},
      {"0A", "an upper-case digit"},
      {"0g", "a letter past f"},
      {"g0", "a letter past f first"},
      {"/0", "the character before 0"},
      {"0:", "the character after 9"},
      {"`0", "the character before a"},
      {" 0", "a space"},
      {std::string("0\0", 2), "a zero byte"},
      {"0\xff", "a byte of 255"},
      {"\x80" "0", "a byte past 127"},
      {"00112233445566778899aabbccddeefx", "one bad character at the end of a long text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_hex(c.text), std::nullopt) << c.why;
  }
}

}  // namespace
}  // namespace quelby::platform
