// A guard over the tests: a test that puts itself under a /proc of a PID namespace below it (where
// /proc/self names nobody, and no pidfd may be opened) and starts a program there must have that
// program end with its input: a job may end nothing there, nor a kill by id, so a program that runs
// for a while (a `sleep`) holds the test's wait for good once the code it tests lets it start, and
// outlives the test when its runner kills it. A new such test fails this guard until its program
// ends once the test lets go of its input (take_stdin_pipe), or it is listed with why it needs not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

bool starts_a_program_under_a_blind_proc(const std::string& code) {
  const bool blind = holds(code, "under_a_proc_of_a_namespace_below(");
  const bool starts = holds(code, "start_script(") || holds(code, "start_in_job(") || holds(code, "start_process(");
  return blind && starts;
}

bool program_ends_with_its_input(const std::string& code) { return holds(code, "take_stdin_pipe("); }

TEST(ProgramsUnderABlindProc, EveryProgramATestStartsUnderAProcOfANamespaceBelowEndsWithItsInput) {
  // "<file>:<function>" → why its program needs not end with its input.
  const std::map<std::string, std::string> known = {};
  std::set<std::string> found;
  std::set<std::string> unbounded;
  const fs::path tree(QUELBY_TREE);
  const auto files = quelby::testing::for_each_source(
      tree, quelby::testing::is_test_source_but_a_guard, [&](const fs::path& relative, const std::vector<std::string>&) {
        for (const auto& function : quelby::testing::top_level_functions(tree / relative)) {
          if (!starts_a_program_under_a_blind_proc(function.code)) continue;
          const std::string key = relative.string() + ":" + function.name;
          found.insert(key);
          if (!program_ends_with_its_input(function.code)) unbounded.insert(key);
        }
      });
  EXPECT_GT(files, 300U) << "the tree's test sources were not found under " << tree;
  EXPECT_FALSE(found.empty()) << "no test starts a program under a /proc of a namespace below; the reading is stale";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      unbounded, known,
      " starts a program under a /proc of a namespace below that may outlast the test: let it end with its input "
      "(start it with a pipe for input, close take_stdin_pipe() before any wait), or list it with why",
      " is listed but starts no such program, or its program ends with its input"));
}

TEST(ProgramsUnderABlindProc, TheReadingTakesAProgramStartedUnderABlindProcAndLeavesOthers) {
  const std::string blind = "  const pid_t below = quelby::testing::under_a_proc_of_a_namespace_below();\n";
  EXPECT_TRUE(starts_a_program_under_a_blind_proc(blind + "  auto p = start_script(job, \"exec cat\");\n"));
  EXPECT_FALSE(starts_a_program_under_a_blind_proc(blind + "  auto s = PipeServer::create(name);\n"));
  EXPECT_FALSE(starts_a_program_under_a_blind_proc("  auto p = start_script(job, \"exec cat\");\n"));
  EXPECT_TRUE(program_ends_with_its_input("  ::close(p->take_stdin_pipe());\n"));
}

}  // namespace QUELBY_FILE_SCOPE
