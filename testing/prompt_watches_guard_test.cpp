// Guards over the consent prompt and the toolkit loops. Every way the desktop facility can tell
// what another program did to what the person sees or to where a press lands (a watch of drawing,
// the cursor, the pointer's moves, the buttons, the keys, the windows) is one the consent prompt
// installs, or is listed here with the reason it needs none. A new watch added to the facility
// fails here until the prompt uses it or says why not.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The code of a source, its trailing comments taken off.
std::string code_of_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream code;
  for (std::string line; std::getline(in, line);) code << quelby::testing::code_of(line) << "\n";
  return code.str();
}

// The names of the facility's watches: its virtual functions named watch_….
std::set<std::string> watches_declared(const std::string& code) {
  static const std::regex declared(R"re(virtual[^;{}]*?\b(watch_\w+)\s*\()re");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), declared); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

// The watches a source installs through the desktop.
std::set<std::string> watches_installed(const std::string& code) {
  static const std::regex installed(R"re(desktop_\s*\.\s*(watch_\w+)\s*\()re");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), installed); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

TEST(PromptWatches, TheReadingFindsDeclaredAndInstalledWatches) {
  const std::string header =
      "  virtual std::expected<void, std::string> watch_left_button(\n      std::function<void()> f) = 0;\n"
      "  virtual bool pointer_held_elsewhere() { return false; }\n"
      "  virtual std::expected<void, std::string> watch_cursor(std::function<void()> on_change) {\n";
  EXPECT_EQ(watches_declared(header), (std::set<std::string>{"watch_left_button", "watch_cursor"}));
  const std::string source = "(void)desktop_.watch_cursor([this] {});\nother.watch_drawing(x);\n";
  EXPECT_EQ(watches_installed(source), (std::set<std::string>{"watch_cursor"}));
}

TEST(PromptWatches, ThePromptInstallsEveryWatchOfTheDesktop) {
  // watch name → why the prompt needs none.
  const std::map<std::string, std::string> not_installed = {};
  const fs::path tree(QUELBY_TREE);
  const auto declared = watches_declared(code_of_file(tree / "platform/desktop_windows.hpp"));
  const auto installed = watches_installed(code_of_file(tree / "consent-prompt/prompt_state.cpp"));
  EXPECT_TRUE(declared.contains("watch_drawing")) << "the reading missed a known watch";
  for (const auto& name : declared) {
    if (!installed.contains(name) && !not_installed.contains(name)) {
      ADD_FAILURE() << name << ": the consent prompt does not install this watch of what another program does";
    }
  }
  for (const auto& [name, why] : not_installed) {
    EXPECT_TRUE(declared.contains(name)) << name << " (" << why << ") is no longer a watch";
  }
}

// A person's click on Allow that the prompt does not count is told to the person, on the prompt's
// face and on standard error, never dropped without a word (on a loaded machine a click dropped
// silently looks like a prompt that answers nothing). Every reason the prompt's judgement of a
// click gives for not counting it is listed with what the person is told then; a new reason fails
// until it is told and listed.
// The conditions under which the judgement of a click refuses it (`if (…) return void_;`), each
// with its white space made single spaces, in the order they stand.
std::vector<std::string> refusals_of(const std::string& code) {
  const auto begin = code.find("ConsentPrompt::judge_click(");
  if (begin == std::string::npos) return {};
  const auto end = code.find("\n}\n", begin);
  const std::string body = code.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  static const std::regex refusal(R"re(if \(([^;]*?)\)\s*\{?\s*return void_;)re");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), refusal); it != std::sregex_iterator(); ++it) {
    std::istringstream words((*it)[1].str());
    std::string condition, word;
    while (words >> word) condition += (condition.empty() ? "" : " ") + word;
    found.push_back(condition);
  }
  return found;
}

TEST(UnsaidClicks, TheReadingFindsEveryRefusalOfTheJudgement) {
  const std::string source =
      "Verdict ConsentPrompt::judge_click(int x) {\n"
      "  if (a ||\n      b) return void_;\n"
      "  if (c.origin != Point{x, y}) {\n    return void_;\n  }\n"
      "  if (d) {\n    const int e = 1;\n    if (e > 2) return void_;\n  }\n"
      "  return trusted;\n}\n"
      "void ConsentPrompt::other() {\n  if (f) return void_;\n}\n";
  EXPECT_EQ(refusals_of(source), (std::vector<std::string>{"a || b", "c.origin != Point{x, y}", "e > 2"}));
}

