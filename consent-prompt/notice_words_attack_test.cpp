// The words of the notices a click that did not count leaves on the prompt's face, read after the
// cause has gone: a notice the prompt keeps once nothing is over it says what happened at the click,
// so its words must not say that it is still happening. Every language the prompt speaks.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "consent-prompt/prompt_state.hpp"
#include "testing/scripted_desktop.hpp"

namespace quelby::consent_prompt {
namespace {
namespace notice_words_attack {

using platform::ButtonEdge;
using platform::ScreenRect;

constexpr platform::DesktopWindow below = 50;
constexpr platform::DesktopWindow prompt_window = 100;
constexpr ScreenPoint corner{500, 300};
constexpr std::uint32_t shown_at = 10000;
constexpr ScreenPoint allow_point{corner.x + 350, corner.y + 150};

// A prompt in the language `language`, over another program's window, as the program sets it up.
class Prompt {
 public:
  explicit Prompt(std::uint16_t language) {
    desktop_.add_window({below, {0, 0, 1920, 1080}});
    desktop_.add_window({prompt_window, {corner.x, corner.y, corner.x + 440, corner.y + 190}});
    desktop_.set_clock(shown_at);
    desktop_.set_screen(picture_);
    const LanguageRow& row = language_row(language);
    PromptState state;
    state.heading = "?";
    state.allow_label = std::string(row.allow_label);
    state.deny_label = std::string(row.deny_label);
    state.request = {"Ann", "Editor", "notes", "C:\\e.exe", false, std::nullopt};
    state.window = prompt_window;
    state.shown_at = shown_at;
    state.on_screen = true;
    state.seen_once = true;
    state.device_move = shown_at - 1;
    state.place = ScreenRect{corner.x, corner.y, corner.x + 440, corner.y + 190};
    state.notice_texts = notice_texts_of(row);
    prompt_.store(state);
    prompt_.install_watches();
  }

  // A person's click on Allow that the server handed to `input_window`, unheard by the prompt's
  // window; then two guard ticks with nothing over the prompt (the cause gone).
  void click_elsewhere_then_cause_gone(platform::DesktopWindow input_window) {
    ::testing::internal::CaptureStderr();
    platform::ButtonEvent press{ButtonEdge::press, allow_point.x, allow_point.y, shown_at + 2000, false};
    press.input_window = input_window;
    desktop_.set_clock(shown_at + 2000);
    desktop_.set_pointer(std::pair{allow_point.x, allow_point.y});
    desktop_.send_button(press);
    platform::ButtonEvent release{ButtonEdge::release, allow_point.x, allow_point.y, shown_at + 2100, false};
    release.input_window = input_window;
    desktop_.set_clock(shown_at + 2110);
    desktop_.send_button(release);
    said_ = ::testing::internal::GetCapturedStderr();
    desktop_.set_clock(shown_at + 2500);
    prompt_.on_guard_timer();
    desktop_.set_clock(shown_at + 2750);
    prompt_.on_guard_timer();
  }

  ConsentPrompt& prompt() { return prompt_; }
  const std::string& said() const { return said_; }

 private:
  testing::ScriptedDesktop desktop_;
  std::vector<std::uint32_t> picture_{0xFFFFFF, 0x2F6FED, 0xEEEEEE};
  ConsentPrompt prompt_{desktop_, PromptWindowHooks{[] {}, [] { return corner; },
                                                    [this]() -> const std::vector<std::uint32_t>& { return picture_; }, {},
                                                    [] {}, {}, [](std::uint32_t) { return false; },
                                                    [](std::uint32_t) { return true; }}};
  std::string said_;
};

// The through notice's words in each language, and whether they say it is still going on (a verb
// in the present of what the other program does: "lets clicks through"), with the English reading.
struct Words {
  const char* language;
  std::uint16_t id;
  const char* present_phrase;  // empty: the row speaks of the click that happened
  const char* reading;
};
void PrintTo(const Words& w, std::ostream* out) { *out << w.language; }
class ThroughNoticeWords : public ::testing::TestWithParam<Words> {};

TEST_P(ThroughNoticeWords, ANoticeKeptAfterTheCauseHasGoneSaysWhatHappenedAtTheClick) {
  const Words& w = GetParam();
  Prompt p(w.id);
  p.click_elsewhere_then_cause_gone(below);
  ASSERT_EQ(p.prompt().snapshot()->answer, Answer::unset) << p.said();
  // Kept once nothing is over the prompt: by the prompt's own rule a notice in the past.
  ASSERT_EQ(p.prompt().snapshot()->notice, Notice::through) << p.said();
  const std::string face = p.prompt().texts()->notice;
  ASSERT_EQ(face, std::string(language_row(w.id).through_notice));
  if (*w.present_phrase != '\0') {
    EXPECT_EQ(face.find(w.present_phrase), std::string::npos)
        << w.language << ": the face keeps \"" << face << "\" (\"" << w.reading
        << "\") after the other program gave the prompt its input shape back: it says the program still does it";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ThroughNoticeWords,
    ::testing::Values(Words{"English", 0x0409, "", "another program let the click go through"},
                      Words{"German", 0x0407, "l\u00E4sst Klicks hindurch", "another program lets clicks through"},
                      Words{"Hebrew", 0x040D, "\u05D2\u05D5\u05E8\u05DE\u05EA \u05DC\u05DC\u05D7\u05D9\u05E6\u05D5\u05EA \u05DC\u05E2\u05D1\u05D5\u05E8",
                            "another program causes clicks to pass through this window"},
                      Words{"Spanish", 0x040A, "deja pasar los clics", "another program lets the clicks through"},
                      Words{"French", 0x040C, "laisse passer les clics", "another program lets the clicks through"},
                      Words{"Italian", 0x0410, "lascia passare i clic", "another program lets the clicks through"},
                      Words{"Portuguese", 0x0816, "deixa passar os cliques", "another program lets the clicks through"}),
    [](const auto& info) { return std::string(info.param.language); });

}  // namespace notice_words_attack
}  // namespace
}  // namespace quelby::consent_prompt
