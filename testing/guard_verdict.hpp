// The verdict of a guard over the tree that lists its allowed places: every place its reading
// flagged is on the list, and every entry of the list still names a place.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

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

}  // namespace quelby::testing
