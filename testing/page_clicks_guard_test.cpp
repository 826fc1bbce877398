// A test that clicks an element of the page from script clicks whatever is there at that moment:
// a button is disabled while its area reads or acts, and a click on it then does nothing, as the
// owner's would not. On a loaded machine the area reads for longer, the click is lost and the test
// waits out its bound for what the click should have brought. So a click from script goes through
// InterfaceWindow::click_when_ready, which looks at the element and clicks it in one turn of the
// page once it is shown and enabled; a script of a test's own that clicks checks the element's
// `disabled` in the same line. This test reads every test source and fails on a click from page
// script that does not.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The numbers (from 1) of the lines whose code clicks from page script (an element's click(), a
// click event sent to it) without looking at whether the element is disabled in the same line.
std::vector<std::size_t> unready_clicks(const std::vector<std::string>& lines) {
  static const quelby::testing::WordedPattern clicks{
      std::regex(R"(\.click\(\)|dispatchEvent\(\s*new\s+(Mouse|Pointer)Event\(\s*['"](click|mousedown|pointerdown))"),
      {".click()", "dispatchEvent("}};
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_of(lines[i]);
    if (clicks.in(code) && code.find(".disabled") == std::string::npos) found.push_back(i + 1);
  }
  return found;
}

TEST(PageClicks, TheReadingTellsAClickThatWaitsForItsElementFromOneThatDoesNot) {
  struct Case {
    const char* line;
    bool flagged;
  };
  for (const Case& c : {
           Case{R"x(  window_.eval("document.querySelector('[data-card=backup] button.primary').click(); true");)x", true},
           Case{R"x(               ".find(b => b.textContent === 'Show backups')?.click(); true");)x", true},
           Case{R"x(  eval("b.dispatchEvent(new MouseEvent('click', {bubbles: true})); true");)x", true},
           Case{R"x(  ASSERT_TRUE(window_.click_when_ready("document.querySelector('[data-tab=cell]')"));)x", false},
           Case{R"x(    " if (show && !show.disabled) show.click(); return false; })()",)x", false},
           Case{R"x(  // a comment may say .click() freely)x", false},
       }) {
    EXPECT_EQ(unready_clicks({c.line}).size(), c.flagged ? 1u : 0u) << c.line;
  }
}

TEST(PageClicks, EveryClickFromPageScriptWaitsUntilItsElementTakesClicks) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"testing/page_clicks_guard_test.cpp", ""}, "the reading's own samples (any line)"},
  };
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, allowed, unready_clicks);
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a click from page script lands on whatever is there, a disabled button "
                                        "included; click through InterfaceWindow::click_when_ready (or check "
                                        "the element's disabled in the same line):\n"
                                     << listing.str();
}

}  // namespace
