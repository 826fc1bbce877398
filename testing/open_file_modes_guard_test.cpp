// A file the programs make for themselves is created with a mode that lets no other account write
// it, whatever the umask: under umask 000 a creation mode of 0666 (std::ofstream's, too) leaves a
// file every account may rewrite, and the programs' own owner-checked readers then refuse it as
// nobody's own, so what was answered as saved is lost; under umask 002 a mode of 0664 does the same
// for the file's group (and for every entry the folder's list hands down). This test reads the
// shipped sources and fails when one creates a file with a mode that has the write bit for every
// account or for the group, or through std::ofstream, outside the short lists below.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_files.cpp", "O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)"},
     "made only in a folder whose inheritable list hands its entries down, which then decides the "
     "file's access in place of the umask (elsewhere the file is made private)"},
};

bool shipped_source(const fs::path& relative) {
  if (relative.empty()) return false;
  const std::string top = relative.begin()->string();
  if (top != "platform" && top != "host" && top != "sorvaned" && top != "it-helper" && top != "publisher" &&
      top != "panestream-helper")
    return false;
  if (relative.extension() != ".cpp" && relative.extension() != ".hpp") return false;
  const std::string text = relative.generic_string();
  const std::string name = relative.filename().string();
  return !name.ends_with("_test.cpp") && name.find("_for_tests.") == std::string::npos &&
         text.find("/test_helper/") == std::string::npos && text.find("/test_service/") == std::string::npos &&
         text.find("/tools/") == std::string::npos;
}

// Whether an octal mode written in the code gives write to the accounts of the digit at `from_end`
// (0: everyone, 1: the group), not counting one that masks a mode (`& 0777`).
bool has_mode_writable_by(const std::string& code, std::size_t from_end) {
  for (std::size_t at = 0; at < code.size(); ++at) {
    if (code[at] != '0' || (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')))
      continue;
    std::size_t end = at + 1;
    while (end < code.size() && code[end] >= '0' && code[end] <= '7') ++end;
    if (end - at < 4 || (end < code.size() && std::isalnum(static_cast<unsigned char>(code[end])))) continue;
    const auto before = code.find_last_not_of(' ', at == 0 ? 0 : at - 1);
    const bool masks = at > 0 && before != std::string::npos && code[before] == '&';
    if (!masks && ((code[end - 1 - from_end] - '0') & 2) != 0) return true;
  }
  return false;
}

bool has_mode_open_to_all(const std::string& code) { return has_mode_writable_by(code, 0); }

bool makes_files_open_to_all(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return false;
  if (quelby::testing::has_word(code, "ofstream")) return true;
  const bool creates = code.find("O_CREAT") != std::string::npos || code.find("file_mode") != std::string::npos;
  return creates && has_mode_open_to_all(code);
}

// A file a group may write is refused by the programs' own readers too (a group, or an entry its
// folder's list hands down, may rewrite it), and under umask 002 a creation mode with the group's
// write bit makes one.
const quelby::testing::AllowedPlaces group_allowed = {
    {{"host/update/update_files.cpp", "O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)"},
     "made only in a folder whose inheritable list hands its entries down, which then decides the "
     "file's access in place of the umask (elsewhere the file is made private)"},
};

bool makes_files_a_group_may_write(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return false;
  const bool creates = code.find("O_CREAT") != std::string::npos || code.find("file_mode") != std::string::npos;
  return creates && has_mode_writable_by(code, 1);
}

// Reads the shipped sources for the lines `makes` flags and fails for each that `listed` does not
// name (and for an entry that names none), saying who may write what they make.
void expect_no_creation_but_listed(const quelby::testing::AllowedPlaces& listed, bool (*makes)(const std::string&),
                                   const std::string& who) {
  const fs::path tree(QUELBY_TREE);
  ASSERT_TRUE(fs::is_directory(tree / "platform")) << tree;
  const auto reading = quelby::testing::read_sources(
      tree, shipped_source, listed, quelby::testing::lines_taken_by(makes));
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a file the programs make is never one " << who
                                     << " may write (make it with 0644 or narrower); these are:\n"
                                     << listing.str();
  for (const auto& [place, why] : listed)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

TEST(OpenFileModes, TheClassifierTellsCreationModesAGroupMayWriteFromOthers) {
  EXPECT_TRUE(makes_files_a_group_may_write("constexpr mode_t default_file_mode = 0664;"));
  EXPECT_TRUE(makes_files_a_group_may_write("  int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0660);"));
  EXPECT_FALSE(makes_files_a_group_may_write("constexpr mode_t default_file_mode = 0644;"));
  EXPECT_FALSE(makes_files_a_group_may_write("  int fd = ::open(p, O_WRONLY | O_CREAT, 0600);"));
  EXPECT_FALSE(makes_files_a_group_may_write("  if (::fchmod(fd, st.st_mode & 0775) != 0) return;  // O_CREAT"));
}

TEST(OpenFileModes, NoShippedSourceMakesAFileAGroupMayWrite) {
  expect_no_creation_but_listed(group_allowed, makes_files_a_group_may_write, "a group");
}

TEST(OpenFileModes, TheClassifierTellsCreationModesOpenToAllFromOthers) {
  EXPECT_TRUE(makes_files_open_to_all("  int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0666);"));
  EXPECT_TRUE(makes_files_open_to_all("constexpr mode_t default_file_mode = 0666;"));
  EXPECT_TRUE(makes_files_open_to_all("  std::ofstream out(path);"));
  EXPECT_FALSE(makes_files_open_to_all("constexpr mode_t default_file_mode = 0664;"));
  EXPECT_FALSE(makes_files_open_to_all("constexpr mode_t default_file_mode = 0644;"));
  EXPECT_FALSE(makes_files_open_to_all("  int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);"));
  EXPECT_FALSE(makes_files_open_to_all("  if (::fchmod(fd, st.st_mode & 0777) != 0) return;  // O_CREAT"));
  EXPECT_FALSE(makes_files_open_to_all("  // O_CREAT with 0666 would follow the umask"));
}

TEST(OpenFileModes, NoShippedSourceMakesAFileEveryAccountMayWrite) {
  expect_no_creation_but_listed(allowed, makes_files_open_to_all, "every account");
}

}  // namespace
