#include "host/shell/desktop_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>

#include "host/care/it_care.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/signal_routes.hpp"
#include "host/foundation/app_log.hpp"
#include "host/foundation/login_item.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/panic.hpp"
#include "host/foundation/signals.hpp"
#include "host/manifest/command_access.hpp"
#include "host/manifest/web_assets.hpp"
#include "host/shell/command_dispatch.hpp"
#include "host/shell/connect_link.hpp"
#include "host/service/host_config.hpp"
#include "host/service/temp_cleanup.hpp"
#include "host/shell/gtk_shell.hpp"
#include "host/shell/single_instance.hpp"
#include "quelby/build_settings.hpp"
#include "platform/process_facts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/runtime.hpp"

namespace quelby::shell {
namespace {

std::atomic<bool>& pending_update_check() {
  static std::atomic<bool> flag{false};
  return flag;
}

// A broken start goes through the panic hook, which leaves the panic record for the next start.
[[noreturn]] void panic(const std::string& message) { QUELBY_PANIC(message); }

struct ContextThread {
  std::shared_ptr<const manifest::ApplicationContext> context;
  std::string failure;
};

void* build_context_body(void* raw) {
  auto* out = static_cast<ContextThread*>(raw);
  platform::set_current_thread_name("gen-context");
  try {
    out->context = std::make_shared<const manifest::ApplicationContext>(
        manifest::build_application_context(manifest::embedded_web_assets()));
  } catch (const std::exception& e) {
    out->failure = e.what();
  } catch (...) {
    out->failure = "unknown failure";
  }
  return nullptr;
}

// Every application command belongs to the command dispatcher.
void handle_app_command(const SetupServices& services, const InvokeRequest& request, Responder responder) {
  if (services.commands) {
    services.commands(request, std::move(responder));
    return;
  }
  responder.reject(manifest::command_not_found_text(request.command));
}

}  // namespace

void show_main_window(AppShell& app) {
  const std::string label(main_window_label);
  if (!app.has_window(label)) return;
  (void)app.show_window(label);
  (void)app.focus_window(label);
  (void)app.emit("host-window://shown", "true");
}

void request_update_check(AppShell& app) {
  pending_update_check().store(true);
  show_main_window(app);
  (void)app.emit("tray://check-update", "null");
}

bool take_pending_update_check() { return pending_update_check().exchange(false); }

bool started_in_background(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == background_argument) return true;
  }
  return false;
}

bool on_window_close_request(AppShell& app, const std::string& label) {
  (void)app.hide_window(label);
  if (label == main_window_label) (void)app.emit("host-window://shown", "false");
  return true;
}

void on_second_instance(AppShell& app, const std::vector<std::string>& args,
                        const SetupServices& services) {
  bool background = false;
  for (const auto& arg : args) background = background || arg == background_argument;
  if (!background) show_main_window(app);
  if (auto link = first_connect_link(args)) {
    handle_connect_link(app, *link, services.is_linked_to_service);
  }
}

std::expected<std::shared_ptr<const manifest::ApplicationContext>, ContextBuildFailure>
build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int set = pthread_attr_setstacksize(&attributes, context_thread_stack_bytes);
  ContextThread out;
  pthread_t thread;
  int created = set == 0 ? pthread_create(&thread, &attributes, build_context_body, &out) : set;
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    return std::unexpected(
        ContextBuildFailure{ContextBuildFailure::Kind::thread_not_created, std::strerror(created)});
  }
  pthread_join(thread, nullptr);
  if (!out.context) {
    return std::unexpected(
        ContextBuildFailure{ContextBuildFailure::Kind::construction_failed, out.failure});
  }
  return std::move(out.context);
}

std::expected<std::unique_ptr<RunningApp>, std::string> start_desktop_app(
    AppShell& app, const manifest::ApplicationContext& context, std::vector<std::string> args,
    SetupServices services, std::shared_ptr<BackgroundTasks> background,
    std::unique_ptr<TaskRunner> runner) {
  auto running = std::make_unique<RunningApp>();
  running->tasks = runner ? std::move(runner) : std::make_unique<ThreadTaskRunner>();
  auto shared = std::make_shared<const SetupServices>(services);

  app.set_close_request_handler(
      [&app](const std::string& label) { return on_window_close_request(app, label); });
  app.set_second_instance_handler([&app, shared](std::vector<std::string> second, std::string) {
    on_second_instance(app, second, *shared);
  });
  app.set_invoke_handler([shared](const InvokeRequest& request, Responder responder) {
    handle_app_command(*shared, request, std::move(responder));
  });
  for (const auto& window : context.config.windows) {
    if (!window.create_at_start) continue;
    if (auto created = app.create_window(window); !created) {
      return std::unexpected("cannot create the window " + window.label + ": " + created.error());
    }
  }

  auto setup = setup_app(app, SetupContext{context, std::move(args), std::move(services),
                                           std::move(background), *running->tasks});
  if (!setup) return std::unexpected(setup.error());
  return running;
}

