// The display keeps no history: what a program asks it while handling an event (where the pointer
// is, which window its input goes to) is answered as of the question, not as of the event, and
// another program can change its windows in between, or keep the asker behind its queue for a
// while. Each place of the prompt's shipped code that asks the display where the pointer is, or
// where its input goes, is listed here with what it does about an answer of a later moment than
// the event it stands for; a new place fails this test until it is judged and listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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


// What the prompt's face says of a click that did not count is what the prompt saw, never a cause
// it guessed (drawing where nothing was drawn) nor one it cannot see end ("is covering" of a window
// that has gone). Each place of the prompt's shipped code that picks a notice for a voided click is
// listed with the notice, the line standard error says with it (its own when none is named), and
// what the prompt saw; each notice is listed with what its face says and why that stays true while
// it shows. A new place, or a new notice, fails this test until it is judged and listed.
const std::map<std::string, std::string> notices_told = {
    {"on_button_release: Notice::covered_during with covered_line",
     "a listed window covered the prompt at the release, with its shape whole through the click; the prompt lifts "
     "itself over it, so the face says it covered the window (past)"},
    {"on_button_release: Notice::shape_cut with reshaped_line",
     "the point of the release read as another window's, and the prompt's shape was cut during the click (the "
     "shape watch, or the shape asked at the press or now): its cut input sent the point elsewhere, no window need "
     "have come"},
    {"why_click_void: Notice::cursor",
     "another cursor showed over the prompt within the arming delay of the press (cursor_at), with its shape whole "
     "through the click (over a cut the cursor shown is that of what lies under it: told as the shape's)"},
    {"why_click_void: Notice::drawn",
     "a read of the screen at the release showed other pixels than the prompt's picture, or drawing was told "
     "over it within the arming delay (drawn_at), with the prompt's shape whole as the notice is told: something "
     "was drawn"},
    {"why_click_void: Notice::shape_cut",
     "the same, with another program's cut in the prompt's shape found at any time from the arming delay before "
     "the press on (shape_cut_at, told by the shape watch as it happened), or as the notice is told: the screen "
     "showed what lies under the prompt there, nothing drawn"},
    {"why_click_void: Notice::shape_cut with reshaped_line",
     "the prompt lifted itself over a window after the press, and its shape was cut during the click: told as the "
     "cut, which it saw, not as the window"},
    {"why_click_void: Notice::screen_held with nullptr",
     "the hold watch told another program holding the server (held_until), and nothing the prompt saw says why"},
    {"why_click_void: Notice::early with nullptr",
     "the click was the person's own, but before the prompt was armed, or the press came on the old face while "
     "the new one was still on its way (unready_press)"},
    {"why_click_void: Notice::covered_during with window_during_click_line",
     "the prompt lifted itself over a window at or after the press its window heard (lifted_at): one came over "
     "the prompt during the click; the prompt arms again from the lift, and the face says it covered the window "
     "(past)"},
    {"why_click_void: Notice::covered_during with covered_line",
     "a listed window covered the prompt at the press (covered_press); the guard lifts the prompt over it"},
    {"why_click_void: Notice::early with changed_line", "the prompt was moved or changed during the click"},
    {"why_click_void: Notice::cursor with warped_line", "a program's move of the pointer came after the device's"},
    {"why_click_void: Notice::early with unmoved_line", "the device never moved the pointer onto the prompt"},
    {"why_click_void: Notice::cursor with made_up_line", "a made-up (XTEST) press or release fell within the click"},
    {"why_click_void: Notice::early with held_long_line", "the button was held longer than longest_hold_ms"},
    {"on_button_event: Notice::mouse_held with other_pointer_line",
     "the window heard a press from a mouse driving another program's pointer"},
    {"on_button_event: Notice::covered_during with window_during_click_line",
     "the window heard the press, and the server later named another window taking the input, with the prompt's "
     "shape whole through the click: one came over the prompt during the click"},
    {"on_button_event: Notice::shape_cut with reshaped_line",
     "the window heard the press, the server later named another window taking the input, and the prompt's shape "
     "was cut during the click: its cut input sent the release elsewhere"},
    {"on_button_event: Notice::covered_during with windows_changed_line",
     "the window never heard the press and the queue behind the event told windows changed: a window there at the "
     "press took it, gone or moved since (past)"},
    {"on_button_event: Notice::mouse_held",
     "the window never heard the press and a grab was told or another program holds the pointer; whether the "
     "question of held input finds the hold then is noted, so that notice_stands can see it end"},
    {"on_button_event: Notice::through with through_line",
     "the server handed the click to a window the tree lists under the prompt, or named none there (the root's, "
     "under every window): its shape was cut, nothing drawn, nothing held"},
    {"on_button_event: Notice::covered with invisible_cover_line",
     "the server handed the click to a window of input only the tree lists over the prompt, and one is over it as "
     "the notice is told: the guard sees it while it stays, lifts the prompt over it and takes the notice down once "
     "none is over it"},
    {"on_button_event: Notice::covered_during with invisible_cover_gone_line",
     "the server handed the click to a window of input only the tree lists over the prompt, gone by the release: "
     "the face says it covered the window (past)"},
    {"on_button_event: Notice::covered_during with taken_over_line",
     "the server handed the click to a window no list shows over the prompt (the overlay); the prompt cannot see it "
     "go, so the face says it covered the window (past)"},
};
const std::map<std::string, std::string> notice_faces = {
    {"drawn", "\"drew over this window\": told only where the screen showed other pixels or drawing was told"},
    {"cursor", "\"changed the pointer\": past, of another cursor or a program's move or made-up input"},
    {"mouse_held",
     "\"is holding the mouse\": told where a grab or a hold was told; a grab of the button another program set up "
     "stays set up after the click it took, so notice_stands asks again (the grabs set up on the root window asked "
     "for and let go at once, the whole pointer at a time to come) and the guard's tick takes the notice down once "
     "neither is found; a hold the question never found (another program's pointer) shows no end and stands"},
    {"covered",
     "\"is covering this window\": present, so told only while notice_stands finds a window over the prompt, and "
     "taken down at the guard's tick once it finds none"},
    {"early", "\"point at Allow and click again\": says what to do, claims no cause"},
    {"screen_held", "\"held the screen\": past"},
    {"through", "\"let the click go through\": past, of a click handed to a window under the prompt"},
    {"covered_during", "\"covered this window\": past, true once the window has gone or the prompt is back on top"},
    {"shape_cut",
     "\"reshaped this window\": past, of a cut in the prompt's shape during the click, whatever the shape at the "
     "release"},
};

