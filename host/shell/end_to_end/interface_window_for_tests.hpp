// The real desktop application on a private Xvfb display, its page loaded from the asset table
// and driven through the shell's test hooks, for the end-to-end tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "host/commands/command_services.hpp"
#include "host/shell/command_dispatch.hpp"
#include "host/shell/desktop_app.hpp"
#include "host/shell/gtk_shell.hpp"
#include "host/shell/test_page.hpp"
#include "testing/private_display.hpp"

namespace quelby::shell::test_support {

// The screen point of a window's client point.
std::pair<int, int> on_window(GtkShell& shell, const std::string& label, int x, int y);
// A click of the mouse at a screen point, as input of the window system (not an event sent to a
// window): what the shell takes for the owner's own act.
void owner_click(std::pair<int, int> at);
// Key presses and releases of the keyboard, one key after another, as input of the window system:
// they go where the keyboard is focused or grabbed (a menu that is open, say).
void owner_keys(const std::vector<unsigned long>& keysyms);

// Keeps the application's own background loops out of the test.
class IdleRunner final : public TaskRunner {
 public:
  void spawn(std::string, std::function<void(std::stop_token)>) override {}
};

// The real application on a private Xvfb display with the page loaded from the asset table.
class InterfaceWindow {
 public:
  bool start_display() { return display_.start(); }
  void stop() {
    running_.reset();
    shell_.reset();
    pump_for(std::chrono::milliseconds(50));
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
    ASSERT_TRUE(wait_for("!!document.querySelector('[data-tab=" + area + "]')", "true"));
    eval("document.querySelector('[data-tab=" + area + "]').click(); true");
    ASSERT_TRUE(wait_for("!!document.querySelector('[data-screen=" + area + "]')", "true")) << area;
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
  // The owner's click on the main window's page, on which `script` runs in the page first.
  void owner_click_running(const std::string& script) {
    eval("document.addEventListener('mousedown', () => { " + script + " }, {once: true}); true");
    owner_click(on_window(*shell_, "main", 300, 300));
  }

 private:
  quelby::testing::PrivateDisplay display_;
  std::shared_ptr<const manifest::ApplicationContext> context_;
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<RunningApp> running_;
};

}  // namespace quelby::shell::test_support
