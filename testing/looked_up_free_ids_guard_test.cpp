// A test that needs an id no process of the machine's table holds cannot get one by looking along
// the table for a gap: the table is every process's on the machine, it hands its ids out in turn,
// and the gap a look finds may be the very next id it gives away. On a busy machine (the whole suite
// beside it) the id was taken before the test had used it, and the test failed for it. An id a
// child of the test held and was reaped of is the last the table gives again (a whole round of ids
// first), and a test that needs it free still looks again after its use and tries anew. This guard
// reads every test source and fails on a loop that steps an id along and asks the table of each
// (an entry of /proc, a signal 0): a look for a gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The ids code asks the process table about: the name after "/proc/" in a path made of it (read in
// `code`, texts kept: the path is a text), or the process a signal 0 is sent to (read in `bare`,
// texts emptied: a message may name the call).
std::set<std::string> ids_asked_of_the_table(const std::string& code, const std::string& bare) {
  static const std::regex proc_entry(R"re("/proc/"\s*\+\s*std::to_string\(\s*(\w+)\s*\))re");
  static const std::regex proc_path(R"re("/proc"\)?\s*/\s*std::to_string\(\s*(\w+)\s*\))re");
  static const std::regex signal_zero(R"re(\bkill\(\s*(\w+)\s*,\s*0\s*\))re");
  std::set<std::string> ids;
  const auto take = [&](const std::string& text, const std::regex& form) {
    for (std::sregex_iterator it(text.begin(), text.end(), form), end; it != end; ++it) ids.insert((*it)[1].str());
  };
  take(code, proc_entry);
  take(code, proc_path);
  take(bare, signal_zero);
  return ids;
}

// Whether the code steps the variable `name` (++, --, += or -=).
bool steps(const std::string& code, const std::string& name) {
  const std::regex stepped("(\\+\\+|--)\\s*" + name + "\\b|\\b" + name + "\\s*(\\+\\+|--|[+-]=)");
  return std::regex_search(code, stepped);
}

// The lines (from 1) where a loop starts that steps an id and asks the table of it.
std::vector<std::size_t> looks_for_a_gap(const std::vector<std::string>& lines) {
  static const std::regex loop(R"re(\b(for|while)\s*\()re");
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string head = quelby::testing::code_outside_texts(lines[n]);
    if (head.find("for") == std::string::npos && head.find("while") == std::string::npos) continue;
    if (!std::regex_search(head, loop)) continue;
    // The loop whole: its braced body, or else the statement on its line and the next.
    const std::size_t end =
        head.find('{') != std::string::npos ? quelby::testing::end_of_braces(lines, n) : std::min(lines.size(), n + 2);
    std::string code, bare;
    for (std::size_t k = n; k < end; ++k) {
      code += quelby::testing::code_of(lines[k]) + "\n";
      bare += quelby::testing::code_outside_texts(lines[k]) + "\n";
    }
    for (const std::string& id : ids_asked_of_the_table(code, bare)) {
      if (steps(bare, id)) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

TEST(LookedUpFreeIds, TheFormsAreFound) {
  quelby::testing::expect_samples_read(looks_for_a_gap, {
      {"a gap looked for along /proc",
       "pid_t an_id_free_in_this_table() {\n"
       "  for (pid_t id = 30000; id > 20000; --id)\n"
       "    if (!fs::exists(\"/proc/\" + std::to_string(id))) return id;\n"
       "  return -1;\n"
       "}\n",
       {2}},
      {"a gap looked for with a signal 0, braced",
       "  pid_t candidate = 4000;\n"
       "  while (true) {\n"
       "    if (::kill(candidate, 0) != 0 && errno == ESRCH) break;\n"
       "    ++candidate;\n"
       "  }\n",
       {2}},
      {"a gap looked for along a path of /proc",
       "  for (int pid = 300; pid < limit; pid += 7) {\n"
       "    if (!std::filesystem::exists(std::filesystem::path(\"/proc\") / std::to_string(pid))) return pid;\n"
       "  }\n",
       {1}},
      {"a wait for a reaped child's entry to go: nothing is stepped",
       "  for (int turn = 0; turn < 100; ++turn) {\n"
       "    if (!fs::exists(\"/proc/\" + std::to_string(child))) break;\n"
       "    pause_for(tick);\n"
       "  }\n",
       {}},
      {"the test's own children asked of one by one",
       "  for (const pid_t child : children)\n"
       "    EXPECT_EQ(::kill(child, 0), 0);\n",
       {}},
      {"a /proc path named in a message only",
       "  for (int i = 0; i < 3; ++i)\n"
       "    ADD_FAILURE() << \"kill(i, 0) said so\";\n",
       {}},
  });
}

TEST(LookedUpFreeIds, NoTestLooksAlongTheMachinesTableForAFreeId) {
  quelby::testing::expect_every_test_code_place_listed(
      QUELBY_TREE, {}, [](const std::filesystem::path&, const std::vector<std::string>& lines) { return looks_for_a_gap(lines); },
      "a test that needs an id no process holds takes one a child of its own held and was reaped of, and looks "
      "again after its use (trying anew where the machine gave it away), instead of looking along the table for "
      "a gap");
}

}  // namespace
