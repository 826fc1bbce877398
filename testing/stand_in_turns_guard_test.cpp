// A stand-in tool that acts on one run alone (the run that takes a flag file by removing it, or by
// making a file or folder first; the nth run, counted in a file) gives its act to whichever run
// comes first, not to the run the test meant. When the code under test also runs that tool by
// itself beside the test (a refresh a timer left, a watcher thread, a report's check on a thread of
// its own), that run may take the turn: the test's own run then answers where it was to fail, or
// the act the test counted on lands on another look, and the test passes without trying what it
// names. So a test puts such a stand-in in place only once nothing of its fixture runs the tool in
// the background (the publisher's window tests wait out the task pool's work first), or has it act
// on what only the meant run carries. This test reads the tree's test sources and fails when a
// stand-in that acts on one run is not listed here with why no other run takes its turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const char* const window_tools =
    "put first on PATH by put_tools_first, which waits out the work the fit and the restores left in the task "
    "pool (their refreshes run the X tools by PATH); the source in this fixture starts no thread that runs them, "
    "so each run of the stand-in is one the test's own call makes";

const quelby::testing::AllowedPlaces allowed = {
    {{"publisher/x11_window_fitter_test.cpp", "\"if rm '\" + killed.string()"},
     std::string("the look killed once, the test's own and then the restore's: ") + window_tools},
    {{"publisher/x11_window_fitter_test.cpp", "\"if rm '\" + refused.string()"},
     std::string("the look refused once, the test's own and then the restore's: ") + window_tools},
    {{"publisher/x11_window_fitter_test.cpp", "n=$(($(cat '\" + count.string()"},
     std::string("looks killed from the nth on (the restore's first two answer): ") + window_tools},
    {{"testing/fake_windows_tools.hpp", "while ! (set -C; : > \\\"$rec/ps-$n.env\\\")"},
     "each script takes the next number by making its record exclusively, so two at once never share one; the "
     "scripts of a run come one after another, and the one launched detached at its end is waited for (the "
     "uninstaller's call) before a test makes its records afresh"},
    {{"host/service/launchctl_stand_in_for_tests.hpp", "read -r n < \\\"$d/counts/$1\\\""},
     "run by the path the test hands the call under test, never by PATH, and only by that call, whose prints come "
     "one after another; the failure report's print runs on a thread of its own and is waited for within its "
     "limit (a script of shell builtins ends well within it)"},
};

// Whether a line of a test source writes a stand-in that acts on one run: a flag taken by the run
// that removes, makes, links or moves it first (`if rm '<flag>'`, `if mkdir`, a file made with
// noclobber), or a count of runs kept in a file and read back (`$(($(cat <count>) + 1))`,
// `read -r n < <count>`). A file read whole (`/proc/self/stat`) counts nothing.
bool acts_on_one_run(const std::string& code) {
  static const quelby::testing::WordedPattern turn{
      // A word of the script starts a line of the code, follows a character that is none of a word's,
      // or follows a line's end or a tab written in the text ("\nif rm"); "elif" takes a flag as "if" does.
      std::regex(R"((^|[^\w]|\\[nt])((el)?if (rm|mkdir|ln|mv) |set -C\b|read\s+(-r\s+)?\w+\s*<\s*[^/\s])|\$\(\(\s*\$\(cat\b)"),
      {"if rm ", "if mkdir ", "if ln ", "if mv ", "set -C", "$(cat", "read "}};
  return turn.in(code);
}

TEST(StandInTurns, TheReadingFindsEveryStandInThatActsOnOneRun) {
  struct Case {
    std::string code;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {R"(  put_tools_first("killed-tools", {{"xwininfo", "if rm '" + killed.string() +)", true},
      {R"(  "#!/bin/sh\nif rm '" << refused.string() << "' 2>/dev/null; then exit 9; fi\n")", true},
      {R"(  "if mkdir '" + claim.string() + "' 2>/dev/null; then kill -9 $$; fi\n")", true},
      {R"(  "n=0; while ! (set -C; : > \"$rec/ps-$n.env\") 2>/dev/null; do n=$((n+1)); done\n")", true},
      {R"(  return "n=$(($(cat '" + count.string() + "' 2>/dev/null || echo 0) + 1)); echo $n > '" +)", true},
      {R"(  "[ -f \"$d/counts/$1\" ] && read -r n < \"$d/counts/$1\"\n")", true},
      {R"(  "read -r own < /proc/self/stat; set -- $own; parent=$4\n")", false},
      {R"(  "if [ -e '" + flag.string() + "' ]; then exec sleep 600; fi\n")", false},
      {R"(  "rm -f '" + flag.string() + "'\n")", false},
      {R"(  "i=0; while [ $i -lt 1000 ]; do sleep 3600 & i=$((i+1)); done")", false},
      {R"(  "  while IFS= read -r line || [ -n \"$line\" ]; do\n")", false},
      {R"(  "#!/bin/sh\nread -r n < \"$count\"\n")", true},
      {R"(  "if [ -e \"$flag\" ]; then :; elif rm '" + other.string() + "'; then exit 9; fi\n")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(acts_on_one_run(quelby::testing::code_of(c.code)), c.flagged) << c.code;
}

TEST(StandInTurns, EveryStandInThatActsOnOneRunIsListedWithWhyNoOtherRunTakesItsTurn) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_test_source_but_a_guard, allowed,
      quelby::testing::lines_taken_by([](const std::string& line) { return acts_on_one_run(quelby::testing::code_of(line)); }),
      300,
      "a stand-in that acts on one run gives its act to whichever run comes first: put it in place once nothing of "
      "the fixture runs the tool in the background (wait out the task pool's work, end the watcher), or have it "
      "act on what only the run meant carries, and list it here with why no other run takes its turn",
      quelby::testing::MatchIn::code);
}

// The window tests' stand-ins acting on one run are listed for the wait before them: every change of
// this process's PATH in their file is put_tools_first's, after the task pool's work has ended (a
// child's own PATH, handed in its options, is the child's alone).
TEST(StandInTurns, TheWindowTestsPutStandInsFirstOnlyOnceTheTaskPoolsWorkHasEnded) {
  const fs::path file = fs::path(QUELBY_TREE) / "publisher" / "x11_window_fitter_test.cpp";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::vector<std::string> changes;
  std::string code, line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string own = quelby::testing::code_of(line);
    code += own + "\n";
    if (own.find("\"PATH\"") != std::string::npos && own.find("env_set") == std::string::npos)
      changes.push_back(std::to_string(number) + ": " + line);
  }
  const auto helper = code.find(" put_tools_first(const std::string& folder");
  ASSERT_NE(helper, std::string::npos) << "put_tools_first is gone from " << file;
  const auto change = code.find("path_.emplace(\"PATH\"", helper);
  ASSERT_NE(change, std::string::npos) << "put_tools_first no longer puts its folder first on PATH";
  EXPECT_NE(code.substr(helper, change - helper).find("task_pool_work_ended()"), std::string::npos)
      << "put_tools_first puts the stand-ins first without waiting out the task pool's work (a fit's refresh)";
  EXPECT_EQ(changes.size(), 1u) << "PATH is changed outside put_tools_first:\n"
                                << [&] {
                                     std::string all;
                                     for (const auto& c : changes) all += "  " + c + "\n";
                                     return all;
                                   }();
}

}  // namespace
