// A test that makes a crowd of thousands of processes (quelby-leaves-a-child's `many` and `storm`)
// takes from the machine what the tests beside it need, and its verdict hangs on what they take
// from it: in a CI run beside the whole suite under the sanitizers the storm's launcher was ended by
// CTest, and a test of the publisher's beside it failed at the same time. Such tests run with no
// other test beside them: testing/CMakeLists.txt names them in `alone_tests`, which it gives
// RUN_SERIAL. This guard reads every test source and that list, and fails on a test that makes such
// a crowd and is not on it, and on a name on it that makes none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Whether code (texts kept: the modes are texts) of a file that runs the leaving child makes a
// crowd of it: a mode given as a text of its own (an argument, a variable's value) or within a
// command line.
bool makes_a_crowd(const std::string& code) {
  for (const char* form : {"\"many\"", "\"storm\"", "\" many ", "\" storm "})
    if (code.find(form) != std::string::npos) return true;
  return false;
}

// The name a definition at the first column of a source gives: a class's or a struct's, else a
// function's or a variable's (the word before its first parenthesis, "=", brace or bracket).
std::string defined_name(const std::string& head) {
  static const std::regex kind(R"re(^(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+(\w+))re");
  std::smatch named;
  if (std::regex_search(head, named, kind)) return named[1].str();
  std::size_t end = head.find_first_of("(={[");
  if (end == std::string::npos) return "";
  while (end > 0 && head[end - 1] == ' ') --end;
  std::size_t start = end;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(head[start - 1])) || head[start - 1] == '_')) --start;
  return head.substr(start, end - start);
}

// The tests ("Suite.Name") of a test source's lines that make a crowd: in their own bodies, or
// through what the file defines outside them (a mode kept in a constant, a helper that launches the
// crowd, a fixture that does, and what uses those in turn).
std::set<std::string> crowd_tests(const std::vector<std::string>& lines) {
  static const std::regex test_line(R"re(^TEST(_F|_P)?\((\w+), (\w+)\))re");
  struct Definition {
    std::string name;  // "Suite.Name" of a test, else the name the definition gives
    bool test = false;
    std::string code;  // texts kept
    std::string bare;  // texts emptied
  };
  std::vector<Definition> definitions;
  for (std::size_t n = 0; n < lines.size();) {
    const std::string head = quelby::testing::code_of(lines[n]);
    if (head.empty() || head[0] == ' ' || head[0] == '#' || head[0] == '}' || head.starts_with("namespace") ||
        head.starts_with("using") || head.starts_with("//") || head.starts_with("/*") || head.starts_with("*")) {
      ++n;
      continue;
    }
    // A definition runs to its closing brace, or to its semicolon where one comes before any brace.
    std::size_t end = lines.size();
    for (std::size_t k = n; k < lines.size(); ++k) {
      const std::string code = quelby::testing::code_outside_texts(lines[k]);
      const auto brace = code.find('{'), semicolon = code.find(';');
      if (brace != std::string::npos && (semicolon == std::string::npos || brace < semicolon)) {
        end = quelby::testing::end_of_braces(lines, n);
        break;
      }
      if (semicolon != std::string::npos) {
        end = k + 1;
        break;
      }
    }
    // A test starts a definition of its own, whatever a line before it left open.
    for (std::size_t k = n + 1; k < end; ++k) {
      if (lines[k].starts_with("TEST") && std::regex_search(lines[k], test_line)) {
        end = k;
        break;
      }
    }
    Definition definition;
    for (std::size_t k = n; k < end; ++k) {
      definition.code += quelby::testing::code_of(lines[k]) + "\n";
      definition.bare += quelby::testing::code_outside_texts(lines[k]) + "\n";
    }
    std::smatch named;
    if (std::regex_search(lines[n], named, test_line)) {
      definition.name = named[2].str() + "." + named[3].str();
      definition.test = true;
    } else {
      definition.name = defined_name(definition.bare);
    }
    definitions.push_back(std::move(definition));
    n = std::max(end, n + 1);
  }
  std::set<std::string> makers;
  auto makes_one = [&](const Definition& definition) {
    if (makes_a_crowd(definition.code)) return true;
    return std::ranges::any_of(makers, [&](const std::string& maker) {
      return quelby::testing::has_word(definition.bare, maker);
    });
  };
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto& definition : definitions) {
      if (definition.test || definition.name.empty() || makers.contains(definition.name) || !makes_one(definition))
        continue;
      makers.insert(definition.name);
      grown = true;
    }
  }
  std::set<std::string> found;
  for (const auto& definition : definitions)
    if (definition.test && makes_one(definition)) found.insert(definition.name);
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
  EXPECT_EQ(crowd_tests(quelby::testing::lines_of_text("TEST(TestLauncher, AModeInALocal) {\n"
                                                       "  const std::string mode = \"many\";\n"
                                                       "  Launched launched = launch({mode, \"exit\", \"1\"});\n"
                                                       "}\n"
                                                       "TEST(TestLauncher, AModePushed) {\n"
                                                       "  std::vector<std::string> arguments;\n"
                                                       "  arguments.push_back(\"storm\");\n"
                                                       "}\n")),
            (std::set<std::string>{"TestLauncher.AModeInALocal", "TestLauncher.AModePushed"}));
  EXPECT_EQ(crowd_tests(quelby::testing::lines_of_text("constexpr const char* crowd_mode = \"many\";\n"
                                                       "Launched launch_a_storm() {\n"
                                                       "  return launch({\"storm\", \"wait\"});\n"
                                                       "}\n"
                                                       "Launched launch_through_the_storm() { return launch_a_storm(); }\n"
                                                       "TEST(TestLauncher, AModeOfTheFile) {\n"
                                                       "  Launched launched = launch({crowd_mode, \"exit\", \"1\"});\n"
                                                       "}\n"
                                                       "TEST(TestLauncher, AStormOfAHelper) {\n"
                                                       "  Launched launched = launch_through_the_storm();\n"
                                                       "}\n"
                                                       "TEST(TestLauncher, NoCrowd) {\n"
                                                       "  Launched launched = launch({\"child\", \"wait\"});\n"
                                                       "  EXPECT_EQ(said(launched).find(\"many a line\"), std::string::npos);\n"
                                                       "}\n")),
            (std::set<std::string>{"TestLauncher.AModeOfTheFile", "TestLauncher.AStormOfAHelper"}));
  // A definition left open before a test does not take the test in.
  EXPECT_EQ(crowd_tests(quelby::testing::lines_of_text("/* the crowd's tests\n"
                                                       "TEST(TestLauncher, ACrowdAfterAComment) {\n"
                                                       "  Launched launched = launch({\"many\", \"exit\", \"1\"});\n"
                                                       "}\n")),
            (std::set<std::string>{"TestLauncher.ACrowdAfterAComment"}));
  EXPECT_EQ(listed_alone("    set(alone_tests\n        A.B\n        C.D)\n    list(JOIN alone_tests"),
            (std::set<std::string>{"A.B", "C.D"}));
}

