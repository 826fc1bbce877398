// A guard over the redaction's wide texts (UTF-16 and UTF-32): each place that writes a value's
// text wide, or reads text as wide, is listed here with the characters it covers and where the
// others are covered. A form made or read for characters below U+0100 alone (a wide text read as
// bytes with NUL bytes between) leaves a value of Cyrillic, Greek, CJK or emoji whole in that
// form. A new place fails this guard until it is listed so, and a listed one that is gone fails it
// too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

// The redaction's shipped sources (its fuzz driver writes forms of its own to feed it).
bool is_redaction_source(const std::filesystem::path& relative) {
  const std::string name = relative.generic_string();
  return name.starts_with("host/diagnostics/") && !name.ends_with("_test.cpp") && name.find("/fuzz/") == std::string::npos;
}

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
       "the secret pass's telling of PowerShell's encoded command after \"-e\": half its units below U+0100, or a "
       "script of one language beyond Latin-1 (one_script_utf16), since other tools' \"-e\" takes plain words that "
       "decode to UTF-16 too and those mix scripts at once"},
      {{redaction, "bool one_script_utf16(const std::vector<std::uint8_t>& bytes) {"},
       "every character of the plane and beyond it (surrogate pairs read), of one script besides the shared signs, "
       "at least eight of them; fewer are left to the held-value search"},
      {{redaction, "#include <unicode/utf16.h>"}, "the surrogate pairs the telling above reads"},
      {{redaction, "return wide * 4 >= bytes->size() || one_script_utf16(*bytes);"}, "the use of the telling above"},
      {{redaction, "std::vector<std::size_t> logged_utf16_nuls(std::string_view text) {"},
       "UTF-16 a log escaped, read for the patterns as the raw UTF-16 is: characters below U+0100 (a unit's high byte "
       "a NUL); a unit from U+0100 on is two bytes of another character's, which the held-value search reads through "
       "the log's byte escapes as the value's UTF-16 form"},
      {{redaction, "const std::vector<std::size_t> escaped = logged_utf16_nuls(text);"}, "the use of the reading above"},
      {{redaction, "utf16_base64(argument)))"}, "the use of the telling above"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      is_redaction_source,
      allowed,
      quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        return code.find("utf16") != std::string::npos || code.find("utf32") != std::string::npos ||
               code.find("< 0x100;") != std::string::npos;
      }),
      0, "a wide text made or read, not yet listed with the characters it covers and where the others are",
      quelby::testing::MatchIn::code);
}

// Every making of valid UTF-8 in the redaction's sources is listed with why no held value's wide
// text is lost by it: a value's UTF-16 or UTF-32 text of characters from U+0100 on is mostly bytes
// that are no UTF-8, so a search that only sees the text after it was made valid misses it. A
// report's or a log's text is made valid by held_searched_valid_text (the search first, on the
// bytes as they are); a new place that makes a text valid fails here until it is listed so.
TEST(WideTextForms, EveryTextMadeValidUtf8IsSearchedForHeldValuesFirstOrHoldsNone) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const std::string redaction = "host/diagnostics/redaction.cpp";
  const std::string probes = "host/diagnostics/report_probes.cpp";
  const std::string setup = "host/diagnostics/setup_diagnostics.cpp";
  const std::string delivery = "host/diagnostics/delivery.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "return foundation::utf8_lossy(searched);"}, "held_searched_valid_text: after the search of the bytes as they were"},
      {{redaction, "std::string valid_text(std::string_view text) { return foundation::utf8_lossy(text); }"},
       "the name patterns' own making, used below"},
      {{redaction, "const std::string text = valid_text(input);"},
       "the credentials in addresses: a name pattern's reading; the held values were searched before by its callers"},
      {{redaction, "RedactedText current = without_nul_bytes(valid_text(input), offset);"},
       "the secret pass: every caller searched the held values first (held_searched_valid_text or a valid text)"},
      {{redaction, "std::string trimmed(foundation::trim_unicode_white_space(foundation::utf8_lossy(given)));"},
       "a computer's name to look for, no report text"},
      {{redaction, "user_pattern = Pattern::compile(\"\\\\b\" + escape_pattern_text(foundation::utf8_lossy(user_name)) + \"\\\\b\");"},
       "the account's name to look for, no report text"},
      {{redaction, "const std::string home_text = foundation::utf8_lossy(home);"}, "the home folder to look for, no report text"},
      {{probes, "report.append(foundation::utf8_lossy(content));"},
       "a section's text: tails already searched and made valid, or the host's own lines; the whole report is "
       "searched again after"},
      {{probes, "joined = foundation::utf8_lossy(std::string_view(searched.text).substr(0, searched.offset));"},
       "a turned-over copy's last part joined to its log's first line: searched joined as written first"},
      {{probes, "joined += foundation::utf8_lossy(std::string_view(searched.text).substr(searched.offset));"}, "the same, the log's part"},
      {{setup, "std::u32string scalars = foundation::decode_utf8_lossy(text);"}, "blanks collapsed in a one-line detail, no search"},
      {{delivery, "body[\"app_version\"] = foundation::utf8_lossy(app_version);"}, "the build's own version"},
      {{delivery, "body[\"host_id\"] = host_id ? nlohmann::json(foundation::utf8_lossy(*host_id)) : nlohmann::json(nullptr);"},
       "the host's identifier, checked for its form"},
      {{delivery, "std::string shown = foundation::utf8_lossy(file.string());"}, "the path of the saved report"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      is_redaction_source,
      allowed,
      quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        if (code.find("utf8_lossy(") != std::string::npos) return true;
        for (std::size_t at = code.find("valid_text("); at != std::string::npos; at = code.find("valid_text(", at + 1))
          if (at == 0 || code[at - 1] != '_') return true;
        return false;
      }),
      0, "a text made valid UTF-8, not yet listed with why no held value's wide text is lost by it (search the bytes "
         "first: held_searched_valid_text)",
      quelby::testing::MatchIn::code);
}

}  // namespace
