// The verdict of a guard over the tree that lists its allowed places: every place its reading
// flagged is on the list, and every entry of the list still names a place.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace quelby::testing {

// `advice` says what to do instead of an unlisted place; the places follow it, one a line.
inline void expect_every_place_listed(const GuardReading& reading, const AllowedPlaces& allowed,
                                      const std::string& advice) {
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << advice << ":\n" << listing.str();
  for (const auto& [place, why] : allowed) {
    EXPECT_TRUE(reading.allowed_hits.contains(place))
        << place.first << " \"" << place.second << "\" (" << why << ") needs no entry";
  }
}

// Reads the sources of `tree` that `wanted` takes with `flag` and gives the verdict above; more than
// `at_least` sources are read, or the tree was not found.
inline void expect_every_source_place_listed(
    const std::filesystem::path& tree, const std::function<bool(const std::filesystem::path&)>& wanted,
    const AllowedPlaces& allowed,
    const std::function<std::vector<std::size_t>(const std::filesystem::path&, const std::vector<std::string>&)>& flag,
    std::size_t at_least, const std::string& advice, MatchIn match_in = MatchIn::line) {
  const auto reading = read_sources(tree, wanted, allowed, flag, match_in);
  EXPECT_GT(reading.files, at_least) << "the tree's sources were not found under " << tree;
  expect_every_place_listed(reading, allowed, advice);
}

// The same over the tree's test code, beside the code too (test programs, stand-ins, headers only
// tests include: test_code_of), but for the guards' own sources, read with `flag` in code only.
inline void expect_every_test_code_place_listed(
    const std::filesystem::path& tree, const AllowedPlaces& allowed,
    const std::function<std::vector<std::size_t>(const std::filesystem::path&, const std::vector<std::string>&)>& flag,
    const std::string& advice) {
  const auto test_code = test_code_of(tree);
  expect_every_source_place_listed(
      tree,
      [&](const std::filesystem::path& relative) {
        return (is_test_source(relative) || test_code(relative)) &&
               !relative.filename().string().ends_with("_guard_test.cpp");
      },
      allowed, flag, 300, advice, MatchIn::code);
}

// Reads every test source of `tree` with `flag` (the numbers, from 1, of the lines it finds) and
// gives the verdict above; more than a hundred sources are read, or the tree was not found.
inline void expect_every_test_place_listed(
    const std::filesystem::path& tree, const std::function<std::vector<std::size_t>(const std::vector<std::string>&)>& flag,
    const AllowedPlaces& allowed, const std::string& advice) {
  const auto reading = read_test_sources(tree, allowed, flag);
  EXPECT_GT(reading.files, 100u) << "the tree's test sources were not found under " << tree;
  expect_every_place_listed(reading, allowed, advice);
}

// The same with `takes` asked of each line alone.
inline void expect_every_test_line_listed(const std::filesystem::path& tree,
                                          const std::function<bool(const std::string&)>& takes,
                                          const AllowedPlaces& allowed, const std::string& advice) {
  const auto flag = lines_taken_by(takes);
  expect_every_test_place_listed(
      tree, [&](const std::vector<std::string>& lines) { return flag({}, lines); }, allowed, advice);
}

}  // namespace quelby::testing
