// A program of this project ends without destroying its objects of static storage: a thread it left
// running (a status read that hangs, a wait on a child, a peer's queue) would meet them destroyed
// under it, and the heap was corrupted as the process ended. So every shipped main ends through
// platform::end_process (or ends its process itself, below), and every test program takes its main
// from quelby_test_main, which ends the same way. This test reads the sources and the build files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::code_of;

// Mains that end their process otherwise, each with its reason.
const std::map<std::string, std::string> own_ends = {
    {"panestream-helper/program/main.cpp",
     "ends with _Exit after flushing, skipping the leak check its media libraries would fail"},
    {"host/manifest/tools/asset_pack.cpp", "a build tool run once by the build, single-threaded"},
};

bool is_main_source(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (code_of(line).find("int main(") != std::string::npos) return true;
  }
  return false;
}

TEST(ProgramEnds, EveryShippedMainEndsWithoutDestroyingStaticObjects) {
  std::set<std::string> mains, without;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [&](const std::string& relative, const fs::path& file) {
        if (relative.find("/test_service/") != std::string::npos || relative.find("/test_helper/") != std::string::npos)
          return;
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (!is_main_source(lines)) return;
        mains.insert(relative);
        bool ends = false;
        for (const auto& line : lines) ends = ends || code_of(line).find("end_process(") != std::string::npos;
        if (!ends) without.insert(relative);
      });
  EXPECT_GE(mains.size(), 7u) << "the guard found too few mains to be reading the tree";
  // A listed main may end through end_process too; it need only still be a main.
  EXPECT_TRUE(quelby::testing::found_as_listed(without, own_ends, " is a main that returns into the normal end of the process",
                                               " is listed but no longer a main", mains));
}

TEST(ProgramEnds, EveryTestProgramTakesTheProjectsTestMain) {
  std::vector<std::string> found;
  quelby::testing::for_each_source(
      QUELBY_TREE,
      [](const fs::path& relative) {
        const std::string name = relative.filename().string();
        return name == "CMakeLists.txt" || relative.extension() == ".cmake";
      },
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
          if (line.find("gtest_main") != std::string::npos && line.find("quelby_test_main") == std::string::npos)
            found.push_back(relative.generic_string() + ": " + line);
        }
      });
  EXPECT_TRUE(found.empty()) << "a test program with Google Test's own main: " << ::testing::PrintToString(found);
}

}  // namespace
