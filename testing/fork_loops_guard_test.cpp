// A test whose processes fork in a loop can grow a tree of thousands past its time limit: forking
// threads beside slow starts once had a thousand children after 9 s and forked on. The launcher
// ends such a test in one pass shortly before CTest's limit (TestCommands.* checks it is told the
// limit), but what the test leaves meanwhile weighs on every other test of the machine. So every
// fork in a loop of test code is listed here with what bounds the processes it makes (a table row
// each, reaped before the next; a count kept alive); a new one fails this guard until it is listed,
// and a listed one no longer found fails it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::AllowedPlaces;

const AllowedPlaces forks_in_loops = {
    {{"platform/task_creation_attack_test.cpp", "const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);"},
     "one creator per round of at most 40, killed or run through and reaped before the next round"},
    {{"platform/store_attack2_test.cpp", "children[who] = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);"},
     "two writers per round of a fixed count, both reaped before the next round"},
    {{"platform/process_test.cpp", "fork_test_child(quelby::testing::ChildRuns::system_calls)"},
     "ForkingMeanwhile: threads fork as fast as they can beside starts; only the first 256 children live "
     "on, the rest end at once and are reaped, and the storm test that uses it stops at a budget of half "
     "its time limit"},
    {{"platform/process_test.cpp", "const pid_t sweeper ="}, "three sweepers, each opening 30 jobs it waits for, reaped"},
    {{"platform/process_test.cpp", "const pid_t pid ="},
     "one slice filler per two of the fixed count of marked slices, ended by the fixture (and their parent's death)"},
    {{"platform/process_test.cpp", "const pid_t holder ="}, "eight holders inside a PID namespace of the test's own, reaped"},
    {{"testing/pid_namespace.hpp", "const pid_t ended ="},
     "said_of_an_id_come_round_within_its_tick: one child a try (200 tries at most), killed and reaped with its "
     "newcomer before the next, inside a PID namespace of the test's own"},
    {{"platform/namespace_attack_test.cpp", "const pid_t writer = quelby::testing::fork_test_child"},
     "one writer a try (20 tries at most), inside a PID namespace of the test's own that ends with the try's "
     "container before the next"},
    {{"platform/pipe_test.cpp", "const pid_t sweeper ="}, "one sweeper per row of a fixed table, waited for before the next row"},
    {{"platform/files_test.cpp", "pid_t child = quelby::testing::fork_test_child"},
     "one rewriter per round of 24, killed and reaped before the next"},
    {{"platform/files_test.cpp", "const pid_t pid = testing::fork_test_child(testing::ChildRuns::test_code);"},
     "two set-aside racers a round (40 rounds), both reaped before the next round"},
    {{"platform/files_test.cpp", "const pid_t child ="},
     "one writer of another account per write grant the machine has, killed and reaped before the next"},
    {{"platform/registry_test.cpp", "pid_t pid = quelby::testing::fork_test_child"},
     "one writer per turn of a counted loop (at most 40), waited for before the next; two writers at once where "
     "writers contend"},
    {{"platform/data_protection_test.cpp", "const pid_t pid ="}, "eight racing sealers, reaped"},
    {{"platform/data_protection_test.cpp", "const pid_t maker ="},
     "one maker per counted file step, killed at its step and reaped before the next"},
    {{"platform/local_listener_test.cpp", "const pid_t pid ="},
     "one binder per case and account of a fixed table, ended and reaped before the next"},
    {{"consent-prompt/consent_program_test.cpp", "const pid_t pid ="},
     "one busy process per core of the machine, killed at the end of the scope, and with the test if it is "
     "killed outright"},
    {{"testing/test_fork_test.cpp", "const pid_t child ="}, "one child per round of 200, ending at once and reaped before the next"},
    {{"testing/test_child/test_child_main.cpp", "pid_t child = ::fork();"},
     "the child program's command loop: one grandchild for its hanging command, after which it hangs itself"},
    {{"testing/test_launcher/leaves_a_child_main.cpp", "const pid_t child = ::fork();"},
     "the stand-ins for a test that forks on past its limit (each child ends at once and is reaped, and the "
     "launcher's test of it ends it at its limit) and for a forker woken as its tree is stopped (at most 300 "
     "holders, ended with the tree)"},
    {{"host/service/daemon_process_test.cpp",
      "const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);"},
     "one owner's recorder per step of a record walked (a few dozen), killed or run through and reaped before the "
     "next"},
    {{"host/update/update_files_test.cpp", "pid_t child ="},
     "one writer per write of a fixed table, killed at its rename and reaped before the next"},
    {{"host/update/windows_update_test.cpp", "const pid_t child ="}, "one child per round of 10, reaped before the next"},
    {{"host/packs/voice_files_test.cpp", "const pid_t writer ="},
     "one writer per case of a fixed table, killed once it wrote and reaped before the next"},
    {{"host/shell/single_instance_test.cpp", "const pid_t child ="}, "twelve starters released at once, reaped"},
    {{"host/foundation/signals_test.cpp", "const pid_t child ="},
     "one child per step of each walk of a fixed table, killed at its step and reaped before the next"},
};