TEST(AskedAfterTheEvent, EveryNoticeForAClickThatDidNotCountIsListedWithWhatThePromptSaw) {
  const fs::path state = source_root / "consent-prompt/prompt_state.cpp";
  // A notice picked: told, returned as the cause, or set as it; with the line said with it, if any.
  static const std::regex picked(R"re((?:tell\(|\{|return |[^!=<>]= )Notice::(\w+)(?:\s*,\s*(\w+))?)re");
  std::set<std::string> found;
  for (const auto& function : quelby::testing::top_level_functions(state)) {
    for (auto it = std::sregex_iterator(function.code.begin(), function.code.end(), picked);
         it != std::sregex_iterator(); ++it) {
      const std::string notice = (*it)[1];
      if (notice == "none") continue;
      std::string key = function.name.substr(function.name.rfind(':') + 1) + ": Notice::" + notice;
      if ((*it)[2].matched) key += " with " + (*it)[2].str();
      found.insert(key);
    }
  }
  EXPECT_GT(found.size(), 10u) << "the prompt's notices were not found in " << state;
  for (const auto& key : found) {
    EXPECT_TRUE(notices_told.contains(key))
        << key << " tells a click that did not count: say what the prompt saw that makes the notice true, and "
                  "list it here";
  }
  for (const auto& [key, why] : notices_told) EXPECT_TRUE(found.contains(key)) << key << " is no longer told: " << why;

  std::ifstream header(source_root / "consent-prompt/prompt_state.hpp");
  const std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  std::smatch list;
  ASSERT_TRUE(std::regex_search(text, list, std::regex(R"re(enum class Notice : std::uint8_t \{([^}]*)\})re")));
  std::set<std::string> notices;
  const std::string names = list[1];
  static const std::regex name(R"re(\w+)re");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator(); ++it) {
    if (it->str() != "none") notices.insert(it->str());
  }
  for (const auto& notice : notices) {
    EXPECT_TRUE(notice_faces.contains(notice))
        << "Notice::" << notice << " is shown on the face: say what it says and why that stays true while it shows";
  }
  for (const auto& [notice, says] : notice_faces) EXPECT_TRUE(notices.contains(notice)) << notice << ": " << says;
}

