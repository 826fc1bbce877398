// A guard over the tests: a log that a pump fills from a program's pipe is turned over where a line
// ends, so the line a turnover falls in ends in the older copy, past the bound by its rest. Where
// the bound falls in a line depends on how the pipe was read, which changes from run to run, so a
// test that holds an older copy to the bound itself fails now and then, beside load. Every
// assertion that holds an older copy (".1", "older", "rotated") to a bare bound is listed here
// with why no line can run past it there; a new one fails this test until it allows the rest of a
// line or is listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

TEST(LogBoundAsserts, AnOlderCopyIsHeldToTheBareBoundOnlyWhereNoLineCanRunPastIt) {
  // "<file>:<suite>.<test>" → why its older copy cannot run past the bound.
  const std::map<std::string, std::string> known = {
      {"platform/bounded_log_test.cpp:BoundedLogTest.EveryWriteKeepsTheLogWithinItsBoundAndOneOlderCopy",
       "whole lines appended one at a time: no line is open at a turnover"},
      {"platform/bounded_log_test.cpp:BoundedLogTest.AStreamWritesWholeLinesWithinTheBound",
       "a stream flushed after every whole line: no line is open at a turnover"},
      {"platform/bounded_log_test.cpp:BoundedLogTest.ALogFoundAtAHundredTimesItsBoundIsTurnedOverAtTheFirstWrite",
       "whole lines written one at a time into a log or a stream"},
      {"platform/bounded_log_test.cpp:BoundedLogPumpTest.AProgramsOutputIsTurnedOverWhereALineEnds",
       "each line written whole into the pipe at once, shorter than the pipe's atomic write, so every read "
       "of the pump ends a line"},
  };
  const quelby::testing::WordedPattern test_head{std::regex(R"(^TEST(_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\))"), {"TEST"}};
  // The assertion's two sides: the size of an older copy, and a bound with nothing added to it.
  const quelby::testing::WordedPattern bare_bound{
      std::regex(R"((EXPECT|ASSERT)_LE\((.*(\.1|older|rotated).*),\s*([A-Za-z_][\w:]*|[\d\s*u]+)\))"), {"_LE("}};
  std::set<std::string> found;
  const fs::path tree(QUELBY_TREE);
  const std::size_t files = quelby::testing::for_each_source(
      tree,
      [](const fs::path& relative) {
        const std::string first = relative.begin()->string();
        return relative.filename().string().ends_with("_test.cpp") &&
               (first == "host" || first == "platform" || first == "sorvaned" || first == "testing" ||
                first == "publisher" || first == "it-helper" || first == "panestream-helper");
      },
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        std::string test;
        for (const auto& line : lines) {
          const std::string code = quelby::testing::code_of(line);
          std::smatch match;
          if (test_head.in(code, match)) test = match[2].str() + "." + match[3].str();
          if (bare_bound.in(code, match)) found.insert(relative.generic_string() + ":" + test);
        }
      });
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(quelby::testing::found_as_listed(found, known, " holds an older copy of a log to its bare bound",
                                               " is listed but holds no such bound"));
}

}  // namespace
