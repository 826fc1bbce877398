// A guard over renames that set something aside (a torn store, an unusable key, a folder another
// account could reach). What is set aside is kept for whoever puts it right: a plain rename to an
// aside name that an earlier set-aside already took replaces that earlier copy, and what it held is
// gone. So a rename to such a name never replaces (renameat2 with RENAME_NOREPLACE, taking the next
// name when one is taken), or is listed here with why it cannot replace a kept copy. A new one fails
// this guard until it is listed so, and a listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool shipped(const std::filesystem::path& relative) {
  const std::string path = relative.generic_string();
  if (path.ends_with("_test.cpp") || path.starts_with("testing/") || path.starts_with("bench/")) return false;
  return path.ends_with(".cpp") || path.ends_with(".hpp");
}

TEST(AsideRenames, EveryRenameToAnAsideNameNeverReplacesAnEarlierCopyOrIsListed) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/files.cpp", "::rename(staging.name().c_str(), last_copy.c_str())"},
       "a torn file's last numbered copy, taken only once every earlier number holds a copy that stays: the "
       "newest tear replaces the one before it there, so tearing again and again cannot fill the disk"},
      {{"platform/files.cpp", "::rename(copy_name.c_str(), last_copy.c_str())"},
       "the same last numbered copy, through a second name of the file"},
      {{"platform/files.cpp", "moved = ::rename(path.c_str(), taken_aside.c_str());"},
       "to a hidden name of this writer's made for this move alone (its process and a count), never a copy, where "
       "the file system refuses the no-replace rename: nothing is there to replace"},
      {{"platform/files.cpp", "::rename(from.c_str(), last_copy.c_str())"},
       "the same last numbered copy, for what a killed set-aside left under its hidden name once every earlier "
       "number holds a copy that stays"},
      {{"host/update/windows_update.cpp", "fs::rename(folder, aside, ec);"},
       "a folder: a rename fails over a folder that holds anything, and an empty one keeps nothing"},
      {{"host/service/host_paths.cpp", "std::filesystem::rename(entry, aside / entry.filename(), ec);"},
       "into a folder made for this set-aside alone a moment before (a time and a random name), empty"},
      {{"host/service/host_paths.cpp", "std::filesystem::rename(folder, aside, ec);"},
       "to a name of the second and 24 random bits: another set-aside under it is not reached by chance"},
      {{"host/common/small_helpers.cpp", "if (::rename(path.c_str(), aside.c_str()) != 0) {"},
       "to a removal name whose leftover was removed first: what goes aside there is on its way out"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        const auto at = code.find("rename(");
        if (at == std::string::npos || code.find("renameat2") != std::string::npos) return false;
        const std::string rest = code.substr(at);
        for (const char* aside : {"aside", "copy", "torn", "unusable", "untrusted", "kept"}) {
          if (rest.find(aside) != std::string::npos) return true;
        }
        return false;
      }),
      100, "a rename to an aside name may replace an earlier set-aside's copy: rename with RENAME_NOREPLACE (the "
           "next name when one is taken), or list it with why it cannot replace a kept copy",
      quelby::testing::MatchIn::code);
}

}  // namespace
