// What the guards over the tree read of a source line: its code, without a trailing comment (a
// comment may name what the code never does).
#pragma once

#include <cctype>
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

// Whether the text at `at` of `length` characters stands as a word of its own: no letter, digit or
// '_' right before or after it.
inline bool word_at(const std::string& code, std::size_t at, std::size_t length) {
  auto part_of_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  return (at == 0 || !part_of_word(code[at - 1])) && (at + length >= code.size() || !part_of_word(code[at + length]));
}

// Whether the code holds `word` as a word of its own.
inline bool has_word(const std::string& code, const std::string& word) {
  for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
    if (word_at(code, at, word.size())) return true;
  }
  return false;
}

}  // namespace quelby::testing
