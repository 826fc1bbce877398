/*
 * Converts text between UTF-8, UTF-16 and UTF-32 and offers counting, trimming and lowercasing on
 * top. One stepper per input encoding decodes a single scalar at the front of a view and reports
 * how many units it used; the loops advance by that length, so progress depends on it being
 * nonzero for non-empty input. Strict functions stop at the first bad sequence and return an
 * error, while lossy ones write replacement_character and carry on. No state is shared between
 * calls.
 */
#include "host/foundation/unicode.hpp"

#include <unicode/ustring.h>

#include <string>

namespace quelby::foundation {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

bool is_surrogate(char32_t scalar) { return scalar >= 0xD800 && scalar <= 0xDFFF; }

// Does no range check, so the scalar must already be a non-surrogate no higher than U+10FFFF,
// which the UTF-8 stepper guarantees for what it accepts.
void append_utf16(std::u16string& out, char32_t scalar) {
  if (scalar < 0x10000) {
    out.push_back(static_cast<char16_t>(scalar));
  } else {
    // Leaves a 20-bit value, split ten and ten. U+1F600 becomes 0xF600, whose top bits 0x3D give
    // 0xD83D and low bits 0x200 give 0xDE00.
    scalar -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
  }
}

// One UTF-16 step: the scalar and units used, or an invalid unpaired surrogate (one unit).
Utf8Step decode_utf16_step(std::u16string_view units) {
  // Reads the first unit unconditionally, so callers must pass a non-empty view.
  char16_t first = units[0];
  if (first < 0xD800 || first > 0xDFFF) return {true, first, 1};
  // Only a high surrogate followed directly by a low one forms a pair. Otherwise one unit is
  // consumed, so the next unit is still examined in its own right.
  if (first <= 0xDBFF && units.size() > 1 && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
    char32_t scalar = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (units[1] - 0xDC00);
    return {true, scalar, 2};
  }
  return {false, 0, 1};
}

}  // namespace

Utf8Step decode_utf8_step(std::string_view bytes) {
  // The sole case with length 0; a loop that reached it would never advance.
  if (bytes.empty()) return {false, 0, 0};
  auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {true, b0, 1};
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t scalar = 0;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in two bytes. They
  // fall to the last branch along with stray continuation bytes and 0xF5 and up.
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    scalar = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    scalar = b0 & 0x0F;
    // Rejects overlong forms: E0 A0 80 is U+0800, the smallest value that needs three bytes.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    scalar = b0 & 0x07;
    // Same rule for four bytes: F0 90 80 80 is U+10000.
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 0, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Input ended while every byte so far was acceptable, so more bytes could complete it. E2 82
    // alone yields length 2 with the truncated flag set.
    if (i >= bytes.size()) return {false, 0, i, true};
    auto b = static_cast<unsigned char>(bytes[i]);
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    // The offending byte is not counted, since it may start a new sequence. For E2 82 41 the
    // length is 2 and decoding resumes at 41.
    if (!in_range(b, lo, hi)) return {false, 0, i};
    scalar = (scalar << 6) | (b & 0x3F);
  }
  return {true, scalar, need + 1};
}

void append_utf8(std::string& out, char32_t scalar) {
  // Keeps the output well-formed whatever the caller passes in.
  if (scalar > 0x10FFFF || is_surrogate(scalar)) scalar = replacement_character;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

std::string encode_utf8(char32_t scalar) {
  std::string out;
  append_utf8(out, scalar);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Shortcut for ASCII; the stepper would give the same answer with length 1.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    auto step = decode_utf8_step(bytes.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::expected<std::u32string, std::string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Enough for any input, as each scalar takes at least one byte.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = decode_utf8_step(bytes.substr(i));
    if (!step.valid) {
      // The index is the byte offset where the bad sequence starts, not where decoding failed
      // within it.
      if (step.truncated)
        return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(i));
      return std::unexpected("invalid utf-8 sequence of " + std::to_string(step.length) +
                             " bytes from index " + std::to_string(i));
    }
    out.push_back(step.scalar);
    i += step.length;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = decode_utf8_step(bytes.substr(i));
    // One replacement stands for the whole rejected run, not for each byte in it.
    out.push_back(step.valid ? step.scalar : replacement_character);
    i += step.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  // Well-formed input is copied as is; the rebuild below runs only when something must be
  // replaced.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = decode_utf8_step(bytes.substr(i));
    if (step.valid) out.append(bytes.substr(i, step.length));
    else append_utf8(out, replacement_character);
    i += step.length;
  }
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  // A malformed run counts as one, so the total matches the size of decode_utf8_lossy's result.
  for (std::size_t i = 0; i < utf8.size(); ++count) i += decode_utf8_step(utf8.substr(i)).length;
  return count;
}

