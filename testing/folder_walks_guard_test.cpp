// Whoever may change a folder above a place, or the folder holding a link on the way to it, can move
// the place aside with all it holds, or point the way elsewhere, after any check of the place alone.
// The way is judged by one walk, platform::follow_through_folders (a lock's way through
// check_folder_chain, a program's or folder's the host trusts through is_trusted_path). This test
// reads the shipped sources and fails when a loop over a path's parent folders appears outside the
// list below, each place with what it does and why it is no second judge of the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"host/common/own_paths.cpp", "for (fs::path at = folder; at != at.parent_path(); at = at.parent_path()) {"},
     "closes this account's own folders below its home that an earlier umask left open; the judging is "
     "is_trusted_path's, after it"},
    {{"host/common/launch_agent.cpp", "for (fs::path folder = executable->parent_path();; folder = folder.parent_path()) {"},
     "looks for a developer's checkout above the program (never for a delivered one): judges nothing"},
    {{"host/packs/voice_files.cpp", "for (fs::path at = folder;; at = at.parent_path()) {"},
     "refuses a link anywhere on the voice folder's path, a refusal the owner is shown on its own; the "
     "folder is then made the account's alone"},
    {{"host/update/windows_update.cpp",
      "for (const auto& folder : {paths.state_dir.parent_path(), paths.state_dir, update_folder(paths.state_dir)}) {"},
     "keeps the service's own folders searchable for the owner's requests: changes modes, judges nothing"},
    {{"host/service/host_paths.cpp",
      "for (const auto& folder : {paths.state_dir.parent_path(), paths.state_dir, paths.state_dir / \"logs\","},
     "makes the service's own folders the system's (another's moved aside): root's folders below root's"},
    {{"host/service/uninstall_service.cpp", "for (const auto& path : {folder.parent_path(), folder}) {"},
     "makes the private network folder and its parent the system's before emptying it (as host_paths)"},
    {{"it-helper/trust.cpp", "for (const fs::path& above : {parent.parent_path(), parent}) {"},
     "the IT helper's state folder: its two folders below the machine's data folder closed and judged; "
     "its journal lock judges the whole way (FileLock)"},
};

// Whether the line loops over a path's parent folders.
bool walks_up(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  return code.find("for (") != std::string::npos && code.find("parent_path()") != std::string::npos &&
         code.find("directory_iterator") == std::string::npos;
}

TEST(FolderWalks, TheReadingTellsAWalkUpFromOtherLoops) {
  EXPECT_TRUE(walks_up("  for (fs::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {"));
  EXPECT_TRUE(walks_up("  for (const auto& up : {dir.parent_path(), dir}) {"));
  EXPECT_FALSE(walks_up("  for (fs::directory_iterator it(path.parent_path(), ec), end; it != end; it.increment(ec)) {"));
  EXPECT_FALSE(walks_up("  // for (every folder) parent_path() is judged by the walk"));
  EXPECT_FALSE(walks_up("  const fs::path parent = path.parent_path();"));
}

TEST(FolderWalks, EveryLoopOverTheFoldersAboveAPlaceIsListedWithWhatItDoes) {
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(walks_up), quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "the folders above a place are walked here outside the one walk (use "
                                        "platform::check_folder_chain or is_trusted_path, or list the place with "
                                        "what it does):\n"
                                     << listing.str();
  for (const auto& [place, why] : allowed)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

}  // namespace
