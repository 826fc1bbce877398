// The real desktop application on the owner's screen (a nested display in a private Xvfb), its page loaded from the
// asset table and driven through the shell's test hooks, for the end-to-end tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/commands/command_services.hpp"
#include "host/foundation/messages.hpp"
#include "host/shell/command_dispatch.hpp"
#include "host/shell/command_router.hpp"
#include "host/shell/desktop_app.hpp"
#include "host/shell/gtk_shell.hpp"
#include "host/shell/test_page.hpp"
#include "testing/private_display.hpp"
#include "testing/shown_language.hpp"

namespace quelby::shell::test_support {

// The owner's screen: a nested display (Xephyr) shown in a private Xvfb. The nested display's mouse
// and keyboard are devices of its own, driven from the outer display, so what owner_click and
// owner_keys do reaches the programs on the nested display as a person's input does; a program's
// input made there through XTEST (program_click, program_keys) comes from the server's test
// devices instead. DISPLAY names the nested display while it runs.
// The toolkit runs in the test's process and keeps the first display it opened for the process's
// life, so the pair of servers is the program's, shared by its tests (each with its own
// environment and folders) and ended with them.
class OwnersScreen {
 public:
  // False when Xephyr is not installed (PrivateDisplay::xephyr_installed) or would not start.
  bool start(const std::string& screen = "1280x1024x24") {
    if (!nested_.start_nested_for_toolkit("1600x1280x24", screen)) return false;
    return find_corner();
  }
  void stop();
  ~OwnersScreen() { stop(); }
  std::string name() const { return nested_.name(); }
  std::string outer_name() const { return nested_.outer_name(); }
  // Where the nested screen's origin lies on the outer one.
  std::pair<int, int> corner() const { return corner_; }

 private:
  // Finds Xephyr's window on the outer display, whose corner is the nested screen's origin.
  bool find_corner();

  quelby::testing::PrivateDisplay nested_;
  std::pair<int, int> corner_{0, 0};
};

// The screen point of a window's client point.
std::pair<int, int> on_window(GtkShell& shell, const std::string& label, int x, int y);
// The owner's click at a point of the owner's screen, with the nested display's own mouse; it
// returns once the nested server has the button up again.
void owner_click(std::pair<int, int> at);
// The owner's key presses and releases, one key after another, with the nested display's own
// keyboard: they go where the keyboard is focused or grabbed (a menu that is open, say).
void owner_keys(const std::vector<unsigned long>& keysyms);
// Another program's click and keys on the owner's display, made through XTEST there.
void program_click(std::pair<int, int> at);
void program_keys(const std::vector<unsigned long>& keysyms);
// Where a popup of the toolkit's (an override-redirect window, such as an open list) is shown;
// none while there is none.
struct Place {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Place> popup_place();
inline bool popup_shown() { return popup_place().has_value(); }

// Keeps the application's own background loops out of the test.
class IdleRunner final : public TaskRunner {
 public:
  void spawn(std::string, std::function<void(std::stop_token)>) override {}
};

// The real application on the owner's screen with the page loaded from the asset table.
class InterfaceWindow {
 public:
  bool start_display() { return display_.start(); }
  static bool can_start_display() { return quelby::testing::PrivateDisplay::xephyr_installed(); }
  void stop() {
    running_.reset();
    test_support::end_shell(shell_);
    display_.stop();
  }

  void start_app(commands::CommandServices services) {
    auto context = build_context_on_large_stack();
    ASSERT_TRUE(context);
    context_ = *context;
    GtkShellOptions options;
    options.context = context_;
    options.args = {"Quelby Host"};
    options.working_folder = "/";
    auto started = start_gtk_shell(std::move(options));
    ASSERT_TRUE(started) << started.error();
    shell_ = std::move(started->shell);
    SetupServices setup;
    setup.commands = command_dispatcher(*shell_, std::move(services));
    auto app = start_desktop_app(*shell_, *context_, {"Quelby Host"}, std::move(setup), nullptr,
                                 std::make_unique<IdleRunner>());
    ASSERT_TRUE(app) << app.error();
    running_ = std::move(*app);
    ASSERT_TRUE(wait_for("document.documentElement.dataset.hostVersion || null", "\"0.2.557\""));
    // Any policy violation from here on is collected and must stay absent.
    eval("window.__violations = []; document.addEventListener('securitypolicyviolation', "
         "e => window.__violations.push(e.violatedDirective)); window.__errors = []; "
         "window.addEventListener('error', e => window.__errors.push(String(e.message))); "
         "window.addEventListener('unhandledrejection', e => window.__errors.push(String(e.reason))); true");
  }

  // Opens the area's tab and waits for its screen.
  void open(const std::string& area) {
    ASSERT_TRUE(click_when_ready("document.querySelector('[data-tab=" + area + "]')")) << area;
    ASSERT_TRUE(wait_for("!!document.querySelector('[data-screen=" + area + "]')", "true")) << area;
  }

