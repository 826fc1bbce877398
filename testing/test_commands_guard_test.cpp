// Every test of the tree runs under the test launcher, which ends what a test left running once the
// test has ended (testing/test_launcher/): without it a test that died at once, leaving a private X
// server or a fake that holds CTest's output, was counted as timed out and its leftovers ran on
// beside later tests. Read in two places: the tree's list of tests as CTest gives it (what runs),
// and the CMake files (a test added past the helpers, which a tree built without some option does
// not list).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const std::string launcher = QUELBY_TEST_LAUNCHER_PATH;

// CTest's list of this tree's tests, whole.
nlohmann::json listed_tests() {
  quelby::platform::ProcessOptions options;
  options.program = QUELBY_CTEST_COMMAND;
  options.args = {"--show-only=json-v1", "--test-dir", QUELBY_BUILD_TREE};
  options.stdout_target = quelby::platform::StdioTarget::pipe();
  auto ctest = quelby::platform::start_process(options);
  EXPECT_TRUE(ctest) << ctest.error().text();
  if (!ctest) return {};
  auto out = ctest->read_stdout_to_end(std::size_t{256} << 20, quelby::testing::eventually_deadline());
  EXPECT_TRUE(ctest->wait());
  EXPECT_TRUE(out && out->finished()) << "CTest's list of tests was not read whole";
  if (!out || !out->finished()) return {};
  return nlohmann::json::parse(out->text, nullptr, false);
}

TEST(TestCommands, EveryListedTestRunsUnderTheLauncher) {
  const nlohmann::json list = listed_tests();
  ASSERT_TRUE(list.is_object() && list.contains("tests")) << "CTest gave no list of tests";
  std::size_t launched = 0;
  std::vector<std::string> not_launched;
  for (const auto& test : list["tests"]) {
    const std::string name = test.value("name", "");
    // A test program not built yet stands in the list under a placeholder that runs nothing.
    if (name.ends_with("_NOT_BUILT")) continue;
    const auto command = test.find("command");
    if (command != test.end() && command->is_array() && !command->empty() && command->front() == launcher) {
      ++launched;
      continue;
    }
    not_launched.push_back(name + ": " + (command == test.end() ? std::string("(no command)") : command->dump()));
  }
  EXPECT_GT(launched, 0u) << "no test of " << QUELBY_BUILD_TREE << " was found";
  std::string listing;
  for (const auto& entry : not_launched) listing += "  " + entry + "\n";
  EXPECT_TRUE(not_launched.empty())
      << "tests whose command does not start with " << launcher
      << " (add them with quelby_add_test or quelby_discover_tests, cmake/QuelbyTargets.cmake):\n"
      << listing;
}

// The listing of a test program's tests runs under the launcher too: each discovery step of the
// build hands GoogleTest's script the launcher as the program's executor.
TEST(TestCommands, EveryTestListingRunsUnderTheLauncher) {
  std::ifstream in(fs::path(QUELBY_BUILD_TREE) / "build.ninja");
  ASSERT_TRUE(in) << "no build.ninja in " << QUELBY_BUILD_TREE;
  std::size_t listings = 0;
  std::vector<std::string> bare;
  for (std::string line; std::getline(in, line);) {
    if (line.find("GoogleTestAddTests.cmake") == std::string::npos) continue;
    ++listings;
    if (line.find("-D TEST_EXECUTOR=" + launcher) != std::string::npos) continue;
    static const std::regex executable("TEST_EXECUTABLE=([^ ]+)");
    std::smatch found;
    bare.push_back(std::regex_search(line, found, executable) ? found[1].str() : line.substr(0, 200));
  }
  EXPECT_GT(listings, 0u) << "no test listing step was found in build.ninja";
  std::string listing;
  for (const auto& entry : bare) listing += "  " + entry + "\n";
  EXPECT_TRUE(bare.empty()) << "test programs listed without the launcher:\n" << listing;
}

