/*
 * These tests run the UTF-8 and UTF-16 helpers against fixed inputs, with ill-formed text written
 * as escaped bytes. One table drives lossy decoding, lossy repair and the validity check together,
 * so the three must agree on each input. The other tests pin strict error texts, cuts by scalar
 * count, trimming, and surrogate handling in both conversion directions.
 */
#include "host/foundation/unicode.hpp"

#include <gtest/gtest.h>

namespace quelby::foundation {
namespace {

TEST(Unicode, LossyDecodingReplacesMaximalSubparts) {
  // The examples of the Unicode standard's recommended practice (U+FFFD per maximal subpart).
  const std::pair<std::string_view, std::u32string_view> cases[] = {
      {"abc", U"abc"},
      {"\xc3\xa9", U"é"},
      {"\x80", U"\uFFFD"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},
      {"\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98", U"\uFFFD"},
      {"\xf0\x9f\x98\x80", U"😀"},
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xe1\x80\x41", U"\uFFFDA"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xff\xfe", U"\uFFFD\uFFFD"},
  };
  for (const auto& [bytes, scalars] : cases) {
    EXPECT_EQ(decode_utf8_lossy(bytes), scalars);
    std::string expected;
    for (char32_t c : scalars) append_utf8(expected, c);
    EXPECT_EQ(utf8_lossy(bytes), expected);
    // Validity is read off the expected scalars, so no case may hold a correctly encoded U+FFFD:
    // it would be valid input, yet expected to fail.
    EXPECT_EQ(is_valid_utf8(bytes), scalars.find(U'\uFFFD') == std::u32string_view::npos);
  }
}

TEST(Unicode, StrictDecodingNamesTheBadSequence) {
  EXPECT_EQ(decode_utf8("a\xc3\xa9").value(), U"aé");
  EXPECT_EQ(decode_utf8("ab\xc3\x28").error(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(decode_utf8("ab\xe2\x82").error(), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(decode_utf8("\xff").error(), "invalid utf-8 sequence of 1 bytes from index 0");
  // E0 A0 is a sound start of a three-byte sequence that 41 breaks, so both bytes count as bad.
  EXPECT_EQ(decode_utf8("\xe0\xa0\x41").error(), "invalid utf-8 sequence of 2 bytes from index 0");
}

TEST(Unicode, CutsByScalarValues) {
  const std::string text = "aé😀b";
  // The text takes 1 + 2 + 4 + 1 = 8 bytes, so a count of bytes would fail here.
  EXPECT_EQ(scalar_count(text), 4u);
  EXPECT_EQ(first_scalars(text, 0), "");
  EXPECT_EQ(first_scalars(text, 2), "aé");
  EXPECT_EQ(first_scalars(text, 3), "aé😀");
  EXPECT_EQ(first_scalars(text, 10), text);
}

TEST(Unicode, TrimsWhiteSpaceOfTheUnicodeProperty) {
  EXPECT_EQ(trim_unicode_white_space(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000 x y\u3000 "), "x y");
  // Zero-width space and the byte-order mark are not white space.
  EXPECT_EQ(trim_unicode_white_space("\u200bx\ufeff"), "\u200bx\ufeff");
  EXPECT_EQ(trim_unicode_white_space_start("  é  "), "é  ");
  EXPECT_EQ(trim_unicode_white_space_end("  é\u00a0"), "  é");
  EXPECT_EQ(trim_unicode_white_space(" \u3000 "), "");
  EXPECT_EQ(trim_unicode_white_space_end("x\xa0"), "x\xa0");  // a broken sequence is not trimmed
}

TEST(Unicode, Utf16Conversions) {
  EXPECT_EQ(utf16_to_utf8(u"aé😀").value(), "aé😀");
  EXPECT_EQ(utf8_to_utf16("aé😀").value(), u"aé😀");
  const std::u16string lone_high = {u'a', 0xD800, u'b'};
  const std::u16string lone_low = {0xDC00};
  // Both halves of a pair are present but low before high, so neither joins and each gets its own
  // replacement.
  const std::u16string reversed = {0xDE00, 0xD83D};
  EXPECT_EQ(utf16_to_utf8(lone_high).error(), "invalid utf-16: lone surrogate found");
  EXPECT_EQ(utf16_to_utf8_lossy(lone_high), "a\uFFFDb");
  EXPECT_EQ(utf16_to_utf8_lossy(lone_low), "\uFFFD");
  EXPECT_EQ(utf16_to_utf8_lossy(reversed), "\uFFFD\uFFFD");
  // These bytes would spell the surrogate U+D800, which UTF-8 may not encode.
  EXPECT_FALSE(utf8_to_utf16("\xed\xa0\x80"));
  EXPECT_EQ(utf8_to_utf16_lossy("a\xc0"), u"a\uFFFD");
}

}  // namespace
}  // namespace quelby::foundation
