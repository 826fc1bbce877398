// A test of the consent prompt that starts another program's act on the display (a painter over
// the prompt, a flood, a thread that holds the server, raises a window or swaps the faces) and then
// clicks as the person does must see that act under way before the click: the other program's
// connection, its first drawing or its first hold can take seconds on a loaded machine, and a click
// that lands before them tries nothing the test names (it may count, or, under a hold that has not
// yet let any other program be served, the prompt's own minute runs out). So between the start of
// such an act and the click that follows it in the same test there is a wait for what the act did
// (`eventually(` on the painter's rounds, a flag the thread set, a window seen; `drew_over(`, the
// prompt tests' wait for a painter's first round); an act that needs
// none is listed here with why. This test reads the tree's test sources and fails on one that does
// not.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// None today: each act the tests start before a click is waited for.
const quelby::testing::AllowedPlaces allowed = {};

// Whether a line of code starts another program's act: a painter or a flood of the test helpers,
// or a thread of the test's own.
bool starts_an_act(const std::string& code) {
  static const std::regex act(R"((^|[^\w:])((\w+::)*(RootPainter|XFlood)|std::thread)\s+\w+\s*[({])");
  return std::regex_search(code, act);
}

// Whether a line of code is the person's click.
bool clicks(const std::string& code) {
  static const std::regex click(R"((^|[^\w])(person_click|person_allows)\s*\()");
  return std::regex_search(code, click);
}

// The numbers (from 1) of the lines that start an act followed, in the same test, by a click with
// no wait between them. A test ends at the next line that starts at the first column (the test's
// closing brace, or the next test).
std::vector<std::size_t> acts_clicked_unseen(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_of(lines[i]);
    if (!starts_an_act(code)) continue;
    // What the act runs (a thread's or a painter's lambda) is the act's, not the test's: the reading
    // goes on after the statement that starts it.
    std::size_t end = i;
    std::string rest = code.substr(code.find_first_of("({"));
    for (int depth = 0;;) {
      for (const char c : rest) depth += c == '(' || c == '{' ? 1 : c == ')' || c == '}' ? -1 : 0;
      if (depth <= 0 || end + 1 >= lines.size()) break;
      rest = quelby::testing::code_of(lines[++end]);
      if (!lines[end].empty() && lines[end][0] != ' ' && lines[end][0] != '#') break;
    }
    for (std::size_t j = end + 1; j < lines.size(); ++j) {
      if (!lines[j].empty() && lines[j][0] != ' ' && lines[j][0] != '#') break;
      const std::string later = quelby::testing::code_of(lines[j]);
      if (later.find("eventually(") != std::string::npos || later.find("drew_over(") != std::string::npos) break;
      if (clicks(later)) {
        found.push_back(i + 1);
        break;
      }
    }
  }
  return found;
}

TEST(ClicksAfterActs, TheReadingFindsEveryActClickedBeforeItIsSeen) {
  quelby::testing::expect_samples_read(
      acts_clicked_unseen,
      {
          {"a painter clicked at once",
           "TEST_F(A, B) {\n"
           "  RootPainter painter(name, pause, [](Display* d, Window root, GC gc) {\n"
           "    XDrawPoint(d, root, gc, 1, 1);\n"
           "  });\n"
           "  person_click(x + 360, y + 152);\n"
           "}\n",
           {2}},
          {"a thread that waits inside itself, clicked at once",
           "TEST_F(A, B) {\n"
           "  std::thread other([&] {\n"
           "    quelby::testing::eventually([&] { return warped.load(); });\n"
           "  });\n"
           "  person_click(x, y);\n"
           "}\n",
           {2}},
          {"a flood named by its namespace, clicked at once",
           "TEST_P(A, B) {\n"
           "  quelby::testing::XFlood flood(\n"
           "      name, burst, 64, pause);\n"
           "  wait_for_server_time(server_time() + 500);\n"
           "  person_click(x, y);\n"
           "}\n",
           {2}},
          {"a painter seen drawing first",
           "TEST_F(A, B) {\n"
           "  RootPainter painter(name, pause, step);\n"
           "  ASSERT_TRUE(quelby::testing::eventually([&] { return painter.rounds() >= 1; }));\n"
           "  person_click(x + 360, y + 152);\n"
           "}\n",
           {}},
          {"a thread clicked at once, and a flood whose click is in the next test",
           "TEST_F(A, B) {\n"
           "  std::thread holding([&] {\n"
           "    XGrabServer(holder);\n"
           "  });\n"
           "  // person_click in a comment is none\n"
           "  person_allows(run, x, y);\n"
           "  quelby::testing::XFlood flood(\n"
           "      name, burst, 64, pause);\n"
           "}\n"
           "TEST_F(A, C) {\n"
           "  person_click(x, y);\n"
           "}\n",
           {2}},
          {"a thread in one line seen acting, a member thread, and no click",
           "TEST_F(A, B) {\n"
           "  std::thread other([&] { ready = true; });\n"
           "  if (!quelby::testing::eventually(seen)) FAIL();\n"
           "  person_click(x, y);\n"
           "  std::thread thread_;\n"
           "  std::thread writer([&] { write(); });\n"
           "  writer.join();\n"
           "}\n",
           {}},
      });
}

TEST(ClicksAfterActs, EveryActBeforeAPersonsClickIsSeenUnderWayOrListed) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_test_source_but_a_guard, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return acts_clicked_unseen(lines); }, 300,
      "the person's click comes before the other program's act is seen under way (its connection, its first drawing "
      "or its first hold can take seconds on a loaded machine): wait for what the act did first (`eventually(` on "
      "the painter's rounds, a flag the thread sets once it acted, the window it shows), or list it here with why it "
      "needs no wait",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
