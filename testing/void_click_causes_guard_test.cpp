// A test of the running prompt that asserts why a click did not count is at the machine's mercy: a
// display server the machine gave no time for half a second is, to the prompt, one another program
// held, and it tells that cause instead of the one the test made. Such a test makes its click in
// tries through unstarved_try (consent-prompt/server_answer_waits_for_tests.hpp), which makes a
// starved try again and skips when every try was starved, and asserts the cause on the words of
// the try handed back, after the tries. This guard reads the prompt's test sources that run the
// program and fails on an assertion on what the prompt said (a find in words said or told) made
// anywhere else: in a helper of a test class, or in a test before or inside its tries.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The offset just past the parenthesis that closes the one open at `open` in `code`.
std::size_t past_closing(const std::string& code, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    depth += code[i] == '(' ? 1 : code[i] == ')' ? -1 : 0;
    if (depth == 0) return i + 1;
  }
  return code.size();
}

// The blocks written from the first column of a source (a test, a function, a class), each by its
// first line's code and its code outside texts and comments: a block ends where the braces it
// opened close, or at its semicolon when it opened none (a declaration, a list of cases).
struct Block {
  std::string head;
  std::string code;
};
std::vector<Block> blocks_of(const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_of(lines[n]);
    if (code.empty() || code[0] == ' ' || code[0] == '#' || code[0] == '}' || code[0] == ')' ||
        code.starts_with("namespace") || code.starts_with("using") || code.ends_with(";"))
      continue;
    const bool is_class = code.starts_with("class ") || code.starts_with("struct ");
    if (!is_class && code.find('(') == std::string::npos) continue;
    Block block{code, {}};
    int depth = 0;
    bool opened = false;
    std::size_t end = n;
    for (; end < lines.size(); ++end) {
      const std::string outside = quelby::testing::code_outside_texts(lines[end]);
      block.code += outside + "\n";
      for (const char c : outside) {
        opened = opened || c == '{';
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
      }
      if (opened ? depth <= 0 : outside.ends_with(";")) break;
    }
    if (opened) blocks.push_back(std::move(block));
    n = end;
  }
  return blocks;
}

// The name a block is listed by: a test's suite and name, or a function's or class's name.
std::string name_of(const std::string& head) {
  static const std::regex test(R"(^TEST(_F|_P)?\((\w+),\s*(\w+)\))");
  static const std::regex klass(R"(^(class|struct) (\w+))");
  std::smatch m;
  if (std::regex_search(head, m, test)) return m[2].str() + "." + m[3].str();
  if (std::regex_search(head, m, klass)) return m[2].str();
  const auto paren = head.find('(');
  const auto start = head.find_last_of(" *&", paren);
  return head.substr(start == std::string::npos ? 0 : start + 1, paren - (start == std::string::npos ? 0 : start + 1));
}

// The blocks of a source with an assertion on what the prompt said made outside the tries, by name.
std::set<std::string> causes_asserted_outside_tries(const std::vector<std::string>& lines) {
  static const std::regex assertion(R"(\b(EXPECT|ASSERT)_[A-Z_]+\()");
  static const std::regex on_words(R"((\w*(said|told)\w*|error_text\(\)|error_so_far\(\))\.find\()");
  std::set<std::string> found;
  for (const auto& block : blocks_of(lines)) {
    const bool is_class = block.head.starts_with("class ") || block.head.starts_with("struct ");
    // Where the last tries of the block end: an assertion after it is on the words they handed back.
    std::size_t tries_end = std::string::npos;
    for (auto at = block.code.find("unstarved_try("); !is_class && at != std::string::npos;
         at = block.code.find("unstarved_try(", at + 1)) {
      tries_end = past_closing(block.code, block.code.find('(', at));
    }
    for (auto it = std::sregex_iterator(block.code.begin(), block.code.end(), assertion); it != std::sregex_iterator();
         ++it) {
      const auto open = static_cast<std::size_t>(it->position()) + it->length() - 1;
      const std::string statement = block.code.substr(open, past_closing(block.code, open) - open);
      if (!std::regex_search(statement, on_words)) continue;
      if (tries_end != std::string::npos && open > tries_end) continue;
      found.insert(name_of(block.head));
    }
  }
  return found;
}