// A face that says what another program is doing now ("is covering", "is holding") turns false the
// moment that program stops, though the face still shows it: each such notice is judged by
// notice_stands, which tells at the telling and at every guard tick whether its cause is still so,
// and the guard's tick takes down the one whose cause has gone. A notice whose face says what
// happened at the click, in the past, or only what to do, needs no such judgement.
TEST(AskedAfterTheEvent, EveryNoticeInThePresentTenseIsJudgedWhetherItsCauseStillStands) {
  const fs::path state = source_root / "consent-prompt/prompt_state.cpp";
  std::string stands, guard_tick;
  for (const auto& function : quelby::testing::top_level_functions(state)) {
    if (function.name == "notice_stands") stands = function.code;
    if (function.name == "on_guard_timer") guard_tick = function.code;
  }
  ASSERT_FALSE(stands.empty()) << "no notice_stands in " << state
                               << ": a notice in the present tense would be shown after its cause has gone";
  EXPECT_NE(guard_tick.find("take_down_gone_notice("), std::string::npos)
      << "the guard's tick no longer takes down a notice whose cause has gone";
  static const std::regex present(R"re(^"[^"]*\bis \w+ing\b)re");
  std::size_t judged_present = 0;
  for (const auto& [notice, says] : notice_faces) {
    if (!std::regex_search(says, present)) continue;
    ++judged_present;
    const auto at = stands.find("case Notice::" + notice + ":");
    EXPECT_NE(at, std::string::npos) << "Notice::" << notice << " says " << says.substr(0, says.find(':'))
                                     << " in the present tense: judge in notice_stands whether its cause is still so";
    if (at == std::string::npos) continue;
    // Its own judgement, up to the next case: a case that only falls through to the notices that
    // stand once told never sees its cause end, and the face keeps saying it after it has.
    const auto next = stands.find("case Notice::", at + 1);
    const std::string own = stands.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_NE(own.find("return "), std::string::npos)
        << "Notice::" << notice << " says " << says.substr(0, says.find(':'))
        << " in the present tense, and notice_stands keeps it whatever happens: ask whether its cause is still so";
  }
  EXPECT_GE(judged_present, 2u) << "the present-tense faces were not found in the list";
}

// A cut in the prompt's shape shows what lies under it, or sends the input elsewhere, only while
// it lasts: another program can cut it and give it back whole before the release. Every place that
// tells a click as reshaped, or as a window over the prompt (which a cut input also looks like),
// judges the shape over the whole click (shape_cut_during_click), and only note_shape asks the
// shape as it is now.
TEST(AskedAfterTheEvent, EveryPlaceThatTellsAShapeOrAWindowOverThePromptJudgesTheShapeOverTheWholeClick) {
  const fs::path state = source_root / "consent-prompt/prompt_state.cpp";
  static const std::regex tells(
      R"re(Notice::shape_cut|Notice::covered_during,\s*(window_during_click_line|covered_line))re");
  std::size_t judging = 0;
  for (const auto& function : quelby::testing::top_level_functions(state)) {
    const std::string name = function.name.substr(function.name.rfind(':') + 1);
    if (function.code.find("shape_is_whole(") != std::string::npos) {
      EXPECT_EQ(name, "note_shape") << name << " asks the prompt's shape as it is now: a cut given back before the "
                                           "release is missed; ask shape_cut_during_click";
    }
    // The notice's own tables (its texts, its line, whether it stands) pick no cause.
    if (name == "texts" || name == "notice_line" || name == "notice_stands" || name == "notice_texts_of") continue;
    if (!std::regex_search(function.code, tells)) continue;
    ++judging;
    EXPECT_NE(function.code.find("shape_cut_during_click("), std::string::npos)
        << name << " tells a click as reshaped or as a window over the prompt without judging the shape over the "
                   "whole click: call shape_cut_during_click";
  }
  EXPECT_GE(judging, 3u) << "the places that tell a shape or a window over the prompt were not found in " << state;
}

}  // namespace QUELBY_FILE_SCOPE
