// Held values in the forms whose reading has a bound of length or of character range: a value's
// bytes inside a long base58 word (a key blob, an export of a wallet), its text in UTF-32 and
// UTF-16 of either byte order written in base64, alone or inside a longer base64 text, with
// characters of every range (Latin-1, Cyrillic, Greek, CJK, emoji beyond the basic plane).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/diagnostics/report_probes.hpp"
#include "host/diagnostics/tool_forms_for_tests.hpp"
#include "host/foundation/unicode.hpp"
#include "testing/encodings.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::diagnostics {
namespace {
namespace wide_and_long_held_forms {

using quelby::testing::test_base58;
using quelby::testing::test_base64;

// Values as a person or a program chooses them, of every range of characters; each at least the
// bytes a held value needs.
const std::vector<std::string>& values() {
  static const std::vector<std::string> out = {
      "sess_Q2hv3kLm9PzX7wYtR4",         // ASCII
      "pw-9Kq2Lm7Xz",                   // ASCII, as short as a held value goes: its UTF-16 base64 is 32 characters
      "clé-privée-ÿ-1234",              // Latin-1's letters
      "пароль-Секрет-2024",             // Cyrillic
      "κωδικός-πρόσβασης",              // Greek
      "钥匙密码很长的秘密",              // CJK: three bytes a character in UTF-8, two in UTF-16
      "\xF0\x9F\x94\x91\xF0\x9F\x94\x92-key-\xF0\x9F\x97\x9D-99",  // beyond the basic plane: surrogate pairs in UTF-16
  };
  return out;
}

enum class Order { little, big };

void put_unit(std::string& out, std::uint32_t unit, std::size_t bytes, Order order) {
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::size_t shift = order == Order::little ? 8 * i : 8 * (bytes - 1 - i);
    out.push_back(static_cast<char>((unit >> shift) & 0xFF));
  }
}

std::string utf32(std::string_view text, Order order) {
  std::string out;
  const std::u32string scalars = foundation::decode_utf8(text).value();
  for (char32_t scalar : scalars) put_unit(out, scalar, 4, order);
  return out;
}

std::string utf16(std::string_view text, Order order) {
  std::string out;
  const std::u16string units = foundation::utf8_to_utf16(text).value();
  for (char16_t unit : units) put_unit(out, unit, 2, order);
  return out;
}

// Whether any piece of `piece` characters of the written text within [first, last), one that
// stands once in it, is left in the redacted text; the first such goes to `kept`.
bool piece_kept(const std::string& written, const std::string& out, std::size_t first, std::size_t last,
                std::size_t piece, std::string& kept) {
  for (std::size_t at = first; at + piece <= last; ++at) {
    const std::string part = written.substr(at, piece);
    if (written.find(part) != at || written.rfind(part) != at) continue;
    if (out.find(part) != std::string::npos) {
      kept = part;
      return true;
    }
  }
  return false;
}

// Base58 of bytes of any length, ten digits a division of the whole number (the test's own
// long division by 58 a byte is quadratic, too slow for a blob of tens of kilobytes).
std::string long_base58(std::string_view bytes) {
  constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  std::string reversed;
  constexpr BN_ULONG ten_digits = 430804206899405824ULL;  // 58^10
  while (n && !BN_is_zero(n)) {
    BN_ULONG rest = BN_div_word(n, ten_digits);
    for (int i = 0; i < 10; ++i, rest /= 58) reversed.push_back(alphabet[rest % 58]);
  }
  BN_free(n);
  while (!reversed.empty() && reversed.back() == '1') reversed.pop_back();
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && bytes[i] == '\0'; ++i) out.push_back('1');
  out.append(reversed.rbegin(), reversed.rend());
  return out;
}

