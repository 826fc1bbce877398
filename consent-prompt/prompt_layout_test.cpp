#include "consent-prompt/prompt_layout.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "testing/scripted_desktop.hpp"

namespace quelby::consent_prompt {
namespace {

TEST(PromptPlace, BesideCentredAndClamped) {
  struct Case {
    const char* what;
    std::optional<TargetRect> near;
    ScreenRect work;
    ScreenPoint expected;
  };
  const ScreenRect work{0, 0, 1920, 1040};
  const std::vector<Case> cases = {
      {"right of the target, tall target sits 60 down", TargetRect{100, 200, 800, 600}, work, {912, 260}},
      {"no room on the right: left of the target", TargetRect{1500, 100, 400, 150}, work, {1048, 100}},
      {"no target: centred, a third down", std::nullopt, work, {740, 283}},
      {"clamped to the bottom", TargetRect{1800, 900, 100, 100}, work, {1348, 850}},
      {"width 0 counts as no target", TargetRect{100, 200, 0, 600}, work, {740, 283}},
      {"negative height counts as no target", TargetRect{100, 200, 50, -1}, work, {740, 283}},
      {"exactly room on the right", TargetRect{1000, 0, 468, 100}, work, {1480, 0}},
      {"one pixel short on the right", TargetRect{1000, 0, 469, 100}, work, {548, 0}},
      {"target of 189 rows: top aligned", TargetRect{0, 100, 10, 189}, work, {22, 100}},
      {"target of 250 rows: centred", TargetRect{0, 100, 10, 250}, work, {22, 130}},
      {"target of 310 rows: centred", TargetRect{0, 100, 10, 310}, work, {22, 160}},
      {"left of the screen edge clamps to L", TargetRect{-2000, 0, 100, 100}, work, {0, 0}},
      {"above the work area clamps to T", TargetRect{0, -500, 100, 100}, {0, 40, 1920, 1080}, {112, 40}},
      {"work area smaller than the prompt", TargetRect{10, 10, 50, 50}, {100, 100, 300, 200}, {100, 100}},
      {"work area smaller, no target", std::nullopt, {100, 100, 300, 200}, {100, 100}},
      {"offset work area", std::nullopt, {1920, 0, 3840, 1080}, {2660, 296}},
      {"sums beyond 32 bits do not wrap", TargetRect{INT32_MAX - 10, INT32_MAX - 10, INT32_MAX, INT32_MAX}, work,
       {1480, 850}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_in_work_area(c.near, c.work), c.expected) << c.what;
}

TEST(PromptPlace, ChoosesTheMonitorHoldingTheTarget) {
  testing::ScriptedDesktop desktop;
  desktop.set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true},
                        {{1920, 0, 3840, 1080}, {1920, 30, 3840, 1080}, false}});
  EXPECT_EQ(place_prompt(TargetRect{2000, 100, 400, 300}, desktop), (ScreenPoint{2412, 155}));
  // Mostly on the first monitor.
  EXPECT_EQ(place_prompt(TargetRect{1000, 100, 1000, 300}, desktop), (ScreenPoint{548, 155}));
  // Width 0: the monitor comes from a one-pixel-wide rectangle at the target's left edge.
  EXPECT_EQ(place_prompt(TargetRect{2000, 100, 0, 300}, desktop), (ScreenPoint{2660, 316}));
  // Nowhere on a monitor, or no target: the primary.
  EXPECT_EQ(place_prompt(TargetRect{9000, 9000, 10, 10}, desktop), (ScreenPoint{1480, 850}));
  EXPECT_EQ(place_prompt(std::nullopt, desktop), (ScreenPoint{740, 283}));
  EXPECT_EQ(monitor_probe(TargetRect{5, 6, 0, -3}), (ScreenRect{5, 6, 6, 7}));
  EXPECT_EQ(monitor_probe(std::nullopt), (ScreenRect{0, 0, 1, 1}));
}

