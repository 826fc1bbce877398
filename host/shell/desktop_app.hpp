// The owner's desktop application: the shell with its handlers, the generated context built on a
// roomy stack, the setup hook at the start of the event loop, and the small window operations the
// rest of the application uses to get the owner's attention.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "host/manifest/application_context.hpp"
#include "host/shell/app_shell.hpp"
#include "host/shell/setup_hook.hpp"

namespace quelby::shell {

inline constexpr std::string_view main_window_label = "main";
// Given among the arguments by the open-at-login entry and the update runner.
inline constexpr std::string_view background_argument = "--background";
// The generated context is large; the main thread's default stack is not enough for it.
inline constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;

// Shows and focuses the main window and tells the interface; does nothing without the window.
void show_main_window(AppShell& app);
// The tray's "check for updates": remembers the request for the interface, shows the window and
// emits "tray://check-update".
void request_update_check(AppShell& app);
// Reads and clears the remembered update check.
bool take_pending_update_check();

// True when any argument (the program path included) is exactly "--background".
bool started_in_background(const std::vector<std::string>& args);

// A window asked to close is hidden instead: the application lives on in the tray. Returns true
// (the close is prevented).
bool on_window_close_request(AppShell& app, const std::string& label);

// A second start of the program: show the window unless it asked for the background, and pass
// its first connect link on.
void on_second_instance(AppShell& app, const std::vector<std::string>& args,
                        const SetupServices& services);

// Builds the generated application context on a thread of its own with an 8 MiB stack and waits
// for it. Fails when the thread cannot be created or the construction failed on it.
struct ContextBuildFailure {
  enum class Kind { thread_not_created, construction_failed };
  Kind kind;
  std::string detail;
};
std::expected<std::shared_ptr<const manifest::ApplicationContext>, ContextBuildFailure>
build_context_on_large_stack();

// The parts of a running application that must stay alive with it.
struct RunningApp {
  std::unique_ptr<TaskRunner> tasks;
};

// Registers the window, second-start and command handlers on `app`, creates the (hidden) main
// window and runs the setup hook. The error is the setup hook's (a tray that could not be built).
std::expected<std::unique_ptr<RunningApp>, std::string> start_desktop_app(
    AppShell& app, const manifest::ApplicationContext& context, std::vector<std::string> args,
    SetupServices services, std::shared_ptr<BackgroundTasks> background,
    std::unique_ptr<TaskRunner> runner);

// The services this build has; the rest keep their do-nothing defaults.
SetupServices default_setup_services();

// The desktop application for this process's arguments (program path first). Never returns:
// the process ends when the event loop does, or at once for a start handed to the running
// instance.
[[noreturn]] void run_gui(std::vector<std::string> args);

}  // namespace quelby::shell
