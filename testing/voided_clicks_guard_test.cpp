// What happened to the prompt during a click is kept as a time (a drawing over it, another cursor,
// the server held, its shape cut) and told as the click's cause only when the click was found void;
// a time that the judgement of the click never looks at is told for clicks that never reach the
// telling, and such a click counts. This test reads the prompt's sources and fails on a time handed
// to voids_press anywhere that the judgement of a click (judge_click) does not hand it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The fields of the state handed to voids_press on lines [from, to).
std::set<std::string> voiding_times(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::set<std::string> found;
  const std::string call = "voids_press(s->";
  for (std::size_t n = from; n < to && n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      std::size_t end = at + call.size();
      while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) != 0 || code[end] == '_')) ++end;
      found.insert(code.substr(at + call.size(), end - at - call.size()));
    }
  }
  return found;
}

// The times told anywhere that the judgement does not look at; `judged` none when it is not found.
std::set<std::string> told_not_judged(const std::vector<std::string>& lines, bool& judged) {
  judged = false;
  std::size_t body = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (lines[n].find("ConsentPrompt::judge_click(") != std::string::npos) {
      body = n;
      judged = true;
      break;
    }
  }
  std::set<std::string> missing;
  if (!judged) return missing;
  const auto in_judgement = voiding_times(lines, body, quelby::testing::end_of_braces(lines, body));
  for (const auto& time : voiding_times(lines, 0, lines.size())) {
    if (!in_judgement.contains(time)) missing.insert(time);
  }
  return missing;
}

TEST(VoidedClicks, TheReadingFindsATimeToldButNotJudged) {
  const std::vector<std::string> lines = {
      "ConsentPrompt::Verdict ConsentPrompt::judge_click(std::int32_t x, std::int32_t y, std::uint32_t now) {",
      "  return with_state([&](PromptState* s) {",
      "    if (voids_press(s->drawn_at, s->press.time) || voids_press(s->cursor_at, s->press.time)) return void_;",
      "  });",
      "}",
      "bool ConsentPrompt::shape_cut_during_click(std::uint32_t now) {",
      "  return with_state([](PromptState* s) { return voids_press(s->shape_cut_at, s->press.time); });",
      "}",
  };
  bool judged = false;
  EXPECT_EQ(told_not_judged(lines, judged), std::set<std::string>{"shape_cut_at"});
  EXPECT_TRUE(judged);
}

TEST(VoidedClicks, EveryTimeThatVoidsAClickWhereItIsToldIsLookedAtWhereTheClickIsJudged) {
  const fs::path file = fs::path(QUELBY_TREE) / "consent-prompt/prompt_state.cpp";
  std::ifstream in(file);
  ASSERT_TRUE(in.good()) << file;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  bool judged = false;
  const auto missing = told_not_judged(lines, judged);
  ASSERT_TRUE(judged) << "the judgement of a click (judge_click) was not found in " << file;
  std::string names;
  for (const auto& m : missing) names += " " + m;
  EXPECT_TRUE(missing.empty()) << "times that void a click where its cause is told, but that judge_click never looks "
                                  "at (such a click counts):"
                               << names;
}

}  // namespace
