// What a test leaves in the temporary folder stays there after the suite, one entry a run, until the
// machine's disk holds thousands. Every test program's main installs this check: it lists the folder
// before and after each test and fails the test that left a new entry of its own. Tests of other
// processes (ctest runs several at once) and other programs make entries there meanwhile, so an entry
// is pinned on this test only when it is this process's for certain:
//  - its folder or file was noted by the helper that made it (note_tmp_entry), during this test, or
//    is named for one that was ("<noted>.<more>"), or
//  - its name is one the project's helpers give ("quelby-…", "file-fault-…", "kill-fault-…") and holds
//    this process's writer tag as a word (a child's fault log is named by the test process that armed
//    it). The tag is the id and the process's start ("<pid>+<ticks>", platform::temporary_writer_tag):
//    ids come round fast, and a process an earlier test program left, whose id the system has since
//    handed to this program, names its entries with the same id but another start.
// Entries made before the first test (a suite's shared folder) are not this check's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/abandoned_files.hpp"

namespace quelby::testing {

namespace tmp_entries_detail {

struct Noted {
  std::mutex mu;
  std::set<std::string> paths;
  // Entries the program keeps for all its tests and removes when they have all ended, by name.
  std::set<std::string> program_held;
};

inline Noted& noted() {
  static Noted* const instance = new Noted;  // never destroyed: a thread may note after main ends
  return *instance;
}

}  // namespace tmp_entries_detail

// The temporary folder the project's helpers and the check use (TMPDIR, else /tmp).
inline std::filesystem::path tmp_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : folder;
}

// Tells the check that this process made `path` (an entry of the temporary folder, or anything
// inside one) and means to remove it before the test ends.
inline void note_tmp_entry(const std::filesystem::path& path) {
  auto& noted = tmp_entries_detail::noted();
  std::lock_guard lock(noted.mu);
  noted.paths.insert(path.lexically_normal().string());
}

// Tells the check that this process made the entry `path` of the temporary folder for all the
// tests of its program, and removes it once they have all ended (testing/private_display.hpp's
// shared display): no test is taken to have left it.
inline void note_program_tmp_entry(const std::filesystem::path& path) {
  auto& noted = tmp_entries_detail::noted();
  std::lock_guard lock(noted.mu);
  noted.program_held.insert(path.lexically_normal().filename().string());
}

// The names the project's helpers give the entries they make there.
inline bool is_project_tmp_name(std::string_view name) {
  for (std::string_view kind : {"quelby-", "file-fault-", "kill-fault-"})
    if (name.starts_with(kind)) return true;
  return false;
}

// What the project's helpers put in the names of the entries they make there to say which process
// made them: this process's writer tag, never its bare id.
inline std::string tmp_name_tag() { return platform::temporary_writer_tag(); }

// Whether `name` holds the writer tag `id` as a word of its own (between '-', '.', '_' or the ends;
// a '+' after it starts a longer tag, another PID namespace's writer).
inline bool names_process(std::string_view name, std::string_view id) {
  for (std::size_t at = name.find(id); at != std::string_view::npos; at = name.find(id, at + 1)) {
    const auto word_edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
    const bool starts = at == 0 || word_edge(name[at - 1]);
    const std::size_t end = at + id.size();
    const bool ends = end == name.size() || word_edge(name[end]);
    if (starts && ends) return true;
  }
  return false;
}

// The entries of `folder`, by name.
inline std::set<std::string> tmp_listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// Of the entries in `after` that `before` lacked, those this process made: noted ones (`noted`
// holds full paths under `folder`, or paths inside its entries) and the project's names holding
// `writer_tag` (tmp_name_tag).
inline std::vector<std::string> entries_left_by(const std::set<std::string>& before,
                                                const std::set<std::string>& after,
                                                const std::set<std::string>& noted,
                                                const std::filesystem::path& folder, std::string_view writer_tag) {
  std::set<std::string> noted_here;
  const std::string prefix = folder.lexically_normal().string() + "/";
  for (const auto& path : noted) {
    if (!path.starts_with(prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    noted_here.insert(rest.substr(0, rest.find('/')));
  }
  // An entry named for a noted one ("<noted>.untrusted-…": a folder the code under test set aside
  // whole beside itself) is the test's as well.
  const auto named_for_noted = [&](const std::string& name) {
    const auto dot = name.find('.');
    return dot != std::string::npos && noted_here.contains(name.substr(0, dot));
  };
  std::vector<std::string> left;
  for (const auto& name : after) {
    if (before.contains(name)) continue;
    if (noted_here.contains(name) || named_for_noted(name) || (is_project_tmp_name(name) && names_process(name, writer_tag)))
      left.push_back(name);
  }
  return left;
}

class TmpEntriesCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    folder_ = tmp_folder();
    before_ = tmp_listing(folder_);
    auto& noted = tmp_entries_detail::noted();
    std::lock_guard lock(noted.mu);
    noted.paths.clear();
  }

  // Runs before the printer of results hears of the test's end (see install), so a failure added
  // here is the test's own and printed with it.
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::set<std::string> noted_paths;
    std::set<std::string> before = before_;
    {
      auto& noted = tmp_entries_detail::noted();
      std::lock_guard lock(noted.mu);
      noted_paths = noted.paths;
      before.insert(noted.program_held.begin(), noted.program_held.end());
    }
    const auto left = entries_left_by(before, tmp_listing(folder_), noted_paths, folder_, tmp_name_tag());
    if (left.empty()) return;
    std::string names;
    for (const auto& name : left) names += "\n  " + (folder_ / name).string();
    ADD_FAILURE() << "this test left " << left.size() << " entr" << (left.size() == 1 ? "y" : "ies") << " in "
                  << folder_.string()
                  << ", which stay after the suite: keep what a test makes in its machine root, or remove it (and "
                     "wait for the processes that write there to end) before the test ends:"
                  << names;
  }

  // Puts the check among the listeners after the printer of results, which hears of a test's end
  // after those that come later (ends are told in the reverse order).
  static void install() { ::testing::UnitTest::GetInstance()->listeners().Append(new TmpEntriesCheck); }

 private:
  std::filesystem::path folder_;
  std::set<std::string> before_;
};

}  // namespace quelby::testing
