// A SeenProcess that saw nothing does not run: a test that takes "does not run" for "ended" passes
// unseen when its look came too late (the process already gone, or its number not the one meant),
// the very case that should fail it. A test waiting for the end of a process it saw asks ended(),
// false when nothing was seen; one that looks late on purpose (a mark of its own tells its process,
// and "not seen" is then "not ours any more") asks !runs() and is listed here with why. This test
// reads the tests' code and fails on an end taken from runs() that is not listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The names a file gives to SeenProcess values (a variable, a vector of them, a loop over one).
std::set<std::string> seen_names(const std::vector<std::string>& lines) {
  static const std::regex bound(R"((\w+)\s*=\s*(?:quelby::testing::)?SeenProcess::seen\()");
  static const std::regex declared(R"(SeenProcess>?\s+(\w+)\s*[;={(])");
  static const std::regex looped(R"(for\s*\(\s*const\s+auto&\s+(\w+)\s*:\s*(\w+)\s*\))");
  std::set<std::string> names;
  for (const auto& line : lines) {
    const std::string code = quelby::testing::code_of(line);
    std::smatch m;
    if (std::regex_search(code, m, bound)) names.insert(m[1]);
    if (std::regex_search(code, m, declared)) names.insert(m[1]);
  }
  for (const auto& line : lines) {
    std::smatch m;
    const std::string code = quelby::testing::code_of(line);
    if (std::regex_search(code, m, looped) && names.contains(m[2])) names.insert(m[1]);
  }
  return names;
}

// Whether a line takes the end of `name` from its runs(): waits for or expects it not to run, or
// fails (or counts a survivor) when it runs.
bool takes_an_end_from_runs(const std::string& code, const std::string& name) {
  const std::string call = R"(\b)" + name + R"(\.runs\(\))";
  const std::regex forms("return[^;]*!\\s*" + call + "|_FALSE\\(\\s*" + call + "\\s*\\)|\\bif\\s*\\(\\s*(?:[^;]*\\|\\|\\s*)?" +
                         call + "\\s*\\)");
  return std::regex_search(code, forms);
}

std::vector<std::size_t> ends_taken_from_runs(const fs::path&, const std::vector<std::string>& lines) {
  const auto names = seen_names(lines);
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_of(lines[i]);
    bool flagged = code.find("SeenProcess::runs") != std::string::npos;
    for (const auto& name : names) flagged = flagged || takes_an_end_from_runs(code, name);
    if (flagged) found.push_back(i + 1);
  }
  return found;
}

const std::string late_by_mark =
    "looked at late on purpose, by a mark of the test's own: a number not seen names no process of the test any more";

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/scheduled_tasks_test.cpp", "std::ranges::none_of(listed, &quelby::testing::SeenProcess::runs)"},
     late_by_mark},
    {{"platform/scheduled_tasks_test.cpp", "if (process.runs()) alive.push_back(process.pid)"}, late_by_mark},
    {{"platform/process_attack_test.cpp", "return !leaf.runs()"}, late_by_mark},
    {{"platform/service_start_attack_test.cpp", "return !seen.runs(); }))"}, late_by_mark},
    {{"platform/service_start_attack_test.cpp", "if (program_seen.runs()) {"},
     "whether the program seen at its start runs on, to try a second start beside it; the end is judged by the "
     "wait above it"},
    {{"testing/kills_at_exit_test.cpp", "EXPECT_FALSE(seen.runs())"},
     "shows what runs() answers of a process seen and then ended, beside ended()"},
};

TEST(SeenEnds, TheReadingFindsEveryEndTakenFromRuns) {
  const std::vector<std::string> file = {
      "  const auto seen_member = quelby::testing::SeenProcess::seen(member);",
      "  quelby::testing::SeenProcess seen_keeper;",
      "  std::vector<quelby::testing::SeenProcess> listed;",
      "  for (const auto& process : listed)",
      "  if (!wait_until([&] { return !seen_member.runs(); })) return 19;",
      "  EXPECT_FALSE(seen_keeper.runs());",
      "  if (!job.terminate() || seen_keeper.runs()) return 16;",
      "      if (process.runs()) alive.push_back(process.pid);",
      "  EXPECT_TRUE(eventually([&] { return std::ranges::none_of(listed, &SeenProcess::runs); }));",
      "  EXPECT_TRUE(seen_member.runs());",
      "  if (!seen_keeper.runs()) return 14;",
      "  if (!wait_until([&] { return seen_member.ended(); })) return 19;",
      "  if (!ends_the_sleeper.runs()) return 14;",
      "  if (!wait_until([&] { return !ends_the_sleeper.runs(); })) return 18;",
  };
  EXPECT_EQ(ends_taken_from_runs({}, file), (std::vector<std::size_t>{5, 6, 7, 8, 9}));
}

TEST(SeenEnds, EveryEndOfASeenProcessIsAskedOfWhatWasSeen) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), allowed, ends_taken_from_runs,
      "a test takes a SeenProcess that does not run for one that ended: a look that came too late saw nothing and "
      "passes it; ask ended() (false when nothing was seen), or list the place here with why a late look is meant");
}

}  // namespace