TEST(UnsaidClicks, EveryReasonAClickOnAllowDoesNotCountIsListedWithWhatThePersonIsTold) {
  // condition → what the person is told when a click on Allow that the window heard is refused
  // for it (consent-prompt/prompt_state.cpp, why_click_void and on_button_release).
  const std::map<std::string, std::string> told = {
      {"s == nullptr || !s->press.valid || !s->release.valid",
       "no press: a press on a covered prompt is told as drawn over (\"another window covered the prompt\"); one "
       "where the screen did not show the prompt's picture as drawn over, another cursor or, when the prompt's own "
       "face was not drawn yet, early; one voided by a change of the prompt's place as early (\"moved or changed "
       "during the click\"); one from another program's pointer as the mouse held; a made-up press (XTEST) is no "
       "person's and is not told"},
      {"s->press.origin != ScreenPoint{origin_x, origin_y}",
       "the prompt moved during the click: the release's look at the place voids the press, told as early "
       "(\"moved or changed during the click\")"},
      {"!s->window_press.valid || s->window_press.time != s->press.time || !contains(allow_button, "
       "s->window_press.x, s->window_press.y)",
       "a press the window never had is told as the mouse held; a press the window had on Don't allow or between "
       "the buttons, released on Allow, is no click on Allow (not told, as any button dragged off)"},
      {"!s->window_release.valid || s->window_release.time != s->release.time",
       "the window's release is of another click than the watch's: no click on Allow of its own (not told)"},
      {"!contains(button, s->press.x, s->press.y)",
       "the press was made off Allow (no click on Allow, not told) or the prompt moved under it (told as early)"},
      {"!s->on_screen", "the release's own read of the screen decides first: told as drawn over, cursor or early"},
      {"voids_press(s->drawn_at, s->press.time) || voids_press(s->cursor_at, s->press.time)",
       "told as drawn over, or as another cursor"},
      {"voids_press(s->held_until, s->press.time)", "told as the screen held"},
      {"s->shape_cut_now || voids_press(s->shape_cut_at, s->press.time)",
       "told as reshaped (\"another program changed the prompt's shape during the click\")"},
      {"!s->device_move", "told as early (\"the mouse has not moved the pointer onto the prompt\")"},
      {"since_program < arming_delay_ms || since_program > latest_armed_difference",
       "told as the pointer changed (\"another program moved the pointer onto the prompt\")"},
      {"device_after == 0 || device_after > latest_armed_difference",
       "told as the pointer changed (\"another program moved the pointer onto the prompt\")"},
      {"held > longest_hold_ms", "told as early (\"the button was held down too long\")"},
      {"s->injected_button && *s->injected_button - s->press.time <= held",
       "told as the pointer changed (\"another program made up mouse input during the click\")"},
      {"!contains(button, s->release.x, s->release.y)",
       "the window's release on Allow with the watch's off it: the prompt moved (told as early)"},
      {"now - s->release.time > longest_handling_delay_ms",
       "never met: the window's release time is the judgement's time (nothing to tell)"},
  };
  const auto found = refusals_of(code_of_file(fs::path(QUELBY_TREE) / "consent-prompt/prompt_state.cpp"));
  EXPECT_GE(found.size(), 10u) << "the reading missed the judgement's refusals";
  for (const auto& condition : found) {
    EXPECT_TRUE(told.contains(condition)) << "a click refused for `" << condition
                                          << "` is not listed with what the person is told then";
  }
  for (const auto& [condition, what] : told) {
    EXPECT_NE(std::find(found.begin(), found.end(), condition), found.end())
        << "`" << condition << "` (" << what << ") is no longer a reason of the judgement";
  }
}

