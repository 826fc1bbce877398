// Unicode helpers over UTF-8 strings: cuts by scalar values, white-space trimming, strict and lossy
// UTF-8 decoding, UTF-16 conversion. Lossy decoding replaces each maximal subpart of an ill-formed
// sequence with one U+FFFD, as the Unicode standard recommends, so that every decoder in the host
// agrees on how many replacement characters a broken text yields.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quelby::foundation {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One decoding step at the start of bytes: the scalar value and the bytes it took, or, for an
// ill-formed start, no scalar and the length of the maximal subpart (at least 1).
struct Utf8Step {
  bool valid = false;
  char32_t scalar = 0;
  std::size_t length = 0;
  bool truncated = false;  // ill-formed only because the bytes end inside the sequence
};
Utf8Step decode_utf8_step(std::string_view bytes);

void append_utf8(std::string& out, char32_t scalar);
std::string encode_utf8(char32_t scalar);

bool is_valid_utf8(std::string_view bytes);
// Strict: the scalars, or "invalid utf-8 sequence of N bytes from index I" /
// "incomplete utf-8 byte sequence from index I".
std::expected<std::u32string, std::string> decode_utf8(std::string_view bytes);
std::u32string decode_utf8_lossy(std::string_view bytes);
// The same bytes when they are valid UTF-8, else with each maximal ill-formed subpart replaced.
std::string utf8_lossy(std::string_view bytes);

// Number of scalar values of valid UTF-8 (an ill-formed subpart counts as one).
std::size_t scalar_count(std::string_view utf8);
// The first max_scalars scalar values (never cuts inside a sequence).
std::string_view first_scalars(std::string_view utf8, std::size_t max_scalars);

// The White_Space property (25 code points).
bool is_unicode_white_space(char32_t scalar);
std::string_view trim_unicode_white_space(std::string_view utf8);
std::string_view trim_unicode_white_space_start(std::string_view utf8);
std::string_view trim_unicode_white_space_end(std::string_view utf8);

// UTF-16. Strict conversions fail on an unpaired surrogate ("invalid utf-16: lone surrogate found")
// or on ill-formed UTF-8; lossy ones put U+FFFD there.
std::expected<std::string, std::string> utf16_to_utf8(std::u16string_view units);
std::string utf16_to_utf8_lossy(std::u16string_view units);
std::expected<std::u16string, std::string> utf8_to_utf16(std::string_view bytes);
std::u16string utf8_to_utf16_lossy(std::string_view bytes);

// The Unicode lower-case mapping (root locale; one character may become several); ill-formed
// input is repaired first. Empty when the mapping fails.
std::string unicode_lower(std::string_view utf8);

}  // namespace quelby::foundation
