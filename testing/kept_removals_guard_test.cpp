// Something the host keeps (a release, a runtime, a kept set, a run folder, an instance) is removed
// by a rename aside that the next run finishes (common::remove_kept_path), never deleted in place:
// a deletion cut short would leave part of it under its own name, read later as the whole. This
// test reads the project's own sources and fails when one of them deletes a folder in place
// (remove_all, rmdir, an unlinkat of a folder) outside the short list below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> scanned_folders = {"host",           "platform",  "sorvaned",         "it-helper",
                                                  "consent-prompt", "publisher", "panestream-helper"};

struct Allowed {
  std::string file;
  std::string text;  // what the line's code holds
  std::string why;
};

// The only places that delete a folder in place, each with why nothing kept is deleted there.
const std::vector<Allowed> allowed = {
    {"host/common/small_helpers.cpp", "AT_REMOVEDIR",
     "the helper itself: deletes what was renamed aside, or a temporary nobody reads"},
    {"host/service/install_service.cpp", "rmdir(site_packages",
     "the empty site-packages folder venv made in a release still being built, replaced at once"},
    {"platform/process.cpp", "rmdir(",
     "job control groups: kernel folders that hold processes, nothing on the disk"},
    {"platform/abandoned_files.cpp", "remove_all(",
     "temporaries whose writer is gone; nothing reads their names"},
    {"it-helper/realsys.cpp", "AT_REMOVEDIR",
     "the disk clean-up: deletes old entries of temporary folders, one by one"},
    {"sorvaned/internal/dataplane.cpp", "remove_all(",
     "scratch folders made anew for one engine check or one start's console keys, never read back"},
    {"publisher/file_transfers.cpp", "remove_all(",
     "staging folders of incoming file drops that were cancelled, refused or left stale"},
};

bool shipped_source(const fs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() != ".cpp" && path.extension() != ".hpp" && path.extension() != ".h") return false;
  if (name.ends_with("_test.cpp") || name.find("_for_tests.") != std::string::npos) return false;
  for (const auto& part : path) {
    if (part == "fuzz" || part == "node_modules" || part == "build" || part == "test_service" ||
        part == "test_helper")
      return false;
  }
  return true;
}

using quelby::testing::code_of;
using quelby::testing::has_word;

// What on the line deletes a folder in place, or empty. Comments are not code; a text naming the
// call counts, kept strict.
std::string in_place_removal(const std::string& line) {
  const std::string code = code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return {};
  if (has_word(code, "remove_all")) return "remove_all";
  if (has_word(code, "rmdir")) return "rmdir";
  if (has_word(code, "AT_REMOVEDIR")) return "unlinkat of a folder";
  return {};
}

TEST(KeptRemovals, TheClassifierTellsInPlaceRemovalsFromOthers) {
  struct Case {
    std::string line;
    bool removal;
  };
  const std::vector<Case> cases = {
      {R"(  std::filesystem::remove_all(folder, ec);)", true},
      {R"(  fs::remove_all(path);)", true},
      {R"(  if (::rmdir(folder.c_str()) != 0) return;)", true},
      {R"(  ::unlinkat(dir, name, AT_REMOVEDIR);)", true},
      {R"(  void remove_all_quietly(const fs::path& path);)", false},  // another word
      {R"(  if (auto left = common::remove_kept_path(folder)) return left;)", false},
      {R"(  fs::remove(folder / "marker", ec);)", false},
      {R"(  // remove_all would leave half a release under its name)", false},
      {R"(#include <cstdio> // rmdir)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!in_place_removal(c.line).empty(), c.removal) << c.line;
}

TEST(KeptRemovals, NoSourceOutsideTheShortListDeletesAFolderInPlace) {
  const fs::path tree(QUELBY_TREE);
  ASSERT_TRUE(fs::is_directory(tree / "host")) << tree;
  std::vector<std::string> found;
  std::map<std::size_t, int> allowed_hits;
  std::size_t files = 0;
  for (const auto& folder : scanned_folders) {
    ASSERT_TRUE(fs::is_directory(tree / folder)) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(tree / folder)) {
      if (!entry.is_regular_file() || !shipped_source(entry.path())) continue;
      ++files;
      const std::string relative = entry.path().lexically_relative(tree).generic_string();
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const std::string what = in_place_removal(line);
        if (what.empty()) continue;
        bool listed = false;
        const std::string code = code_of(line);
        for (std::size_t i = 0; i < allowed.size() && !listed; ++i) {
          if (allowed[i].file == relative && code.find(allowed[i].text) != std::string::npos) {
            ++allowed_hits[i];
            listed = true;
          }
        }
        if (!listed) found.push_back(relative + ":" + std::to_string(number) + ": " + what + ": " + line);
      }
    }
  }
  EXPECT_GT(files, 100u);
  std::ostringstream listing;
  for (const auto& place : found) listing << "  " << place << "\n";
  EXPECT_TRUE(found.empty()) << "something kept goes by a rename aside (common::remove_kept_path), finished by the "
                                "next run; these delete a folder in place:\n"
                             << listing.str();
  // The list stays short and true: every entry still names a place that needs it.
  for (std::size_t i = 0; i < allowed.size(); ++i)
    EXPECT_GT(allowed_hits[i], 0) << allowed[i].file << " (" << allowed[i].why << ") needs no entry";
}

}  // namespace
