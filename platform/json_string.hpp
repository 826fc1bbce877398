// A text as one JSON string in the plain form that digests and signatures are made over: only the
// quotation mark, the backslash and the control characters below 0x20 are escaped (the five with a
// short form by it, the others as "\u00" and two lower-case hex digits); the solidus, DEL and every
// character above 0x7F stand as their bytes, so that each text has exactly one written form.
#pragma once

#include <string>
#include <string_view>

namespace quelby::platform {

inline void append_json_string(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(value.substr(run));
  out.push_back('"');
}

}  // namespace quelby::platform
