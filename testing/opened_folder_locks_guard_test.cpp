// A lock on a folder the caller opened itself is judged by nobody but the caller: anyone who may
// open the folder may hold the lock, and every taker then waits its bound out and fails. Each
// place that takes one is listed with why no other account can open what it locks.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::AllowedPlaces;

const AllowedPlaces allowed = {
    {{"platform/data_protection.cpp", "acquire_opened_folder(std::move(*opened)"},
     "the scope's key folder, as find_account_folder gives it: the owner's alone (0700), one more open refused"},
    {{"platform/files.cpp", "acquire_opened_folder(std::move(*turn)"},
     "the fallback makers' turn: the notes' folder only where it is the account's alone, else a lock file in it "
     "that only the folder's owner may open"},
};

bool locks_an_opened_folder(const std::string& code) {
  return code.find("acquire_opened_folder(") != std::string::npos &&
         code.find("acquire_opened_folder(FileHandle") == std::string::npos;  // its declaration and body
}

TEST(OpenedFolderLocks, TheReadingFindsALockOnAnOpenedFolder) {
  EXPECT_TRUE(locks_an_opened_folder("  auto held = FileLock::acquire_opened_folder(std::move(*opened), wait);"));
  EXPECT_TRUE(locks_an_opened_folder("  auto held = platform::FileLock::acquire_opened_folder(folder);"));
  EXPECT_FALSE(locks_an_opened_folder("OsResult<FileLock> FileLock::acquire_opened_folder(FileHandle folder, limit) {"));
  EXPECT_FALSE(locks_an_opened_folder("  static OsResult<FileLock> acquire_opened_folder(FileHandle folder);"));
  EXPECT_FALSE(locks_an_opened_folder("  auto held = FileLock::acquire_folder(path);"));
}

TEST(OpenedFolderLocks, EveryLockOnAFolderTheCallerOpenedIsListed) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < lines.size(); ++i)
          if (locks_an_opened_folder(quelby::testing::code_of(lines[i]))) found.push_back(i + 1);
        return found;
      },
      100, "a lock on a folder others may open is theirs to hold: lock what only its owner may open, and list the place",
      quelby::testing::MatchIn::code);
}

}  // namespace