TEST(VoidClickCauses, TheReadingFindsCausesAssertedOutsideTheTries) {
  const std::vector<std::string> lines = {
      "class PromptTest : public ::testing::Test {",
      "  std::string refused(PromptProcess& run) {",
      "    const std::string said = run.error_text();",
      "    EXPECT_NE(said.find(\"drawing over\"), std::string::npos) << said;",
      "    return said;",
      "  }",
      "};",
      "TEST_F(PromptTest, InsideTheTry) {",
      "  std::string said;",
      "  if (!unstarved_try(said, [&](std::string& told) {",
      "        told = run.error_text();",
      "        EXPECT_NE(told.find(\"covering\"), std::string::npos);",
      "      }))",
      "    return;",
      "}",
      "TEST_F(PromptTest, AfterTheTries) {",
      "  std::string said;",
      "  if (!unstarved_try(said, [&](std::string& told) { told = run.error_text(); })) return;",
      "  EXPECT_NE(said.find(\"covering\"), std::string::npos) << \"said.find(\";",
      "  EXPECT_EQ(handled.said.find(c.never_told), std::string::npos);",
      "}",
      "TEST_F(PromptTest, ReadAsItIsAsserted) {",
      "  EXPECT_NE(run.error_text().find(\"drawing over\"), std::string::npos);",
      "}",
      "TEST_P(PromptTest, WithoutTries) {",
      "  const std::string on_allow_said = run.error_text();",
      "  EXPECT_TRUE(on_allow_said.find(\"held\") != std::string::npos ||",
      "              false);",
      "}",
      "TEST_F(PromptTest, NoWordsAsserted) {",
      "  EXPECT_EQ(run.output_so_far(), \"\");",
      "}",
      "INSTANTIATE_TEST_SUITE_P(Cases, PromptTest,",
      "                         ::testing::Values(1, 2));",
      "void helper(const std::string& said) { EXPECT_NE(said.find(\"x\"), std::string::npos); }",
  };
  EXPECT_EQ(causes_asserted_outside_tries(lines),
            (std::set<std::string>{"PromptTest", "PromptTest.InsideTheTry", "PromptTest.ReadAsItIsAsserted",
                                   "PromptTest.WithoutTries", "helper"}));
}

// The places that assert what the prompt said of something other than a click's cause, or that
// take a hold told as well as the cause they make, each with why.
const std::map<std::string, std::string> listed = {
    {"consent_program_test.cpp:expect_refused_saying",
     "an ended run's cause (a display gone, a hold of ten seconds), told whatever a click was"},
    {"consent_program_test.cpp:ConsentProgramTest.UnwritableOutputEndsWith101AndNoAnswer",
     "a refused write of the answer, no click"},
    {"consent_program_test.cpp:PersonClickAtDepthTest.FacesSwappedWhileTheServerIsHeldVoidAPress",
     "its own holds of the server make a hold told a cause as true as the drawing"},
    {"consent_program_test.cpp:PersonClickTest.APromptWhoseHoldWatchWasCutOffRefusesAndSaysWhy",
     "a refusal as the watch is cut off, before any click"},
    {"consent_program_test.cpp:MouseGrabAtDepthTest.AHoldOfTheKeyboardItselfIsToldAndDontAllowStillRefuses",
     "Escape under a held keyboard: no click is voided"},
    {"consent_program_test.cpp:PersonClickTest.EscapeTakenFromTheWindowStillRefusesAndSaysSo",
     "Escape taken from the window: no click is voided"},
    {"consent_program_test.cpp:EventFloodTest.ANoticeIsDrawnWhileAnotherProgramFloodsThePromptWithEvents",
     "finds only that no click was told early, which a hold told instead does not undo"},
};

TEST(VoidClickCauses, EveryCauseOfAVoidClickOnARunningPromptIsAssertedOnAnUnstarvedTry) {
  const fs::path folder = fs::path(QUELBY_TREE) / "consent-prompt";
  std::set<std::string> found;
  std::size_t read = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with("_test.cpp")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::string> lines;
    bool runs_the_program = false;
    for (std::string line; std::getline(in, line);) {
      runs_the_program = runs_the_program || line.find("PromptProcess") != std::string::npos;
      lines.push_back(line);
    }
    ++read;
    // The other tests judge the prompt against a scripted desktop, whose clock no machine slows.
    if (!runs_the_program) continue;
    for (const auto& place : causes_asserted_outside_tries(lines)) found.insert(file + ":" + place);
  }
  EXPECT_GT(read, 5u) << "the prompt's test sources were not found under " << folder;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      ": asserts what the prompt said outside unstarved_try; make the click in its tries and assert on the words "
      "they hand back",
      ": listed, and asserts nothing outside the tries any more"));
}

}  // namespace
