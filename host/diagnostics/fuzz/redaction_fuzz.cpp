// Fuzz target for the diagnostics redaction: any text goes through the secret pass, the full
// redaction with a held value (the search for held values in their encodings, as written and
// folded), the tail cut and the cut between runs. Each result must be valid UTF-8 within its
// bounds, the offset must stay inside the text, and a secret on a line of its own after the text,
// and the held value written after it in UTF-16 and split over two lines, must never come through,
// whatever came before it (an unclosed quote, key block or container, a search at its limit); nor
// the held value split across two entries of a container's json-file log, or written three
// characters a line under prefixes that change, or four a line with a count after each part; nor a
// held value that holds the marker itself with its last part written again and again after it, as
// it stands or written wide; nor, where the held value sits inside a record put through
// uuencode, the UTF-16LE text's base64 or base64 of base64 (at a place in the encoding's group
// the input's length picks), a character at either end that holds some of its bits; nor the held
// value in base32's extended hex alphabet, in base2 or as its UTF-32LE text's base64 (also between
// the input's own bytes put through base64 whole), nor a value whose base32hex holds no digit, nor
// a value of letters beyond Latin-1 as its UTF-32BE or UTF-16BE text's base64 between the input's
// own bytes, nor a value inside a base58 word of the input's bytes around it, nor its base58 with
// the input's bytes as a checksum or a public key behind, glued to other base58 characters, nor the value as character
// references padded past seven digits, nor the wide value's UTF-16 text as it stands; nor a line of a key's body with its markers cut off and the value inside one of its lines; nor the
// marker-holding value's last part again and again as zero-padded references or with characters
// that show nothing after each of its characters.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/redaction.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/foundation/unicode.hpp"
#include "testing/encodings.hpp"

namespace {

// Chosen so no seed holds it; an input that does is not checked for it.
constexpr std::string_view planted_secret = "Pl4nted-S3cret-Value";
constexpr std::size_t tail_limit = 64;
constexpr std::string_view held_value = "Hq7rVw2LmZ9xK4tBn8pYcE1aDf6gJs3u";
constexpr std::string_view marker_value = "[redacted]Zq9!";
// A held value whose base32hex holds no digit ("ATALCKAKDDOLILILAPBLGKRH"), as one short value in
// thousands has.
constexpr std::string_view digit_free_value = "WUVQTkqYVUVWXSq";
// A held value of Cyrillic, CJK and a character beyond the basic plane.
constexpr std::string_view wide_value = "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xE5\xAF\x86\xE7\xA0\x81-\xF0\x9F\x94\x91-42";

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\n", what, input.size(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// The bytes `bits` bits a character in `alphabet` (of 1 << bits characters), the last bits padded
// with zero bits, no padding characters.
std::string encoded_in(std::string_view bytes, std::size_t bits, std::string_view alphabet) {
  std::string out;
  std::uint32_t pending = 0;
  std::size_t count = 0;
  for (unsigned char byte : bytes) {
    pending = (pending << 8) | byte;
    count += 8;
    while (count >= bits) out.push_back(alphabet[(pending >> (count -= bits)) & ((1u << bits) - 1)]);
  }
  if (count > 0) out.push_back(alphabet[(pending << (bits - count)) & ((1u << bits) - 1)]);
  return out;
}

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view uu_alphabet = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

// A line of a held value's encoding inside a longer text, with what must not stand in the result:
// the line up to and with the character holding the first bits of the value and some of the text's
// before it, and that holding its last bits with the rest of the line (where those characters are
// shared).
struct SharedEnds {
  std::string line;
  std::vector<std::string> kept_out;
};

// The value's bits are [from, to) of `encoded`, `bits` bits a character, after `label`.
SharedEnds shared_ends(const std::string& label, const std::string& encoded, std::size_t from, std::size_t to, std::size_t bits) {
  SharedEnds out{label + encoded + "\n", {}};
  if (from % bits != 0) out.kept_out.push_back(label + encoded.substr(0, from / bits + 1));
  if (to % bits != 0 && to / bits < encoded.size()) out.kept_out.push_back(encoded.substr(to / bits) + "\n");
  return out;
}

std::vector<SharedEnds> outer_encodings_of_held(std::size_t pick) {
  const std::string value(held_value);
  const std::size_t n = value.size();
  std::vector<SharedEnds> out;
  const std::string head = R"({"id":7,"p":")" + std::string(pick % 5, 'p') + R"(","secret":")";
  const std::string record = head + value + R"("})";
  out.push_back(shared_ends("uu: ", encoded_in(record, 6, uu_alphabet), 8 * head.size(), 8 * (head.size() + n), 6));
  const std::string script = std::string(pick % 3, ' ') + "$t = '";
  std::string wide;
  for (char c : script + value + "'; irm -Headers @{Authorization = $t} $uri") wide.append({c, '\0'});
  out.push_back(shared_ends("powershell.exe -EncodedCommand ", encoded_in(wide, 6, base64_alphabet), 16 * script.size(),
                            16 * (script.size() + n), 6));
  // base64 of base64: the outer characters around the inner ones the value alone decides.
  const std::string user = std::string(pick / 3 % 3, 'x') + "owner:";
  const std::string auth = encoded_in(user + value, 6, base64_alphabet);
  const std::string config = R"({"auths":{"registry)" + std::string(pick / 9 % 3, 'r') + R"(.example":{"auth":")";
  const std::size_t decided_from = (8 * user.size() + 5) / 6, decided_to = 8 * (user.size() + n) / 6;
  out.push_back(shared_ends(".dockerconfigjson: ", encoded_in(config + auth + R"("}}})", 6, base64_alphabet),
                            8 * (config.size() + decided_from), 8 * (config.size() + decided_to), 6));
  return out;
}

