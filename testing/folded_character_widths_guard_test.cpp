// A guard over the widths the held-value search assumes of a character the fold reads. A look
// beside a marker reads a bounded number of solid bytes (held_secrets.cpp's SolidBytes), counted
// as widest_written_character a character: every reading of the fold is listed here with the
// most solid bytes it takes for one byte it reads, and every reading that passes over any number
// of characters (a character reference's padding zeros, characters that show nothing) names the
// place where SolidBytes passes over the same, so no padding makes a character wider than the
// look counts. A new reading fails this guard until its width is given, and a listed one that is
// gone fails it too.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

TEST(FoldedCharacterWidths, EveryReadingOfTheFoldHasAWidthTheLookBesideAMarkerCounts) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "keep_byte(static_cast<char>(scalar), at, at + length)"}, "\"\\u005b\": six bytes a byte"},
      {{held, "for (const char byte : bytes) keep_byte(byte, at, at + length)"},
       "\"\\uXXXX\" of a character from U+0080 on: six bytes for two or three, twelve (a surrogate pair) for four"},
      {{held, "hex_digit(text[at + 3])), at, at + 4)"}, "\"\\xXX\": four bytes"},
      {{held, "keep_byte(static_cast<char>(value & 0xFF), at, end)"}, "octal \"\\217\": four bytes at most"},
      {{held, "hex_digit(text[at + 3])), at, end)"}, "\"0xXX,\": five bytes"},
      {{held, "keep_byte(static_cast<char>(value < 0 ? value + 256 : value), at, end)"},
       "a number of a list (\"-113,\"): three digits and a sign at most, and a comma: five bytes"},
      {{held, "hex_digit(text[at + 1])), at, at + 2)"}, "a registry export's hex pair: two bytes and a comma"},
      {{held, "for (const char byte : entity->first) keep_byte(byte, at, at + entity->second)"},
       "an entity: \"&#x\", at most seven digits besides its padding zeros and \";\", ten bytes for a character's "
       "four, six for one byte (\"&#x5b;\"); its padding is passed over below"},
      {{held, "hex_digit(low)), at, at + 3)"}, "\"%XX\" and \"=XX\": three bytes"},
      {{held, "while (at < text.size() && text[at] == '0') ++at;"},
       "a character reference's padding zeros, read at any count (as a browser does) and counted by "
       "reference_padding, whose zeros SolidBytes passes over"},
      {{held, "} else if (const std::size_t padding = reference_padding(text.substr(at))) {"},
       "SolidBytes: a reference's padding zeros are no solid bytes"},
      {{held, "if (const std::size_t invisible = invisible_or_blank(text.substr(at))) {"},
       "characters that show nothing or stand as blanks, passed over at any count inside a word; SolidBytes "
       "passes over the same (the next entry)"},
      {{held, "} else if (const std::size_t invisible = invisible_or_blank(text.substr(at))) {"},
       "SolidBytes: characters that show nothing or stand as blanks are no solid bytes"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, [&](const std::filesystem::path& relative) { return relative.generic_string() == held; }, allowed,
      quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        return (code.find("keep_byte(") != std::string::npos && code.find("auto keep_byte") == std::string::npos) ||
               code.find("== '0') ++at") != std::string::npos || code.find("= invisible_or_blank(") != std::string::npos ||
               code.find("= reference_padding(") != std::string::npos;
      }),
      0, "a reading of the fold without the most solid bytes it takes a byte, or a run it passes over at any length that "
         "SolidBytes counts",
      quelby::testing::MatchIn::code);
}

}  // namespace
