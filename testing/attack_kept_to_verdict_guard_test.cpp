// A prompt's test has another program attack the prompt (draw over it, cover it, grab the server
// or the mouse), clicks, and asserts that the click did not count and what the prompt said. A
// loaded machine keeps the prompt behind: it handles the click seconds later, and when the test has
// ended the attack by then (after a fixed first look at the answer), the prompt finds a screen
// other than the one the person saw and says another cause, or none. This guard fails on a test
// that ends another program's attack after such a fixed look and before anything waited for the
// prompt's verdict on the click (its face's notice, its answer, its end).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// A first look at the answer with a bound of a few seconds.
bool fixed_look(const std::string& code) {
  static const std::regex look(R"(\boutput_within\s*\([^;]*\bseconds\s*\(\s*([0-9]+)\s*\))");
  std::smatch found;
  return std::regex_search(code, found, look) && std::stoi(found[1].str()) < 30;
}

// A line that waits for what the prompt made of the click.
bool waits_for_verdict(const std::string& code) {
  static const std::regex waits(
      R"(\b(wait_for_notice|escape_and_answer|finish|person_click_handled|wait_for_redraw_after|person_allows)\s*\()");
  return std::regex_search(code, waits);
}

// A line that ends another program's attack.
bool ends_attack(const std::string& code) {
  static const std::regex ends(
      R"(\.stop\s*\(\s*\)|\.join\s*\(\s*\)|\bstop\s*=\s*true\b|\bXCloseDisplay\s*\(|\bX(I)?Ungrab\w*\s*\(|\bXUngrabServer\s*\(|\bXDestroyWindow\s*\(|\bXUnmapWindow\s*\(|\bXCompositeReleaseOverlayWindow\s*\()");
  return std::regex_search(code, ends);
}

// The numbers (from 1) of the lines with a fixed look after which an attack ends, within the next
// few lines, before a wait for the verdict.
std::vector<std::size_t> attacks_ended_after_a_fixed_look(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // A look names output_within: a line without it is passed over before the expressions, which
    // over every line of the tests took most of the guard's limit under the sanitizers.
    if (lines[n].find("output_within") == std::string::npos) continue;
    if (!fixed_look(quelby::testing::code_of(lines[n]))) continue;
    for (std::size_t next = n + 1; next < lines.size() && next <= n + 6; ++next) {
      const std::string code = quelby::testing::code_of(lines[next]);
      if (waits_for_verdict(code)) break;
      if (ends_attack(code)) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

TEST(AttackKeptToVerdict, TheReadingTellsAnAttackEndedBeforeThePromptsVerdict) {
  struct Row {
    std::vector<std::string> lines;
    std::vector<std::size_t> found;
  };
  for (const Row& row : std::vector<Row>{
           {{"const std::string answer = output_within(run, std::chrono::seconds(2));", "painter.stop();"}, {1}},
           {{"const std::string answer = output_within(run, std::chrono::seconds(2));", "stop = true;",
             "swapper.join();"},
            {1}},
           {{"EXPECT_EQ(output_within(run, std::chrono::seconds(2)), \"\");", "XUngrabServer(holder);"}, {1}},
           // Waited for the verdict first: the attack may end.
           {{"EXPECT_EQ(output_within(run, std::chrono::seconds(2)), \"\") << \"a covered prompt answered\";",
             "EXPECT_TRUE(wait_for_notice(x, y));", "stop = true;"},
            {}},
           // A long look is a wait for the answer itself.
           {{"EXPECT_EQ(output_within(run, std::chrono::seconds(60)), \"allow\\n\");", "setter.stop();"}, {}},
           // The attack stays to the end of the test.
           {{"const std::string answer = output_within(run, std::chrono::seconds(2));",
             "EXPECT_EQ(answer.empty() ? escape_and_answer(run) : answer, \"deny\\n\");", "painter.stop();"},
            {}},
           // A comment naming the calls is no code.
           {{"// output_within(run, std::chrono::seconds(2)) then painter.stop()", "painter.stop();"}, {}},
       }) {
    std::string text;
    for (const auto& line : row.lines) text += line + "\n";
    EXPECT_EQ(attacks_ended_after_a_fixed_look(row.lines), row.found) << text;
  }
}

TEST(AttackKeptToVerdict, NoPromptTestEndsAnAttackBeforeThePromptHandledTheClick) {
  quelby::testing::expect_every_test_code_place_listed(
      QUELBY_TREE, {},
      [](const std::filesystem::path&, const std::vector<std::string>& lines) {
        return attacks_ended_after_a_fixed_look(lines);
      },
      "a test ends another program's attack on the prompt after a fixed look at the answer, before "
      "anything waited for the prompt's verdict on the click: a prompt a loaded machine keeps behind "
      "then finds another screen than the person saw; wait with person_click_handled (or for the "
      "notice) before the attack ends");
}

}  // namespace