// Every listed test's time limit is told to its launcher, which ends a test that runs out of time
// itself, shortly before CTest would (CTest's own end of a big tree takes minutes): its TIMEOUT and
// the limit its environment carries are the same.
TEST(TestCommands, EveryListedTestsTimeLimitIsToldToItsLauncher) {
  const nlohmann::json list = listed_tests();
  ASSERT_TRUE(list.is_object() && list.contains("tests")) << "CTest gave no list of tests";
  const std::string told = "QUELBY_TEST_TIME_LIMIT=set:";
  std::size_t limited = 0;
  std::vector<std::string> untold;
  for (const auto& test : list["tests"]) {
    const std::string name = test.value("name", "");
    if (name.ends_with("_NOT_BUILT")) continue;
    std::optional<double> timeout;
    std::vector<std::string> changes;
    for (const auto& property : test.value("properties", nlohmann::json::array())) {
      const std::string key = property.value("name", "");
      const auto& value = property["value"];
      if (key == "TIMEOUT" && value.is_number()) timeout = value.get<double>();
      if (key != "ENVIRONMENT_MODIFICATION") continue;
      if (value.is_string()) changes.push_back(value.get<std::string>());
      for (const auto& change : value.is_array() ? value : nlohmann::json::array())
        if (change.is_string()) changes.push_back(change.get<std::string>());
    }
    std::optional<double> carried;
    for (const auto& change : changes)
      if (change.starts_with(told)) carried = std::strtod(change.c_str() + told.size(), nullptr);
    if (timeout && carried && *timeout == *carried) {
      ++limited;
      continue;
    }
    untold.push_back(name + ": TIMEOUT " + (timeout ? std::to_string(*timeout) : std::string("none")) + ", told " +
                     (carried ? std::to_string(*carried) : std::string("nothing")));
  }
  EXPECT_GT(limited, 0u) << "no test of " << QUELBY_BUILD_TREE << " was found";
  std::string listing;
  for (const auto& entry : untold) listing += "  " + entry + "\n";
  EXPECT_TRUE(untold.empty()) << "tests whose launcher is not told their time limit (give it through quelby_add_test's "
                                 "TIMEOUT or quelby_discover_tests' PROPERTIES, cmake/QuelbyTargets.cmake):\n"
                              << listing;
}

// CTest keeps each test's time in a record of lines it splits at spaces: a test whose name holds a
// space (GoogleTest's "  # GetParam() = …" of a value-parameterised test, kept in its name by
// gtest_discover_tests unless told NO_PRETTY_VALUES) is never found in it again, so CTest never
// learns how long it takes, and starts it among the last in every run, a walk of minutes too. (A
// parameter GoogleTest prints as its bytes, "24-byte object <1C-00 …>", named its test anew in each
// run besides.)
TEST(TestCommands, EveryListedTestsNameIsOneCTestFindsInItsRecordOfTimes) {
  const nlohmann::json list = listed_tests();
  ASSERT_TRUE(list.is_object() && list.contains("tests")) << "CTest gave no list of tests";
  std::size_t named = 0;
  std::vector<std::string> spaced;
  for (const auto& test : list["tests"]) {
    const std::string name = test.value("name", "");
    if (name.find_first_of(" \t") == std::string::npos) {
      ++named;
      continue;
    }
    spaced.push_back(name);
  }
  EXPECT_GT(named, 0u) << "no test of " << QUELBY_BUILD_TREE << " was found";
  std::string listing;
  for (const auto& entry : spaced) listing += "  \"" + entry + "\"\n";
  EXPECT_TRUE(spaced.empty()) << spaced.size()
                              << " tests whose names hold white space (register them through quelby_discover_tests or "
                                 "quelby_add_test, cmake/QuelbyTargets.cmake, with a name of one word):\n"
                              << listing;
}

// The calls of the CMake files from `at` on, up to the parenthesis that closes the one opened there.
std::string call_at(const std::string& text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = text.find('(', at); i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return text.substr(at, i + 1 - at);
  }
  return text.substr(at);
}

