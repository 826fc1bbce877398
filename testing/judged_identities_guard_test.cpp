// A guard over the identities stores remember of a file they read (platform::JudgedFile) to find it
// again by its name once the read's descriptor is closed. A file system gives the number of a file
// removed meanwhile to the next file made (ext4 does so at once), so a device and a number alone take
// a file saved at the name since for the one that was read, and a change built on the old one lands
// over the new. The identity is made in one place, which adds the file's birth: a new place that
// builds one of fields fails this guard until it is looked at and listed, and a listed one that is
// gone fails it too.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool shipped(const std::filesystem::path& relative) {
  const std::string path = relative.generic_string();
  if (path.ends_with("_test.cpp") || path.starts_with("testing/") || path.starts_with("bench/")) return false;
  return path.ends_with(".cpp") || path.ends_with(".hpp");
}

TEST(JudgedIdentities, EveryRememberedIdentityOfAFileIsMadeWithItsBirthOrIsListed) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/files.cpp", "JudgedFile judged{makedev(st.stx_dev_major, st.stx_dev_minor)"},
       "the one place identities are made: the birth is added wherever the file system keeps one"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        for (const char* made : {"JudgedFile{", "JudgedFile(", "JudgedFile judged{", ".inode = ", ".device = "}) {
          if (code.find(made) == std::string::npos) continue;
          // Another record's fields of the same names are no file's identity.
          if (std::string(made).starts_with(".") && code.find("judged") == std::string::npos) continue;
          return true;
        }
        return false;
      }),
      100, "a file's identity remembered past its descriptor takes a later file that got its number for it: make it "
           "with platform::judged_file_of or platform::judged_file_at, or list it with why its number cannot be "
           "given again meanwhile",
      quelby::testing::MatchIn::code);
}

}  // namespace