// A value's bytes inside a long base58 word: the word is one number, read whole up to a bound and
// past it by the bytes its ends decide (a header or a trailer of a few dozen bytes beside the value).
TEST(WideAndLongHeldForms, AValueInsideABase58WordOfAnyLengthGoes) {
  const std::vector<std::string> texts = held_secret_texts(values());
  std::mt19937_64 random(5858);
  struct Row {
    const char* name;
    std::size_t before, after;
  };
  for (const Row& row : {Row{"a short word (a version byte and a checksum)", 1, 4}, Row{"a blob of 300 bytes", 150, 150},
                         Row{"a blob of 2,000 bytes", 1000, 1000}, Row{"a blob of 8 KB", 4000, 4000},
                         Row{"a blob of 13 KB, the value in its middle", 6500, 6500},
                         Row{"a blob of 90 KB, the value in its middle", 45'000, 45'000},
                         Row{"the value at a long blob's start", 0, 3000}, Row{"the value at a long blob's end", 3000, 0},
                         Row{"the value first in a 40 KB blob", 0, 40'000}, Row{"behind a 40-byte header of a 40 KB blob", 40, 40'000},
                         Row{"the value last in a 40 KB blob", 40'000, 0}, Row{"before a 40-byte trailer ending a 40 KB blob", 40'000, 40}})
    for (const std::string& value : values()) {
      std::string bytes;
      for (std::size_t i = 0; i < row.before; ++i) bytes.push_back(static_cast<char>(1 + random() % 255));
      bytes += value;
      for (std::size_t i = 0; i < row.after; ++i) bytes.push_back(static_cast<char>(random() % 256));
      const std::string word = long_base58(bytes);
      if (bytes.size() < 200) {
        ASSERT_EQ(word, test_base58(bytes));
      }
      const std::string written = "exported key: " + word + " (base58)\n";
      std::string out = written;
      redact_held_secret_texts(out, texts);
      std::string kept;
      // Of a long word, pieces at a few places (every place would cost the word's length squared).
      if (word.size() > 4000) {
        for (std::size_t at : {std::size_t{0}, word.size() / 4, word.size() / 2, word.size() - 16})
          if (out.find(word.substr(at, 16)) != std::string::npos) kept = word.substr(at, 16);
        EXPECT_TRUE(kept.empty()) << row.name << ", a word of " << word.size() << " characters holding \"" << value << "\": kept " << kept;
        continue;
      }
      EXPECT_FALSE(piece_kept(written, out, 14, 14 + word.size(), 16, kept))
          << row.name << ", a word of " << word.size() << " characters holding \"" << value << "\": kept " << kept;
    }
}

// A value's bytes with a trailer behind them in base58, glued to other characters of the alphabet
// before and after (an identifier's letters, two words without a blank): the run read whole is
// another number, and the value's digits are found as the ones every such number starts with.
TEST(WideAndLongHeldForms, AValuesBase58WithATrailerGluedToOtherBase58CharactersGoes) {
  const std::vector<std::string> texts = held_secret_texts(values());
  std::mt19937_64 random(5859);
  struct Row {
    const char* name;
    std::string version;
    std::size_t trailer;
  };
  for (const Row& row : {Row{"a checksum behind", "", 4}, Row{"a public key behind", "", 32},
                         Row{"a wallet import form", "\x80", 4}, Row{"a compressed wallet import form", "\x80", 5}})
    for (const std::string& value : values()) {
      std::string bytes = row.version + value;
      for (std::size_t i = 0; i < row.trailer; ++i) bytes.push_back(static_cast<char>(random() % 256));
      const std::string word = test_base58(bytes);
      for (const auto& [before, after] : {std::pair<std::string, std::string>{"idK", "zz9"}, {"", "Q"}, {"2x", ""}}) {
        const std::string written = "key=" + before + word + after + " end\n";
        std::string out = written;
        redact_held_secret_texts(out, texts);
        // The digits the value decides: those before the trailer's, less a few a carry may reach.
        const std::size_t decided = word.size() - (row.trailer * 137 + 99) / 100 - 2;
        std::string kept;
        EXPECT_FALSE(piece_kept(written, out, 4 + before.size(), 4 + before.size() + decided, 16, kept))
            << row.name << ", glued as \"" << before << "\" + word + \"" << after << "\", \"" << value << "\": kept " << kept;
      }
    }
}

