// A question of held input that asks for the grabs set up beforehand on the root window alone
// misses another program's grab of the button set up through the input extension on the asking
// program's own window: that grab takes every press made over the window just as one on the root
// window does, and the program tells the mouse free (or takes a notice down) while its window hears
// nothing. This test reads every shipped source and fails on a question of grabs set up beforehand
// that does not name the asking program's own window too, unless the place is listed below with why.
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