TEST(AloneTests, EveryTestThatMakesACrowdRunsWithNoOtherBesideIt) {
  std::set<std::string> found;
  std::string failures;
  const std::size_t files = quelby::testing::for_each_source(
      QUELBY_TREE, quelby::testing::is_test_source_but_a_guard,
      [&](const std::filesystem::path& relative, const std::vector<std::string>& lines) {
        // Only a file that runs the leaving child names its modes (another program may take "many").
        const bool runs_it = std::ranges::any_of(lines, [](const std::string& line) {
          return line.find("leaves_a_child") != std::string::npos || line.find("leaves-a-child") != std::string::npos;
        });
        if (!runs_it) return;
        std::set<std::string> here = crowd_tests(lines);
        // alone_tests is given to quelby_testing_tests alone, whose tests are testing/*_test.cpp.
        if (relative.parent_path() != "testing" || !relative.filename().string().ends_with("_test.cpp"))
          for (const auto& test : here)
            failures += "\n  " + test + " makes a crowd of processes in " + relative.generic_string() +
                        ", outside quelby_testing_tests, the one program alone_tests runs alone: move it to testing/";
        found.merge(here);
      });
  EXPECT_GT(files, 300u) << "the guard found no source to read";
  EXPECT_GE(found.size(), 2u) << "the guard found none of the crowd tests it knows of";
  std::ifstream in(std::filesystem::path(QUELBY_TREE) / "testing" / "CMakeLists.txt");
  const std::string cmake((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::set<std::string> alone = listed_alone(cmake);
  for (const auto& test : found)
    if (!alone.contains(test)) failures += "\n  " + test + " makes a crowd of processes: name it in alone_tests";
  for (const auto& test : alone)
    if (!found.contains(test)) failures += "\n  " + test + " is in alone_tests but makes no crowd";
  EXPECT_TRUE(failures.empty()) << "testing/CMakeLists.txt's alone_tests:" << failures;
}

}  // namespace