// A value's text in UTF-32 or UTF-16 of either byte order, then base64 (iconv -t UTF-32BE | base64,
// Java's and .NET's big-endian Unicode, a BOM first), alone and inside a longer text written whole
// in base64, at each of the three places the value can start in its groups.
TEST(WideAndLongHeldForms, AValuesWideTextInBase64GoesWhateverItsCharactersAndByteOrder) {
  const std::vector<std::string> texts = held_secret_texts(values());
  std::mt19937_64 random(3216);
  struct Width {
    const char* name;
    std::string (*encode)(std::string_view, Order);
  };
  struct Around {
    const char* name;
    std::size_t bytes;
    bool bom;
  };
  for (const Width& width : {Width{"UTF-32", utf32}, Width{"UTF-16", utf16}})
    for (const Order order : {Order::little, Order::big})
      for (const Around& around : {Around{"alone", 0, false}, Around{"after a BOM", 0, true},
                                   Around{"inside 40 bytes of text", 40, false}, Around{"inside 41 bytes of text", 41, false},
                                   Around{"inside 42 bytes of text", 42, false}, Around{"inside 600 bytes of text", 600, false}})
        for (const std::string& value : values()) {
          std::string before, after;
          for (std::size_t i = 0; i < around.bytes; ++i) {
            before.push_back(static_cast<char>('a' + random() % 26));
            after.push_back(static_cast<char>('a' + random() % 26));
          }
          if (around.bom) before = width.encode("\xEF\xBB\xBF", order);
          const std::string wide = width.encode(value, order);
          const std::string written = "blob=" + test_base64(before + wide + after, false, true) + "\n";
          std::string out = written;
          redact_held_secret_texts(out, texts);
          // The characters only the value's bits decide.
          const std::size_t first = 5 + (8 * before.size() + 5) / 6, last = 5 + 8 * (before.size() + wide.size()) / 6;
          std::string kept;
          EXPECT_FALSE(piece_kept(written, out, first, last, 8, kept))
              << width.name << (order == Order::little ? "LE" : "BE") << " in base64, " << around.name << ", \"" << value
              << "\": kept " << kept << " of " << written;
        }
}

// A value's text in UTF-16 or UTF-32 of either byte order written as it stands, not encoded (a
// log, a transcript or a registry export Windows programs write in UTF-16LE), as iconv writes it:
// of every range of characters, not only those below U+0100 whose wide text is the value's bytes
// with NUL bytes between. Nothing of the lines beside it goes with it.
TEST(WideAndLongHeldForms, AValuesWideTextWrittenAsItStandsGoesWhateverItsCharacters) {
  if (!test_support::tool_present("iconv")) GTEST_SKIP() << "iconv is not on this machine's PATH; the forms are made by the real tool";
  const std::filesystem::path folder = quelby::testing::make_temp_dir("quelby-wide-forms");
  const std::vector<std::string> texts = held_secret_texts(values());
  const std::string before = "2026-12-17T09:31:24Z settings read from the state file\nthe saved text: ";
  const std::string after = " and the next line follows\n2026-12-17T09:31:25Z GET /healthz 200 in 3 ms\n";
  for (const char* encoding : {"UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE"})
    for (const std::string& value : values()) {
      const std::optional<std::string> wide =
          test_support::tool_output(folder, std::string("iconv -f UTF-8 -t ") + encoding, value);
      ASSERT_TRUE(wide.has_value()) << encoding;
      const std::string written = before + *wide + after;
      std::string out = written;
      redact_held_secret_texts(out, texts);
      std::string kept;
      EXPECT_FALSE(piece_kept(written, out, before.size(), before.size() + wide->size(), 2 * min_held_secret_bytes / 3, kept))
          << encoding << " as it stands, \"" << value << "\": kept a piece";
      EXPECT_TRUE(out.starts_with(before.substr(0, before.size() - 1)) && out.ends_with(after.substr(1)))
          << encoding << ", \"" << value << "\": took text beside it";
    }
  std::filesystem::remove_all(folder);
}