// The CMake files whose calls are looked through, by their path in the tree: all but the helpers
// and the cmake -P scripts of test folders.
std::vector<fs::path> cmake_files() {
  const fs::path tree(QUELBY_TREE);
  const fs::path helpers = tree / "cmake" / "QuelbyTargets.cmake";
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const std::string leaf = path.filename().string();
    if (it->is_directory() && (leaf == "node_modules" || leaf == "build" || leaf.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (leaf != "CMakeLists.txt" && path.extension() != ".cmake") continue;
    if (path == helpers || path.parent_path().filename() == "tests") continue;
    files.push_back(path);
  }
  return files;
}

// A limit set past the helpers would leave the launcher told another one: in the CMake files a test's
// TIMEOUT is given only to the helpers (also where the tree being tested does not build that test).
TEST(TestCommands, NoCMakeFileSetsATestsTimeLimitPastTheHelpers) {
  static const std::regex setter(R"((^|[^A-Za-z0-9_])(set_tests_properties|set_property)\s*\()");
  static const std::regex limit(R"((^|[^A-Za-z0-9_])TIMEOUT([^A-Za-z0-9_]|$))");
  std::vector<std::string> found;
  const auto files = cmake_files();
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) text += line.substr(0, line.find('#')) + "\n";
    for (std::sregex_iterator it(text.begin(), text.end(), setter), end; it != end; ++it) {
      const std::string call = call_at(text, static_cast<std::size_t>(it->position(2)));
      if (call.starts_with("set_property") && call.find("TEST") == std::string::npos) continue;
      if (std::regex_search(call, limit))
        found.push_back(fs::relative(path, QUELBY_TREE).string() + ": " + call.substr(0, call.find('\n')));
    }
  }
  EXPECT_GT(files.size(), 10u) << "the tree's CMake files were not found under " << QUELBY_TREE;
  std::string listing;
  for (const auto& entry : found) listing += "  " + entry + "\n";
  EXPECT_TRUE(found.empty()) << "test limits set past quelby_add_test's TIMEOUT and quelby_discover_tests' PROPERTIES:\n"
                             << listing;
}

// Under the sanitizers every program runs several times slower, so every test's limit grows there
// (quelby_scaled_test_limit), whichever helper it was given to: a limit given in place, not grown,
// ended the sanitizer tree's run of the platform's tests as the first of a PID namespace, which took
// a quarter of its 120 s on an idle machine. Each helper that hands a limit to CTest or the launcher
// grows it first, in the block it hands it on in or one around it.
TEST(TestCommands, EveryHelperGrowsTheLimitItGivesUnderTheSanitizers) {
  std::ifstream in(fs::path(QUELBY_TREE) / "cmake" / "QuelbyTargets.cmake");
  ASSERT_TRUE(in) << "cmake/QuelbyTargets.cmake was not found";
  static const std::regex opens(R"(^\s*function\s*\(\s*([A-Za-z0-9_]+))");
  static const std::regex closes(R"(^\s*endfunction\s*\()");
  static const std::regex branch(R"(^\s*(if|foreach|while)\s*\()");
  static const std::regex branch_end(R"(^\s*(endif|endforeach|endwhile)\s*\()");
  static const std::regex grows(R"(quelby_scaled_test_limit\s*\(\s*([A-Za-z0-9_]+))");
  static const std::regex hands(R"((quelby_set_test_limit\s*\(\s*\S+\s+|=set:)\$\{([A-Za-z0-9_]+)\})");
  std::string function;
  int depth = 0;
  // Each grown limit with the depth of the block it was grown in: it holds in that block and the
  // blocks within it.
  std::vector<std::pair<std::string, int>> grown;
  std::size_t handed = 0;
  std::vector<std::string> found;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string code = line.substr(0, line.find('#'));
    std::smatch match;
    if (std::regex_search(code, match, opens)) {
      function = match[1].str();
      depth = 0;
      grown.clear();
      continue;
    }
    if (std::regex_search(code, closes)) function.clear();
    if (function.empty() || function == "quelby_set_test_limit") continue;
    if (std::regex_search(code, branch)) ++depth;
    if (std::regex_search(code, branch_end)) {
      --depth;
      std::erase_if(grown, [&](const auto& entry) { return entry.second > depth; });
    }
    if (std::regex_search(code, match, grows)) grown.emplace_back(match[1].str(), depth);
    for (std::sregex_iterator it(code.begin(), code.end(), hands), end; it != end; ++it) {
      ++handed;
      const std::string limit = (*it)[2].str();
      if (std::none_of(grown.begin(), grown.end(), [&](const auto& entry) { return entry.first == limit; }))
        found.push_back(function + " (cmake/QuelbyTargets.cmake:" + std::to_string(number) + "): " + limit);
    }
  }
  EXPECT_GE(handed, 2u) << "no limit handed to CTest or the launcher was found: the reading misses them";
  std::string listing;
  for (const auto& entry : found) listing += "  " + entry + "\n";
  EXPECT_TRUE(found.empty()) << "limits handed on without growing them under the sanitizers first "
                                "(quelby_scaled_test_limit, in the block that hands it on or one around it):\n"
                             << listing;
}

