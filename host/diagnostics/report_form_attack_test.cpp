// Held values, made by the host's own generators, inside longer texts written as tools write them
// where the search read them in no form: a dump without offsets (od -A n -t x2 / -t x4:
// little-endian words, the line's first group a word too), od's own view of octal words (od,
// od -t o4), base32 in the extended hex alphabet (basenc --base32hex, either case), base2
// (basenc --base2msbf, --base2lsbf) and base64 of the UTF-32LE text (iconv, then base64). Every
// character holding only a value's bits goes; the text beside it stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/tool_forms_for_tests.hpp"
#include "host/records/cell_secrets_for_tests.hpp"
#include "testing/encodings.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/sample_run.hpp"

namespace quelby::diagnostics {
namespace {

// The ten held values' shapes as the host makes them: the Cell's seven secrets, the recovery code,
// a session and a host key.
std::vector<std::string> made_values(std::uint64_t seed) {
  std::mt19937_64 stream(seed);
  auto made = records::generate_cell_secrets_for_tests(stream);
  auto session = records::generate_backup_root_key_for_tests(stream);
  auto key = records::generate_backup_root_key_for_tests(stream);
  if (!made || !session || !key) return {};
  const auto& s = made->secrets;
  return {s.identity_private_key, s.migration_private_key, s.federation_private_key, s.data_home_key,
          s.coordinator_secrets_key, s.management_token, s.backup_root_key, "QUELBY1-" + s.backup_root_key,
          "sess_" + *session, "host_0a1b2c3d4e." + *key};
}

// One little-endian word of `word` bytes in octal, as od writes it (six digits for two bytes,
// eleven for four; missing bytes are zero).
std::string octal_word(std::string_view bytes, std::size_t word) {
  std::uint64_t number = 0;
  for (std::size_t i = word; i > 0; --i) number = number * 256 + (i - 1 < bytes.size() ? static_cast<unsigned char>(bytes[i - 1]) : 0u);
  std::string out;
  for (std::size_t n = 0; n < (word == 2 ? 6u : 11u); ++n, number /= 8) out.insert(out.begin(), static_cast<char>('0' + number % 8));
  return out;
}

// od -A n -t xN: sixteen bytes a line, each line starting with a blank, each group a
// little-endian word of `word` bytes (the last padded with zero bytes).
std::string od_words(std::string_view bytes, std::size_t word) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    for (std::size_t at = line; at < std::min(bytes.size(), line + 16); at += word) {
      out.push_back(' ');
      for (std::size_t i = word; i > 0; --i) {
        const unsigned char c = at + i - 1 < bytes.size() ? static_cast<unsigned char>(bytes[at + i - 1]) : 0;
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
      }
    }
    out.push_back('\n');
  }
  return out;
}

// od's own view (od -o) and od -t o4: an offset in octal, then little-endian words in octal.
std::string od_octal_words(std::string_view bytes, std::size_t word) {
  std::string out;
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    std::string offset;
    for (std::size_t n = line; offset.size() < 7; n /= 8) offset.insert(offset.begin(), static_cast<char>('0' + n % 8));
    out += offset;
    for (std::size_t at = line; at < std::min(bytes.size(), line + 16); at += word)
      out += " " + octal_word(bytes.substr(at, word), word);
    out.push_back('\n');
  }
  return out;
}

struct Form {
  std::string name;
  std::size_t places;  // the places a value can start at in the form's group
  // The text around the value written in the form, what must not stay (the characters holding
  // only the value's bits, in pieces), and what must (the text's own before it).
  std::function<void(const std::string& head, const std::string& value, std::string& written,
                     std::vector<std::string>& gone, std::string& kept)> write;
};

void base32_form(std::string_view alphabet, const std::string& head, const std::string& value,
                 std::string& written, std::vector<std::string>& gone, std::string& kept) {
  const std::string encoded = quelby::testing::test_base32(head + value + "\",\"n\":3}", false, alphabet);
  written = "b32hex: " + encoded + "\n";
  const std::size_t first = (8 * head.size() + 4) / 5, last = 8 * (head.size() + value.size()) / 5;
  for (std::size_t at = first; at + 8 <= last; at += 4) gone.push_back(encoded.substr(at, 8));
  kept = "b32hex: " + encoded.substr(0, 8 * head.size() / 5);
}

void od_form(std::size_t word, const std::string& head, const std::string& value, std::string& written,
             std::vector<std::string>& gone, std::string& kept) {
  const std::string text = head + value + "\" retry=3\n";
  written = od_words(text, word);
  // Each group whose bytes are all the value's, as the dump writes it.
  for (std::size_t at = 0; at + word <= text.size(); at += word)
    if (at >= head.size() && at + word <= head.size() + value.size())
      gone.push_back(od_words(text.substr(at, word), word).substr(1, 2 * word));
  kept = written.substr(0, 1 + 2 * word);
}

