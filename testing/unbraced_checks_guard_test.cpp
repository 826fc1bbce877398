// A check (EXPECT_… or ASSERT_…) that is the whole body of an `if` without braces expands to an
// `if … else` of its own, so the compiler cannot tell which `if` a later `else` belongs to and warns
// (-Wdangling-else): the tree is to build without warnings, and such a line reads ambiguously to a
// person as well. This test reads every test source and fails on an unbraced check under an `if`.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// None: the reading's own samples stand in texts, which it does not read.
const quelby::testing::AllowedPlaces allowed = {};

bool is_word_start(const std::string& code, std::size_t at) {
  return at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
}

// The numbers (from 1) of the lines where an `if`'s condition is followed, on that line or the next
// ones, by a check rather than a brace or another statement.
std::vector<std::size_t> unbraced_checks(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string first = quelby::testing::code_outside_texts(lines[n]);
    if (first.find("if (") == std::string::npos) continue;
    // The line and the three after it, joined, hold a condition over several lines and a body on the
    // line after its condition.
    std::string code = first;
    for (std::size_t next = n + 1; next < lines.size() && next <= n + 3; ++next)
      code += " " + quelby::testing::code_outside_texts(lines[next]);
    for (std::size_t at = code.find("if ("); at != std::string::npos && at < first.size();
         at = code.find("if (", at + 1)) {
      if (!is_word_start(code, at)) continue;
      int depth = 0;
      std::size_t close = std::string::npos;
      for (std::size_t c = at + 3; c < code.size(); ++c) {
        depth += code[c] == '(' ? 1 : code[c] == ')' ? -1 : 0;
        if (depth == 0) {
          close = c;
          break;
        }
      }
      if (close == std::string::npos) continue;
      std::size_t body = code.find_first_not_of(' ', close + 1);
      if (body == std::string::npos) continue;
      if (code.compare(body, 7, "EXPECT_") == 0 || code.compare(body, 7, "ASSERT_") == 0) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

TEST(UnbracedChecks, TheReadingFindsACheckThatIsTheWholeBodyOfAnIf) {
  quelby::testing::expect_samples_read(
      unbraced_checks,
      {
          {"on the line of its if", "  if (ready) EXPECT_TRUE(done);", {1}},
          {"an assertion", "  if (c.opens) ASSERT_EQ(read, 3);", {1}},
          {"behind an else", "  } else if (later) EXPECT_EQ(a, b) << why;", {1}},
          {"on the next line", "  if (kept.size() == 1)\n    EXPECT_EQ(a, b);", {1}},
          {"a condition over two lines", "  if (first &&\n      second) EXPECT_TRUE(x);", {1}},
          {"inside a loop's body", "  for (auto& c : cases) if (c.on) EXPECT_TRUE(c.ok);", {1}},
          {"braced", "  if (ready) { EXPECT_TRUE(done); }", {}},
          {"braced on the next line", "  if (ready) {\n    EXPECT_TRUE(done);\n  }", {}},
          {"a loop's body alone", "  for (auto& c : cases) EXPECT_TRUE(c.ok);", {}},
          {"a check in the condition", "  if (!expect_ok(x)) return;", {}},
          {"another word ending in if", "  elif (x) EXPECT_TRUE(y);", {}},
          {"in a text", "  log(\"if (x) EXPECT_TRUE(y)\");", {}},
          {"in a comment", "  // if (x) EXPECT_TRUE(y);", {}},
      });
}

TEST(UnbracedChecks, NoTestHasACheckAsTheUnbracedBodyOfAnIf) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, unbraced_checks, allowed,
      "a check that is the whole body of an if reads as an if-else of its own (the compiler warns of a "
      "dangling else): put the body in braces; these stand without");
}

}  // namespace QUELBY_FILE_SCOPE