// Whether the code, as far as it goes, holds a fork of this process.
bool forks(const std::string& code) {
  static const std::regex call(R"((^|[^A-Za-z0-9_])(fork|vfork|fork_test_child|fork_child_ending_with_test|fork_outside_daemon)\s*\()");
  return std::regex_search(code, call);
}

// The numbers (from 1) of the lines that fork inside a loop's body, or as the one statement of a
// loop written without braces: blocks are told by the text before their opening brace.
std::vector<std::size_t> forks_in_a_loop(const std::vector<std::string>& lines) {
  static const std::regex loop_header(R"(^\s*(for|while|do)([^A-Za-z0-9_]|$))");
  std::vector<std::size_t> found;
  std::vector<bool> loops;  // for each open block, whether it is a loop's
  std::string header;       // the code since the last statement or block began
  int parentheses = 0;      // a loop's header holds semicolons of its own
  std::size_t fork_line = lines.size();  // where the fork of `header` stands, once a line of it is read
  const auto in_a_loop = [&] { return std::find(loops.begin(), loops.end(), true) != loops.end(); };
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    for (const char c : code) {
      if (c == '(') ++parentheses;
      if (c == ')' && parentheses > 0) --parentheses;
      if (c == '{') {
        // A fork in a condition or an initialiser that opens the block ("if (fork() == 0) {").
        const bool loop = std::regex_search(header, loop_header);
        if (forks(header) && (loop || in_a_loop())) found.push_back((fork_line < lines.size() ? fork_line : n) + 1);
        loops.push_back(loop);
        header.clear();
        fork_line = lines.size();
        parentheses = 0;
      } else if (c == '}') {
        if (!loops.empty()) loops.pop_back();
        header.clear();
        fork_line = lines.size();
        parentheses = 0;
      } else if (c == ';' && parentheses == 0) {
        if (forks(header) && (std::regex_search(header, loop_header) || in_a_loop())) found.push_back((fork_line < lines.size() ? fork_line : n) + 1);
        header.clear();
        fork_line = lines.size();
      } else {
        header += c;
      }
    }
    header += ' ';
    if (fork_line == lines.size() && forks(header)) fork_line = n;
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

TEST(ForkLoops, EveryForkInALoopOfTestCodeIsListedWithWhatBoundsIt) {
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, forks_in_loops, forks_in_a_loop);
  EXPECT_GT(reading.files, 100u) << "the tree's test sources were not found under " << QUELBY_TREE;
  std::string listing;
  for (const auto& place : reading.found) listing += "\n  " + place;
  EXPECT_TRUE(reading.found.empty()) << "forks in a loop of test code not listed with what bounds the processes they make "
                                        "(list each in forks_in_loops, or fork once and reuse the child):"
                                     << listing;
  for (const auto& [place, why] : forks_in_loops)
    EXPECT_GT(reading.allowed_hits.count(place), 0u)
        << place.first << " (" << place.second << ") is listed but no longer forks in a loop: " << why;
}

TEST(ForkLoops, TheReadingFindsEveryForkInALoop) {
  quelby::testing::expect_samples_read(
      forks_in_a_loop,
      {{"a fork in a loop's body", "for (int i = 0; i < 9; ++i) {\n  const pid_t child = ::fork();\n}", {2}},
       {"in a nested block of a loop", "while (go) {\n  if (x) {\n    pid_t p = fork_test_child(runs);\n  }\n}", {3}},
       {"in a lambda a loop runs", "for (auto& t : rows) {\n  auto f = [] {\n    return vfork();\n  };\n}", {3}},
       {"the one statement of a loop", "for (int i = 0; i < 9; ++i)\n  (void)fork();", {2}},
       {"a fork that opens a block in a loop", "do {\n  if (::fork() == 0) {\n    _exit(0);\n  }\n} while (x);", {2}},
       {"a fork outside any loop", "void f() {\n  const pid_t child = ::fork();\n}\nfor (;;) {\n  run();\n}", {}},
       {"a loop after the fork", "const pid_t c = fork();\nwhile (waitpid(c, nullptr, 0) < 0) {\n}", {}},
       {"a fork named in a text", "for (;;) {\n  say(\"fork()\");\n}", {}},
       {"a fork whose call goes on over lines", "while (x) {\n  const pid_t c = fork_test_child(\n      runs);\n}", {2}}});
}

}  // namespace