TEST(PromptPicture, DisplayListIsTheLayoutTable) {
  PromptTexts texts{"Let Ann see this window?", "Editor \u2014 notes", "C:\\e.exe", "Allow", "Don't allow", ""};
  const FontChoice heading{"Segoe UI", 18, 600}, body{"Segoe UI", 14, 400}, small{"Segoe UI", 12, 400};
  const unsigned label = single_line | vertical_centre | centre;
  const std::vector<DisplayItem> expected = {
      FillItem{{0, 0, 440, 190}, {255, 255, 255}},
      TextItem{"Let Ann see this window?", {20, 18, 420, 46}, heading, {32, 32, 32}, single_line | end_ellipsis},
      TextItem{"Editor \u2014 notes", {20, 52, 420, 92}, body, {48, 48, 48}, word_break | end_ellipsis},
      TextItem{"C:\\e.exe", {20, 96, 420, 114}, small, {112, 112, 112}, single_line | end_ellipsis},
      ButtonItem{{158, 134, 288, 170}, {238, 238, 238}, {0, 0, 0}, 10},
      TextItem{"Don't allow", {158, 134, 288, 170}, heading, {32, 32, 32}, label},
      ButtonItem{{300, 134, 420, 170}, {47, 111, 237}, {0, 0, 0}, 10},
      TextItem{"Allow", {300, 134, 420, 170}, heading, {255, 255, 255}, label},
  };
  EXPECT_EQ(paint_prompt(&texts), expected);
  EXPECT_EQ(paint_prompt(nullptr), (std::vector<DisplayItem>{FillItem{{0, 0, 440, 190}, {255, 255, 255}}}));
}

TEST(PromptPicture, SecondLineJoinsAppAndTitle) {
  // Each name in an isolate, so that a right-to-left one cannot reorder the line.
  EXPECT_EQ(second_line({"Ann", "Editor", "notes", "", false, std::nullopt}),
            "\u2068" "Editor\u2069 \u2014 \u2068notes\u2069");
  EXPECT_EQ(second_line({"Ann", "Editor", "", "", false, std::nullopt}), "\u2068" "Editor\u2069");
}

}  // namespace
}  // namespace quelby::consent_prompt

#include "consent-prompt/prompt_window.hpp"

namespace quelby::consent_prompt {
namespace {

// A name too long for the heading's line gives way; the question around it is always shown whole,
// in every language, measured in the heading's own font.
TEST(PromptHeading, ALongNameIsShortenedNeverTheQuestion) {
  struct Case {
    std::uint16_t language;
    std::string agent;
  };
  const std::vector<Case> cases = {
      {0x0409, "Ann"},
      {0x0409, "Screen Viewer - can only look, not click"},
      {0x0409, std::string(40, 'W')},
      {0x0407, "Screen Viewer - can only look, not click"},
      {0x040D, "\u05E6\u05D5\u05E4\u05D4 \u05D1\u05DE\u05E1\u05DA - \u05E8\u05E7 \u05DE\u05E1\u05EA\u05DB\u05DC, \u05DC\u05D0 \u05DC\u05D5\u05D7\u05E5 \u05DC\u05E2\u05D5\u05DC\u05DD"},
  };
  for (const auto& c : cases) {
    for (bool control : {true, false}) {
      SCOPED_TRACE(c.agent + (control ? " (use)" : " (see)"));
      const LanguageRow& row = language_row(c.language);
      const std::string heading = fit_heading(row, control, c.agent, heading_fits);
      EXPECT_TRUE(heading_fits(heading)) << heading;
      // The question's own words, before and after the name, are all there.
      const std::string_view question = control ? row.use_question : row.see_question;
      const auto hole = question.find("{}");
      ASSERT_NE(hole, std::string_view::npos);
      EXPECT_EQ(heading.substr(0, hole), question.substr(0, hole)) << heading;
      EXPECT_TRUE(heading.ends_with(question.substr(hole + 2))) << heading;
      const std::string whole = make_heading(row, control, c.agent);
      if (heading_fits(whole)) EXPECT_EQ(heading, whole);
      else EXPECT_NE(heading.find("\u2026"), std::string::npos) << "the name is cut where it does not fit";
    }
  }
  // The case that showed the fault: the whole heading does not fit its line.
  EXPECT_FALSE(heading_fits(make_heading(language_row(0x0409), true, "Screen Viewer - can only look, not click")));
}

// What the face says when a click did not count is shown whole on its line in every language.
TEST(PromptNotice, EveryNoticeFitsItsLine) {
  for (std::uint16_t language : {0x07, 0x09, 0x0A, 0x0C, 0x0D, 0x10, 0x16}) {
    const LanguageRow& row = language_row(language);
    SCOPED_TRACE(row.name);
    for (std::string_view notice : {row.drawn_notice, row.cursor_notice, row.mouse_held_notice}) {
      EXPECT_FALSE(notice.empty());
      EXPECT_TRUE(line_fits(notice_item(std::string(notice)))) << notice;
    }
  }
}

}  // namespace
}  // namespace quelby::consent_prompt
