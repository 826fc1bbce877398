// A folder made under a name of its own and only then renamed into place is left under that name
// when its maker is killed in between: nothing else ever removes it. This test reads the project's
// own sources and fails when a function that makes a folder (mkdir) and renames it in does not sweep
// what a killed maker left (platform::remove_abandoned_temporaries, by the maker's process id in the
// name), unless it is listed with why nothing is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds(const std::string& code, const std::string& text) { return code.find(text) != std::string::npos; }

// Whether a function makes a folder and renames a name into place, without sweeping the names a
// maker killed between the two left.
bool leaves_a_staged_folder(const std::string& code) {
  const bool makes = holds(code, "mkdir(") || holds(code, "mkdirat(");
  const bool renames = holds(code, "rename(") || holds(code, "renameat(") || holds(code, "renameat2(");
  return makes && renames && !holds(code, "remove_abandoned_temporaries(");
}

// Each "<file>:<function>" that makes a folder under a name of its own and renames it in without a
// sweep, with why a killed maker leaves nothing behind.
const std::map<std::string, std::string> unswept = {};

TEST(StagedFolders, TheReadingTellsAFolderRenamedInWithoutASweep) {
  EXPECT_TRUE(leaves_a_staged_folder(
      "  ::mkdir(fresh.c_str(), 0700);\n  ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);\n"));
  EXPECT_FALSE(leaves_a_staged_folder(
      "  pf::remove_abandoned_temporaries(parent, prefix, \"\");\n  ::mkdir(fresh.c_str(), 0700);\n"
      "  ::rename(fresh.c_str(), path.c_str());\n"));
  EXPECT_FALSE(leaves_a_staged_folder("  ::mkdir(path.c_str(), 0700);\n  write_atomic(path / name, bytes);\n"));
}

TEST(StagedFolders, EveryFolderRenamedInIsSweptAfterAKilledMakerOrListed) {
  std::set<std::string> found;
  std::size_t functions = 0;
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE),
      {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper", "consent-prompt"},
      [&](const std::string& relative, const fs::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file)) {
          ++functions;
          if (leaves_a_staged_folder(function.code)) found.insert(relative + ":" + function.name);
        }
      });
  EXPECT_GT(functions, 1000u);
  for (const auto& key : found) {
    if (!unswept.contains(key))
      ADD_FAILURE() << key << " makes a folder and renames it in without sweeping what a killed maker left "
                    << "(platform::remove_abandoned_temporaries): sweep, or list it with why nothing is left";
  }
  for (const auto& [key, why] : unswept)
    EXPECT_TRUE(found.contains(key)) << key << " (" << why << ") is listed but is no such place now";
}

}  // namespace
