#include "consent-prompt/prompt_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string_view>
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
  const LineFits every_text_fits = [](const TextItem&) { return true; };
  EXPECT_EQ(paint_prompt(&texts, every_text_fits), expected);
  EXPECT_EQ(paint_prompt(nullptr, every_text_fits),
            (std::vector<DisplayItem>{FillItem{{0, 0, 440, 190}, {255, 255, 255}}}));
}

// A label too wide for its button is drawn smaller, one pixel at a time, down to the least height;
// only past that is its end cut, within the button's label line.
TEST(PromptPicture, ALabelShrinksUntilItFitsItsButton) {
  EXPECT_EQ(label_line(deny_button), (ScreenRect{164, 134, 282, 170}));
  EXPECT_EQ(label_line(allow_button), (ScreenRect{306, 134, 414, 170}));
  // A stand-in for the text engine: every character is half as wide as the font is high.
  std::vector<std::int32_t> asked;
  const LineFits half_square = [&asked](const TextItem& item) {
    asked.push_back(item.font.pixel_height);
    return std::int64_t(item.text.size()) * item.font.pixel_height / 2 <= item.rect.right - item.rect.left;
  };
  struct Case {
    const char* what;
    std::string label;
    std::int32_t pixel_height;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"13 characters of 9 pixels fit 118", std::string(13, 'x'), 18, false},
      {"14 characters need 16 pixels", std::string(14, 'x'), 16, false},
      {"21 characters need the least height, 11", std::string(21, 'x'), 11, false},
      {"22 characters do not fit at 11: cut", std::string(22, 'x'), 11, true},
  };
  const unsigned whole = single_line | vertical_centre | centre;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asked.clear();
    const TextItem item = button_label_item(c.label, deny_button, {1, 2, 3}, half_square);
    EXPECT_EQ(item.text, c.label);
    EXPECT_EQ(item.colour, (Rgb{1, 2, 3}));
    EXPECT_EQ(item.font, (FontChoice{"Segoe UI", c.pixel_height, 600}));
    EXPECT_EQ(item.rect, c.cut ? label_line(deny_button) : deny_button);
    EXPECT_EQ(item.flags, c.cut ? whole | end_ellipsis : whole);
    // Never measured below the least height.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 18);
    EXPECT_GE(*std::min_element(asked.begin(), asked.end()), label_least_pixel_height);
  }
  // A pair shares the height of the label that shrank most; a cap of the heading's height or more
  // leaves it, one below the least is the least.
  EXPECT_EQ(button_label_item("OK", deny_button, {}, half_square, 14).font.pixel_height, 14);
  EXPECT_EQ(button_label_item("OK", deny_button, {}, half_square, 40).font.pixel_height, 18);
  EXPECT_EQ(button_label_item("OK", deny_button, {}, half_square, 3).font.pixel_height, label_least_pixel_height);
  const PromptTexts texts{"Q", "A", "P", "Allow", std::string(14, 'x'), ""};
  const auto items = paint_prompt(&texts, half_square);
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(std::get<TextItem>(items[5]).font.pixel_height, 16);
  EXPECT_EQ(std::get<TextItem>(items[7]).font.pixel_height, 16) << "the short label follows the long one";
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
      if (heading_fits(whole)) { EXPECT_EQ(heading, whole); }
      else EXPECT_NE(heading.find("\u2026"), std::string::npos) << "the name is cut where it does not fit";
    }
  }
  // The case that showed the fault: the whole heading does not fit its line.
  EXPECT_FALSE(heading_fits(make_heading(language_row(0x0409), true, "Screen Viewer - can only look, not click")));
}

// The primary language of every row of the prompt's texts.
constexpr std::uint16_t every_language[] = {0x07, 0x09, 0x0A, 0x0C, 0x0D, 0x10, 0x16};