// A timer of the toolkit's loop that repeats is due again at once whenever its call outlasts its
// interval (a busy server makes every look at the screen slow), and the toolkit's drawing, which
// gives way to a due timer, then never comes: a prompt's notice stayed undrawn while the person
// clicked on the old face. Every timer a shipped program sets is listed with why it cannot: it
// runs once, or sets itself again after its call has ended.
TEST(ToolkitTimers, EveryTimerAShippedProgramSetsRunsOnceOrCountsFromTheEndOfItsCall) {
  // file → how many timers it sets, why none repeats while due, and what it must say where an
  // arming counts from (a window's face drawn, never its being shown).
  struct Listed {
    std::size_t timers;
    std::string why;
    std::string must_contain;
  };
  const std::map<std::string, Listed> listed = {
      {"consent-prompt/prompt_window.cpp",
       {2, "the answer's time limit runs once; the guard's tick removes itself and is set again after its call, "
           "below drawing, no sooner than its last look took",
        ""}},
      {"host/shell/gtk_shell.cpp",
       {2, "the confirmation's arming runs once, set only once the dialog's face was drawn in full view with the "
           "owner's input the owner's; the look for another program's grab removes itself and is set again after "
           "its call, below drawing",
        "arming.drawn && arming.in_full_view && !arming.covered && !arming.input_held.any()\n"
        "                     ? g_timeout_add(confirmation_arming_ms, arm_confirmation, &arming)"}},
  };
  static const quelby::testing::WordedPattern timer{std::regex(R"re(\bg_timeout_add\w*\s*\()re"), {"g_timeout_add"}};
  std::map<std::string, std::size_t> found;
  std::map<std::string, std::string> code_of_timers;
  quelby::testing::for_each_source(
      fs::path(QUELBY_TREE),
      quelby::testing::is_shipped_product_source,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
          const std::string code = quelby::testing::code_of(line);
          if (timer.may_match(code)) {
            for (auto it = std::sregex_iterator(code.begin(), code.end(), timer.pattern); it != std::sregex_iterator();
                 ++it) {
              ++found[relative.string()];
            }
          }
          code_of_timers[relative.string()] += code + "\n";
        }
      });
  EXPECT_TRUE(found.contains("consent-prompt/prompt_window.cpp")) << "the reading missed the prompt's timers";
  for (const auto& [file, count] : found) {
    const auto it = listed.find(file);
    EXPECT_TRUE(it != listed.end() && it->second.timers == count)
        << file << " sets " << count << " timers of the toolkit's loop; each is listed with why it never repeats "
        << "while due";
  }
  for (const auto& [file, entry] : listed) {
    EXPECT_TRUE(found.contains(file)) << file << " (" << entry.why << ") sets no timer now";
    if (!entry.must_contain.empty()) {
      EXPECT_TRUE(code_of_timers[file].contains(entry.must_contain)) << file << ": " << entry.why;
    }
  }
}


