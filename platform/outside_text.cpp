#include "platform/outside_text.hpp"

#include <algorithm>
#include <utility>

namespace quelby::platform {

std::size_t utf8_sequence(std::string_view text, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool escaped_in_a_line(char32_t code) {
  const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
  const bool separator = code == 0x2028 || code == 0x2029;
  const bool direction = code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                         (code >= 0x2066 && code <= 0x2069);
  return control || separator || direction;
}

namespace {

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// Appends the character of `length` bytes at the start of `text` (0: a byte that is not UTF-8),
// escaped when a line shows it so; `short_forms` writes the line ends and the tab as "\n", "\r"
// and "\t".
void append_shown(std::string& out, std::string_view text, std::size_t length, char32_t code, bool short_forms) {
  if (length == 0) return append_hex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
  if (short_forms) {
    switch (code) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
  }
  if (!escaped_in_a_line(code)) return (void)out.append(text.substr(0, length));
  if (code < 0x80) return append_hex(out, "\\x", static_cast<unsigned>(code), 2);
  append_hex(out, "\\u", static_cast<unsigned>(code), 4);
}

}  // namespace

std::string log_excerpt(std::string_view outside, std::size_t cap) {
  std::string out;
  std::size_t at = 0;
  while (at < outside.size()) {
    char32_t code = 0;
    const std::size_t length = utf8_sequence(outside.substr(at), code);
    if (at + std::max<std::size_t>(length, 1) > cap) break;
    if (length != 0 && code == '\\') out += "\\\\";
    else append_shown(out, outside.substr(at), length, code, true);
    at += std::max<std::size_t>(length, 1);
  }
  if (at < outside.size()) out += "...(" + std::to_string(outside.size() - at) + " more bytes)";
  return out;
}

std::string line_escaped(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t at = 0; at < line.size();) {
    char32_t code = 0;
    const std::size_t length = utf8_sequence(line.substr(at), code);
    append_shown(out, line.substr(at), length, code, false);
    at += std::max<std::size_t>(length, 1);
  }
  return out;
}

namespace {

// Where the incomplete character that ends `text` starts (text.size() when it ends with none).
std::size_t incomplete_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation: look further back for its lead
    const std::size_t wanted = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
    return wanted > back ? text.size() - back : text.size();
  }
  return text.size();
}

}  // namespace

namespace {

// A line of another program's output: through line_escaped, its tabs kept. A tab moves nothing a
// terminal shows but to the next stop, and programs lay out their tables, a stack trace's frames
// and the lines of a key they print with it; a reader of the log (the report's search for a key's
// lines) knows those lines by it.
std::string program_line_escaped(std::string_view line) {
  std::string out;
  for (;;) {
    const std::size_t tab = line.find('\t');
    out += line_escaped(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    out += '\t';
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

std::string LinesEscaped::take(std::string_view piece) {
  std::string text = std::move(held_);
  text.append(piece);
  std::size_t whole = incomplete_tail(text);
  // A carriage return at the end may be the first half of the next piece's line end.
  if (whole == text.size() && whole > 0 && text[whole - 1] == '\r') --whole;
  held_ = text.substr(whole);
  std::string_view rest = std::string_view(text).substr(0, whole);
  std::string out;
  out.reserve(rest.size());
  for (;;) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return out += program_line_escaped(rest);
    // A line end of "\r\n" stays one: the carriage return right before the line feed moves
    // nothing a terminal shows, and a reader of the log (the report's search for a key's lines
    // among them) knows the line end of a program that writes them.
    const bool crlf = end > 0 && rest[end - 1] == '\r';
    out += program_line_escaped(rest.substr(0, crlf ? end - 1 : end));
    out += crlf ? "\r\n" : "\n";
    rest.remove_prefix(end + 1);
  }
}

std::string LinesEscaped::rest() { return line_escaped(std::exchange(held_, std::string())); }

}  // namespace quelby::platform
