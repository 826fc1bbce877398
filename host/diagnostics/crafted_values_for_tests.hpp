// Test and benchmark support: held values built to make the search for them work hard.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quelby::diagnostics::test_support {

// Ten values of 40 characters alternating "a" and "b", each with one place turned ("abab…",
// "abab…b…"): the needles share their prefixes and every state of their automaton goes on with
// either character, so every word of lines of those characters is a part of some chain.
inline const std::vector<std::string>& alternating_values() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < 10; ++i) {
      std::string value;
      for (std::size_t j = 0; j < 40; ++j) value.push_back(j % 2 ? 'b' : 'a');
      value[10 + i * 3] = value[10 + i * 3] == 'a' ? 'b' : 'a';
      out.push_back(value);
    }
    return out;
  }();
  return values;
}

}  // namespace quelby::diagnostics::test_support
