// A guard over the held-value search's folded view: each place where it reads characters of the
// text as the one byte an escape or a list item stands for is listed here with why a held value's
// own characters are not read so. A value's text read as a byte where it stands after a break a
// program put inside it (pieces of it joined in a program's source, a mark inside a long word)
// matches no held text, and the rest of the value after the break stays. A new reading fails this
// guard until it is listed so, and a listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

TEST(FoldByteReadings, EveryByteTheFoldReadsFromTheTextIsListedWithWhyAValueIsNotReadSo) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "keep_byte(static_cast<char>(scalar), at, at + length)"},
       "\"\\u00XX\": begun by a backslash, which the host's values never hold; the base85 forms that do are read whole "
       "in the unwrapped view"},
      {{held, "for (const char byte : bytes) keep_byte(byte, at, at + length)"},
       "\"\\uXXXX\" of a character from U+0080 on (a surrogate pair's two escapes as one), as its UTF-8: begun by a "
       "backslash, as above"},
      {{held, "hex_digit(text[at + 3])), at, at + 4)"}, "\"\\xXX\": begun by a backslash, as above"},
      {{held, "keep_byte(static_cast<char>(value & 0xFF), at, end)"}, "octal \"\\217\": begun by a backslash, as above"},
      {{held, "hex_digit(text[at + 3])), at, end)"},
       "\"0xXX\": only an item of a list (what ends an item after it) where a word starts, never where a break inside "
       "a word leaves it (word_goes_on_at): a value's own \"0xb2L\" is none"},
      {{held, "keep_byte(static_cast<char>(value < 0 ? value + 256 : value), at, end)"},
       "a number of a list: only inside one a bracket opened and digits, commas and blanks keep, which a value's "
       "other characters end"},
      {{held, "hex_digit(text[at + 1])), at, at + 2)"},
       "a registry export's hex pair: only after \"=hex:\" and while hex pairs and commas follow"},
      {{held, "for (const char byte : entity->first) keep_byte(byte, at, at + entity->second)"},
       "an entity (a byte up to 0xFF, a character's UTF-8 above): begun by \"&\", which the host's values never hold"},
      {{held, "hex_digit(low)), at, at + 3)"},
       "\"%XX\" and \"=XX\": begun by \"%\" or \"=\", which the host's values hold only as base64's padding at their end"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, [&](const std::filesystem::path& relative) { return relative.generic_string() == held; }, allowed,
      quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        return code.find("keep_byte(") != std::string::npos && code.find("auto keep_byte") == std::string::npos;
      }),
      0, "a reading of text as a byte, not yet listed with why a held value's own characters after a break inside it are not read so",
      quelby::testing::MatchIn::code);
}

}  // namespace
