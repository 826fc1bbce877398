// What a merge or a patch leaves beside a file it could not apply cleanly (`name.orig`, `name.rej`)
// and an editor's backup (`name~`) is no part of the tree: once committed, it is an old copy of a
// source that the guards reading the tree take for a source (a guard's old allowed list, say, or a
// test the build no longer has) and that a reader takes for the current one. This test reads the
// files git tracks in the tree and fails at any such leftover.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "testing/eventually.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Where the tree's tools find git; a machine without it cannot be asked.
const char* const git_program = "/usr/bin/git";

// Whether a tracked path is a leftover of a merge, a patch or an editor.
bool is_a_leftover(std::string_view path) {
  return path.ends_with(".orig") || path.ends_with(".rej") || path.ends_with("~");
}

struct Tracked {
  bool asked = false;  // git answered for the tree (false: no git, or the tree is no checkout)
  std::vector<std::string> paths;
};

// The paths git tracks in the tree, as it lists them (NUL-parted, so no name is quoted).
Tracked tracked_files(const fs::path& tree) {
  Tracked tracked;
  if (!fs::exists(git_program)) return tracked;
  quelby::platform::ProcessOptions options;
  options.program = git_program;
  options.args = {"-C", tree.string(), "ls-files", "-z"};
  options.stdout_target = quelby::platform::StdioTarget::pipe();
  auto git = quelby::platform::start_process(options);
  EXPECT_TRUE(git) << git.error().text();
  if (!git) return tracked;
  auto out = git->read_stdout_to_end(std::size_t{64} << 20, quelby::testing::eventually_deadline());
  const auto ended = git->wait();
  EXPECT_TRUE(out && out->finished()) << "git's list of tracked files was not read whole";
  // git answers 128 for a tree that is no checkout (an unpacked source archive).
  if (!out || !out->finished() || !ended || !ended->success()) return tracked;
  tracked.asked = true;
  std::size_t start = 0;
  for (std::size_t end; (end = out->text.find('\0', start)) != std::string::npos; start = end + 1)
    tracked.paths.push_back(out->text.substr(start, end - start));
  return tracked;
}

TEST(TrackedFiles, TheReadingTellsEveryLeftoverOfAMergeAPatchOrAnEditor) {
  for (const char* path : {"testing/process_holds_guard_test.cpp.orig", "platform/process.cpp.rej",
                           "host/shell/shell.cpp~", "README.md~"})
    EXPECT_TRUE(is_a_leftover(path)) << path;
  for (const char* path : {"testing/process_holds_guard_test.cpp", "fuzz/seeds/record/original",
                           "docs/orig/notes.md", "web/src/app.tsx"})
    EXPECT_FALSE(is_a_leftover(path)) << path;
}

TEST(TrackedFiles, NoLeftoverOfAMergeAPatchOrAnEditorIsTracked) {
  const Tracked tracked = tracked_files(QUELBY_TREE);
  if (!tracked.asked)
    GTEST_SKIP() << "git could not list the files " << QUELBY_TREE << " tracks (no " << git_program
                 << ", or the tree is no git checkout)";
  EXPECT_GT(tracked.paths.size(), 1000u) << "git listed too few files to be reading the tree";
  std::string found;
  for (const auto& path : tracked.paths)
    if (is_a_leftover(path)) found += "\n  " + path;
  EXPECT_TRUE(found.empty()) << "a leftover of a merge, a patch or an editor is tracked (git rm it; it is an old "
                                "copy the guards over the tree would read as a source):"
                             << found;
}

}  // namespace
