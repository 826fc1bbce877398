// A walk of every process /proc lists costs a look at each of them; done once for each item of a
// list (each keeper a job's leader was told of, each member of a control group) it costs items times
// processes, which beside thousands of processes is minutes for a dying leader with a thousand
// keepers. One walk serves every item, matched against them sorted. This guard reads the job code
// and fails on a loop whose body walks /proc, directly or through a function of the same source that
// does, unless the loop is on the list below with why it walks once a round, not once an item.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/process.cpp", "const bool listed = each_shown_process(view.self, [&](pid_t pid) {"},
     "the passes of a dying leader's kills (what the holder left; what runs below the held keepers): one walk "
     "judges every process, and a pass comes again only while the one before killed some, at most 64"},
    {{"platform/process.cpp", "carried = marks_carried_within(slices->half_low, slices->half_top);"},
     "a holder's claim of its slice of job marks: one look at every process a try, and at most slice_claim_tries "
     "tries, each after another process took the slice tried (job_slice_claim_bench counts them)"},
};

// What walks every process by itself.
const std::vector<std::string> walks = {"each_shown_process(", "shown_of_own_found_in_this_namespace(",
                                        "shown_of_owns_found_in_this_namespace(", "for_each_process(",
                                        "directory_iterator it(\"/proc\"", "opendir(\"/proc\")",
                                        "open(\"/proc\", "};

// Whether `code` calls `call` (a name and its parenthesis, not the end of a longer name).
bool calls(const std::string& code, const std::string& call) {
  for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    const bool named_alone = !std::isalnum(static_cast<unsigned char>(call[0])) || at == 0 ||
                             !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
    if (named_alone) return true;
  }
  return false;
}

// The walks and the functions of `functions` that call one.
std::vector<std::string> walkers(const std::vector<quelby::testing::SourceFunction>& functions) {
  std::vector<std::string> found = walks;
  for (const auto& function : functions) {
    const std::string call = function.name + "(";
    if (std::find(found.begin(), found.end(), call) != found.end()) continue;
    // The walk's own definition names itself: only its body counts.
    const std::string body = function.code.substr(std::min(function.code.find('{'), function.code.size()));
    if (std::any_of(walks.begin(), walks.end(), [&](const std::string& walk) { return calls(body, walk); }))
      found.push_back(call);
  }
  return found;
}

// The lines (from 1) in the body of a loop that call one of `walking`.
std::vector<std::size_t> walks_in_loops(const std::vector<std::string>& lines, const std::vector<std::string>& walking) {
  std::set<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string head = quelby::testing::code_outside_texts(lines[n]);
    std::size_t keyword = std::string::npos;
    for (const char* word : {"for (", "while ("}) {
      const auto at = head.find(word);
      if (at != std::string::npos && (at == 0 || !(std::isalnum(static_cast<unsigned char>(head[at - 1])) || head[at - 1] == '_')))
        keyword = std::min(keyword, at);
    }
    if (keyword == std::string::npos) continue;
    // What follows the loop's parenthesis on its line: the body, or its start.
    std::size_t close = head.find('(', keyword);
    for (int depth = 0; close < head.size(); ++close) {
      if (head[close] == '(') ++depth;
      if (head[close] == ')' && --depth == 0) break;
    }
    const std::string rest = close < head.size() ? head.substr(close + 1) : std::string();
    const auto walks_on = [&](const std::string& code, std::size_t number) {
      for (const auto& walk : walking)
        if (calls(code, walk)) found.insert(number);
    };
    if (close < head.size()) walks_on(quelby::testing::code_of(lines[n]).substr(std::min(close + 1, quelby::testing::code_of(lines[n]).size())), n + 1);
    if (rest.find('{') != std::string::npos) {
      for (std::size_t k = n + 1; k + 1 < quelby::testing::end_of_braces(lines, n); ++k) walks_on(quelby::testing::code_of(lines[k]), k + 1);
    } else if (rest.find_first_not_of(" ") == std::string::npos && n + 1 < lines.size()) {
      walks_on(quelby::testing::code_of(lines[n + 1]), n + 2);
    }
  }
  return {found.begin(), found.end()};
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

TEST(ProcWalksInLoops, TheReadingFindsAWalkForEachItem) {
  const std::vector<quelby::testing::SourceFunction> functions = {
      {"find_keeper", "void find_keeper(KeeperById& keeper) {\n  (void)each_shown_process(self, take);\n}\n"},
      {"still_the_keeper", "bool still_the_keeper(const KeeperById& keeper) {\n  return read(keeper);\n}\n"},
  };
  const auto walking = walkers(functions);
  struct Case {
    std::vector<std::string> lines;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {{"  for (int i = 0; i < count; ++i) {", "    if (keeper.shown <= 0) find_keeper(keeper, view);", "  }"}, true},
      {{"  for (pid_t pid : in_group) {", "    pid_t at = shown_of_own_found_in_this_namespace(pid, view, deadline);", "  }"},
       true},
      {{"  for (int i = 0; i < count; ++i)", "    (void)each_shown_process(self, take);"}, true},
      {{"  while (more) for_each_process([&](pid_t pid) { seen(pid); });"}, true},
      {{"  for (pid_t at : shown_of_owns_found_in_this_namespace(in_group, view, deadline)) {", "    use(at);", "  }"}, false},
      {{"  for (int i = 0; i < count; ++i)", "    if (still_the_keeper(keeper)) ++kept;"}, false},
      {{"  find_keepers(line, view, false);", "  (void)each_shown_process(self, take);"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(!walks_in_loops(c.lines, walking).empty(), c.flagged) << c.lines.front();
}

TEST(ProcWalksInLoops, TheJobCodeWalksProcOnceARoundNotOnceAnItem) {
  const fs::path job_code = "platform/process.cpp";
  const auto walking = walkers(quelby::testing::top_level_functions(source_root() / job_code));
  const auto reading = quelby::testing::read_sources(
      source_root(), [&](const fs::path& relative) { return relative == job_code; }, allowed,
      [&](const fs::path&, const std::vector<std::string>& lines) { return walks_in_loops(lines, walking); },
      quelby::testing::MatchIn::code);
  EXPECT_EQ(reading.files, 1u) << "the job code was not found under " << source_root();
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a walk of /proc in a loop over items: walk once and match every item against what it lists (sorted, "
      "or by a map), or list the loop here with why it walks once a round");
}

}  // namespace QUELBY_FILE_SCOPE