// The held value inside a record written in base32's extended hex alphabet (either case), in
// base2 and as its UTF-32LE text's base64, each on a line (at a place in the encoding's group the
// input's length picks), with a piece of the characters the value alone decides from the middle;
// its UTF-32LE text between the input's own bytes put through base64 whole, and the value whose
// base32hex holds no digit written so alone.
std::vector<std::pair<std::string, std::string>> read_again_forms_of_held(std::string_view input) {
  const std::size_t pick = input.size();
  const std::string value(held_value);
  const std::string head = R"({"id":7,"p":")" + std::string(pick % 5, 'p') + R"(","secret":")";
  const std::string record = head + value + R"("})";
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& label, const std::string& encoded, std::size_t from_bit, std::size_t to_bit,
                 std::size_t bits, std::size_t piece) {
    const std::size_t first = (from_bit + bits - 1) / bits, last = to_bit / bits;
    out.emplace_back(label + encoded + "\n", encoded.substr((first + last - piece) / 2, piece));
  };
  const std::string base32hex = encoded_in(record, 5, "0123456789ABCDEFGHIJKLMNOPQRSTUV");
  add("b32hex: ", base32hex, 8 * head.size(), 8 * (head.size() + value.size()), 5, 16);
  std::string lower = base32hex;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  add("b32hex: ", lower, 8 * head.size(), 8 * (head.size() + value.size()), 5, 16);
  add("bits: ", encoded_in(record, 1, "01"), 8 * head.size(), 8 * (head.size() + value.size()), 1, 96);
  std::string wide;
  for (char c : record) wide.append({c, '\0', '\0', '\0'});
  add("utf32: ", encoded_in(wide, 6, base64_alphabet), 32 * head.size(), 32 * (head.size() + value.size()), 6, 24);
  constexpr std::size_t around = 240;
  const std::string before(input.substr(0, std::min(input.size(), around) / 3 * 3));
  const std::string after(input.substr(input.size() - std::min(input.size(), around)));
  std::string inner = before;
  for (char c : value) inner.append({c, '\0', '\0', '\0'});
  add("blob: ", encoded_in(inner + after, 6, base64_alphabet), 8 * before.size(), 8 * (before.size() + 4 * value.size()), 6, 24);
  add("dns: ", encoded_in(digit_free_value, 5, "0123456789ABCDEFGHIJKLMNOPQRSTUV"), 0, 8 * digit_free_value.size(), 5, 16);
  // The wide value's UTF-32BE and UTF-16BE text between the input's own bytes.
  const std::u32string scalars = quelby::foundation::decode_utf8(wide_value).value();
  std::string utf32be = before, utf16be = before;
  for (char32_t c : scalars) {
    for (int shift = 24; shift >= 0; shift -= 8) utf32be.push_back(static_cast<char>((c >> shift) & 0xFF));
    const std::u16string units = quelby::foundation::utf8_to_utf16(quelby::foundation::encode_utf8(c)).value();
    for (char16_t unit : units) utf16be.append({static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)});
  }
  add("utf32be: ", encoded_in(utf32be + after, 6, base64_alphabet), 8 * before.size(), 8 * utf32be.size(), 6, 12);
  add("utf16be: ", encoded_in(utf16be + after, 6, base64_alphabet), 8 * before.size(), 8 * utf16be.size(), 6, 12);
  return out;
}

