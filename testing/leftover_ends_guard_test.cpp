// What an earlier runner of a run left at work in its folder (an installer, what it started) goes on
// changing the installed program until it is ended. end_run_leftovers answers what it could not end
// (a process the kernel holds past every kill, one it could not hold, a folder it could not resolve),
// and a caller that goes on as if all were ended installs beside it or tells the owner what is
// installed while it still changes: a resumed runner ran the installer again beside a leftover it
// could not end. This guard reads the product's sources and fails on a call of end_run_leftovers that
// is not listed here with what its caller does when something is left, so that each new one is
// judged as these were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool ends_run_leftovers(const std::string& line) {
  const std::string code = quelby::testing::code_outside_texts(line);
  const std::string call = "end_run_leftovers(";
  for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    if (!quelby::testing::word_at(code, at, call.size() - 1)) continue;
    // A definition or declaration names its result type just before it; a call never does.
    std::string before = code.substr(0, at);
    while (!before.empty() && before.back() == ' ') before.pop_back();
    if (before.ends_with("LeftoverEnd")) continue;
    return true;
  }
  return false;
}

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_runner.cpp", "leftovers = end_run_leftovers(folder, log);"},
     "a resumed runner: with something left it installs nothing (its TEMP stays under it too) and ends the run "
     "as one whose installer could not be stopped, with what is installed now"},
    {{"host/update/windows_update.cpp", "if (end_run_leftovers(folder, log).left) {"},
     "the host giving up a run, or telling one over an unreadable state: with something left the run stays "
     "open, as one a runner works in, and the next start tries again; the owner is never told what is "
     "installed while it may still change"},
};

TEST(LeftoverEnds, TheFormsAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"    end_run_leftovers(folder, log);", true},
      {"  (void)end_run_leftovers(folder, log);", true},
      {"  if (end_run_leftovers(folder, log).left) {", true},
      {"  const auto left = update::end_run_leftovers(run_folder, nullptr).ended;", true},
      {"LeftoverEnd end_run_leftovers(const fs::path& folder, std::FILE* log) {", false},
      {"[[nodiscard]] LeftoverEnd end_run_leftovers(const std::filesystem::path& run_folder, std::FILE* log);", false},
      {"  // end_run_leftovers(folder) ends what is left", false},
      {"  log(\"end_run_leftovers(x)\");", false},
      {"  my_end_run_leftovers(folder);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ends_run_leftovers(c.line), c.flagged) << c.line;
}

TEST(LeftoverEnds, EveryCallSaysWhatItsCallerDoesWithALeftover) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(ends_run_leftovers), 100,
      "a call of end_run_leftovers: list it with what its caller does when something could not be ended (it must "
      "never install beside it, nor tell what is installed while it may still change it)",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
