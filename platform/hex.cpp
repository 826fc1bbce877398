/*
 * Turns bytes into lower-case hexadecimal and back, and escapes text for log lines and for XML.
 * The functions share no mutable state and do not call each other. to_hex and from_hex are
 * inverses: from_hex takes only what to_hex can write, so each byte sequence has exactly one
 * accepted text.
 */
#include "platform/hex.hpp"

#include <array>

namespace quelby::platform {

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  // Written in place: the registry's values of megabytes pass through here on every save.
  std::string out(bytes.size() * 2, '\0');
  char* at = out.data();
  for (uint8_t b : bytes) {
    *at++ = digits[b >> 4];
    *at++ = digits[b & 0xF];
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // The value of each character, or 0xFF for one outside 0-9 and a-f.
  static constexpr auto values = [] {
    std::array<uint8_t, 256> table{};
    table.fill(0xFF);
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
    return table;
  }();
  std::vector<uint8_t> out(text.size() / 2);
  // Read as unsigned: a plain char may be negative past 127 and would index before the table.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t* to = out.data();
  uint8_t bad = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    const uint8_t hi = values[in[2 * k]];
    const uint8_t lo = values[in[2 * k + 1]];
    // A digit's value is at most 0x0F, so a high bit left in `bad` marks a refused character: "0g"
    // gives 0x00 | 0xFF. One check after the loop then covers the whole text.
    bad |= hi | lo;
    to[k] = static_cast<uint8_t>(hi << 4 | (lo & 0xF));
  }
  if ((bad & 0xF0) != 0) return std::nullopt;
  return out;
}

std::string quoted_text(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, or bytes past 127 could compare below 0x20 and UTF-8 text would be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace quelby::platform