void run_one(std::string_view input) {
  using namespace quelby::diagnostics;
  using quelby::foundation::is_valid_utf8;
  const RedactedText secrets = redact_secrets(input, input.size() / 2);
  if (!is_valid_utf8(secrets.text)) fail("the secret pass gave invalid UTF-8", input);
  if (secrets.offset > secrets.text.size()) fail("the offset left the text", input);

  const std::string planted = std::string(input) + "\npassword=" + std::string(planted_secret) + "\n";
  const std::string full = redact_diagnostics(planted, "/home/jane", "jane", {"lab-pc"});
  if (!is_valid_utf8(full)) fail("the full redaction gave invalid UTF-8", input);
  if (input.find(planted_secret) == std::string_view::npos && full.find(planted_secret) != std::string::npos)
    fail("a planted secret came through", input);

  std::string held = std::string(input) + "\n";
  for (char c : held_value) held.append({c, '\0'});
  held += "\n" + std::string(held_value.substr(0, 10)) + "\n" + std::string(held_value.substr(10)) + "\n";
  const std::string with_held = redact_diagnostics(held, "", "", {}, {std::string(held_value)});
  if (!is_valid_utf8(with_held)) fail("the redaction with held values gave invalid UTF-8", input);
  if (input.find(held_value.substr(0, 10)) == std::string_view::npos &&
      input.find(held_value.substr(10)) == std::string_view::npos &&
      (with_held.find(held_value.substr(0, 10)) != std::string::npos ||
       with_held.find(held_value.substr(10)) != std::string::npos))
    fail("a held value came through", input);

  // After the text: the held value split across two json-file entries of one stream (seven
  // characters in the second), and three characters a line under prefixes that change.
  const std::string entry_end = "\\n\",\"stream\":\"stdout\"}\n";
  const std::string last_entry = "{\"log\":\"" + std::string(held_value.substr(25)) + entry_end;
  std::string split = std::string(input) + "\n{\"log\":\"k " + std::string(held_value.substr(0, 25)) +
                      "\",\"stream\":\"stdout\"}\n" + last_entry;
  std::vector<std::string> short_lines;
  for (std::size_t at = 0; at < held_value.size(); at += 3)
    short_lines.push_back(std::string(at / 3 % 2 ? "e: " : "o: ") + std::string(held_value.substr(at, 3)) + "\n");
  // Then four a line with a count after each part.
  for (std::size_t at = 0; at < held_value.size(); at += 4)
    short_lines.push_back(std::string(at / 4 % 2 ? "e: " : "o: ") + std::string(held_value.substr(at, 4)) + " " +
                          std::to_string(at / 4) + "\n");
  for (const std::string& line : short_lines) split += line;
  const std::string with_split = redact_diagnostics(split, "", "", {}, {std::string(held_value)});
  if (!is_valid_utf8(with_split)) fail("the redaction of split held values gave invalid UTF-8", input);
  if (input.find(last_entry) == std::string_view::npos && with_split.find(last_entry) != std::string::npos)
    fail("a held value split across json-file entries came through", input);
  for (const std::string& line : short_lines)
    if (input.find(line) == std::string_view::npos && with_split.find("\n" + line) != std::string::npos)
      fail("a held value a few characters a line came through", input);

  // A held value holding the redaction's own marker, its last part written again and again after
  // it: taking it out writes the marker its next copy begins with, and still no copy stays.
  std::string made_anew = std::string(input) + "\n" + std::string(marker_value);
  for (int i = 0; i < 40; ++i) made_anew += marker_value.substr(secret_marker.size());
  made_anew += "\n";
  const std::vector<std::string> marker_texts = held_secret_texts({std::string(marker_value)});
  const RedactedText anew = redact_held_secret_texts(made_anew, marker_texts, made_anew.size() / 2);
  if (anew.offset > anew.text.size()) fail("the offset left the text around a marker", input);
  const std::string with_marker_value = redact_diagnostics(made_anew, "", "", {}, {std::string(marker_value)});
  if (!is_valid_utf8(with_marker_value)) fail("the redaction of a value holding the marker gave invalid UTF-8", input);
  if (input.find(marker_value.substr(secret_marker.size())) == std::string_view::npos &&
      with_marker_value.find(marker_value) != std::string::npos)
    fail("a held value holding the marker came through", input);

  // A marker followed by the first characters of the value's rest and then other text (a date
  // after a marker the name rules wrote) is no copy of the value: what follows the marker stays.
  std::string beside = std::string(input) + "\nkey " + std::string(secret_marker) + " " +
                       std::string(marker_value.substr(secret_marker.size(), 2)) + "-05 stays\n";
  redact_held_secret_texts(beside, marker_texts);
  if (beside.find(std::string(marker_value.substr(secret_marker.size(), 2)) + "-05 stays") == std::string::npos)
    fail("text beside a marker that is no rest of a value holding it went", input);

  // The same with the last part written wide: padded with blanks, on lines of its own, each
  // character as an escape or an entity, as an entity padded with zeros, or followed by characters
  // that show nothing; the input's length picks the form and the padding.
  const std::string_view part = marker_value.substr(secret_marker.size());
  std::string wide_part;
  switch (input.size() % 6) {
    case 0: wide_part = std::string(input.size() % 97 + 40, ' ') + std::string(part); break;
    case 1: wide_part = "\n" + std::string(input.size() % 61, '\t') + std::string(part); break;
    case 2:
      for (char c : part) wide_part += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
      break;
    case 3:
      for (char c : part) wide_part += "&#" + std::to_string(int(c)) + "; ";
      break;
    case 4:
      for (char c : part)
        wide_part += "&#x" + std::string(input.size() % 89 + 8, '0') + std::string(1, "0123456789abcdef"[c >> 4]) +
                     "0123456789abcdef"[c & 15] + ";";
      break;
    default:
      for (char c : part) {
        wide_part += c;
        for (std::size_t i = 0; i < input.size() % 7 + 3; ++i) wide_part += "\u200b";
      }
  }
  std::string made_wide = std::string(input) + "\n" + std::string(marker_value);
  for (int i = 0; i < 40; ++i) made_wide += wide_part;
  made_wide += "\n";
  const std::string with_wide_value = redact_diagnostics(made_wide, "", "", {}, {std::string(marker_value)});
  if (!is_valid_utf8(with_wide_value)) fail("the redaction of a value holding the marker written wide gave invalid UTF-8", input);
  if (input.find(part) == std::string_view::npos && holds_held_secret_text(with_wide_value, marker_texts))
    fail("a held value holding the marker written wide came through", input);

  std::string outer = std::string(input) + "\n";
  const std::vector<SharedEnds> ends = outer_encodings_of_held(input.size());
  for (const SharedEnds& line : ends) outer += line.line;
  const std::string with_outer = redact_diagnostics(outer, "", "", {}, {std::string(held_value)});
  if (!is_valid_utf8(with_outer)) fail("the redaction of a held value's outer encodings gave invalid UTF-8", input);
  for (const SharedEnds& line : ends)
    for (const std::string& kept : line.kept_out)
      if (input.find(kept) == std::string_view::npos && with_outer.find(kept) != std::string::npos)
        fail("a character holding bits of a held value and of the text beside it came through", input);

  std::string read_again = std::string(input) + "\n";
  const std::vector<std::pair<std::string, std::string>> forms = read_again_forms_of_held(input);
  for (const auto& [line, piece] : forms) read_again += line;
  const std::string with_read_again =
      redact_diagnostics(read_again, "", "", {}, {std::string(held_value), std::string(digit_free_value), std::string(wide_value)});
  if (!is_valid_utf8(with_read_again)) fail("the redaction of a held value in base32hex, base2 or UTF-32 gave invalid UTF-8", input);
  for (const auto& [line, piece] : forms)
    if (input.find(piece) == std::string_view::npos && with_read_again.find(piece) != std::string::npos)
      fail("a held value in base32hex, base2 or its wide text's base64 came through", input);

  // The held value's bytes inside a base58 word of up to 600 of the input's bytes around them: the
  // word goes whole.
  const std::string_view around = input.substr(0, std::min<std::size_t>(input.size(), 600));
  const std::string word = quelby::testing::test_base58(std::string(around.substr(0, around.size() / 2)) + std::string(held_value) +
                                     std::string(around.substr(around.size() / 2)));
  const std::string with_word = redact_diagnostics(std::string(input) + "\nkey " + word + "\n", "", "", {}, {std::string(held_value)});
  const std::string word_piece = word.substr(word.size() / 2 - 8, 16);
  if (input.find(word_piece) == std::string_view::npos && with_word.find(word_piece) != std::string::npos)
    fail("a held value inside a long base58 word came through", input);

  // The held value's bytes with 4 or 32 of the input's bytes behind them (a checksum, a public key)
  // in base58, glued to other characters of the alphabet: the digits the value decides go.
  std::string trailer(input.substr(0, std::min<std::size_t>(input.size(), 32)));
  trailer.resize(input.size() % 2 ? 4 : 32, 'q');
  const std::string trailed = quelby::testing::test_base58(std::string(held_value) + trailer);
  const std::string with_glued = redact_diagnostics(std::string(input) + "\nid=x2K" + trailed + "Zq\n", "", "", {}, {std::string(held_value)});
  const std::string glued_piece = trailed.substr(0, 16);
  if (input.find(glued_piece) == std::string_view::npos && with_glued.find(glued_piece) != std::string::npos)
    fail("a held value's base58 with a trailer, glued to other base58 characters, came through", input);

  // The held value as character references padded with leading zeros past seven digits.
  std::string padded;
  for (const char c : held_value) padded += "&#" + std::string(input.size() % 9 + 7, '0') + std::to_string(int(c)) + ";";
  const std::string with_padded = redact_diagnostics(std::string(input) + "\n<p>" + padded + "</p>\n", "", "", {}, {std::string(held_value)});
  const std::string padded_piece = padded.substr(padded.size() / 2, 24);
  if (input.find(padded_piece) == std::string_view::npos && with_padded.find(padded_piece) != std::string::npos)
    fail("a held value as padded character references came through", input);

  // The wide held value's UTF-16 text (its order picked by the input's length) as it stands between
  // the input's bytes: mostly bytes that are no UTF-8, searched before the report is made valid.
  std::string raw_wide;
  const std::u16string wide_units = quelby::foundation::utf8_to_utf16(wide_value).value();
  for (const char16_t unit : wide_units) {
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    raw_wide += input.size() % 2 ? std::string{high, low} : std::string{low, high};
  }
  const std::string with_raw_wide = redact_diagnostics(std::string(input) + "\n" + raw_wide + "\n", "", "", {}, {std::string(wide_value)});
  if (!is_valid_utf8(with_raw_wide)) fail("the redaction of a raw wide held value gave invalid UTF-8", input);
  if (with_raw_wide.find(secret_marker) == std::string::npos) fail("a held value's raw UTF-16 text came through", input);

  // A key's body in base64, its begin and end markers cut off, with the held value inside one of
  // its lines (picked by the input's length) under the input: the held value's marker stands inside
  // that line, and every line of the key goes. The key's bytes are drawn from a hash of the input,
  // so no other search takes a part of them (the input's own bytes there made every line hold the
  // marker of some form or held value of the input, and no line told the key's width).
  std::uint64_t draw = 1469598103934665603u;
  for (const char c : input) draw = (draw ^ static_cast<unsigned char>(c)) * 1099511628211u;
  std::string key_bytes;
  for (int i = 0; i < 150; ++i) {
    draw = draw * 6364136223846793005u + 1442695040888963407u;
    key_bytes.push_back(static_cast<char>(draw >> 56));
  }
  const std::string key_text = quelby::testing::test_base64(key_bytes, false, true);
  std::string key_body;
  std::vector<std::string> key_lines;
  for (std::size_t at = 0; at < key_text.size(); at += 64) key_lines.push_back(key_text.substr(at, 64));
  for (std::size_t n = 0; n < key_lines.size(); ++n) {
    std::string line = key_lines[n];
    if (n == input.size() % key_lines.size()) line.insert(line.size() / 2, held_value);
    key_body += "2026-12-29 07:41:00,001 INFO " + line + "\n";
  }
  const std::string with_key = redact_diagnostics(std::string(input) + "\n" + key_body, "", "", {}, {std::string(held_value)});
  for (const std::string& line : key_lines)
    for (const std::string& part : {line.substr(0, 12), line.substr(line.size() - std::min<std::size_t>(line.size(), 12))})
      if (input.find(part) == std::string_view::npos && with_key.find(part) != std::string::npos)
        fail(("a line of a headless key with a held value inside one of its lines came through:\n" + with_key).c_str(), input);

  const std::string head = quelby::foundation::cut_between_runs(input, tail_limit, false);
  const std::string end = quelby::foundation::cut_between_runs(input, tail_limit, true);
  if (is_valid_utf8(input) && (!is_valid_utf8(head) || !is_valid_utf8(end))) fail("a cut between runs gave invalid UTF-8", input);
  if (head.size() > input.size() + cut_marker.size() || end.size() > input.size() + cut_marker.size())
    fail("a cut between runs grew the text", input);

  const std::string tail = redact_tail(input, tail_limit);
  if (!is_valid_utf8(tail) && is_valid_utf8(input)) fail("the tail cut gave invalid UTF-8", input);
  if (tail.size() > tail_limit + cut_marker.size()) fail("the tail is longer than its limit", input);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