TEST(ToolkitSources, EveryProgramOfTheToolkitServesDrawingBeforeWhatAnotherProgramCanKeepReady) {
  // The loop serves only the most urgent sources that are ready, and the toolkit draws below the
  // window system's events: a source another program can keep ready without pause (the toolkit's
  // own connection, which takes events any program sends the window, or a watch of the screen)
  // keeps drawing off while it is ready. file → what each shipped program using the toolkit's loop
  // does about it; a program that starts the toolkit or attaches a source of its own is listed.
  struct Listed {
    std::size_t attached;     // sources of its own
    std::string must_contain;  // what puts them below drawing, empty when nothing does
    std::string why;
  };
  const std::map<std::string, Listed> listed = {
      {"consent-prompt/consent_main.cpp", {0, "", "starts the toolkit; the prompt's window puts its events below drawing"}},
      {"consent-prompt/prompt_window.cpp",
       {2, "put_toolkit_events_below_drawing()",
        "the toolkit's events, the desktop watch and the taking off of made-up events are served just below "
        "drawing, together"}},
      {"host/shell/gtk_shell.cpp",
       {0, "platform::put_toolkit_events_below_drawing()",
        "the shell's events are served just below drawing: a flood cannot hold off a confirmation's drawing"}},
  };
  static const quelby::testing::WordedPattern toolkit{
      std::regex(R"re(\b(gtk_init\w*|gtk_application_new|g_source_attach|g_source_add_unix_fd)\s*\()re"),
      {"gtk_init", "gtk_application_new", "g_source_attach", "g_source_add_unix_fd"}};
  static const std::regex attach(R"re(\bg_source_attach\s*\()re");
  std::map<std::string, std::size_t> attached;
  std::map<std::string, std::string> code;
  quelby::testing::for_each_source(
      fs::path(QUELBY_TREE),
      quelby::testing::is_shipped_product_source,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        std::string all;
        for (const auto& line : lines) all += quelby::testing::code_of(line) + "\n";
        if (!toolkit.in(all)) return;
        code[relative.string()] = all;
        attached[relative.string()] = static_cast<std::size_t>(
            std::distance(std::sregex_iterator(all.begin(), all.end(), attach), std::sregex_iterator()));
      });
  EXPECT_TRUE(code.contains("consent-prompt/prompt_window.cpp")) << "the reading missed the prompt's window";
  for (const auto& [file, count] : attached) {
    const auto it = listed.find(file);
    ASSERT_TRUE(it != listed.end()) << file << " uses the toolkit's loop; list it with what keeps its drawing from "
                                    << "waiting behind what another program can keep ready";
    EXPECT_EQ(count, it->second.attached) << file << " attaches another source: say at what priority and why";
    if (!it->second.must_contain.empty()) {
      EXPECT_TRUE(code[file].contains(it->second.must_contain)) << file << ": " << it->second.why;
    }
  }
  for (const auto& [file, entry] : listed) EXPECT_TRUE(code.contains(file)) << file << " (" << entry.why << ") is gone";
  // The prompt's own source is served below drawing too.
  EXPECT_TRUE(code["consent-prompt/prompt_window.cpp"].contains("g_source_set_priority(&source->base, below_drawing)"));
  EXPECT_TRUE(code["consent-prompt/prompt_window.cpp"].contains("g_source_set_priority(&made_up->base, below_drawing)"));
  // Events another program made up never reach the toolkit as events it would read past without
  // end: each is an empty event for it, and the rest are taken off the queue in one pass a turn.
  EXPECT_TRUE(code["consent-prompt/prompt_window.cpp"].contains("gdk_window_add_filter(nullptr, take_made_up"))
      << "the prompt's window no longer hands made-up events on to the toolkit as empty ones";
  // Those it still hands on (the window manager's messages) come one of a kind a pass; its made-up
  // word of where the window is is not handed on: a flood of those kept both buttons unanswered.
  EXPECT_TRUE(code["consent-prompt/prompt_window.cpp"].contains("if (!repeats_a_kind(*source, *it)) XPutBackEvent"))
      << "the prompt's window hands the toolkit every made-up event of a kind it still takes";
  EXPECT_FALSE(code["consent-prompt/prompt_window.cpp"].contains("case ConfigureNotify: return true;"))
      << "the prompt's window hands the toolkit made-up word of where its window is";
  // Work queued to the loop from elsewhere (a command's answer, which the page can keep coming)
  // waits for drawing too: no idle source above it.
  static const std::regex urgent_idle(R"re(\bg_idle_add_full\s*\(\s*G_PRIORITY_(HIGH|DEFAULT)\b)re");
  for (const auto& [file, all] : code) {
    EXPECT_FALSE(std::regex_search(all, urgent_idle))
        << file << " queues work to the toolkit's loop ahead of drawing: queue it at "
        << "platform::toolkit_priority_below_drawing()";
  }
}

// The toolkit keeps no handle to its source of the window system's events, so a program finds it
// by its name: one helper does (the platform's), and every other place that looks for it by name
// is listed with why, so that a third copy of the search does not drift from the helper.
TEST(ToolkitSources, TheToolkitsEventSourceIsLookedForByNameOnlyWhereListed) {
  const std::map<std::string, std::string> listed = {
      {"platform/toolkit_loop.cpp", "the one helper every program of the toolkit uses"},
  };
  std::set<std::string> found;
  quelby::testing::for_each_source(
      fs::path(QUELBY_TREE),
      quelby::testing::is_shipped_product_source,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        for (const auto& line : lines)
          if (quelby::testing::code_of(line).contains("\"GDK X11 Event source\"")) found.insert(relative.string());
      });
  EXPECT_TRUE(found.contains("platform/toolkit_loop.cpp")) << "the reading missed the platform's helper";
  for (const auto& file : found) {
    EXPECT_TRUE(listed.contains(file)) << file << " looks for the toolkit's event source by name itself: call "
                                       << "platform::put_toolkit_events_below_drawing()";
  }
}

