// A question of held input that asks for the grabs set up beforehand on the root window alone
// misses another program's grab of the button set up through the input extension on the asking
// program's own window: that grab takes every press made over the window just as one on the root
// window does, and the program tells the mouse free (or takes a notice down) while its window hears
// nothing. This test reads every shipped source and fails on a question of grabs set up beforehand
// that does not name the asking program's own window too, unless the place is listed below with why.
// A window manager's frame (or any program's window the asking one was put into) holds the window,
// and a grab there takes every press over it the same: a question that reads the asking program's
// window fails here too unless the same function asks the windows that hold it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {};

// A call of the question (not its declaration or definition) whose question asks for grabs set up
// beforehand without the caller's own window, or is handed in as a name the reading cannot see into.
std::vector<std::size_t> asking_the_root_alone(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_outside_texts(lines[i]);
    const auto at = code.find("input_held_elsewhere(");
    if (at == std::string::npos || !quelby::testing::word_at(code, at, std::string("input_held_elsewhere").size())) {
      continue;
    }
    if (code.substr(0, at).find("InputHeldElsewhere ") != std::string::npos) continue;  // its declaration
    const std::string statement = quelby::testing::statement_from(lines, i).code.substr(at);
    const bool braced = statement.find('{') != std::string::npos;
    const bool beforehand = statement.find("set_up_beforehand") != std::string::npos;
    const bool own_too = statement.find(".also_on") != std::string::npos;
    if (!braced || (beforehand && !own_too)) found.push_back(i + 1);
  }
  return found;
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

// A read of the question's window (not its declaration, nor the naming of it in a question) in a
// top-level function that never asks for the windows holding it.
std::vector<std::size_t> asking_the_window_alone(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_outside_texts(lines[i]);
    const auto at = code.find("also_on");
    if (at == std::string::npos || !quelby::testing::word_at(code, at, std::string("also_on").size())) continue;
    const std::string after = code.substr(at + std::string("also_on").size());
    const auto next = after.find_first_not_of(' ');
    const bool named = next != std::string::npos && after[next] == '=' && after.compare(next, 2, "==") != 0;
    if (named) continue;  // a declaration with its default, or a question naming the window
    std::size_t start = i;
    while (start > 0 && (lines[start].empty() || lines[start][0] == ' ' || lines[start][0] == '}' ||
                         lines[start][0] == '/' || lines[start][0] == '#')) {
      --start;
    }
    const std::size_t end = quelby::testing::end_of_braces(lines, start);
    bool walks = false;
    for (std::size_t n = start; n < end && !walks; ++n) {
      walks = quelby::testing::code_outside_texts(lines[n]).find("windows_holding(") != std::string::npos;
    }
    if (!walks) found.push_back(i + 1);
  }
  return found;
}

TEST(OwnWindowGrabs, TheReadingFindsEveryQuestionOfTheRootAlone) {
  struct Case {
    std::vector<std::string> lines;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {{"  const auto held = input_held_elsewhere(display_, root_, now_ms(), {.pointer = true, .set_up_beforehand = "
        "true});"},
       true},
      {{"  InputHeld held = platform::input_held_elsewhere(", "      x, DefaultRootWindow(x), now,",
        "      {.pointer = true, .keyboard = true, .set_up_beforehand = true});"},
       true},
      {{"  return input_held_elsewhere(d, root, now, everything).any();"}, true},
      {{"  const auto held = input_held_elsewhere(display_, root_, now_ms(),",
        "                                       {.pointer = true, .set_up_beforehand = true, .also_on = own});"},
       false},
      {{"  return input_held_elsewhere(display_, root_, now_ms(), {.pointer = true}).pointer;"}, false},
      {{"InputHeldElsewhere input_held_elsewhere(Display* display, unsigned long root_window, std::uint32_t now,"},
       false},
      {{"// as input_held_elsewhere(display, root, now, question) asks"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(!asking_the_root_alone(c.lines).empty(), c.flagged) << c.lines.front();
}

TEST(OwnWindowGrabs, TheReadingFindsAQuestionOfTheWindowWithoutTheWindowsHoldingIt) {
  struct Case {
    std::vector<std::string> lines;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {{"InputHeldElsewhere ask(HeldInputQuestion question) {", "  if (question.also_on != 0) {",
        "    set_up.push_back({.on = question.also_on});", "  }", "}"},
       true},
      {{"InputHeldElsewhere ask(HeldInputQuestion question) {", "  if (question.also_on != 0) {",
        "    const HoldingWindows holding = windows_holding(c, own);", "  }", "}"},
       false},
      {{"  unsigned long also_on = 0;"}, false},
      {{"  return input_held_elsewhere(d, r, now, {.set_up_beforehand = true, .also_on = own});"}, false},
      {{"// see HeldInputQuestion::also_on"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(!asking_the_window_alone(c.lines).empty(), c.flagged) << c.lines[1 % c.lines.size()];
}

TEST(OwnWindowGrabs, EveryQuestionOfTheProgramsWindowAsksTheWindowsHoldingItToo) {
  const auto reading = quelby::testing::read_sources(
      source_root(), quelby::testing::is_shipped_product_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return asking_the_window_alone(lines); });
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a question of the asking program's own window asks every window between it and the root window too "
      "(a window manager's frame holds it, and a grab there takes every press over it); list a place that "
      "needs none here with why");
}

TEST(OwnWindowGrabs, EveryQuestionOfGrabsSetUpBeforehandAsksTheProgramsOwnWindowToo) {
  const auto reading = quelby::testing::read_sources(
      source_root(), quelby::testing::is_shipped_product_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return asking_the_root_alone(lines); });
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a question of the grabs set up beforehand names the asking program's own window (HeldInputQuestion::also_on), "
      "where another program's grab through the input extension takes every press made over it; list a place "
      "that has no window of its own here with why");
}

}  // namespace
