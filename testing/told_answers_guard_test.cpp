// A child that runs an operation and is killed part-way (at a step, or held at one and killed by
// the test) ends the same whether it was cut short where the test meant or its operation failed,
// or ran through, before it ever got there; a test that then reads only the store cannot tell the
// two apart, and passes on a run that never took the step, or fails with no word of why. So the
// work of every kill's child passes its operation's answer to tell_run_through, which the checked
// runs (and a RunThroughNote for a test's own fork) say beside a kill that never fired. This test
// reads every test source and fails on a kill's work, or a forked child's branch, that throws an
// answer away (or tells none) without passing it on, unless the list says why it has none to tell.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using Pattern = quelby::testing::WordedPattern;

// The calls that run their work in a kill's child.
const Pattern& kill_run() {
  static const Pattern pattern{std::regex(R"((^|[^\w])(run|child)_killed_at_(rename|removal)\s*\()"), {"_killed_at_"}};
  return pattern;
}

// An answer thrown away: a call's value cast to void, but a system call's (its return is no
// operation's answer, and the libraries of the tree are never called with a leading "::").
const Pattern& discarded_answer() {
  static const Pattern pattern{std::regex(R"(\(void\)\s*(?!!?\s*::)[A-Za-z_][\w:]*((\.|->)\w+)*\s*\()"), {"(void)"}};
  return pattern;
}

bool tells(const std::string& code) { return quelby::testing::has_word(code, "tell_run_through") ||
                                             quelby::testing::has_word(code, "tell_run_through_text"); }

// The code (outside texts and comments) from line `at` while a brace it opened is still open: a
// lambda's or a branch's body.
std::string braced_from(const std::vector<std::string>& lines, std::size_t at) {
  std::string code;
  const std::size_t end = quelby::testing::end_of_braces(lines, at);
  for (std::size_t n = at; n < end; ++n) code += quelby::testing::code_outside_texts(lines[n]) + "\n";
  return code;
}

// The body of the lambda a work names (`auto write = [&] { … };`), read from its file; empty when
// the file defines no such name.
std::string named_lambda(const std::vector<std::string>& lines, const std::string& name) {
  const std::regex definition("(^|[^\\w])auto\\s+" + name + R"(\s*=\s*\[)");
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (code.find(name) != std::string::npos && std::regex_search(code, definition)) return braced_from(lines, n);
  }
  return {};
}

// Whether a kill's work, as its call gives it, tells its answer: in its own text, or in the body of
// the lambda it names.
bool work_tells(const std::vector<std::string>& lines, std::string work) {
  work.erase(0, work.find_first_not_of(' '));
  work.erase(work.find_last_not_of(' ') + 1);
  if (tells(work)) return true;
  static const std::regex name(R"([A-Za-z_]\w*)");
  if (!std::regex_match(work, name)) return false;
  return tells(named_lambda(lines, work));
}

// The lines (numbers from 1) that run a kill's child whose work does not tell its answer.
std::vector<std::size_t> untold_kill_runs(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    std::smatch match;
    if (!kill_run().in(code, match)) continue;
    const auto joined = quelby::testing::statement_from(lines, n, 20);
    const std::size_t open = joined.code.find('(', static_cast<std::size_t>(match.position(0)));
    const auto arguments = quelby::testing::call_arguments(joined.code, open);
    if (arguments.size() < 3 || !work_tells(lines, arguments[2])) found.push_back(n + 1);
  }
  return found;
}

// The lines (numbers from 1) that fork a child whose branch (`if (child == 0) {…}`, within the next
// few lines) throws an operation's answer away, or arms a kill or a held step in itself, without
// telling an answer or taking a note for its work to tell.
std::vector<std::size_t> untold_forked_children(const std::vector<std::string>& lines) {
  static const Pattern fork_call{std::regex(R"((^|[^\w])fork_test_child\s*\()"), {"fork_test_child"}};
  static const Pattern child_branch{std::regex(R"(if\s*\(\s*[\w.]+\s*==\s*0\s*\)\s*\{)"), {"== 0"}};
  static const Pattern arms{std::regex(R"((^|[^\w])arm_(kill_at_rename|kill_at_removal|file_fault)\s*\()"), {"arm_"}};
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (!fork_call.in(code) && !quelby::testing::forks_a_child(code)) continue;
    for (std::size_t branch = n; branch < lines.size() && branch <= n + 3; ++branch) {
      if (!child_branch.in(quelby::testing::code_outside_texts(lines[branch]))) continue;
      const std::string body = braced_from(lines, branch);
      const bool takes_note = body.find("take_in_child") != std::string::npos;
      if ((discarded_answer().in(body) || arms.in(body)) && !tells(body) && !takes_note) found.push_back(n + 1);
      break;
    }
  }
  return found;
}