std::string_view first_scalars(std::string_view utf8, std::size_t max_scalars) {
  // The cut always falls on a step boundary, so a valid sequence is never split. The result views
  // the caller's storage and must not outlive it.
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_scalars && i < utf8.size(); ++n) i += decode_utf8_step(utf8.substr(i)).length;
  return utf8.substr(0, i);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space_start(std::string_view utf8) {
  while (!utf8.empty()) {
    auto step = decode_utf8_step(utf8);
    // A malformed sequence counts as text and ends the trim.
    if (!step.valid || !is_unicode_white_space(step.scalar)) break;
    utf8.remove_prefix(step.length);
  }
  return utf8;
}

std::string_view trim_unicode_white_space_end(std::string_view utf8) {
  while (!utf8.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = utf8.size() - 1;
    while (start > 0 && utf8.size() - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
      --start;
    auto step = decode_utf8_step(utf8.substr(start));
    // The decoded sequence must reach exactly to the end. For 20 80 the search backs up to the
    // space, but its length 1 leaves 80 uncovered, so nothing is trimmed.
    if (!step.valid || start + step.length != utf8.size() || !is_unicode_white_space(step.scalar)) break;
    utf8.remove_suffix(step.length);
  }
  return utf8;
}

std::string_view trim_unicode_white_space(std::string_view utf8) {
  return trim_unicode_white_space_end(trim_unicode_white_space_start(utf8));
}

std::expected<std::string, std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  std::size_t i = 0;
  while (i < units.size()) {
    auto step = decode_utf16_step(units.substr(i));
    // Output built so far is discarded; the caller gets either the full text or the error.
    if (!step.valid) return std::unexpected("invalid utf-16: lone surrogate found");
    append_utf8(out, step.scalar);
    i += step.length;
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  std::size_t i = 0;
  while (i < units.size()) {
    auto step = decode_utf16_step(units.substr(i));
    append_utf8(out, step.valid ? step.scalar : replacement_character);
    i += step.length;
  }
  return out;
}

std::expected<std::u16string, std::string> utf8_to_utf16(std::string_view bytes) {
  auto scalars = decode_utf8(bytes);
  // Passes on the decoder's message, so the index in it refers to UTF-8 bytes.
  if (!scalars) return std::unexpected(scalars.error());
  std::u16string out;
  out.reserve(scalars->size());
  for (char32_t scalar : *scalars) append_utf16(out, scalar);
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (char32_t scalar : decode_utf8_lossy(bytes)) append_utf16(out, scalar);
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  const std::u16string source = utf8_to_utf16_lossy(utf8);
  // The spare units let slightly longer results fit at once, since lowercasing can lengthen text.
  std::u16string lower(source.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                                reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                                "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the length it needs, so one retry suffices. Status must be reset
    // first because ICU functions do nothing when handed a failure code.
    lower.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = u_strToLower(reinterpret_cast<UChar*>(lower.data()), length, reinterpret_cast<const UChar*>(source.data()),
                          static_cast<int32_t>(source.size()), "", &status);
  }
  // Failure looks the same to the caller as lowercasing empty text. An exact fit without a
  // terminator is only a warning in ICU and passes.
  if (U_FAILURE(status)) return {};
  // Drops the unused padding, which would otherwise come out as NUL characters.
  lower.resize(static_cast<std::size_t>(length));
  return utf16_to_utf8_lossy(lower);
}

}  // namespace quelby::foundation
