/*
 * Escapes outside text byte by byte for request addresses, and picks one word out of an HTTP first
 * line. Both encoders share the same unreserved set and %XX writer, but treat blanks, "~" and "*"
 * differently. The word reader returns a view into its argument, so that text must outlive the
 * result.
 */
#include "host/clients/url_text.hpp"

#include <algorithm>

namespace quelby::clients {

namespace {
constexpr char hex_digits[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~' || c == '.';
}

// The byte must be unsigned: 0xC3 gives indexes 12 and 3, so "%C3", where a negative char would
// index outside the table.
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xf];
}
}  // namespace

// ".." becomes "%2E%2E", while "a.b" stays as it is.
std::string encode_path_segment(std::string_view text) {
  // "." and ".." would name the current or parent step once the server normalises the path.
  bool all_dots = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) && !(all_dots && c == '.'))
      out += ch;
    else
      append_escaped(out, c);
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // "a b~*" becomes "a+b%7E*".
    if (c == ' ')
      out += '+';
    else if (is_unreserved(c) && c != '~')
      out += ch;
    else if (c == '*')
      out += ch;
    else
      append_escaped(out, c);
  }
  return out;
}

std::string_view first_line_second_word(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  // "HTTP/1.1 200 OK" gives "200"; a line with one word ends at the empty check.
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i == start) return {};
    if (word == 1) return line.substr(start, i - start);
  }
  return {};
}

}  // namespace quelby::clients
