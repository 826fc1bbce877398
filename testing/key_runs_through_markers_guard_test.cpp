// A key's line may hold a held value's marker (the held-value search ran first), so the redaction
// reads a key's base64 runs through markers. Read so, "password=[redacted]" was a run too: two such
// settings above one line as wide as a key's (a digest) made a key of three lines, and the names and
// that line went. Every function that walks a base64 run through markers is listed here with how it
// keeps a setting's name out ("=" only as padding in a run that crosses a marker, and a marked line
// known by the base64 beside its marker); a new one fails this guard until it is listed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> walks = {
    {"host/diagnostics/redaction.cpp:key_run_start_of",
     "the walk itself: with padding_only, \"=\" only at the run's end"},
    {"host/diagnostics/redaction.cpp:base64_beside_markers",
     "a marked line counts only with base64 beside its markers, padding aside"},
};

bool walks_base64_through_markers(const std::string& code) {
  return code.find("secret_marker") != std::string::npos &&
         (code.find("key_base64_char(") != std::string::npos || code.find("run[at] != '='") != std::string::npos);
}

TEST(KeyRunsThroughMarkers, EveryWalkOfABase64RunThroughMarkersKeepsASettingsNameOut) {
  const auto flagged = quelby::testing::flagged_functions(QUELBY_TREE, quelby::testing::shipped_folders,
                                                          quelby::testing::top_level_functions, walks_base64_through_markers,
                                                          {"padding_only", "!= '='"});
  quelby::testing::expect_flagged_as_listed(
      flagged, walks,
      " walks a base64 run through markers and is not yet listed: keep \"=\" as padding only in a run that crosses a "
      "marker (key_run_start_of), and list it",
      " is listed but no longer walks a base64 run through markers",
      " walks a base64 run through markers and takes \"=\" anywhere in it: a setting's name glued to its marker reads "
      "as a key's line");
}

}  // namespace
