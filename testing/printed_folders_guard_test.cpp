// A program a test runs that prints its working folder (a shell's `$(pwd)`) prints it as the kernel
// names it: without the links or doubled slashes that the temporary folder's path may hold (a TMPDIR
// reached through a link), where every test's machine root lies. A test that expects the folder as
// it built it from that root passes on one machine and fails on the next. This test reads the test
// sources and fails when one prints a working folder and is not listed below with how it compares
// it, or when a listed one no longer compares it as the kernel names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

// The test sources whose programs print their working folder, and how each compares it.
const std::map<std::string, std::string> listed = {
    {"platform/scheduled_tasks_test.cpp", "an action's `$(pwd)` against the canonical folder (fs::canonical)"},
};

TEST(PrintedFolders, EveryTestThatReadsAPrintedWorkingFolderComparesItAsTheKernelNamesIt) {
  static const std::regex printed(R"(\$\(pwd\)|`pwd`|\$PWD\b|\$\{PWD\})");
  std::set<std::string> found;
  std::vector<std::string> folders(quelby::testing::shipped_folders.begin(), quelby::testing::shipped_folders.end());
  folders.push_back("testing");
  for (const std::string& top : folders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(source_root / top, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (!it->is_regular_file() || !file.ends_with("_test.cpp") || file == "printed_folders_guard_test.cpp") continue;
      std::ifstream in(it->path());
      std::stringstream text;
      text << in.rdbuf();
      if (!std::regex_search(text.str(), printed)) continue;
      const std::string place = fs::relative(it->path(), source_root).string();
      found.insert(place);
      if (listed.contains(place)) {
        EXPECT_NE(text.str().find("fs::canonical("), std::string::npos)
            << place << " no longer compares a printed folder as the kernel names it";
      }
    }
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed,
                                               " (prints a working folder: compare it as the kernel names it, and list it)",
                                               " (listed but prints none)"));
}

}  // namespace