// The guard's look at the screen asks the server many questions, seconds in all while another
// program keeps the server busy, and the desktop watch asks some for each report of drawing it
// handles. A due look served above drawing, or a watch that handles reports until none is left
// while another program draws without pause, kept a notice undrawn, and the person's click
// unjudged, for most of the prompt's answer limit. Every timer of the prompt's window is served
// below drawing but the answer limit's, and the watch serves only the events it had when called.
TEST(ToolkitSources, ThePromptsLooksAndItsWatchOfTheDesktopGiveWayToDrawing) {
  const auto window = code_of_file(fs::path(QUELBY_TREE) / "consent-prompt/prompt_window.cpp");
  static const std::regex timer(R"re(\bg_timeout_add\w*\s*\(([^;]*);)re");
  std::vector<std::string> timers;
  for (auto it = std::sregex_iterator(window.begin(), window.end(), timer); it != std::sregex_iterator(); ++it) {
    timers.push_back((*it)[0]);
  }
  EXPECT_EQ(timers.size(), 2u) << "the reading missed the prompt's timers, or a new one came: list it here";
  for (const auto& call : timers) {
    EXPECT_TRUE(call.contains("answer_timeout_ms") || call.starts_with("g_timeout_add_full(below_drawing,"))
        << "a timer of the prompt served above drawing: " << call;
  }
  const auto desktop = code_of_file(fs::path(QUELBY_TREE) / "platform/desktop_windows_x11.cpp");
  static const std::regex drain(R"re(while\s*\(\s*(XPending|XEventsQueued)\s*\()re");
  EXPECT_FALSE(std::regex_search(desktop, drain)) << "the desktop watch drains its connection until no event is left";
  EXPECT_TRUE(desktop.contains("XEventsQueued(display_, QueuedAfterReading)"))
      << "the desktop watch no longer counts the events it serves at a call";
}


// A dialog whose button is armed after a delay asks the owner for consent, and what the owner saw
// and did must be the owner's: another program drawing over it through the root window (the
// toolkit draws nothing again, so the owner sees what it drew) or holding the owner's mouse or
// keyboard (every click and key goes to it, without a word) keeps such a dialog unarmed, and the
// second is said on its face; so does a window over it, which under a compositing manager only
// the stacking order shows. Every shipped source that arms a dialog's button watches all three.
TEST(DialogWatches, EveryArmedDialogWatchesAnotherProgramsDrawingOverItAndItsHoldOfTheInput) {
  std::map<std::string, std::string> arming;
  quelby::testing::for_each_source(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        std::string all;
        for (const auto& line : lines) all += quelby::testing::code_of(line) + "\n";
        if (all.find("gtk_dialog_set_response_sensitive(") != std::string::npos) arming[relative.string()] = all;
      });
  EXPECT_TRUE(arming.contains("host/shell/gtk_shell.cpp")) << "the reading missed the shell's confirmations";
  for (const auto& [file, code] : arming) {
    EXPECT_NE(code.find("std::make_unique<DrawingOverWatch>("), std::string::npos)
        << file << " arms a dialog without watching for another program's drawing over it";
    EXPECT_NE(code.find("input_held_by_another_program("), std::string::npos)
        << file << " arms a dialog without asking whether another program holds the owner's input";
    EXPECT_NE(code.find("native.consent.input_held"), std::string::npos)
        << file << " arms a dialog that never says another program holds the owner's input";
    // A program that changes the question's hidden window can keep a hold from being told: the
    // dialog says so instead of showing nothing.
    EXPECT_NE(code.find("native.consent.input_check_interfered"), std::string::npos)
        << file << " arms a dialog that never says another program interferes with its look at the input";
    // Under a compositing manager the server reports every window as fully in view, whatever
    // covers it: the stacking order is looked at too.
    EXPECT_NE(code.find("covered_by_another_window("), std::string::npos)
        << file << " arms a dialog without looking whether a window stands over it";
  }
}

}  // namespace