// Every notice of a row, none left out.
std::vector<std::string_view> notices_of(const LanguageRow& row) {
  return {row.drawn_notice, row.cursor_notice,      row.mouse_held_notice, row.covered_notice,
          row.early_notice, row.screen_held_notice, row.through_notice,    row.covered_during_notice,
          row.shape_notice};
}

// What the face says when a click did not count is shown whole on its line in every language.
TEST(PromptNotice, EveryNoticeFitsItsLine) {
  for (std::uint16_t language : every_language) {
    const LanguageRow& row = language_row(language);
    SCOPED_TRACE(row.name);
    for (std::string_view notice : notices_of(row)) {
      EXPECT_FALSE(notice.empty());
      EXPECT_TRUE(line_fits(notice_item(std::string(notice)))) << notice;
    }
  }
}

// Both labels, measured in the font they are drawn in, are whole on their buttons' label lines in
// every language, in one height, and no smaller than the longer of them must be.
TEST(PromptButtons, EveryLabelFitsItsButton) {
  for (std::uint16_t language : every_language) {
    const LanguageRow& row = language_row(language);
    SCOPED_TRACE(row.name);
    const PromptTexts texts{"Q", "A", "P", std::string(row.allow_label), std::string(row.deny_label), ""};
    const auto items = paint_prompt(&texts, line_fits);
    std::vector<std::pair<ScreenRect, TextItem>> labels;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      if (auto* button = std::get_if<ButtonItem>(&items[i])) {
        labels.emplace_back(button->rect, std::get<TextItem>(items[i + 1]));
      }
    }
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].second.text, row.deny_label);
    EXPECT_EQ(labels[1].second.text, row.allow_label);
    const std::int32_t height = labels[0].second.font.pixel_height;
    bool one_fits_no_higher = false;
    for (const auto& [button, label] : labels) {
      SCOPED_TRACE(label.text);
      EXPECT_EQ(label.font.pixel_height, height) << "both labels in one height";
      EXPECT_EQ(label.flags & end_ellipsis, 0u) << "the label is cut";
      TextItem on_its_line = label;
      on_its_line.rect = label_line(button);
      EXPECT_TRUE(line_fits(on_its_line)) << label.font.pixel_height << " pixels";
      on_its_line.font.pixel_height += 1;
      one_fits_no_higher = one_fits_no_higher || !line_fits(on_its_line);
    }
    if (height < 18) {
      EXPECT_TRUE(one_fits_no_higher) << "shrunk more than needed: " << height << " pixels";
    }
  }
}

// Every text of the prompt's own is whole on its line in every language, whatever notice shows and
// however long the agent's name: only what the request brings (the application and window title,
// the program) may be cut. A new fixed text that runs past its rectangle fails here.
TEST(PromptPicture, EveryOwnTextFitsInEveryLanguage) {
  const std::string agent = "Screen Viewer - can only look, not click";
  const Request request{agent, std::string(60, 'E'), std::string(80, 'T'), std::string(120, 'P'), true, std::nullopt};
  for (std::uint16_t language : every_language) {
    const LanguageRow& row = language_row(language);
    SCOPED_TRACE(row.name);
    for (bool control : {true, false}) {
      std::vector<std::string_view> faces = notices_of(row);
      faces.insert(faces.begin(), std::string_view{});
      for (std::string_view notice : faces) {
        const PromptTexts texts{fit_heading(row, control, agent, heading_fits),
                                second_line(request),
                                request.program,
                                std::string(row.allow_label),
                                std::string(row.deny_label),
                                std::string(notice)};
        std::size_t own = 0;
        for (const auto& item : paint_prompt(&texts, line_fits)) {
          const auto* text = std::get_if<TextItem>(&item);
          if (text == nullptr || text->text == texts.second_line || text->text == texts.program_line) continue;
          ++own;
          EXPECT_TRUE(line_fits(*text)) << text->text;
        }
        EXPECT_EQ(own, notice.empty() ? 3u : 4u) << "the heading, both labels and the notice";
      }
    }
  }
}

}  // namespace
}  // namespace quelby::consent_prompt
