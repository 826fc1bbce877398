// For the guards whose lists say of some places that a look stands just before them (a rename or a
// removal at a name a setting may choose, looked at by refuse_special_file_at first): each place
// listed so is found, and the look is called on one of the lines just before it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace quelby::testing {

// Every entry of `allowed` whose reason holds `checked` names a line of its file that a call of
// `look` (as "refuse_special_file_at(") precedes within `reach` lines; at least `at_least` are.
inline void expect_checked_places_look_first(const std::filesystem::path& tree, const AllowedPlaces& allowed,
                                             const std::string& checked, const std::string& look, std::size_t reach,
                                             std::size_t at_least) {
  std::size_t listed_checked = 0;
  for (const auto& [place, why] : allowed) {
    if (why.find(checked) == std::string::npos) continue;
    ++listed_checked;
    std::ifstream in(tree / place.first);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    bool found = false;
    bool looked = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      if (lines[n].find(place.second) == std::string::npos) continue;
      found = true;
      for (std::size_t back = n > reach ? n - reach : 0; back < n; ++back)
        looked = looked || code_outside_texts(lines[back]).find(look) != std::string::npos;
    }
    EXPECT_TRUE(found) << place.first << ": \"" << place.second << "\" was not found";
    EXPECT_TRUE(looked) << place.first << ": \"" << place.second << "\" is listed as checked, but no call of " << look
                        << " stands in the " << reach << " lines before it";
  }
  EXPECT_GE(listed_checked, at_least);
}

}  // namespace quelby::testing
