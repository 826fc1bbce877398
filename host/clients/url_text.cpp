#include "host/clients/url_text.hpp"

#include <algorithm>

namespace quelby::clients {

namespace {
constexpr char hex_digits[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~' || c == '.';
}

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xf];
}
}  // namespace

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

}  // namespace quelby::clients
