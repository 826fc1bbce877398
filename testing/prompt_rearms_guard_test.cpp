// The consent prompt arms again only from a read of the screen after it was disarmed: a click
// within the arming delay after that does not count, and the face then tells it as a click made
// too early ("point at Allow and click again"). When another program's act disarmed it (a window
// over it, drawing, another cursor, a hold of the server, a move of the prompt), that act must be
// recorded where it disarms, or the notice says "too early" and hides what the other program did.
// Every place of the prompt's shipped code that disarms it (sets it off the screen, marks it shown
// anew, or takes it as moved) is listed here with what it records for the notice, which the guard
// holds it to still record, or with why no other program's act is there to record. A new place
// fails this test until it is listed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::filesystem::path source_root = QUELBY_TREE;

struct Disarm {
  const char* records;  // the text the function holds to record the act; empty: nothing to record
  const char* why;
};

const std::map<std::string, Disarm> disarms = {
    {"consent-prompt/prompt_state.cpp:raise_prompt",
     {"s->lifted_at = now", "a window over the prompt it lifts itself over: told as a window put over the prompt "
                            "during a click whose press came before the lift"}},
    {"consent-prompt/prompt_state.cpp:on_prompt_changed",
     {"s->changed_press = s->press.time", "the prompt moved or changed under a press: told as moved or changed"}},
    {"consent-prompt/prompt_state.cpp:check_place",
     {"on_prompt_changed()", "a change of the prompt's place found at a look: recorded by on_prompt_changed"}},
    {"consent-prompt/prompt_state.cpp:install_watches",
     {"on_prompt_changed()", "the watch of the prompt's window: recorded by on_prompt_changed"}},
    {"consent-prompt/prompt_state.cpp:on_button_event",
     {"s->covered_press = event.time", "a press on a covered prompt: told as another window covering it"}},
    {"consent-prompt/prompt_state.cpp:on_cursor_change",
     {"s->cursor_at = time", "another cursor over the prompt: told as the pointer changed"}},
    {"consent-prompt/prompt_state.cpp:on_drawn",
     {"s->drawn_at = time", "drawing over the prompt: told as drawn over"}},
    {"consent-prompt/prompt_state.cpp:check_screen",
     {"s->drawn_at = now", "a read of the screen finding other pixels there: told as drawn over (a read made "
                           "while the prompt moved, or of a prompt partly off the screen, is the prompt's "
                           "move, which the watch of its place records)"}},
    {"consent-prompt/prompt_state.cpp:on_server_held",
     {"s->held_until = until", "another program holding the server: told as the screen held"}},
    {"consent-prompt/prompt_state.cpp:mark_shown",
     {"", "the disarm itself (the prompt's picture to be seen anew); each caller records its own cause"}},
    {"consent-prompt/prompt_state.cpp:tell",
     {"", "the prompt's own face changing to a notice: the notice is what the person reads"}},
    {"consent-prompt/prompt_state.cpp:take_down_gone_notice",
     {"", "the prompt's own face taking down a notice in the present tense whose cause has gone, which was told at "
          "its click"}},
    {"consent-prompt/prompt_window.cpp:on_map",
     {"", "the window shown by the server: first the prompt's own showing; later, after another program hid and "
          "showed it again, the person saw it vanish, and a click before its picture had been seen for the delay "
          "is told as early, which asks them to point and click again (true of it)"}},
    {"consent-prompt/prompt_window.cpp:run_prompt_window",
     {"", "the first state of the prompt, before any picture of it was seen"}},
};

bool disarms_the_prompt(const std::string& function) {
  for (const auto& line : quelby::testing::lines_of_text(function)) {
    const std::string code = quelby::testing::code_outside_texts(line);
    // Set off the screen, or to what a read found (which may be off).
    const auto set = code.find("on_screen = ");
    if (set != std::string::npos && code.compare(set + 12, 4, "true") != 0) return true;
    for (const std::string call : {"mark_shown()", "on_prompt_changed()"}) {
      const auto at = code.find(call);
      // A call, not the definition.
      if (at != std::string::npos && code.find("ConsentPrompt::" + call) == std::string::npos) return true;
    }
  }
  return false;
}

TEST(PromptRearms, EveryDisarmOfThePromptRecordsWhatAnotherProgramDidOrIsListed) {
  std::set<std::string> found;
  for (const auto& key : quelby::testing::shipped_functions_and_members_that(source_root, disarms_the_prompt)) {
    if (key.starts_with("consent-prompt/")) found.insert(key);
  }
  for (const auto& key : found) {
    EXPECT_TRUE(disarms.contains(key))
        << key << " disarms the prompt, which arms again later as if nothing had happened: record the other "
                  "program's act there for the notice, or list here why there is none";
  }
  for (const auto& [key, disarm] : disarms) EXPECT_TRUE(found.contains(key)) << key << " no longer disarms: " << disarm.why;
  for (const auto& [key, text] : quelby::testing::listed_functions_without(
           source_root, disarms, [](const Disarm& d) { return std::string(d.records); })) {
    EXPECT_TRUE(false) << key << " no longer records \"" << text << "\" for the notice";
  }
}

TEST(PromptRearms, TheReadingFindsADisarmAndPassesOverTheDefinitionAndTexts) {
  EXPECT_TRUE(disarms_the_prompt("void f() {\n  s->on_screen = false;\n}\n"));
  EXPECT_TRUE(disarms_the_prompt("void f() {\n  if (x) mark_shown();\n}\n"));
  EXPECT_TRUE(disarms_the_prompt("void f() {\n  s->on_screen = shows;\n}\n"));
  EXPECT_FALSE(disarms_the_prompt("void f() {\n  s->on_screen = true;\n}\n"));
  EXPECT_FALSE(disarms_the_prompt("void ConsentPrompt::mark_shown() {\n  check_screen(false);\n}\n"));
  EXPECT_FALSE(disarms_the_prompt("void f() {\n  say(\"on_screen = false\");\n}\n"));
}

}  // namespace QUELBY_FILE_SCOPE
