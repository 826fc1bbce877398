// Drawing over the prompt is stamped with the first answer of the server's clock to a question
// the server handled after the drawing (a report names the last question of its connection the
// server had handled). A round trip of the prompt's connection that asks no clock question with it
// leaves no such answer: drawing reported behind it is stamped only once the prompt asks the clock
// itself, as late as the prompt is behind (a second and more while another program maps hundreds
// of windows over it), and a person's press a second after the drawing is taken for one right
// after it. Each member of the desktop facility that waits for the display's answer either asks
// the clock with it or is listed here with why not; a new one fails this test until it is judged.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const std::map<std::string, std::string> unmarked = {
    {"X11Desktop::watch_left_button",
     "sets the button watch up once, as the prompt opens, before its first picture: no drawing over a shown prompt "
     "can be reported behind it"},
    {"X11Desktop::watch_cursor", "sets the cursor watch up once, as the prompt opens, before its first picture"},
    {"X11Desktop::watch_device_keys", "sets the key watch up once, as the prompt opens, before its first picture"},
    {"X11Desktop::remember_watched_places",
     "reads the watched window's place as a watch starts or the window changes frame; called inside the window "
     "watch's set-up and its handling of a reparenting, whose turn's other round trips ask the clock"},
    {"X11Desktop::handle",
     "asks where the pointer is at a device's raw press or release, once a click; the prompt's judging of the "
     "click looks at the screen right after, and that look asks the clock"},
    {"X11Desktop::drives_other_pointer",
     "reads the answer to handle's question of which pointer a device drives, asked with the press's pointer"},
    {"X11Desktop::query_tree", "a helper of windows_above and top_level_at, which ask the clock around it"},
};

// Code that waits for an answer of the display on the facility's own connection.
bool waits_for_an_answer(const std::string& code) {
  static const std::regex wait(
      R"re(\b(take|facts_answer|work_area_answer|image_answer|cursor_answer|xcb_wait_for_reply|XQueryTree|XSync|XGetWindowAttributes|XGetGeometry|XTranslateCoordinates|XQueryPointer|query_tree|has_input_shape|shape_rectangles|\w+_reply)\s*[<(])re");
  return std::regex_search(code, wait);
}

bool asks_the_clock(const std::string& code) {
  return code.find("ClockMark") != std::string::npos || code.find("ask_own_clock") != std::string::npos;
}

TEST(RoundTripClockMarks, TheReadingFindsWaitsAndClockQuestions) {
  EXPECT_TRUE(waits_for_an_answer("auto a = take<xcb_get_geometry_reply_t>(xcb_, xcb_get_geometry_reply, q);"));
  EXPECT_TRUE(waits_for_an_answer("return facts_answer(ask_facts(window));"));
  EXPECT_TRUE(waits_for_an_answer("if (XQueryTree(display_, w, &r, &p, &c, &n) == 0) break;"));
  EXPECT_FALSE(waits_for_an_answer("XRaiseWindow(display_, w); XFlush(display_);"));
  EXPECT_TRUE(asks_the_clock("const ClockMark mark(*this);"));
  EXPECT_FALSE(asks_the_clock("return now_ms();"));
}

TEST(RoundTripClockMarks, EveryWaitOfThePromptsConnectionAsksTheClockOrIsListed) {
  const fs::path tree(QUELBY_TREE);
  const fs::path file = tree / "platform" / "desktop_windows_x11.cpp";
  std::set<std::string> waiting;
  for (const auto& member : quelby::testing::member_functions(file)) {
    if (!member.name.starts_with("X11Desktop::") || !waits_for_an_answer(member.code)) continue;
    // A reader of the answer to a question its caller asked, with the caller's other questions:
    // the caller is judged.
    if (member.name.ends_with("_answer")) continue;
    waiting.insert(member.name);
    if (asks_the_clock(member.code)) {
      EXPECT_FALSE(unmarked.contains(member.name)) << member.name << " asks the clock now: take it off the list";
      continue;
    }
    EXPECT_TRUE(unmarked.contains(member.name))
        << member.name
        << " waits for the display's answer with no question of the clock: drawing reported behind it is stamped as "
           "late as the program is behind; ask the clock with it (ClockMark) or list it here with why not";
  }
  EXPECT_GE(waiting.size(), 10u) << "the reading missed the facility's members";
  for (const auto& [name, why] : unmarked) EXPECT_TRUE(waiting.contains(name)) << name << " no longer waits: " << why;
}

}  // namespace
