// The leak tests cut a held value every few characters (short lines, columns among decoys, pieces
// joined in source, dump lines) and name what of each cut no report may keep. Where that name is a
// line's part whole, a report that kept only some of the part passes unseen: a search that took a
// part's last characters and left its first stays green. Every function of the diagnostics tests
// that names such secrets is listed here with what it catches of a part left in part; a new one
// fails this guard until it is listed, and a listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const std::map<std::string, std::string> line_secrets = {
    {"host/diagnostics/secret_leak_test.cpp:short_line_secrets",
     "each short line's part whole with its line end, and its first characters after the prefix or its last before the "
     "line end beside the marker (ShortLineSecrets.* checks it against reports made by hand)"},
    {"host/diagnostics/secret_leak_test.cpp:decoy_column_lines",
     "each line's last 12 characters up to its part: a part left in part beside the marker is not looked for"},
    {"host/diagnostics/secret_leak_test.cpp:pieces_after",
     "pieces of six characters or more, each whole: a piece of a value in pieces joined over lines"},
    {"host/diagnostics/secret_leak_test.cpp:line_pieces",
     "the value's characters on each line of wrapped base64, six or more, each whole"},
    {"host/diagnostics/secret_leak_test.cpp:od_words_lines", "a dump's lines of words whole"},
};

// A function that cuts a text every `width` characters and gives texts back: the secrets of its cuts.
bool names_cut_secrets(const std::string& code) {
  const std::string head = code.substr(0, code.find('{'));
  return head.find("std::size_t width") != std::string::npos &&
         (head.starts_with("std::vector<std::string> ") || head.starts_with("std::pair<std::string, std::vector<std::string>> "));
}

TEST(LeakLineSecrets, EveryCutOfAHeldValueATestNamesIsListedWithWhatItCatchesOfAPartLeftInPart) {
  std::set<std::string> found;
  const fs::path tree = QUELBY_TREE;
  for (const auto& entry : fs::directory_iterator(tree / "host" / "diagnostics")) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("_test.cpp")) continue;
    for (const quelby::testing::SourceFunction& function : quelby::testing::top_level_functions(entry.path()))
      if (names_cut_secrets(function.code)) found.insert("host/diagnostics/" + name + ":" + function.name);
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, line_secrets,
      " names the secrets of a value's cuts and is not yet listed with what it catches of a part a report kept only "
      "some of",
      " is listed but no longer names the secrets of a value's cuts"));
}

}  // namespace
