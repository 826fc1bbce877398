// A test that runs a program to its end on a display another program holds (`run_to_its_end`)
// bounds that end from the moment its `meanwhile` returns: the display's bound on the program's
// answers, and a margin. When the hold begins later than that, inside the program's own run after
// steps of its own (a display started, a window shown, a question raised: a minute on a loaded
// machine), the bound counts those steps too, and a program that ends well within the display's
// bound of the hold is told as having outlasted it. So a test holds the display before its call,
// or in its `meanwhile`, or has `meanwhile` wait for the run's mark that it holds it (`held_mark`).
// This test reads the tree's test sources and fails on a call that does none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// None today: every run to its end counts from a hold already begun.
const quelby::testing::AllowedPlaces allowed = {};

// The numbers (from 1) of the lines that call run_to_its_end where neither the test's code before
// the call nor the call's own statement (its `meanwhile`) holds the display or waits for the run's
// mark of its hold. A test begins at the last line before the call that starts at the first column.
std::vector<std::size_t> runs_bounded_before_their_hold(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_of(lines[i]);
    const auto call = code.find("run_to_its_end(");
    if (call == std::string::npos || code.find("EndedRun run_to_its_end(") != std::string::npos) continue;
    std::size_t start = i;
    while (start > 0 && (lines[start].empty() || lines[start][0] == ' ')) --start;
    std::string seen;
    for (std::size_t j = start; j < i; ++j) seen += quelby::testing::code_of(lines[j]) + "\n";
    // The call's statement, to its end: the parentheses it opens closed again.
    int depth = 0;
    for (std::size_t j = i; j < lines.size(); ++j) {
      const std::string part = j == i ? code.substr(call) : quelby::testing::code_of(lines[j]);
      seen += part + "\n";
      for (const char c : part) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      if (depth <= 0) break;
    }
    if (seen.find(".hold()") == std::string::npos && seen.find("held_mark") == std::string::npos) found.push_back(i + 1);
  }
  return found;
}

TEST(HeldRuns, TheReadingFindsEveryRunBoundedBeforeItsHold) {
  quelby::testing::expect_samples_read(
      runs_bounded_before_their_hold,
      {
          {"held before the start",
           "TEST_F(A, B) {\n"
           "  ServerHolder holder(display.name());\n"
           "  ASSERT_TRUE(holder.hold());\n"
           "  const auto run = quelby::testing::run_to_its_end(options, root() / \"errors.txt\");\n"
           "}\n",
           {}},
          {"held in meanwhile",
           "TEST_F(A, B) {\n"
           "  const auto run = testing::run_to_its_end(options, errors, [&](platform::Process& p) {\n"
           "    ASSERT_TRUE(holder.hold());\n"
           "  });\n"
           "}\n",
           {}},
          {"held by the run itself after its own steps, and after the call",
           "TEST_F(A, B) {\n"
           "  if (!in_the_holding_run()) {\n"
           "    const auto run = quelby::testing::run_to_its_end(options, root() / \"errors.txt\");\n"
           "    return;\n"
           "  }\n"
           "  ASSERT_TRUE(holder.hold());\n"
           "}\n",
           {3}},
          {"the run's mark of its hold waited for",
           "TEST_F(A, B) {\n"
           "  const auto run = quelby::testing::run_to_its_end(options, errors, [&](platform::Process& shell) {\n"
           "    quelby::testing::eventually([&] { return fs::exists(held_mark); });\n"
           "  });\n"
           "}\n",
           {}},
          {"a hold of an earlier test is none",
           "TEST_F(A, B) {\n"
           "  ASSERT_TRUE(holder.hold());\n"
           "}\n"
           "TEST_F(A, C) {\n"
           "  const auto run = quelby::testing::run_to_its_end(options, errors);\n"
           "}\n",
           {5}},
      });
}

TEST(HeldRuns, EveryRunToItsEndIsBoundedFromAHoldAlreadyBegun) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_test_source_but_a_guard, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return runs_bounded_before_their_hold(lines); },
      300,
      "the run's end is bounded from before the display is held: hold it before the call or in `meanwhile`, or have "
      "the run mark its hold and `meanwhile` wait for that mark (`held_mark`), or list the call here with why its "
      "bound may count the steps before the hold",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
