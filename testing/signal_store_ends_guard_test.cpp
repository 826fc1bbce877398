// A program that closes the signal store and then ends has no later flush to write what the close
// could not: the failed flush's "written again at the next flush" would be the last word about
// signals that are in fact lost. Every shipped close goes through
// foundation::close_signal_store_at_end, which says the loss; a direct close is allowed only where
// it is listed here with why. This test reads every shipped source and fails on another.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> allowed_closes{
    {"host/foundation/signals.cpp", "the close itself, and close_signal_store_at_end over it"},
};

TEST(SignalStoreEnds, EveryShippedCloseOfTheStoreSaysWhatItCouldNotWrite) {
  const auto closes = quelby::testing::shipped_files_that(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [](const std::string& code) { return code.find("close_signal_store(") != std::string::npos; });
  EXPECT_GT(closes.read, 300u);
  EXPECT_TRUE(quelby::testing::found_as_listed(closes.found, allowed_closes,
                                               ": closes the signal store directly; a program that ends after it "
                                               "loses what the close could not write without a word: call "
                                               "foundation::close_signal_store_at_end, or list it here with why",
                                               ": closes the signal store directly no more"));
}

}  // namespace
