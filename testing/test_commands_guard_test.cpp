// Every test of the tree runs under the test launcher, which ends what a test left running once the
// test has ended (testing/test_launcher/): without it a test that died at once, leaving a private X
// server or a fake that holds CTest's output, was counted as timed out and its leftovers ran on
// beside later tests. Read in two places: the tree's list of tests as CTest gives it (what runs),
// and the CMake files (a test added past the helpers, which a tree built without some option does
// not list).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/source_lines.hpp"

namespace {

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

// The CMake files add tests only through the helpers that put the launcher first.
TEST(TestCommands, NoCMakeFileAddsATestPastTheLaunchersHelpers) {
  const fs::path tree(QUELBY_TREE);
  const fs::path helpers = tree / "cmake" / "QuelbyTargets.cmake";
  static const std::regex raw_call(R"((^|[^A-Za-z0-9_])(add_test|gtest_discover_tests|gtest_add_tests)\s*\()");
  std::size_t files = 0;
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const std::string leaf = path.filename().string();
    if (it->is_directory() && (leaf == "node_modules" || leaf == "build" || leaf.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (leaf != "CMakeLists.txt" && path.extension() != ".cmake") continue;
    if (path == helpers || path.parent_path().filename() == "tests") continue;  // the helpers; cmake -P scripts
    ++files;
    std::ifstream in(path);
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string code = line.substr(0, line.find('#'));
      if (std::regex_search(code, raw_call))
        found.push_back(fs::relative(path, tree).string() + ":" + std::to_string(number) + ": " + line);
    }
  }
  EXPECT_GT(files, 10u) << "the tree's CMake files were not found under " << tree;
  std::string listing;
  for (const auto& entry : found) listing += "  " + entry + "\n";
  EXPECT_TRUE(found.empty()) << "tests added past quelby_add_test and quelby_discover_tests:\n" << listing;
}

}  // namespace
