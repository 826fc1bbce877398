// A message that tells the owner how long something was waited for says it in whole seconds through
// platform::whole_seconds, which rounds up and says none for less than none. A length cut down to
// whole seconds by hand says less than was given: a patience of 1.5 s told as "1 s", 999 ms as
// "0 s", and one of less than none as a negative wait. Every shipped function that puts a length
// truncated to seconds into a text of seconds goes through the one formatter, or is listed here
// with why it stays as it is.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> truncated_seconds_said = {};

// How far after the cast the text of seconds may stand and still be the same message.
constexpr std::size_t said_within = 240;

bool says_truncated_seconds(const std::string& code) {
  for (const char* cast : {"duration_cast<std::chrono::seconds>(", "duration_cast<seconds>("}) {
    for (auto at = code.find(cast); at != std::string::npos; at = code.find(cast, at + 1)) {
      const std::string after = code.substr(at, said_within);
      // A text that begins with the unit: `" s"`, `" s; ..."`, `" s (" ...` (and not `" since"`).
      for (auto unit = after.find("\" s"); unit != std::string::npos; unit = after.find("\" s", unit + 1)) {
        const std::size_t next = unit + 3;
        if (next >= after.size() || std::isalpha(static_cast<unsigned char>(after[next])) == 0) return true;
      }
    }
  }
  return false;
}

TEST(SaidSeconds, EveryLengthToldInSecondsGoesThroughTheOneFormatterOrIsListed) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, says_truncated_seconds),
      truncated_seconds_said,
      " tells a length cut down to whole seconds by hand, which says less than was given (use "
      "platform::whole_seconds), and is not listed",
      " is listed but no longer tells a length cut down to whole seconds"));
}

// The reader takes what it is meant to, and leaves the formatter and lengths never said.
TEST(SaidSeconds, TheReaderTellsATruncatedLengthSaidFromOtherUses) {
  struct Row {
    const char* code;
    bool flagged;
  };
  for (const Row row : {
           Row{R"x(return "within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";)x",
               true},
           Row{R"x(x = std::to_string(duration_cast<seconds>(gone).count()) + " s (" + last + ")";)x", true},
           Row{R"x(auto s = std::chrono::duration_cast<std::chrono::seconds>(limit); timespec t{s.count(), 0};)x", false},
           Row{R"x(auto age = duration_cast<seconds>(now - then); log(" since " + std::to_string(age.count()));)x",
               false},
           Row{R"x(return "within " + platform::whole_seconds(limit) + "; end it";)x", false},
       }) {
    EXPECT_EQ(says_truncated_seconds(row.code), row.flagged) << row.code;
  }
}

}  // namespace