std::string hex_digits(std::uint32_t n, std::size_t digits, bool upper_case) {
  std::string out(digits, '0');
  for (std::size_t i = digits; i-- > 0; n >>= 4) out[i] = (upper_case ? "0123456789ABCDEF" : "0123456789abcdef")[n & 15];
  return out;
}

std::string json_escape(char32_t c, bool upper_case) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (c < 0x10000) return "\\u" + hex_digits(c, 4, upper_case);
  const std::uint32_t v = c - 0x10000;
  return "\\u" + hex_digits(0xD800 + (v >> 10), 4, upper_case) + "\\u" + hex_digits(0xDC00 + (v & 0x3FF), 4, upper_case);
}

// A value's characters written as the numbers of their code points: JSON kept ASCII (Python's
// json.dumps, "\u043f", a pair of surrogates for a character beyond the basic plane), XML and
// HTML character references (Python's xmlcharrefreplace, "&#1087;", "&#x43f;").
TEST(WideAndLongHeldForms, AValuesCharactersWrittenAsEscapesOrEntitiesOfTheirNumbersGo) {
  const std::vector<std::string> texts = held_secret_texts(values());
  struct Form {
    const char* name;
    std::string (*write)(char32_t);
  };
  const Form forms[] = {
      {"JSON kept ASCII", [](char32_t c) { return json_escape(c, false); }},
      {"JSON kept ASCII, upper-case digits", [](char32_t c) { return json_escape(c, true); }},
      {"decimal character references",
       [](char32_t c) { return c < 0x80 ? std::string(1, static_cast<char>(c)) : "&#" + std::to_string(c) + ";"; }},
      {"hexadecimal character references",
       [](char32_t c) { return c < 0x80 ? std::string(1, static_cast<char>(c)) : "&#x" + hex_digits(c, c > 0xFFFF ? 5 : 4, false) + ";"; }},
      // A browser reads any number of leading zeros.
      {"decimal character references padded past seven digits",
       [](char32_t c) { return "&#00000000" + std::to_string(c) + ";"; }},
      {"hexadecimal character references padded past seven digits",
       [](char32_t c) { return "&#X" + hex_digits(c, 12, true) + ";"; }},
  };
  for (const Form& form : forms)
    for (const std::string& value : values()) {
      const std::u32string scalars = foundation::decode_utf8(value).value();
      std::string escaped;
      for (const char32_t c : scalars) escaped += form.write(c);
      const std::string written = "{\"password\": \"" + escaped + "\"}\n";
      std::string out = written;
      redact_held_secret_texts(out, texts);
      EXPECT_EQ(out.find(escaped.substr(escaped.size() / 2 - 4, 8)), std::string::npos)
          << form.name << ", \"" << value << "\": " << out;
    }
}

