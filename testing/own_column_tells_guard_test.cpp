// A guard over the held-value search's jumps between columns: each place that takes a column for a
// value's own (its words on lines one after another standing inside one held text) and so looks for
// no jump from it is listed here with why a decoy there does not take a value's jump away by
// chance. Where hundreds of values are held nearly every pair of characters has several middles in
// some held text, so three words in a column, one of them a decoy, stand inside one by chance about
// one time in three, and a value whose first jump was never looked for keeps its first lines. A new
// such place fails this guard until it is listed so, and a listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

TEST(OwnColumnTells, EveryColumnTakenForAValuesOwnIsListedWithWhyADecoyThereIsNoChanceFit) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "const std::uint32_t own = walked(needles.walk(first_state, short_word(before_here[a])), last);"},
       "a value going back and forth: where more than one in four characters fit between the outer two (many values "
       "held), the next line's word in the column must go on with the three as well"},
      {{held, "walked(walked(first_state, short_word(before_here[a])), short_word(here[a])) != Needles::none)"},
       "a value going round three columns: its column holds decoys on both the line before and this line, so a "
       "chance fit is of two characters drawn at once; shown to hold with ten values held; with hundreds the "
       "round keeps lines, but telling the column by the next line's word too kept the same ones"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, [&](const std::filesystem::path& relative) { return relative.generic_string() == held; }, allowed,
      quelby::testing::lines_taken_by([](const std::string& line) {
        return quelby::testing::code_of(line).find("short_word(before_here[a])") != std::string::npos;
      }),
      0, "a column taken for a value's own by its words, not yet listed with why a decoy there is no chance fit",
      quelby::testing::MatchIn::code);
}

}  // namespace