void od_octal_form(std::size_t word, const std::string& head, const std::string& value, std::string& written,
                   std::vector<std::string>& gone, std::string& kept) {
  const std::string text = head + value + "\" retry=3\n";
  written = od_octal_words(text, word);
  for (std::size_t at = 0; at + word <= text.size(); at += word)
    if (at >= head.size() && at + word <= head.size() + value.size())
      gone.push_back(" " + octal_word(std::string_view(text).substr(at, word), word));
  kept = written.substr(0, 8 + (word == 2 ? 6 : 11));
}

// Every held value of two seeds at each place in a group of `places` bytes: `row` is given the
// held texts, the row's name, the value and the head of a record whose value starts `place` bytes
// past a group (at least two groups in).
void for_each_row(std::size_t places,
                  const std::function<void(const std::vector<std::string>& texts, const std::string& row,
                                           const std::string& value, const std::string& head)>& row) {
  for (std::uint64_t seed : {7u, 11u}) {
    const std::vector<std::string> values = made_values(seed);
    ASSERT_EQ(values.size(), 10u);
    const std::vector<std::string> texts = held_secret_texts(values);
    for (std::size_t v = 0; v < values.size(); ++v)
      for (std::size_t place = 0; place < places; ++place) {
        std::string head = R"({"id":7,"err":"r","token":")";
        while (head.size() % places != place) head.insert(8, "e");
        row(texts, "seed " + std::to_string(seed) + ", value " + std::to_string(v) + ", " + std::to_string(place) + " bytes past a group", values[v], head);
      }
  }
}

// Each form's rows: every held value at each place in the form's group, for two seeds.
void expect_every_held_character_goes(const std::vector<Form>& forms) {
  for (const Form& form : forms)
    for_each_row(form.places, [&](const std::vector<std::string>& texts, const std::string& row, const std::string& value,
                                  const std::string& head) {
          std::string written, kept;
          std::vector<std::string> gone;
          form.write(head, value, written, gone, kept);
          ASSERT_FALSE(gone.empty());
          std::string out = written;
          redact_held_secret_texts(out, texts);
          SCOPED_TRACE(form.name + ", " + row + ":\n" + written + "gave:\n" + out);
          for (const std::string& piece : gone) EXPECT_EQ(out.find(piece), std::string::npos) << piece;
          EXPECT_NE(out.find(kept), std::string::npos) << kept;
        });
}

TEST(ReportFormAttack, EveryByteOfAHeldValueGoesInDumpsWithoutOffsetsAndInOctalWords) {
  expect_every_held_character_goes({
      {"od -A n -t x2", 2, [](auto&&... a) { od_form(2, a...); }},
      {"od -A n -t x4", 4, [](auto&&... a) { od_form(4, a...); }},
      {"od", 2, [](auto&&... a) { od_octal_form(2, a...); }},
      {"od -t o4", 4, [](auto&&... a) { od_octal_form(4, a...); }},
  });
}

// Base32 in the extended hex alphabet, as a program writes it on one line: read as the standard
// alphabet writes the same bits, the value goes at each of the five places it can start.
TEST(ReportFormAttack, EveryCharacterHoldingOnlyAHeldValuesBitsGoesInBase32hex) {
  constexpr std::string_view extended_hex_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  expect_every_held_character_goes({{"base32hex", 5, [&](auto&&... a) { base32_form(extended_hex_alphabet, a...); }}});
}

// A form a real tool writes: the command reads the text on its standard input; the characters of
// its output (line ends taken out) that hold only the value's bits are [first, last) of what the
// head's and the value's sizes in bytes give; a piece of `piece` characters is checked at a time.
struct ToolForm {
  std::string name;
  std::string command;
  std::size_t places;  // the places a value can start at in the form's group, in bytes
  std::string before;  // the log's own text in front of the tool's output
  std::function<std::pair<std::size_t, std::size_t>(std::size_t head, std::size_t value)> decided;
  std::size_t piece;
};

using test_support::tool_output;
using test_support::tool_present;
using test_support::without_line_ends;

// After the redaction of `written`, whose characters with line ends taken out are `stream`: every
// piece of `piece` characters of [first, last) found nowhere else in the stream is gone, as many
// characters went as [first, last) holds (markers aside), and the stream's first `kept` stayed.
void expect_characters_gone(const std::string& written, const std::string& out, std::size_t first, std::size_t last,
                            std::size_t piece, std::size_t kept) {
  const std::string stream = without_line_ends(written);
  const std::string left = without_line_ends(out);
  ASSERT_LT(first + piece, last);
  std::size_t checked = 0;
  for (std::size_t at = first; at + piece <= last; at += piece / 2) {
    const std::string part = stream.substr(at, piece);
    if (stream.find(part) != at || stream.rfind(part) != at) continue;
    ++checked;
    EXPECT_EQ(left.find(part), std::string::npos) << part;
  }
  EXPECT_GT(checked, 0u);
  std::string unmarked = left;
  quelby::diagnostics::replace_all_literal(unmarked, secret_marker, "");
  EXPECT_LE(unmarked.size(), stream.size() - (last - first));
  EXPECT_NE(left.find(stream.substr(0, kept)), std::string::npos) << stream.substr(0, kept);
}

