// What the guards over the tree read of a source line: its code, without a trailing comment (a
// comment may name what the code never does).
#pragma once

#include <cstddef>
#include <string>

namespace quelby::testing {

// The line without a trailing "//" comment; a "//" inside a text is the text's.
inline std::string code_of(const std::string& line) {
  bool in_text = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && in_text) {
      ++i;
      continue;
    }
    if (line[i] == '"') in_text = !in_text;
    if (!in_text && line.compare(i, 2, "//") == 0) return line.substr(0, i);
  }
  return line;
}

}  // namespace quelby::testing
