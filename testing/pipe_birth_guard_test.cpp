// Whether a name in a pipe folder was made since a note is told by its birth (a bind makes a new
// file) and never by its change time alone: the account renames its names and gives them other
// rights, which stamp the change time anew, and a sweep that read that as "made since" would take
// a name older than the job it ends. This test reads the project's own sources and fails when a
// line compares a note's time with a change time outside the one place that reads a folder's stamps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

const std::vector<std::string> scanned_folders = {"host", "platform", "sorvaned", "it-helper", "publisher"};

// The only line that may set a note beside a change time: the folder's own stamps, which say
// whether any entry was made or taken since.
const std::string folder_stamps = "stamped_since(folder_stat.st_ctim, noted)";

TEST(PipeBirthGuard, NoNoteIsComparedWithAChangeTimeButTheFolders) {
  static const std::regex noted_time(R"(\bnoted\b)");
  std::vector<std::string> flagged;
  for (const auto& folder : scanned_folders) {
    if (!fs::exists(source_root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(source_root / folder)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        // A line without both words is passed over before the expression, which over every line of
        // the tree took most of the guard's limit under the sanitizers.
        if (line.find("noted") == std::string::npos || line.find("ctim") == std::string::npos) continue;
        const std::string code = quelby::testing::code_of(line);
        // A note's time by any name it is handed on in ("noted()", a parameter "noted").
        if (!std::regex_search(code, noted_time) || code.find("ctim") == std::string::npos) continue;
        if (code.find(folder_stamps) != std::string::npos) continue;
        flagged.push_back(fs::relative(entry.path(), source_root).string() + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  std::string said;
  for (const auto& place : flagged) said += place + "\n";
  EXPECT_TRUE(flagged.empty()) << "a note compared with a change time (use the name's birth):\n" << said;
}

}  // namespace