// Each form's rows from the real tool's output: every held value at each place in the form's
// group, for two seeds. Every unique piece of the value's own characters goes, as many characters
// go as the value decides (markers aside), and the head's characters stay.
void expect_every_held_character_goes_from_tools(const std::vector<ToolForm>& forms) {
  for (const char* tool : {"basenc", "iconv", "base64", "tr"})
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not on this machine's PATH; the forms are made by the real tools";
  const std::filesystem::path folder = quelby::testing::make_temp_dir("quelby-report-forms");
  for (const ToolForm& form : forms)
    for_each_row(form.places, [&](const std::vector<std::string>& texts, const std::string& row, const std::string& value,
                                  const std::string& head) {
      const std::optional<std::string> printed = tool_output(folder, form.command, head + value + "\",\"n\":3}\n");
      ASSERT_TRUE(printed.has_value()) << form.command;
      const std::string written = form.before + *printed;
      std::string out = written;
      redact_held_secret_texts(out, texts);
      SCOPED_TRACE(form.name + ", " + row + ":\n" + written + "gave:\n" + out);
      const auto [first, last] = form.decided(head.size(), value.size());
      // The head but its last character: a wide character's zero bytes before a value are a
      // held value's own where another value holds this one after a character of its own
      // ("QUELBY1-" in front of the key), and go with that value's piece.
      expect_characters_gone(written, out, form.before.size() + first, form.before.size() + last, form.piece,
                             form.before.size() + form.decided(head.size() - 1, 0).second);
    });
  std::filesystem::remove_all(folder);
}

// Characters wholly of the value's bytes, `bits` of them a byte, `char_bits` a character.
std::pair<std::size_t, std::size_t> decided(std::size_t head, std::size_t value, std::size_t bits, std::size_t char_bits) {
  return {(bits * head + char_bits - 1) / char_bits, bits * (head + value) / char_bits};
}

TEST(ReportFormAttack, EveryCharacterHoldingOnlyAHeldValuesBitsGoesAsRealToolsWriteBase32hexBase2AndUtf32) {
  auto base32 = [](std::size_t h, std::size_t v) { return decided(h, v, 8, 5); };
  auto base2 = [](std::size_t h, std::size_t v) { return decided(h, v, 8, 1); };
  auto utf32 = [](std::size_t h, std::size_t v) { return decided(h, v, 32, 6); };
  expect_every_held_character_goes_from_tools({
      {"basenc --base32hex", "basenc --base32hex", 5, "", base32, 8},
      {"basenc --base32hex, lower case", "basenc --base32hex | tr A-V a-v", 5, "", base32, 8},
      {"basenc --base2msbf", "basenc --base2msbf", 1, "", base2, 64},
      {"basenc --base2msbf after the text's own 1", "basenc --base2msbf", 1, "step 1 ", base2, 64},
      {"basenc --base2lsbf", "basenc --base2lsbf", 1, "", base2, 64},
      {"iconv -t UTF-32LE | base64", "iconv -f UTF-8 -t UTF-32LE | base64", 3, "", utf32, 16},
      {"iconv -t UTF-32LE | base64 -w 0", "iconv -f UTF-8 -t UTF-32LE | base64 -w 0", 3, "", utf32, 16},
  });
}

// A view read a window at a time: a value whose base32hex stands across the first window's end
// (a megabyte of characters of a run) goes whole, as one that stands inside a window does.
TEST(ReportFormAttack, AHeldValueAcrossTheJointOfAViewsWindowsGoes) {
  if (!tool_present("basenc")) GTEST_SKIP() << "basenc is not on this machine's PATH; the form is made by the real tool";
  const std::filesystem::path folder = quelby::testing::make_temp_dir("quelby-report-forms");
  const std::vector<std::string> values = made_values(7);
  ASSERT_EQ(values.size(), 10u);
  const std::vector<std::string> texts = held_secret_texts(values);
  constexpr std::size_t window_characters = std::size_t{1} << 20;
  std::mt19937_64 random(96);
  for (const std::size_t before_joint : {std::size_t{3}, std::size_t{11}, std::size_t{30}}) {
    // Printable bytes before the value, so many that its characters start `before_joint` before
    // the window's end.
    const std::size_t head_bytes = (window_characters - before_joint) * 5 / 8;
    std::string head;
    for (std::size_t i = 0; i < head_bytes; ++i) head.push_back(static_cast<char>('!' + random() % 90));
    const std::string& value = values[0];
    const std::optional<std::string> written = tool_output(folder, "basenc --base32hex", head + value + "\n");
    ASSERT_TRUE(written.has_value());
    std::string out = *written;
    redact_held_secret_texts(out, texts);
    SCOPED_TRACE(std::to_string(before_joint) + " characters before the joint");
    const auto [first, last] = decided(head.size(), value.size(), 8, 5);
    ASSERT_LT(first, window_characters);
    ASSERT_GT(last, window_characters);
    expect_characters_gone(*written, out, first, last, 8, decided(head.size() - 1, 0, 8, 5).second);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quelby::diagnostics
