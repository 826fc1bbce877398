// A program that judges whether the person's press over its window is its own by asking the window
// tree which windows lie over it misses what the tree does not list: the compositing overlay window,
// which any program may take and make take input over every window, and windows made for input
// only, which show nothing. Each place of shipped code that walks the tree (or asks which windows
// lie above a window) to judge a cover is listed here with what it does about the windows the tree
// leaves out; a new place fails this test until it is judged and listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

// What each place does about a window that takes input over it and that the tree does not list.
const std::map<std::string, std::string> judged = {
    {"consent-prompt/prompt_state.cpp:window_is_obscured_at",
     "the windows the tree lists over the prompt; beside it, the press's handler asks which top-level window the "
     "server hands each of the device's presses and releases to (the pointer's child of the root at the event), so "
     "the overlay taking input over an uncovered prompt is told, the face is shown inside it, and Don't allow "
     "refuses from the device"},
    {"consent-prompt/prompt_state.cpp:on_button_event",
     "asks whether the window the server handed the press or release to has the prompt above it in the tree: a "
     "listed window under the prompt got a click through the prompt's cut input shape (told as the prompt changed, "
     "no copy of the face drawn there); a window the tree does not list has nothing above it, and is told as "
     "covering the prompt, as before"},
    {"host/shell/owner_input.cpp:covered_by_another_window",
     "the drawing cover of the shell's question: windows for input only show nothing and are passed over; a window "
     "the tree does not list that takes the owner's clicks keeps them from the question, which then stands "
     "unanswered until its own end (nothing is counted as the owner's that the shell's window did not hear)"},
    {"platform/desktop_windows_x11.cpp:X11Desktop::windows_above",
     "lists what the tree lists, input-only windows among them (they count as covering); the overlay is told from "
     "the button events' input window instead"},
    {"platform/desktop_windows_x11.cpp:X11Desktop::top_level_at",
     "the top-level window the tree lists at a point, for a release's place; the overlay is told from the button "
     "events' input window instead"},
};

bool walks_the_tree(const std::string& code) {
  static const std::regex walk(R"re(\b(XQueryTree|xcb_query_tree|windows_above|top_level_at)\s*\()re");
  return std::regex_search(code, walk);
}

TEST(InputOverWindow, EveryPlaceThatJudgesACoverFromTheWindowTreeIsListedWithWhatItDoesForUnlistedWindows) {
  std::set<std::string> found;
  for (const auto& key : quelby::testing::shipped_functions_and_members_that(source_root, walks_the_tree)) {
    if (key.starts_with("consent-prompt/") || key.starts_with("host/shell/") ||
        key.starts_with("platform/desktop_windows")) {
      found.insert(key);
    }
  }
  // Asking the tree for other ends (a window's frame, the windows inside the prompt, raising it)
  // judges no cover of a press.
  const std::set<std::string> not_a_cover = {
      "platform/desktop_windows_x11.cpp:X11Desktop::top_level_of",
      "platform/desktop_windows_x11.cpp:X11Desktop::windows_inside",
      "platform/desktop_windows_x11.cpp:X11Desktop::raise",
      "platform/desktop_windows_x11.cpp:X11Desktop::query_tree",
  };
  for (const auto& key : found) {
    if (not_a_cover.contains(key)) continue;
    EXPECT_TRUE(judged.contains(key)) << key
                                      << " asks the window tree what lies over a window: say what it does about a "
                                         "window the tree does not list that takes input over it, and list it here";
  }
  for (const auto& [key, why] : judged) EXPECT_TRUE(found.contains(key)) << key << " no longer asks the tree: " << why;
}

}  // namespace QUELBY_FILE_SCOPE
