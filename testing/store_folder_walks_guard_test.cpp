// A store read again and again pays for what its read touches: a walk of the store's whole folder
// for what set-asides and replaces left (keep_what_set_asides_left) grew every judged read with the
// folder, 20,000 names beside the store a listing of them at every read. A read walks its folder
// only through keep_what_set_asides_left_once_changed, which looks at the folder and walks it again
// only once it changed or a writer whose names it left ended. This test reads the platform's files
// and fails when a function that walks a store's folder at each call is not listed below with why
// it is no read (a change of the store, which changes the folder anyway).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

const std::map<std::string, std::string> listed = {
    {"keep_what_set_asides_left", "the walk itself"},
    {"set_torn_file_aside", "a set-aside of a torn file: a change of the store, made once a tear is read"},
    {"set_judged_file_aside_as", "a set-aside under a name of the store's own numbering: a change of the store"},
    {"set_torn_file_aside_by_a_second_name", "a torn file kept by a second name before its replace: a change"},
    {"write_file_where_none", "a write where no file is: a change of the store, which makes a temporary beside it"},
    {"replace_judged_file", "a replace of the file read: a change of the store, its temporary made beside it first"},
    {"remove_read_file",
     "a removal of the file read: a change of the store; in the folder's turn it sweeps through "
     "sweep_before_change, which walks only once the folder changed since the store's last clean change"},
    {"sweep_for_a_change_in_turn",
     "the sweep of a replace of the file read and of a creation where no file is (replace_read_file, "
     "create_file_where_none), walked at each call where the folder takes no turns; in the turn it sweeps "
     "through sweep_before_change, which walks only once the folder changed since the store's last clean change"},
};

TEST(StoreFolderWalks, EveryWalkOfAStoresFolderAtEachCallIsOfAChangeOfTheStore) {
  std::set<std::string> found;
  for (const auto& function : quelby::testing::top_level_functions(source_root / "platform/files.cpp")) {
    if (quelby::testing::has_word(function.code, "keep_what_set_asides_left")) found.insert(function.name);
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " (walks the store's whole folder at each call: a read walks it through "
      "keep_what_set_asides_left_once_changed)",
      " (listed but not found)"));
}

}  // namespace
