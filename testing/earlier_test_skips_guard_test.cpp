// A test program passes run whole, as one process, as each of its tests does run alone. A test
// that skips because an earlier test of its program started what a process starts only once (a
// library's start it means to watch) checks nothing in the whole run, and the program passes
// without it: such a test runs again alone in a process of its own and takes that run's verdict
// (testing/alone_in_own_process.hpp). The guard reads every skip of test code and fails on one whose
// reason is what an earlier test of the program did or that the test must run alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The words of a skip's reason that say it skips for what an earlier test of its program left.
const std::vector<std::string> earlier_test_words = {"alone",
                                                     "earlier in this program",
                                                     "earlier in the program",
                                                     "an earlier test",
                                                     "another test of",
                                                     "as ctest does",
                                                     "once per process",
                                                     "already started",
                                                     "started earlier"};

// The text of the skip statement that starts on line `at` (its texts kept, up to the statement's
// end or six lines), in lower case.
std::string skip_statement_from(const std::vector<std::string>& lines, std::size_t at) {
  std::string text;
  for (std::size_t next = at; next < lines.size() && next < at + 6; ++next) {
    text += " " + quelby::testing::code_of(lines[next]);
    if (quelby::testing::code_outside_texts(lines[next]).find(';') != std::string::npos) break;
  }
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The texts of the reasons a skip names by a constant of its file (`GTEST_SKIP() << why;`), each
// read from that constant's definition.
std::string named_reasons(const std::vector<std::string>& lines, std::size_t at) {
  static const std::regex named(R"(<<\s*([A-Za-z_][A-Za-z_0-9]*)\s*[;<])");
  std::string code;
  for (std::size_t next = at; next < lines.size() && next < at + 6; ++next) {
    code += " " + quelby::testing::code_outside_texts(lines[next]);
    if (code.find(';') != std::string::npos) break;
  }
  std::string reasons;
  for (auto match = std::sregex_iterator(code.begin(), code.end(), named); match != std::sregex_iterator(); ++match) {
    const std::regex definition("\\b" + (*match)[1].str() + R"(\s*=(?!=))");
    for (std::size_t line = 0; line < lines.size(); ++line) {
      if (!std::regex_search(quelby::testing::code_outside_texts(lines[line]), definition)) continue;
      reasons += skip_statement_from(lines, line);
      break;
    }
  }
  return reasons;
}

// The numbers (from 1) of the lines whose skip's reason is what an earlier test of the program did.
std::vector<std::size_t> skips_for_an_earlier_test(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (quelby::testing::code_outside_texts(lines[at]).find("GTEST_SKIP()") == std::string::npos) continue;
    const std::string statement = skip_statement_from(lines, at) + named_reasons(lines, at);
    for (const auto& words : earlier_test_words) {
      if (statement.find(words) == std::string::npos) continue;
      found.push_back(at + 1);
      break;
    }
  }
  return found;
}

// Skips for what an earlier test left that no run alone can mend, with why.
const quelby::testing::AllowedPlaces skips_allowed = {
    {{"platform/process_test.cpp", "if (held == -1) GTEST_SKIP() << kept_below_the_unclaimed_range;"},
     "a holder in the unclaimed range needs this process's marked limits above it; an earlier job of the program "
     "lowered them for good where root may not raise limits (a container that holds that right back), and a run "
     "alone, started from this process, inherits them as they are"},
    {{"platform/process_test.cpp", "if (claimed == -1) GTEST_SKIP() << kept_below_the_unclaimed_range;"},
     "as above: two tests of holders that claim in the unclaimed range"},
};

struct SkipSample {
  std::vector<std::string> lines;
  bool found;
};

TEST(EarlierTestSkips, TheReadingFindsASkipForAnEarlierTestOfItsProgram) {
  const std::vector<SkipSample> samples = {
      {{"  if (gst_is_initialized())",
        "    GTEST_SKIP() << \"the media library was started earlier in this program, so its start reads nothing "
        "now: run \"",
        "                    \"this test alone (as CTest does)\";"},
       true},
      {{"  if (started()) GTEST_SKIP() << \"An earlier test opened the display\";"}, true},
      {{"  GTEST_SKIP()", "      << \"the library starts once per process\";"}, true},
      {{"  if (::geteuid() != 0) GTEST_SKIP() << \"only root can give the earlier file's grant\";"}, false},
      {{"  if (composited()) GTEST_SKIP() << \"this screen's compositing manager already shows the windows\";"}, false},
      {{"  GTEST_SKIP() << \"no private mount here\";", "  // run this test alone to see it"}, false},
      {{"  // GTEST_SKIP() << \"run this test alone\";"}, false},
      {{"constexpr const char* kept_low =", "    \"left by an earlier test \"", "    \"of this program\";",
        "  if (held == -1) GTEST_SKIP() << kept_low;"},
       true},
      {{"constexpr const char* no_room = \"no slice is free\";", "  if (held == -1) GTEST_SKIP() << no_room;"}, false},
  };
  for (const auto& sample : samples) {
    EXPECT_EQ(!skips_for_an_earlier_test(sample.lines).empty(), sample.found) << sample.lines.front();
  }
}

TEST(EarlierTestSkips, NoTestSkipsForWhatAnEarlierTestOfItsProgramDid) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_test_source, skips_allowed,
      [](const fs::path& relative, const std::vector<std::string>& lines) {
        // This guard's own samples name the words.
        if (relative.generic_string() == "testing/earlier_test_skips_guard_test.cpp") return std::vector<std::size_t>{};
        return skips_for_an_earlier_test(lines);
      },
      100,
      "skips for what an earlier test of its program did: run the test again alone in a process of its own "
      "(quelby::testing::run_this_test_alone) and take that run's verdict");
}

}  // namespace
