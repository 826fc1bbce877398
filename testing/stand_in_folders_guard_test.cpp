// The stand-ins keep machine-wide state (hives, the service table, tasks, vaults, keys) in folders
// every account reads below and only their writers change; std::filesystem::create_directories
// makes each missing folder with whatever the umask leaves (0777 under umask 000, so any account
// could move the registry aside and put its own in place). The platform layer makes its folders
// with create_folders_with_mode or ensure_stand_in_state_dir instead. This test reads the platform
// layer's sources and fails when one of them calls create_directories (the wider guard
// OpenFileModes.EveryCreationOfThePlatformAndTheDaemonGivesItsModeWhateverTheUmask reads every creation).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// None left: the seed of a test or demo machine root makes its folders with their mode too.
const quelby::testing::AllowedPlaces allowed = {};

// A file of the platform layer (a path relative to the tree) that ships.
bool platform_source(const fs::path& relative) {
  const std::string name = relative.filename().string();
  if (relative.empty() || *relative.begin() != "platform") return false;
  if (relative.extension() != ".cpp" && relative.extension() != ".hpp") return false;
  return !name.ends_with("_test.cpp") && name.find("_for_tests.") == std::string::npos;
}

bool makes_folders_by_umask(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return false;
  return quelby::testing::has_word(code, "create_directories");
}

TEST(StandInFolders, TheClassifierTellsFoldersMadeByTheUmaskFromOthers) {
  EXPECT_TRUE(makes_folders_by_umask("  fs::create_directories(stand_in_state_dir(), ec);"));
  EXPECT_TRUE(makes_folders_by_umask("  std::filesystem::create_directories(events_dir(), ec);"));
  EXPECT_FALSE(makes_folders_by_umask("  if (auto made = create_folders_with_mode(dir, 0755)) return made;"));
  EXPECT_FALSE(makes_folders_by_umask("  // create_directories would honour the umask"));
}

TEST(StandInFolders, NoPlatformSourceOutsideTheShortListMakesFoldersByTheUmask) {
  const fs::path tree(QUELBY_TREE);
  ASSERT_TRUE(fs::is_directory(tree / "platform")) << tree;
  const auto reading = quelby::testing::read_sources(
      tree, platform_source, allowed, quelby::testing::lines_taken_by(makes_folders_by_umask));
  EXPECT_GT(reading.files, 20u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "the platform layer makes its folders with their own mode "
                                        "(create_folders_with_mode, ensure_stand_in_state_dir); these follow the umask:\n"
                                     << listing.str();
  for (const auto& [place, why] : allowed)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

}  // namespace
