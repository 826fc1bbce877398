// A guard over the files put in place of a file that was read (platform::replace_judged_file). A
// rewrite by the name keeps who may read the file it replaces; a file made anew for the exchange has
// only the mode its writer gave it, so a store its owner closed (or opened to one more reader) would
// be opened to everyone, or lose that reader, by a change. So each such place is listed here with
// how its new file gets the replaced one's access (platform::write_new_file_in_place_of), or why the
// file has a fixed access of its own. A new one fails this guard until it is looked at and listed,
// and a listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool shipped(const std::filesystem::path& relative) {
  const std::string path = relative.generic_string();
  if (path.ends_with("_test.cpp") || path.starts_with("testing/") || path.starts_with("bench/")) return false;
  return path.ends_with(".cpp");
}

TEST(ReplacedAccess, EveryFilePutInPlaceOfAReadOneKeepsItsAccessOrIsListed) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/files.cpp", "auto replaced = replace_judged_file_in_turn(path, judged, temporary);"},
       "replace_read_file: its temporary is written by write_new_file_in_place_of (or private, as asked)"},
      {{"platform/files.cpp", "return replace_judged_file_in_turn(path, judged, temporary);"},
       "replace_judged_file itself: the temporary is its caller's, whose call is listed here"},
      {{"host/service/owner.cpp", "platform::replace_judged_file(config_path, judged, temporary)"},
       "the owner's settings in another form: the temporary is written by write_new_file_in_place_of"},
      {{"host/update/update_files.cpp", "return platform::replace_judged_file(path, judged, temp);"},
       "the update's own files have one fixed mode of their own (create_update_file), whoever rewrites them"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        const bool puts_in = code.find("replace_judged_file(") != std::string::npos ||
                             code.find("replace_judged_file_in_turn(") != std::string::npos;
        // Its own definitions are no places that put a file in.
        return puts_in && code.find("OsStatus replace_judged_file(") == std::string::npos &&
               code.find("OsStatus replace_judged_file_in_turn(") == std::string::npos;
      }),
      100, "a file put in place of a read one has only the mode its writer gave it: write it with "
           "platform::write_new_file_in_place_of, or list it with why its access is fixed",
      quelby::testing::MatchIn::code);
}

}  // namespace
