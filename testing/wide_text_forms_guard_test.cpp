// A guard over the redaction's wide texts (UTF-16 and UTF-32): each place that writes a value's
// text wide, or reads text as wide, is listed here with the characters it covers and where the
// others are covered. A form made or read for characters below U+0100 alone (a wide text read as
// bytes with NUL bytes between) leaves a value of Cyrillic, Greek, CJK or emoji whole in that
// form. A new place fails this guard until it is listed so, and a listed one that is gone fails it
// too.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

TEST(WideTextForms, EveryWideTextMadeOrReadIsListedWithTheCharactersItCovers) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const std::string redaction = "host/diagnostics/redaction.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "std::string utf16(std::string_view text, bool big_endian) {"},
       "the UTF-16 writer: every character, a pair of surrogates beyond the basic plane"},
      {{held, "if (auto decoded = foundation::utf8_to_utf16(text)) {"}, "the UTF-16 writer's reading of UTF-8, as above"},
      {{held, "std::string utf32(std::u32string_view scalars, bool big_endian) {"}, "the UTF-32 writer: every character"},
      {{held, "const std::string wide = utf16(value, false);"},
       "UTF-16LE in base64 and in hexadecimal: every character, of the real UTF-16"},
      {{held, "const std::string wide_big = utf16(value, true);"},
       "UTF-16BE in base64 of a value with a character from U+0100 on; below, the wide views read it"},
      {{held, "out.push_back(fold(utf16(value, big_endian)).text);"},
       "UTF-16 of either order written as it stands, as the fold reads it, of a value with a character from U+0100 "
       "on; below, it reads as the value's bytes (add_latin1_bytes_read)"},
      {{held, "out.push_back(fold(utf32(*scalars, big_endian)).text);"},
       "UTF-32 written as it stands, of a value beyond the basic plane; in it, it reads as the UTF-16 above"},
      {{held, ": unit < 0x100;"},
       "the wide views' reading of UTF-16 in base64: below U+0100 only, since nearly every unit of ordinary base64 is "
       "a character; the others are held as the value's UTF-16 base64 of either order"},
      {{redaction, "bool utf16_base64(std::string_view text) {"},
       "the secret pass's telling of PowerShell's encoded command after \"-e\": half its units below U+0100, since "
       "other tools' \"-e\" takes plain words that decode to UTF-16 too; a script mostly of other characters is "
       "left to the held-value search"},
      {{redaction, "utf16_base64(argument)))"}, "the use of the telling above"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      [&](const std::filesystem::path& relative) {
        const std::string name = relative.generic_string();
        return name.starts_with("host/diagnostics/") && !name.ends_with("_test.cpp") && name.find("/fuzz/") == std::string::npos;
      },
      allowed,
      quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        return code.find("utf16") != std::string::npos || code.find("utf32") != std::string::npos ||
               code.find("< 0x100;") != std::string::npos;
      }),
      0, "a wide text made or read, not yet listed with the characters it covers and where the others are",
      quelby::testing::MatchIn::code);
}

}  // namespace
