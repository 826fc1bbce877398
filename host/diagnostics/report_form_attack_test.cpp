// Held values, made by the host's own generators, inside longer texts written as tools write them
// where the search read them in no form: a dump without offsets (od -A n -t x2 / -t x4:
// little-endian words, the line's first group a word too), od's own view of octal words (od,
// od -t o4), and base32 in the extended hex alphabet (basenc --base32hex, still disabled). Every
// character holding only a value's bits goes; the text beside it stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"
#include "host/records/cell_secrets_for_tests.hpp"
#include "testing/encodings.hpp"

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

// Each form's rows: every held value at each place in the form's group, for two seeds.
void expect_every_held_character_goes(const std::vector<Form>& forms) {
  for (std::uint64_t seed : {7u, 11u}) {
    const std::vector<std::string> values = made_values(seed);
    ASSERT_EQ(values.size(), 10u);
    const std::vector<std::string> texts = held_secret_texts(values);
    for (const Form& form : forms)
      for (std::size_t v = 0; v < values.size(); ++v)
        for (std::size_t place = 0; place < form.places; ++place) {
          // A record whose value starts `place` bytes past a group (at least two groups in).
          std::string head = R"({"id":7,"err":"r","token":")";
          while (head.size() % form.places != place) head.insert(8, "e");
          std::string written, kept;
          std::vector<std::string> gone;
          form.write(head, values[v], written, gone, kept);
          ASSERT_FALSE(gone.empty());
          std::string out = written;
          redact_held_secret_texts(out, texts);
          SCOPED_TRACE(form.name + ", seed " + std::to_string(seed) + ", value " + std::to_string(v) + ", " +
                       std::to_string(place) + " bytes past a group:\n" + written + "gave:\n" + out);
          for (const std::string& piece : gone) EXPECT_EQ(out.find(piece), std::string::npos) << piece;
          EXPECT_NE(out.find(kept), std::string::npos) << kept;
        }
  }
}

TEST(ReportFormAttack, EveryByteOfAHeldValueGoesInDumpsWithoutOffsetsAndInOctalWords) {
  expect_every_held_character_goes({
      {"od -A n -t x2", 2, [](auto&&... a) { od_form(2, a...); }},
      {"od -A n -t x4", 4, [](auto&&... a) { od_form(4, a...); }},
      {"od", 2, [](auto&&... a) { od_octal_form(2, a...); }},
      {"od -t o4", 4, [](auto&&... a) { od_octal_form(4, a...); }},
  });
}

// A held value in base32's extended hex alphabet still stands whole: searched in it (upper-case
// alone, at each of five places), decoys of a value's alphabet outranked values shown a
// character or two a line going round far columns (seeds 21, 122, 213 of those tests, and two
// rows of decoys), and its lower case (letters a to v) made chains over column lines of
// one-letter words take 1.8 times as long; so this stays disabled until the chains tell them
// apart.
TEST(ReportFormAttack, DISABLED_EveryCharacterHoldingOnlyAHeldValuesBitsGoesInBase32hex) {
  constexpr std::string_view extended_hex_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  expect_every_held_character_goes({{"base32hex", 5, [&](auto&&... a) { base32_form(extended_hex_alphabet, a...); }}});
}

}  // namespace
}  // namespace quelby::diagnostics
