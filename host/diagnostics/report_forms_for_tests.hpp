// Forms a report may write a secret in, for the redaction's tests: text written wide (UTF-16LE of
// ASCII) and text escaped inside a JSON string.
#pragma once

#include <string>
#include <string_view>

namespace quelby::diagnostics::test_support {

inline std::string wide_form(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

inline std::string json_escaped_form(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace quelby::diagnostics::test_support
