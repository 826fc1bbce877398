// A change of a file's mode or access list can fail (a disk gone read-only, a file server that
// refuses it); a writer that goes on as if it had narrowed a file leaves one open that it answers as
// saved, or one its own owner-checked readers then refuse. This test reads the shipped sources and
// fails when such a change's result is thrown away outside the list below, each place with why going
// on is sound there (a repair that a later check still judges, say).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/data_protection.cpp", "(void)::fchmod(opened->get(), st.st_mode & 0700);"},
     "closes a key file in the scope's own closed folder again; a holder that may not (root's key read by "
     "the service) still uses the key, which nobody else could reach through the folder"},
    {{"host/common/own_paths.cpp", "(void)::fchmod(fd, st.st_mode & 07755);"},
     "takes the group and other write from the account's own folders on the way to its home; the trusted-path "
     "check that follows still refuses a folder left open"},
    {{"it-helper/trust.cpp", "::fchmod(handle->get(), st.st_mode & 07755);"},
     "closes the helper's own folder an older run left open; the check right after refuses it if it stayed open"},
    {{"platform/files.cpp", "if (!private_note) (void)::fchmod(file->get(), 0644);"},
     "a note that an account has no fallback folder, holding nothing: left 0600 it is only unreadable to "
     "others, who then list the shared folder as without a note"},
};

constexpr auto shipped_source = quelby::testing::is_shipped_product_source;

// Whether the line changes a mode or an access list and throws the answer away: the call stands as a
// statement of its own (at the start of the line, after a cast to void, or after an if's condition)
// and nothing after it looks at what it answered.
bool drops_an_access_change(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  for (const std::string call : {"fchmod(", "chmod(", "acl_set_fd(", "acl_set_file(", "fchmodat("}) {
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      std::size_t start = at;
      if (start >= 2 && code.compare(start - 2, 2, "::") == 0) start -= 2;
      if (start > 0 && (std::isalnum(static_cast<unsigned char>(code[start - 1])) || code[start - 1] == '_')) continue;
      const std::string rest = code.substr(start);
      if (!rest.ends_with(");")) continue;
      bool looked_at = false;
      for (const char* answer : {"==", "!=", "< 0", "&&", "||", "?"}) looked_at = looked_at || rest.find(answer) != std::string::npos;
      if (looked_at) continue;
      std::size_t before = start;
      while (before > 0 && code[before - 1] == ' ') --before;
      if (before == 0) return true;
      if (before >= 6 && code.compare(before - 6, 6, "(void)") == 0) return true;
      if (code[before - 1] == ')' && code.find("if (") != std::string::npos) return true;
    }
  }
  return false;
}

TEST(AccessChanges, TheReadingTellsADroppedChangeFromAnAnsweredOne) {
  EXPECT_TRUE(drops_an_access_change("  ::fchmod(fd, 0600);"));
  EXPECT_TRUE(drops_an_access_change("    (void)::fchmod(fd, st.st_mode & 0700);"));
  EXPECT_TRUE(drops_an_access_change("  if (!private_note) (void)::fchmod(file->get(), 0644);"));
  EXPECT_TRUE(drops_an_access_change("  if (made) ::chmod(path.c_str(), 0755);"));
  EXPECT_TRUE(drops_an_access_change("  acl_set_fd(fd, acl);"));
  EXPECT_FALSE(drops_an_access_change("  if (::fchmod(fd, mode) != 0) return std::unexpected(last_os_error());"));
  EXPECT_FALSE(drops_an_access_change("  const bool set = acl != nullptr && ::acl_set_fd(fd, acl) == 0;"));
  EXPECT_FALSE(drops_an_access_change("  return ::chmod(path.c_str(), mode) == 0;"));
  EXPECT_FALSE(drops_an_access_change("  // fchmod(fd, 0600) would be dropped here"));
  EXPECT_FALSE(drops_an_access_change("  std::error_code ec = do_fchmod(fd, 0600);"));
  EXPECT_FALSE(drops_an_access_change("         ::chmod(path.c_str(), 0600) == 0) {"));
  EXPECT_FALSE(drops_an_access_change("      ::chmod(dir.c_str(), st.st_mode & 07755) != 0) {"));
}

TEST(AccessChanges, EveryAccessChangeWhoseAnswerIsDroppedIsListedWithWhy) {
  const fs::path tree(QUELBY_TREE);
  const auto reading = quelby::testing::read_sources(
      tree, shipped_source, allowed,
      quelby::testing::lines_taken_by(drops_an_access_change),
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a mode or access list is changed here and a failure goes unanswered "
                                        "(answer it as the write's failure, or list why going on is sound):\n"
                                     << listing.str();
  for (const auto& [place, why] : allowed)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

}  // namespace