// The CMake files add tests only through the helpers that put the launcher first.
TEST(TestCommands, NoCMakeFileAddsATestPastTheLaunchersHelpers) {
  const fs::path tree(QUELBY_TREE);
  static const std::regex raw_call(R"((^|[^A-Za-z0-9_])(add_test|gtest_discover_tests|gtest_add_tests)\s*\()");
  const auto files = cmake_files();
  std::vector<std::string> found;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string code = line.substr(0, line.find('#'));
      if (std::regex_search(code, raw_call))
        found.push_back(fs::relative(path, tree).string() + ":" + std::to_string(number) + ": " + line);
    }
  }
  EXPECT_GT(files.size(), 10u) << "the tree's CMake files were not found under " << tree;
  std::string listing;
  for (const auto& entry : found) listing += "  " + entry + "\n";
  EXPECT_TRUE(found.empty()) << "tests added past quelby_add_test and quelby_discover_tests:\n" << listing;
}

// A file kept out of the unity build compiles its headers alone, in both trees: the hundred guards
// kept out as one glob took a fifth of the optimised build's compile time. A CMake file keeps out
// only files it names, each with its reason beside it; a list that grows by itself (a glob, a
// variable) is kept out only where each of its files is tested for the reason.
const std::vector<std::pair<std::string, std::string>> files_kept_apart_by_a_test = {
    {"cmake/QuelbyTargets.cmake", "each file that includes Xlib's header, whose macros rewrite the names of the files after it"},
};

TEST(TestCommands, NoCMakeFileKeepsAGrowingListOfFilesOutOfTheUnityBuild) {
  const fs::path tree(QUELBY_TREE);
  static const std::regex call(R"((^|[^A-Za-z0-9_])set_source_files_properties\s*\()");
  auto files = cmake_files();
  files.push_back(tree / "cmake" / "QuelbyTargets.cmake");
  std::vector<std::string> found;
  std::size_t kept_apart = 0;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) text += line.substr(0, line.find('#')) + "\n";
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      const std::string whole = call_at(text, static_cast<std::size_t>(it->position(0) + it->length(1)));
      if (whole.find("SKIP_UNITY_BUILD_INCLUSION") == std::string::npos) continue;
      ++kept_apart;
      const std::string named = whole.substr(0, whole.find("PROPERTIES"));
      if (named.find("${") == std::string::npos) continue;
      const std::string place = fs::relative(path, tree).string();
      const bool listed = std::any_of(files_kept_apart_by_a_test.begin(), files_kept_apart_by_a_test.end(),
                                      [&](const auto& entry) { return entry.first == place; });
      if (!listed) found.push_back(place + ": " + named.substr(0, 200));
    }
  }
  EXPECT_GT(kept_apart, 0u) << "no file kept out of the unity build was found: the reading misses them";
  std::string listing;
  for (const auto& entry : found) listing += "  " + entry + "\n";
  EXPECT_TRUE(found.empty()) << "lists of files that grow by themselves kept out of the unity build (name each file, "
                                "with why it cannot share a unit, or give its names a scope of the file's own as the "
                                "guards do with QUELBY_FILE_SCOPE):\n"
                             << listing;
}

// The guard program's files share units of the unity build, in batches that move as files come and
// go: one file's anonymous names (allowed, source_root) clash with another's only once the two land
// in one unit. So every file of it keeps its names in QUELBY_FILE_SCOPE, never the anonymous scope.
TEST(TestCommands, EveryFileOfTheGuardProgramKeepsItsNamesInAScopeOfItsOwn) {
  const fs::path folder = fs::path(QUELBY_TREE) / "testing";
  static const std::regex anonymous(R"(^\s*namespace\s*\{)");
  std::size_t read = 0;
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with("_test.cpp")) continue;
    ++read;
    std::ifstream in(entry.path());
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (std::regex_search(line, anonymous)) found.push_back("testing/" + name + ":" + std::to_string(number));
    }
  }
  EXPECT_GT(read, 50u) << "the guard program's files were not found under " << folder;
  std::string listing;
  for (const auto& place : found) listing += "  " + place + "\n";
  EXPECT_TRUE(found.empty()) << "anonymous namespaces in the guard program's files (write namespace QUELBY_FILE_SCOPE "
                                "instead, which the unity build names after the file):\n"
                             << listing;
}

}  // namespace
