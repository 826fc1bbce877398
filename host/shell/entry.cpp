/*
 * Turns the command line into the run of one mode and an exit code. The argc/argv entry copies the
 * arguments, seeds a private machine root if there is one, and passes the table from
 * default_entry_modes() to the other run_main. That one compares the first argument exactly with
 * the mode words and calls the matching function from the table; a word it does not know goes to
 * the desktop application with the full argument list. Since the functions arrive in a table, a
 * caller can supply its own, and an entry may be empty.
 */
#include "host/shell/entry.hpp"

#include <chrono>
#include <ctime>
#include <iostream>

#include "host/cell/cell_supervisor.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/foundation/signals.hpp"
#include "host/foundation/unicode.hpp"
#include "host/shell/desktop_app.hpp"
#include "host/service/host_service.hpp"
#include "host/service/install_service.hpp"
#include "host/service/owner.hpp"
#include "host/service/uninstall_service.hpp"
#include "host/uninstall/windows_uninstall.hpp"
#include "host/update/update_runner.hpp"
#include "host/update/windows_update.hpp"
#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/clock.hpp"
#include "platform/machine_root.hpp"

namespace quelby::shell {
namespace {

constexpr std::string_view needs_administrator_text =
    "this needs an administrator (the Quelby Host installer runs it elevated)";

// Answers a mode that this program was started without a body for.
int no_body_for(std::string_view mode, int code = 1) {
  std::cerr << platform::outside_text(mode) << " has no body in this program" << std::endl;
  return code;
}

// The administrator check each privileged mode makes before anything else.
int privileged(std::string_view mode, const std::function<int()>& body) {
  // The rights come before the body: without them even a mode with an empty body gives 5, and only
  // an administrator gets the "no body" answer with 1.
  if (!process_is_administrator()) {
    service_log_line(needs_administrator_text);
    return needs_administrator_exit_code;
  }
  return body ? body() : no_body_for(mode);
}

}  // namespace

EntryModes default_entry_modes() {
  EntryModes modes;
  modes.install_cell_supervisor_panic_hook = [] {
    foundation::install_panic_hook(foundation::SignalComponent::cell_supervisor);
  };
  modes.run_gui = [](std::vector<std::string> args) { run_gui(std::move(args)); };
  modes.start_service_dispatcher = [] {
    // Registered before the dispatcher starts, so the update thread is already set when the
    // service begins to run.
    service::set_host_update_thread(update::run_windows_update);
    return service::start_service_dispatcher();
  };
  modes.run_update = [](const std::string& run) { return update::run_update(run); };
  modes.install_host_service = service::install_host_service;
  modes.uninstall_host_service = service::uninstall_host_service;
  modes.set_host_owner = service::set_host_owner;
  modes.clear_private_network = service::clear_private_network;
  modes.factory_uninstall = [](const std::vector<std::string>& args) {
    // The rights are looked up here and passed in as a value, because this mode does not go
    // through privileged().
    return uninstall::factory_uninstall(args, process_is_administrator());
  };
  modes.run_cell_supervisor = [](const std::string& path) -> std::expected<void, std::string> {
    cell::SupervisorOptions options;
    options.threads.voice_runtime = [] { packs::run_voice_runtime(); };
    auto ran = cell::run_cell_supervisor_program(path, std::move(options));
    // The table's signature carries plain text, so only the text of the supervisor's error goes
    // on.
    if (!ran) return std::unexpected(ran.error().text);
    return {};
  };
  return modes;
}

bool process_is_administrator() { return platform::process_is_administrator(); }

void service_log_line(std::string_view message) {
  auto now = std::chrono::system_clock::to_time_t(platform::default_clock().now_system());
  std::tm utc{};
  // The Z in the format below says UTC, so the time must be broken down with gmtime_r, not as
  // local time.
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::cerr << stamp << " " << platform::outside_text(message) << std::endl;
}

int run_main(const std::vector<std::string>& args, const EntryModes& modes) {
  auto start_gui = [&]() -> int {
    if (modes.run_gui) modes.run_gui(args);
    return 0;
  };
  if (args.size() < 2) return start_gui();
  const std::string& mode = args[1];
  const bool has_argument = args.size() > 2;

  // Bytes that are not valid UTF-8 match no mode word, so such a first argument ends at
  // start_gui().
  if (foundation::is_valid_utf8(mode)) {
    if (mode == "--set-owner") {
      // Checked before the rights, so a missing SID gives 64 to an ordinary account too. An empty
      // string counts as given and is passed on.
      if (!has_argument || !foundation::is_valid_utf8(args[2])) {
        std::cerr << "--set-owner requires the owner's SID" << std::endl;
        return usage_exit_code;
      }
      const std::string sid = args[2];
      // An empty table entry must stay an empty function here: wrapped in a lambda it would look
      // like a body, and calling it would throw std::bad_function_call instead of reaching
      // no_body_for. The lambda may capture by reference because privileged() calls it before
      // returning.
      return privileged(mode, modes.set_host_owner
                                  ? std::function<int()>([&] { return modes.set_host_owner(sid); })
                                  : nullptr);
    }
    if (mode == "--host-service") {
      return modes.start_service_dispatcher ? modes.start_service_dispatcher()
                                            : no_body_for(mode);
    }
    if (mode == "--apply-update") {
      // A missing or non-UTF-8 run name is no usage error here; the runner gets an empty name and
      // chooses the exit code.
      std::string run_name = has_argument && foundation::is_valid_utf8(args[2]) ? args[2] : "";
      return modes.run_update ? modes.run_update(run_name)
                              : no_body_for(mode, update_run_broke_down_exit_code);
    }
    if (mode == "--install-service") return privileged(mode, modes.install_host_service);
    if (mode == "--uninstall-service") {
      bool purge = false;
      // The flag counts at any place after the mode word, but only in this exact spelling: "x
      // --purge" purges, "--PURGE" does not.
      for (std::size_t i = 2; i < args.size(); ++i) purge = purge || args[i] == "--purge";
      return privileged(mode, modes.uninstall_host_service
                                  ? std::function<int()>(
                                        [&] { return modes.uninstall_host_service(purge); })
                                  : nullptr);
    }
    if (mode == "--factory-uninstall") {
      // At least two arguments are certain here, so the range is valid; with exactly two, rest is
      // empty.
      std::vector<std::string> rest(args.begin() + 2, args.end());
      // The mode makes its own administrator check, so that every line it prints, that one too,
      // goes to standard output with its time.
      return modes.factory_uninstall ? modes.factory_uninstall(rest) : privileged(mode, nullptr);
    }
    if (mode == "--clear-private-network") return privileged(mode, modes.clear_private_network);
  }

  if (mode == "--cell-supervisor") {
    // Installed before the argument check, so the hook is in place even when the start ends with
    // the usage error.
    if (modes.install_cell_supervisor_panic_hook) modes.install_cell_supervisor_panic_hook();
    if (!has_argument) {
      std::cerr << "--cell-supervisor requires an absolute config path" << std::endl;
      return usage_exit_code;
    }
    if (!modes.run_cell_supervisor) return no_body_for(mode);
    // The path is passed on as it came, without a UTF-8 check, and further arguments are ignored.
    if (auto ran = modes.run_cell_supervisor(args[2]); !ran) {
      std::cerr << "Vizavuru Dizo supervisor failed: " << platform::outside_text(ran.error()) << std::endl;
      return 1;
    }
    return 0;
  }
  return start_gui();
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // A private machine root starts empty; give it the folders and registry values every Windows
  // machine has before any mode looks for them.
  if (auto root = platform::machine_root()) platform::seed_machine_root(*root);
  return run_main(args, default_entry_modes());
}

}  // namespace quelby::shell