  // Clicks the element `element` (script that gives it, or null or undefined while there is none)
  // once it is shown and takes clicks, looked at and clicked in one turn of the page. A button is
  // disabled while its area reads or acts: a click then is lost, as the owner's would be, and a
  // loaded machine keeps it so for longer. False when it never came to take one.
  bool click_when_ready(const std::string& element) {
    return wait_for("(() => { const e = " + element + "; if (!e || e.disabled) return false; e.click(); return true; })()",
                    "true");
  }

  std::string eval(const std::string& script) { return test_support::eval(*shell_, script); }
  bool wait_for(const std::string& expression, const std::string& expected) {
    return test_support::wait_for(*shell_, expression, expected);
  }
  void screenshot(const std::string& name) { test_support::save_screenshot(*shell_, name); }

  // The shell's own dialogs that wait for the owner, and answering them as their buttons would.
  std::vector<std::string> dialogs() const { return shell_->shown_dialog_messages(); }
  bool wait_for_dialog() {
    return pump_until([this] { return !shell_->shown_dialog_messages().empty(); });
  }
  void answer_dialogs(bool accepted) { ASSERT_TRUE(shell_->answer_dialogs(accepted)); }
  GtkShell& shell() { return *shell_; }
  // As the owner chooses a language: a click of theirs opens the page's language list (the
  // toolkit's popup over the page), and they take the language there with their keys (down or up
  // to it, then Enter) or with a click on it; the page then tells the shell.
  enum class Taken { by_keys, by_click };
  // The screen point of the middle of the page's language list.
  std::pair<int, int> language_list_point() {
    const std::string box = "document.querySelector('header.top select').getBoundingClientRect()";
    return on_window(*shell_, "main", std::stoi(eval("Math.round(" + box + ".left + " + box + ".width / 2)")),
                     std::stoi(eval("Math.round(" + box + ".top + " + box + ".height / 2)")));
  }
  // The language's row in the list, and how many rows down (up when less than 0) it lies from the
  // one the list has now.
  int language_row(const std::string& language) {
    return std::stoi(eval("[...document.querySelector('header.top select').options].findIndex(o => o.value === '" +
                          language + "')"));
  }
  int rows_to(const std::string& language) {
    return language_row(language) - std::stoi(eval("document.querySelector('header.top select').selectedIndex"));
  }
  void owner_chooses_language(const std::string& language, Taken taken = Taken::by_keys) {
    ASSERT_TRUE(wait_for("!!document.querySelector('header.top select')", "true"));
    const int index = language_row(language);
    const int steps = rows_to(language);
    const int rows = std::stoi(eval("document.querySelector('header.top select').options.length"));
    ASSERT_NO_FATAL_FAILURE(owner_click(language_list_point()));
    ASSERT_TRUE(pump_until([] { return popup_place().has_value(); })) << "the language list never opened";
    if (taken == Taken::by_click) {
      // The list's rows share its height; the owner clicks the middle of the language's row.
      const auto list = *popup_place();
      ASSERT_NO_FATAL_FAILURE(
          owner_click({list.x + list.width / 2, list.y + list.height * (2 * index + 1) / (2 * rows)}));
    } else {
      std::vector<unsigned long> keys(static_cast<std::size_t>(std::abs(steps)),
                                      steps > 0 ? 0xff54ul /* Down */ : 0xff52ul /* Up */);
      keys.push_back(0xff0d /* Return */);
      ASSERT_NO_FATAL_FAILURE(owner_keys(keys));
    }
    // The list closes once it took the owner's key or click. Nothing else tells that the choice of
    // the language already shown was taken, and a list still open when the test goes on takes
    // what comes next: the owner's next click lands in it, and a question that comes up meanwhile
    // is answered by the key the list let go when the question took the toolkit's input.
    ASSERT_TRUE(pump_until([] { return !popup_shown(); })) << "the language list stayed open";
    ASSERT_TRUE(wait_for("document.documentElement.lang", "\"" + language + "\""));
    ASSERT_TRUE(pump_until([&] { return foundation::current_ui_language() == language; }))
        << "the shell stayed in " << foundation::current_ui_language();
  }

  // The owner's click on the main window's page, on which `script` runs in the page first.
  void owner_click_running(const std::string& script) {
    eval("document.addEventListener('mousedown', () => { " + script + " }, {once: true}); true");
    owner_click(on_window(*shell_, "main", 300, 300));
  }

 private:
  // The language the owner chooses in the page is the shell's, held for the whole process: the
  // next test of the program starts in the one the process held before this one.
  quelby::testing::KeptShownLanguage language_;
  // The page's call after the owner took a language comes once the page has loaded its texts,
  // which a starved machine may take longer for than the shell's span: the tests wait for it.
  ScopedOwnerChoiceSpan owner_choice_span_{quelby::testing::eventually_limit};
  OwnersScreen display_;
  std::shared_ptr<const manifest::ApplicationContext> context_;
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<RunningApp> running_;
};

}  // namespace quelby::shell::test_support