SetupServices default_setup_services() {
  using foundation::SignalComponent;
  SetupServices services;
  services.open_signal_store = [](std::string_view version) {
    // The upload goes out on the program's one coordinator client and one pipe client.
    foundation::SignalStoreOptions options;
    options.routes = std::make_shared<clients::DefaultSignalRoutes>();
    foundation::open_signal_store(SignalComponent::host_app, version, std::move(options));
  };
  services.record_error_signal = [](std::string_view code) {
    foundation::record_signal(SignalComponent::host_app, code, foundation::SignalSeverity::error);
  };
  services.log_line = [](std::string_view line) { foundation::log_line(line); };
  services.clean_temporary_files = [](std::stop_token stop) { service::clean_temporary_files(std::move(stop)); };
  services.migrate_coordinator_url = []() -> std::expected<void, std::string> {
    auto migrated = service::migrate_coordinator_url(build::former_coordinator_url, build::coordinator_url);
    if (!migrated) return std::unexpected(migrated.error());
    return {};
  };
  services.is_linked_to_service = [] {
    return clients::stored_session_token(clients::default_service_url()).has_value() ||
           service::configured_host_id().has_value();
  };
  services.app_config_dir = [] { return foundation::roaming_config_dir(); };
  services.ensure_login_item_default = [](const std::filesystem::path& config_dir) {
    foundation::ensure_login_item_default(config_dir, false);
  };
  services.tray.login_item_enabled = [] { return foundation::login_item_enabled(); };
  services.tray.stop_it_help_from_tray = [] { care::stop_it_help_from_tray(); };
  services.tray.toggle_login_item = []() -> std::expected<void, std::string> {
    auto exe = foundation::current_exe_path();
    if (!exe) return std::unexpected(exe.error());
    // The owner chose: the first-start default must not turn it on again, so the marker is stored
    // first and a marker that cannot be stored leaves the setting as it was.
    if (auto marked = foundation::mark_login_default_applied(foundation::roaming_config_dir()); !marked) return marked;
    return foundation::write_login_item(!foundation::login_item_enabled(), *exe);
  };
  return services;
}

void run_gui(std::vector<std::string> args) {
  foundation::install_panic_hook(foundation::SignalComponent::host_app);
  foundation::install_panic_terminate_handler();
  foundation::start_app_log();
  SetupServices services = default_setup_services();

  auto context = build_context_on_large_stack();
  if (!context) {
    if (context.error().kind == ContextBuildFailure::Kind::thread_not_created) {
      panic("unable to create thread with 8MiB stack: " + context.error().detail);
    }
    std::cerr << "the generated application context panicked during creation: "
              << platform::outside_text(context.error().detail) << std::endl;
    std::_Exit(101);
  }

  GtkShellOptions options;
  options.context = *context;
  options.args = args;
  std::error_code ignored;
  options.working_folder = std::filesystem::current_path(ignored).string();
  auto started = start_gtk_shell(std::move(options));
  // No display is how the machine is, not a fault of the program: one line says so, and no panic
  // record is left for the next start to report.
  if (!started && started.error() == kNoDisplayError) {
    std::cerr << build::product_name << " cannot start its window: " << platform::outside_text(started.error())
              << " (no graphical session; set DISPLAY or WAYLAND_DISPLAY)" << std::endl;
    std::_Exit(1);
  }
  // A start-up check that fails (the single instance cannot be held or reached: a folder that
  // cannot be made, a socket of another account) is the machine's state, not a broken program: it
  // is said in one line, and no panic record is left for the next start to report.
  if (!started && started.error().starts_with(single_instance_failure)) {
    std::cerr << build::product_name << " cannot start: " << platform::outside_text(started.error()) << std::endl;
    std::_Exit(1);
  }
  if (!started) panic("error while building k2k-host: " + started.error());
  if (started->handed_over) {
    std::cout.flush();
    std::_Exit(0);
  }
  GtkShell& shell = *started->shell;
  services.commands = command_dispatcher(shell);

  std::unique_ptr<RunningApp> running;
  auto log_line = services.log_line;
  int code = shell.run([&] {
    auto app = start_desktop_app(shell, **context, args, std::move(services),
                                 std::make_shared<BackgroundTasks>(), nullptr);
    if (!app) panic("error while running the setup hook: " + app.error());
    running = std::move(*app);
  });
  log_line("Quelby Host exiting");
  // The sweep of temporaries ends between names when asked, so nothing it removes is left half
  // gone by the exit or the restart below; it is waited for, as it ends at once.
  if (running) running->tasks->end("temp-cleanup");
  // The upload thread is stopped and the store written, so the signals of this run are in the
  // file the next program (the restarted one too) reads; a write that fails is said on the
  // standard error as the loss it is. The window is gone by then, and a restart waits for the upload too.
  (void)foundation::close_signal_store_at_end();
  foundation::close_app_log();
  std::cout.flush();
  std::cerr.flush();
  if (shell.restart_requested() && !args.empty()) {
    // The program at this program's path (the newly installed one after an update) with the same
    // arguments replaces this process; the single-instance guard and every other descriptor close
    // with the old image.
    std::error_code ignored;
    std::string program(platform::image_file_path(std::filesystem::read_symlink("/proc/self/exe", ignored).string()));
    if (program.empty()) program = "/proc/self/exe";
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    log_line("Quelby Host could not restart itself: " + std::string(std::strerror(errno)));
    foundation::close_app_log();
  }
  // The background tasks end with the process; waiting for them could keep it alive for hours.
  std::_Exit(code);
}

}  // namespace quelby::shell
