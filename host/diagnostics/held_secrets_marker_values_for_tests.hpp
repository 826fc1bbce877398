// Test and benchmark support: many held values made of short parts between markers, and a
// megabyte of short log lines each holding the first bytes of one of them, so nearly every line's
// end cuts a marker or a part and the search across lines' joints meets a marker at each.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "host/diagnostics/redaction.hpp"

namespace quelby::diagnostics::test_support {

struct MarkerValueLines {
  std::vector<std::string> values;
  // One line of the values' parts a megabyte long, and a megabyte of short lines of them.
  std::string dense, lines;
};

// `count` distinct values, each six markers followed by 1-3 letters or digits.
inline MarkerValueLines marker_value_lines(std::size_t count) {
  const std::string marker(secret_marker);
  std::mt19937 random(9797);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  MarkerValueLines made;
  for (std::size_t i = 0; i < count; ++i) {
    std::string value;
    for (int j = 0; j < 6; ++j) {
      value += marker;
      for (std::size_t k = 0, n = 1 + random() % 3; k < n; ++k) value.push_back(alphabet[random() % alphabet.size()]);
    }
    made.values.push_back(value);
  }
  while (made.dense.size() < (1u << 20)) {
    const std::string& value = made.values[random() % made.values.size()];
    made.dense += value.substr(0, value.size() - 1 - random() % 3);
  }
  while (made.lines.size() < (1u << 20)) {
    const std::string& value = made.values[random() % made.values.size()];
    made.lines += "2026-12-31 07:39:11 host quelby: " + value.substr(0, 13 + random() % 8) + "\n";
  }
  return made;
}

// The text with a text of the marker's length that is no marker in each marker's place.
inline std::string unmarked(std::string text) {
  const std::string marker(secret_marker);
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
    text.replace(at, marker.size(), "<unmarked>");
  return text;
}

}  // namespace quelby::diagnostics::test_support
