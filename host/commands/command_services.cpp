/*
 * Builds the table of command bodies from a set of replaceable services. command_bodies first lets
 * with_defaults fill each gap the caller left, then shares that one finished set, read-only, with
 * every group it registers. Status goes from the service hooks through assemble_host_status to the
 * network collector, and host_status_answer writes it as JSON. The process-wide flags are
 * references to ones owned by the update, uninstall and voice code, so both sides see the same
 * value.
 */
#include "host/commands/command_services.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/sign_in.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/common/company_setup.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/common/daemon_update_status.hpp"
#include "host/update/update_hold.hpp"
#include "host/common/opener_commands.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/network/host_status.hpp"
#include "host/records/sign_in.hpp"
#include "host/service/host_service_setup.hpp"
#include "platform/system_info.hpp"
#include "platform/deadline.hpp"

namespace quelby::commands {

using nlohmann::json;

bool confirmation_matches(std::string_view typed) {
  return uninstall::confirmation_matches(typed);
}

// --- process-wide flags ------------------------------------------------------------------------

namespace {
struct UpdateWaitSignal {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t fired = 0;
};
// Built on first use, which C++ makes thread-safe, and shared by all waiters in the process.
UpdateWaitSignal& update_wait_signal() {
  static UpdateWaitSignal signal;
  return signal;
}
}  // namespace

// One flag with the update turn's own wait.
std::atomic<bool>& update_wait_cancelled() { return update::update_wait_cancelled(); }

// Set update_wait_cancelled before calling this: waiters check that flag, and a wake-up without it
// sends them back to sleep. Taking the mutex closes the gap in which a waiter has seen the flag
// unset but isn't asleep yet, and would miss the notification.
void notify_update_wait() {
  auto& signal = update_wait_signal();
  {
    std::lock_guard lock(signal.mutex);
    ++signal.fired;
  }
  signal.changed.notify_all();
}

// True means cancelled, at once if the flag is already set; false means the limit passed. The
// deadline is fixed up front, so early wake-ups don't lengthen the wait: with 500 ms and a
// notification at 200 ms that leaves the flag unset, it still ends at about 500 ms.
bool wait_update_cancel(std::chrono::milliseconds limit) {
  auto& signal = update_wait_signal();
  std::unique_lock lock(signal.mutex);
  return signal.changed.wait_until(lock, platform::deadline_after(limit), [] { return update_wait_cancelled().load(); });
}

// The counter the voice installer watches.
std::atomic<std::uint64_t>& voice_install_generation() { return packs::voice_install_generation(); }

std::atomic<bool>& removal_finished() { return uninstall::removal_finished(); }

std::atomic<bool>& uninstall_stop_waiting() { return uninstall::stop_waiting(); }

// --- defaults ----------------------------------------------------------------------------------

CommandServices CommandServices::with_defaults(CommandServices s) {
  // Order matters from here down: later defaults copy earlier members, so service_url and exit_app
  // must be filled before the diagnostics and uninstall parts take them.
  if (!s.service_url) s.service_url = [] { return clients::default_service_url(); };
  if (!s.opener_pages) s.opener_pages = [] { return common::OpenerPages::built_in(); };
  if (!s.exit_app) s.exit_app = [](int code) { std::exit(code); };
  if (!s.rebuild_tray) s.rebuild_tray = [] {};
  if (!s.take_pending_update_check) {
    s.take_pending_update_check = [] {
      static std::atomic<bool> pending{false};
      return pending.exchange(false);
    };
  }
  if (!s.install_native_copy) s.install_native_copy = [](const std::map<std::string, std::string>&) { return false; };
  if (!s.configured_host_id) s.configured_host_id = [] { return std::optional<std::string>{}; };
  if (!s.effective_host_profile) s.effective_host_profile = [] { return std::string("personal"); };
  if (!s.ensure_host_service) {
    s.ensure_host_service = [](common::AppHandle&, bool skip_health_check) {
      return service::ensure_host_service(skip_health_check);
    };
  }
  if (!s.open_browser) s.open_browser = [](std::string_view address) { return clients::open_browser(address); };
  if (!s.start_signed_in_syncs) s.start_signed_in_syncs = [](common::AppHandle&) {};
  if (!s.diagnostics_context) {
    // Copies the function, not its result, so each context gets the address current at that
    // moment.
    s.diagnostics_context = [service_url = s.service_url] {
      diagnostics::DiagnosticsContext context = diagnostics::default_diagnostics_context();
      context.coordinator_base = service_url();
      return context;
    };
  }
  if (!s.uninstall_services.watcher.exit_app) s.uninstall_services.watcher.exit_app = s.exit_app;
  s.uninstall_services = uninstall::RunServices::with_defaults(std::move(s.uninstall_services));
  if (!s.run_factory_uninstall) {
    // Copies the uninstall services after the line above has completed them; moved earlier, it
    // would hold the unfilled set.
    s.run_factory_uninstall = [run = s.uninstall_services](common::AppHandle& app, const UninstallStartRequest& request) {
      return uninstall::run_windows_factory_uninstall(
          app, uninstall::RemovalRequest{request.confirmation, request.delete_unsaved_computers, request.reason}, run);
    };
  }
  if (!s.collect_host_status) {
    // Takes a copy, since s is a local that is gone after the return. It is made last so that it
    // carries the other defaults. Its own collect_host_status is still empty, which does no harm
    // because assemble_host_status doesn't call it.
    s.collect_host_status = [copy = s](common::AppHandle&) { return assemble_host_status(copy); };
  }
  return s;
}

// Sources set explicitly in host_status_sources win; the general service hooks fill only the gaps,
// and an empty hook is left out.
records::HostStatus assemble_host_status(const CommandServices& services) {
  network::HostStatusSources sources = services.host_status_sources;
  if (!sources.base_url && services.service_url) sources.base_url = services.service_url;
  if (!sources.configured_host_id && services.configured_host_id) sources.configured_host_id = services.configured_host_id;
  if (!sources.effective_host_profile && services.effective_host_profile) {
    sources.effective_host_profile = services.effective_host_profile;
  }
  return network::collect_host_status(sources);
}

Answer host_status_answer(const CommandServices& services, common::AppHandle& app) {
  return records::host_status_to_json(services.collect_host_status(app));
}

// For a repeated name the last registration wins, so a feature body replaces a built-in one. A
// body put in the table after add_cell_commands would run without its backup ID or session check.
BodyTable command_bodies(const CommandServices& given) {
  auto services = std::make_shared<const CommandServices>(CommandServices::with_defaults(given));
  BodyTable table;
  add_feature_commands(table, services);
  add_session_commands(table, services);
  add_host_agent_commands(table, services);
  add_agent_commands(table, services);
  add_setup_commands(table, services);
  add_opening_commands(table, services);
  add_state_commands(table, services);
  add_update_commands(table, services);
  add_uninstall_commands(table, services);
  add_computer_commands(table, services);
  add_network_commands(table, services);
  add_care_commands(table, services);
  // Wraps whichever restore, hosting and voice bodies are registered by then.
  for (const auto& [name, body] : services->feature_bodies) table[name] = body;
  add_cell_commands(table, services);
  return table;
}

}  // namespace quelby::commands
