// A test that makes a crowd of thousands of processes (quelby-leaves-a-child's `many` and `storm`)
// takes from the machine what the tests beside it need, and its verdict hangs on what they take
// from it: in a CI run beside the whole suite under the sanitizers the storm's launcher was ended by
// CTest, and a test of the publisher's beside it failed at the same time. Such tests run with no
// other test beside them: testing/CMakeLists.txt names them in `alone_tests`, which it gives
// RUN_SERIAL. This guard reads every test source and that list, and fails on a test that makes such
// a crowd and is not on it, and on a name on it that makes none.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Whether a test's code (texts kept: the modes are texts) of a file that runs the leaving child
// makes a crowd of it.
bool makes_a_crowd(const std::string& code) {
  for (const char* form : {"{\"many\"", "\"many\", ", "\" storm ", "{\"storm\""})
    if (code.find(form) != std::string::npos) return true;
  return false;
}

// The tests ("Suite.Name") of a test source's lines whose bodies make a crowd.
std::set<std::string> crowd_tests(const std::vector<std::string>& lines) {
  static const std::regex test_line(R"re(^TEST(_F|_P)?\((\w+), (\w+)\))re");
  std::set<std::string> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::smatch named;
    if (!std::regex_search(lines[n], named, test_line)) continue;
    const std::size_t end = quelby::testing::end_of_braces(lines, n);
    for (std::size_t k = n; k < end; ++k) {
      if (makes_a_crowd(quelby::testing::code_of(lines[k]))) {
        found.insert(named[2].str() + "." + named[3].str());
        break;
      }
    }
  }
  return found;
}

// The names testing/CMakeLists.txt's `alone_tests` holds.
std::set<std::string> listed_alone(const std::string& cmake) {
  std::set<std::string> names;
  const auto at = cmake.find("set(alone_tests");
  if (at == std::string::npos) return names;
  const auto end = cmake.find(')', at);
  static const std::regex name(R"re(\b(\w+\.\w+)\b)re");
  const std::string list = cmake.substr(at, end - at);
  for (std::sregex_iterator it(list.begin(), list.end(), name), last; it != last; ++it) names.insert((*it)[1].str());
  return names;
}

TEST(AloneTests, TheFormsAreFound) {
  EXPECT_EQ(crowd_tests(quelby::testing::lines_of_text("TEST(TestLauncher, ACrowd) {\n"
                                                       "  Launched launched = launch({\"many\", \"exit\", \"1\"});\n"
                                                       "}\n"
                                                       "TEST(TestLauncher, AChild) {\n"
                                                       "  Launched launched = launch({\"child\", \"wait\"});\n"
                                                       "}\n"
                                                       "TEST(TestLauncher, AStorm) {\n"
                                                       "  run(leaves_a_child.string() + \"\\\" storm wait)\");\n"
                                                       "}\n")),
            (std::set<std::string>{"TestLauncher.ACrowd", "TestLauncher.AStorm"}));
  EXPECT_EQ(listed_alone("    set(alone_tests\n        A.B\n        C.D)\n    list(JOIN alone_tests"),
            (std::set<std::string>{"A.B", "C.D"}));
}

TEST(AloneTests, EveryTestThatMakesACrowdRunsWithNoOtherBesideIt) {
  std::set<std::string> found;
  const std::size_t files = quelby::testing::for_each_source(
      QUELBY_TREE, quelby::testing::is_test_source_but_a_guard,
      [&](const std::filesystem::path&, const std::vector<std::string>& lines) {
        // Only a file that runs the leaving child names its modes (another program may take "many").
        const bool runs_it = std::ranges::any_of(lines, [](const std::string& line) {
          return line.find("leaves_a_child") != std::string::npos || line.find("leaves-a-child") != std::string::npos;
        });
        if (runs_it) found.merge(crowd_tests(lines));
      });
  EXPECT_GT(files, 300u) << "the guard found no source to read";
  EXPECT_GE(found.size(), 2u) << "the guard found none of the crowd tests it knows of";
  std::ifstream in(std::filesystem::path(QUELBY_TREE) / "testing" / "CMakeLists.txt");
  const std::string cmake((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::set<std::string> alone = listed_alone(cmake);
  std::string failures;
  for (const auto& test : found)
    if (!alone.contains(test)) failures += "\n  " + test + " makes a crowd of processes: name it in alone_tests";
  for (const auto& test : alone)
    if (!found.contains(test)) failures += "\n  " + test + " is in alone_tests but makes no crowd";
  EXPECT_TRUE(failures.empty()) << "testing/CMakeLists.txt's alone_tests:" << failures;
}

}  // namespace