// A value of Hebrew or CJK characters in UTF-16 or UTF-32 written as it stands (a Windows
// program's log in UTF-16LE) inside a report: most of its bytes are no UTF-8, and the report is
// made valid UTF-8 before it is shown. The value goes, from the whole report's redaction and from
// a tail's; the wide text of words that are not held stays as the making of valid text shows it.
TEST(WideAndLongHeldForms, AValuesRawWideTextInAReportGoesBeforeTheReportIsMadeValid) {
  const std::vector<std::string> held = {"סיסמה-סודית-מאוד-7", "钥匙密码很长的秘密", "パスワード秘密の鍵です"};
  const std::vector<std::string> texts = held_secret_texts(held);
  const std::string not_held = "שלום-עולם-ברוכים-הבאים";
  struct Form {
    const char* name;
    std::string (*encode)(std::string_view);
  };
  const Form forms[] = {{"UTF-16LE", [](std::string_view t) { return utf16(t, Order::little); }},
                        {"UTF-16BE", [](std::string_view t) { return utf16(t, Order::big); }},
                        {"UTF-32LE", [](std::string_view t) { return utf32(t, Order::little); }}};
  const std::string before = "2026-12-17T09:31:24Z the saved text: ";
  const std::string after = " and the next line follows\n2026-12-17T09:31:25Z GET /healthz 200 in 3 ms\n";
  for (const Form& form : forms) {
    const std::string ordinary = form.encode(not_held);
    // As the report shows it: its NUL bytes are dropped.
    std::string ordinary_shown = foundation::utf8_lossy(ordinary);
    std::erase(ordinary_shown, '\0');
    for (const std::string& value : held) {
      const std::string wide = form.encode(value);
      ASSERT_FALSE(foundation::is_valid_utf8(wide)) << form.name << ", \"" << value << "\"";
      const std::string written = before + wide + after + "other: " + ordinary + "\n";
      const std::string shown = foundation::utf8_lossy(wide);
      std::string middle = shown.substr(shown.size() / 3, shown.size() / 3);
      std::erase(middle, '\0');
      for (const auto& [way, out] : {std::pair<const char*, std::string>{"the report", redact_diagnostics(written, "", "", {}, held)},
                                     {"a tail", redact_tail(std::string(200, '=') + "\n" + written, written.size() + 100, texts)}}) {
        EXPECT_NE(out.find(secret_marker), std::string::npos) << way << ", " << form.name << ", \"" << value << "\": " << out;
        // Before the text not held, whose characters' shown bytes may be the same.
        EXPECT_EQ(out.substr(0, out.find("other: ")).find(middle), std::string::npos) << way << ", " << form.name << ", \"" << value << "\": kept its middle";
        EXPECT_NE(out.find(ordinary_shown), std::string::npos) << way << ", " << form.name << ": took a text not held: " << ::testing::PrintToString(out);
        if (std::string_view(way) == "the report") {
          EXPECT_TRUE(out.starts_with(before.substr(0, before.size() - 1))) << way << ", " << form.name << ": took text before it";
        }
      }
    }
  }
}

// The same in a log another program turned over inside the value: the copy ends with the first
// bytes of its wide text (split at every unit and inside one), the log starts with the rest. The
// log's first line is searched joined to the copy's end as written, before either is made valid.
TEST(WideAndLongHeldForms, AValuesRawWideTextSplitByALogsTurnoverGoes) {
  const std::filesystem::path folder = quelby::testing::make_temp_dir("quelby-wide-turnover");
  const std::vector<std::string> held = {"סיסמה-סודית-מאוד-7", "钥匙密码很长的秘密"};
  const std::vector<std::string> texts = held_secret_texts(held);
  auto write = [](const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  };
  for (const Order order : {Order::little, Order::big})
    for (const std::string& value : held) {
      const std::string wide = utf16(value, order);
      for (std::size_t split = 3; split + 3 < wide.size(); split += 5) {
        write(folder / "app.log.1", "an earlier line\ncalling with " + wide.substr(0, split));
        write(folder / "app.log", wide.substr(split) + " (401)\nthe next line\n");
        const std::string shown = report_file_tail(folder / "app.log", 4096, ::getuid(), texts);
        std::string own = foundation::utf8_lossy(wide.substr(split));
        std::erase(own, '\0');
        EXPECT_EQ(shown.find(own.substr(0, std::min<std::size_t>(own.size(), 8))), std::string::npos)
            << value << ", split at byte " << split << ": " << shown;
        EXPECT_NE(shown.find("the next line"), std::string::npos) << value << ", split at byte " << split << ": " << shown;
      }
    }
  std::filesystem::remove_all(folder);
}

}  // namespace wide_and_long_held_forms
}  // namespace
}  // namespace quelby::diagnostics
