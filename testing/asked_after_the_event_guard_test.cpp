// The display keeps no history: what a program asks it while handling an event (where the pointer
// is, which window its input goes to) is answered as of the question, not as of the event, and
// another program can change its windows in between, or keep the asker behind its queue for a
// while. Each place of the prompt's shipped code that asks the display where the pointer is, or
// where its input goes, is listed here with what it does about an answer of a later moment than
// the event it stands for; a new place fails this test until it is judged and listed.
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

const std::map<std::string, std::string> judged = {
    {"platform/desktop_windows_x11.cpp:X11Desktop::handle",
     "asks the pointer's place and the window its input goes to when it handles a device's raw press or release; "
     "it also reads the queue behind the event for windows mapped, unmapped, moved, restacked, reparented or "
     "destroyed meanwhile, and says so on the event (windows_changed_since): a press that the prompt's window never "
     "heard is then told as windows changed during the click, never as the mouse held; the place is never trusted "
     "alone (an Allow click also needs the window's own press and release, whose points the server stamped)"},
    {"platform/desktop_windows_x11.cpp:X11Desktop::look_at",
     "a look at the screen as it is now, stamped with the server's time taken with it; it stands for no earlier "
     "event"},
    {"platform/desktop_windows_x11.cpp:X11Desktop::pointer_now",
     "the pointer now, by name; its callers below say what they take it for"},
    {"consent-prompt/prompt_state.cpp:pointer_over_prompt",
     "whether a release is to be told at all: a pointer moved off the prompt after the release leaves a click the "
     "window did not hear untold, never counted (an Allow click needs the window's own press and release)"},
    {"consent-prompt/prompt_state.cpp:on_cursor_change",
     "a cursor change told late, with the pointer gone from the prompt since, is not marked; the look at each "
     "press and release reads the cursor shown over the prompt itself, with the screen"},
};

bool asks_the_pointer(const std::string& code) {
  static const std::regex ask(R"re(\b(XQueryPointer|xcb_query_pointer|XIQueryPointer|pointer_now)\s*\()re");
  return std::regex_search(code, ask);
}

TEST(AskedAfterTheEvent, EveryPlaceThatAsksWhereThePointerIsOrItsInputGoesIsListedWithWhatALaterAnswerDoes) {
  std::set<std::string> found;
  for (const auto& key : quelby::testing::shipped_functions_and_members_that(source_root, asks_the_pointer)) {
    if (key.starts_with("consent-prompt/") || key.starts_with("platform/desktop_windows")) found.insert(key);
  }
  for (const auto& key : found) {
    EXPECT_TRUE(judged.contains(key)) << key
                                      << " asks the display where the pointer is or where its input goes: say what it "
                                         "does about an answer of a later moment than the event, and list it here";
  }
  for (const auto& [key, why] : judged) EXPECT_TRUE(found.contains(key)) << key << " no longer asks: " << why;
}

}  // namespace QUELBY_FILE_SCOPE