// Every place of either kind that throws an answer away, each with why it has none to tell.
const quelby::testing::AllowedPlaces allowed = {
    {{"testing/kill_at_rename/kill_checks.cpp", ""}, "the checked runs themselves, which hand their work a note"},
    {{"testing/kill_at_rename/kill_at_rename.hpp", ""}, "the kill library's declarations"},
    {{"testing/file_faults/file_faults_test.cpp", ""},
     "the kill library's own tests, which check what a run says, also when its work tells nothing"},
    {{"platform/process_test.cpp", "const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);"},
     "holders of a job, killed by the test: the answers they drop are their own setup's (leaving the control "
     "groups where the account may) and end (ending the job once told to stop); what the test checks they "
     "report through their pipe, and a holder that reports nothing fails the test's read"},
    {{"platform/task_creation_attack_test.cpp",
      "const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);"},
     "a creator killed at a step: what it leaves is what the test checks (the task not there or whole, no name of "
     "the creator's left once this process defines the task); its answer is never reached when it is killed"},
    {{"platform/store_attack2_test.cpp",
      "const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);"},
     "a replace held off its name at a step (replace_held_off_its_name_at): it tells through its pipe that it is "
     "held there, then its replace's answer ('s' saved, 'n' not), which the test reads and asserts"},
    {{"platform/store_attack3_test.cpp",
      "const pid_t writer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);"},
     "a writer of the store killed at its temporary's second step (a fault's at_step): it never reaches its "
     "answer, and the test asserts that it ended by that signal and left its temporary"},
    {{"testing/checked_signals_test.cpp", "const pid_t other_parent = fork_test_child(ChildRuns::test_code);"},
     "another parent of a process, for the checked signals' own test: what it did is told through its pipe "
     "byte and its exit code, which the test reads; the signal it drops is its end, once released"},
};

TEST(ToldAnswers, EveryKillsChildTellsItsOperationsAnswer) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_test_source_but_a_guard, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) {
        auto found = untold_kill_runs(lines);
        for (const std::size_t n : untold_forked_children(lines)) found.push_back(n);
        return found;
      },
      100,
      "a kill's child (or a forked child held at a step) whose work throws its operation's answer away: pass it to "
      "quelby::testing::tell_run_through (a test's own fork reads it from a RunThroughNote), or list why it has "
      "none",
      quelby::testing::MatchIn::code);
}

// The readings on the forms the tree has had: a kill's work that drops its answer, one that tells
// it in place or through the lambda it names, a held child of a test's own fork either way, and a
// child whose only dropped value is a system call's.
TEST(ToldAnswers, TheReadingTellsAWorkThatTellsFromOneThatThrowsItsAnswerAway) {
  struct Case {
    const char* name;
    const char* source;
    std::size_t kill_runs;
    std::size_t forked_children;
  };
  const Case cases[] = {
      {"a kill's work dropping its answer",
       "  ASSERT_TRUE(quelby::testing::run_killed_at_rename(1, \"setup.json\", [&] { (void)start_outcome(); }));\n", 1, 0},
      {"a kill's work over several lines dropping its answer",
       "  ASSERT_TRUE(quelby::testing::run_killed_at_rename(\n"
       "      1, definition, [&] { (void)install_cell_supervisor(second, secrets('b')); }));\n",
       1, 0},
      {"a kill's work of no answer at all",
       "    EXPECT_TRUE(testing::run_killed_at_rename(n, \"\",\n"
       "                                              [&] { note_record_revision(dir(), id, 1); }));\n",
       1, 0},
      {"a kill's work telling its answer",
       "  ASSERT_TRUE(quelby::testing::run_killed_at_rename(1, \"setup.json\", [&] {\n"
       "    quelby::testing::tell_run_through(start_outcome());\n"
       "  }));\n",
       0, 0},
      {"a kill's work naming a lambda that drops its answer",
       "  auto replace = [&] { (void)install(document); };\n"
       "  EXPECT_TRUE(testing::run_killed_at_rename(n, \"\", replace)) << n;\n",
       1, 0},
      {"a kill's work naming a lambda that tells its answer",
       "  auto replace = [&] {\n"
       "    const Run ran = install(document);\n"
       "    testing::tell_run_through_text(ran.err);\n"
       "  };\n"
       "  EXPECT_TRUE(testing::run_killed_at_rename(n, \"\", replace)) << n;\n",
       0, 0},
      {"a held child dropping its answer",
       "  maker.pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);\n"
       "  if (maker.pid == 0) {\n"
       "    testing::arm_file_fault({.nth = 1, .text = \"\", .modes = true, .hold = true});\n"
       "    (void)ensure_private_directory(dir);\n"
       "    ::_exit(0);\n"
       "  }\n",
       0, 1},
      {"a held child telling its answer",
       "  maker.pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);\n"
       "  if (maker.pid == 0) {\n"
       "    note.take_in_child();\n"
       "    testing::tell_run_through(ensure_private_directory(dir));\n"
       "    ::_exit(0);\n"
       "  }\n",
       0, 0},
      {"a child armed for a kill whose work tells nothing",
       "    pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);\n"
       "    if (child == 0) {\n"
       "      quelby::testing::arm_kill_at_rename(1, path.string());\n"
       "      write();\n"
       "      ::_exit(0);\n"
       "    }\n",
       0, 1},
      {"a child armed for a kill with a note for its work",
       "    pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);\n"
       "    if (child == 0) {\n"
       "      note.take_in_child();\n"
       "      quelby::testing::arm_kill_at_rename(1, path.string());\n"
       "      write();\n"
       "      ::_exit(0);\n"
       "    }\n",
       0, 0},
      {"a child dropping only a system call's value",
       "    pid_ = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);\n"
       "    if (pid_ == 0) {\n"
       "      (void)!::write(ready[1], &ok, 1);\n"
       "      (void)::read(gate[0], &byte, 1);\n"
       "      for (;;) ::pause();\n"
       "    }\n",
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = quelby::testing::lines_of_text(c.source);
    EXPECT_EQ(untold_kill_runs(lines).size(), c.kill_runs);
    EXPECT_EQ(untold_forked_children(lines).size(), c.forked_children);
  }
}

}  // namespace QUELBY_FILE_SCOPE
