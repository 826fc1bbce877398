/*
 * Connects the application commands a page can call to the functions that carry them out. Each
 * body turns its arguments into a call to the cell, packs, care, clients or service code and
 * answers with JSON text or an error message. The shell's set of services is built first, then
 * fills the gaps in whatever set the caller supplied, and the merged set becomes the dispatcher's
 * table of bodies. At run time a request is copied into an invocation, the dispatcher finds its
 * body by name, and the outcome returns through the request's responder, possibly after the
 * handler itself has returned.
 */
#include "host/shell/command_dispatch.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "host/agents/activity.hpp"
#include "host/agents/host_agent.hpp"
#include "host/cell/cell_backup.hpp"
#include "host/cell/cell_recovery.hpp"
#include "host/cell/cell_runtime.hpp"
#include "host/care/copilot.hpp"
#include "host/care/it_care.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/hosted_backup.hpp"
#include "host/cell/managed_return.hpp"
#include "host/clients/coordinator.hpp"
#include "host/foundation/messages.hpp"
#include "host/computers/lume_linux_image.hpp"
#include "host/manifest/command_access.hpp"
#include "host/packs/compute_pack_sync.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/shell/connect_link.hpp"
#include "host/records/answers.hpp"
#include "host/service/host_config.hpp"
#include "host/service/host_service_setup.hpp"
#include "host/service/windows_readiness.hpp"
#include "host/shell/desktop_app.hpp"
#include "host/shell/shell_app_handle.hpp"
#include "host/shell/tray.hpp"

namespace quelby::shell {

namespace {

// The local voice commands; the dispatcher has checked the session and the removal before these.
void add_voice_bodies(commands::CommandServices& services) {
  // The token is looked up for the same address the install then uses, so the two can't disagree.
  // Without a stored token the body refuses before the install is called, and nothing is changed.
  services.feature_bodies["install_voice"] = [](commands::CommandCall& c) -> commands::Answer {
    const std::string base = packs::voice_services().service_url();
    auto token = packs::voice_services().session_token(base);
    if (!token) return std::unexpected(foundation::native_text("native.voice.sign_in_to_set_up", "Sign in to set up voice"));
    auto status = packs::install_voice_runtime(base, *token, c.args.flag("automaticUpdates"));
    if (!status) return std::unexpected(status.error());
    return packs::voice_status_json(*status);
  };
  services.feature_bodies["remove_voice"] = [](commands::CommandCall&) -> commands::Answer {
    auto status = packs::remove_voice();
    if (!status) return std::unexpected(status.error());
    return packs::voice_status_json(*status);
  };
  services.feature_bodies["set_voice_automatic_updates"] = [](commands::CommandCall& c) -> commands::Answer {
    auto set = packs::set_voice_automatic_updates(c.args.flag("enabled"));
    if (!set) return std::unexpected(set.error());
    // An answer is JSON text, so a command with nothing to report says null; an empty string would
    // not parse on the page.
    return std::string("null");
  };
}

// The owner's Cell runtime install. One at a time: a second request waits until the first has told
// the interface its outcome, so the events arrive in the order the installs ran.
void add_cell_runtime_body(commands::CommandServices& services) {
  services.feature_bodies["install_cell_runtime_pack"] = [](commands::CommandCall& c) -> commands::Answer {
    // Static, so every dispatcher built in this process shares the one lock, however often this
    // body is registered or copied.
    static std::mutex command_lock;
    std::lock_guard lock(command_lock);
    const std::string base = clients::default_service_url();
    // A missing session is not refused here, unlike in the voice install: the lookup's result is
    // handed on as it is, and the install decides.
    auto result = cell::run_cell_runtime_install(base, clients::stored_session_token(base));
    // Read after the attempt and still under the lock, so the event shows the state this install
    // left and not that of a later one. The payload is a list of one status on success and on
    // failure alike; only the event's name tells them apart.
    const std::string payload = records::runtime_pack_statuses_to_json({cell::cell_runtime_status()});
    (void)c.app.emit(result ? "runtime-pack://changed" : "runtime-pack://failed", payload);
    // The error text goes only into the command's answer. The event has already been sent by then,
    // so listeners hear of a failure before the caller does.
    if (!result) return std::unexpected(foundation::localize_message(result.error()));
    return records::string_to_json(*result);
  };
}

// The Cell hosting and backup commands. The hosting start holds the Cell setup lock for its run;
// the readers take no lock.
void add_cell_setup_bodies(commands::CommandServices& services) {
  services.feature_bodies["cell_hosting_status"] = [](commands::CommandCall&) -> commands::Answer {
    return cell::cell_hosting_status();
  };
  services.feature_bodies["cell_hosting_start"] = [](commands::CommandCall&) -> commands::Answer {
    return cell::cell_hosting_start();
  };
  services.feature_bodies["cell_backup_status"] = [](commands::CommandCall&) -> commands::Answer {
    return cell::cell_backup_status();
  };
  services.feature_bodies["cell_backup_recovery_code"] = [](commands::CommandCall&) -> commands::Answer {
    auto code = cell::recovery_code();
    if (!code) return std::unexpected(code.error());
    // The code is a bare string and has to be quoted as JSON here; the neighbouring bodies pass on
    // what the cell functions answer unchanged.
    return records::string_to_json(*code);
  };
}

// Hosted backups of the Vizavuru Dizo, against the built-in coordinator.
void add_hosted_backup_bodies(commands::CommandServices& services) {
  services.feature_bodies["cell_backup_create_hosted"] = [](commands::CommandCall&) -> commands::Answer {
    // The address is asked for on each call, not captured when the body is registered.
    return cell::cell_backup_create_hosted(clients::default_service_url());
  };
  services.feature_bodies["cell_backup_list_hosted"] = [](commands::CommandCall&) -> commands::Answer {
    return cell::cell_backup_list_hosted(clients::default_service_url());
  };
}

// The moves of the Cell besides the hosting start: back to managed hosting, the purge of the local
// copy afterwards, and the recovery from a hosted backup. Each takes the Cell setup lock; the
// backup id was checked before the body runs.
void add_cell_move_bodies(commands::CommandServices& services) {
  services.feature_bodies["cell_hosting_return_to_managed"] = [](commands::CommandCall&) -> commands::Answer {
    return cell::cell_hosting_return_to_managed({}, clients::default_service_url());
  };
  services.feature_bodies["cell_hosting_purge_managed_source"] = [](commands::CommandCall&) -> commands::Answer {
    return cell::cell_hosting_purge_managed_source({}, clients::default_service_url());
  };
  services.feature_bodies["cell_backup_restore_discard"] = [](commands::CommandCall&) -> commands::Answer {
    return cell::cell_backup_restore_discard({});
  };
  services.feature_bodies["cell_backup_restore_hosted"] = [](commands::CommandCall& c) -> commands::Answer {
    // A call that leaves out replaceServedCell counts as false, so replacing a served Cell has to
    // be asked for explicitly.
    return cell::cell_backup_restore_hosted({}, clients::default_service_url(), c.args.text("backupId"),
                                            c.args.text("recoveryCode"),
                                            c.args.optional_flag("replaceServedCell").value_or(false));
  };
}

}  // namespace

// Only stores callbacks; none of them runs here. Several hold the shell by reference, so the
// returned services must not be used after the shell is gone.
commands::CommandServices shell_command_services(AppShell& app) {
  commands::CommandServices services;
  services.exit_app = [&app](int code) { app.exit(code); };
  services.rebuild_tray = [&app] { rebuild_tray(app); };
  // Taking also clears the request: after one request the first call answers true and the next one
  // false.
  services.take_pending_update_check = [] { return take_pending_update_check(); };
  services.install_native_copy = [](const std::map<std::string, std::string>& labels) {
    return install_native_copy(labels);
  };
  // A new session may bring runtime packs the account is entitled to.
  services.start_signed_in_syncs = [](common::AppHandle& handle) {
    // Runs on the caller's thread, so the time it takes is added to the sign-in; only the Linux
    // image sync below is moved off it.
    packs::sync_packs_after_sign_in(handle);
    // Its own task: the sign-in answers without waiting for it. The handle is the application's,
    // which lives until the process ends.
    std::thread([&handle] { computers::linux_image_sync_after_sign_in(handle); }).detach();
  };
  // The host-agent bodies that read the shell's own state.
  services.feature_bodies["host_activity_status"] = [](commands::CommandCall&) -> commands::Answer {
    // The read is given a deadline; its error becomes the command's error.
    auto status = read_shown_activity(agents::activity_read_deadline);
    if (!status) return std::unexpected(status.error());
    return records::activity_status_to_json(std::move(*status));
  };
  services.feature_bodies["apprentice_open_overlay"] = [&app](commands::CommandCall&) -> commands::Answer {
    // Made anew for each call and gone when the body returns. The callbacks let the care code ask
    // for, show and create windows without knowing the shell's type.
    care::CopilotWindowShell windows;
    windows.has_window = [&app](const std::string& label) { return app.has_window(label); };
    windows.show_window = [&app](const std::string& label) { return app.show_window(label); };
    windows.create_window = [&app](const manifest::WindowDefinition& window) { return app.create_window(window); };
    return care::apprentice_open_overlay(windows);
  };
  services.configured_host_id = [] { return service::configured_host_id(); };
  services.effective_host_profile = [] { return service::effective_host_profile(); };
  services.ensure_host_service = [](common::AppHandle&, bool skip_health_check) {
    return service::ensure_host_service(skip_health_check);
  };
  services.feature_bodies["windows_host_preflight"] = [](commands::CommandCall&) -> commands::Answer {
    // The profile is read at the time of the call, so the readiness is judged against the one in
    // force now.
    return records::host_preflight_to_json(service::windows_host_readiness(service::effective_host_profile()));
  };
  // The helpers assign by name, so a name registered twice would silently keep the later body. The
  // names are distinct today, which is why the order of these calls doesn't matter.
  add_voice_bodies(services);
  add_cell_runtime_body(services);
  add_cell_setup_bodies(services);
  add_hosted_backup_bodies(services);
  add_cell_move_bodies(services);
  // The host status reads the Cell runtime and voice the way their own commands report them.
  services.host_status_sources.cell_runtime_status = [] { return cell::cell_runtime_status(); };
  services.host_status_sources.voice_status = [] {
    // Text that can't be read back as JSON becomes an empty value instead of an error, so a voice
    // problem doesn't fail the whole host status.
    auto written = records::WrittenJson::from_text(packs::voice_status_json(packs::voice_status()));
    return written ? *written : records::WrittenJson();
  };
  // IT care keeps the ownership it recorded with the host daemon and records a change in the background.
  services.host_status_sources.record_ownership_if_changed = [](const std::string& ownership) {
    (void)care::record_it_care_ownership_if_changed(ownership);
  };
  // Unlike the voice source, this one reports its failures: a state that can't be read gives the
  // localized message, and a view that can't be written gives a fixed text.
  services.host_status_sources.cell_hosting_state = []() -> std::expected<records::WrittenJson, std::string> {
    auto view = cell::cell_hosting_state();
    if (!view) return std::unexpected(foundation::localize_message(view.error()));
    auto written = records::WrittenJson::from_text(cell::setup_status_json(*view));
    if (!written) return std::unexpected(std::string("write the Cell hosting view"));
    return *written;
  };
  return services;
}

// What the caller set wins, and the shell's parts fill only what is empty; this lets a test
// replace a single service. A new service field set in shell_command_services needs its own line
// here, or it is dropped without notice. Feature bodies are merged as a whole and need none.
InvokeHandler command_dispatcher(AppShell& app, commands::CommandServices services) {
  commands::CommandServices own = shell_command_services(app);
  if (!services.exit_app) services.exit_app = own.exit_app;
  if (!services.rebuild_tray) services.rebuild_tray = own.rebuild_tray;
  if (!services.take_pending_update_check) services.take_pending_update_check = own.take_pending_update_check;
  if (!services.install_native_copy) services.install_native_copy = own.install_native_copy;
  if (!services.start_signed_in_syncs) services.start_signed_in_syncs = own.start_signed_in_syncs;
  if (!services.configured_host_id) services.configured_host_id = own.configured_host_id;
  if (!services.effective_host_profile) services.effective_host_profile = own.effective_host_profile;
  if (!services.ensure_host_service) services.ensure_host_service = own.ensure_host_service;
  // Merged member by member, so a caller may replace one source and keep the other three.
  if (!services.host_status_sources.cell_runtime_status)
    services.host_status_sources.cell_runtime_status = own.host_status_sources.cell_runtime_status;
  if (!services.host_status_sources.voice_status)
    services.host_status_sources.voice_status = own.host_status_sources.voice_status;
  if (!services.host_status_sources.record_ownership_if_changed)
    services.host_status_sources.record_ownership_if_changed = own.host_status_sources.record_ownership_if_changed;
  if (!services.host_status_sources.cell_hosting_state)
    services.host_status_sources.cell_hosting_state = own.host_status_sources.cell_hosting_state;
  // Here the name decides, not whether the body is empty: an entry the caller already has stays
  // untouched.
  for (auto& [name, body] : own.feature_bodies) services.feature_bodies.try_emplace(name, body);
  // Built after the merge because it uses the merged service address and host id lookup; placed in
  // shell_command_services it would miss the caller's replacements.
  if (!services.feature_bodies.contains("take_connect_goal")) {
    // The fallback address serves this body alone; services.service_url itself stays unset.
    auto base = services.service_url ? services.service_url : [] { return clients::default_service_url(); };
    auto configured = services.configured_host_id;
    // Both lookups are captured by copy, since the body outlives this function's services.
    services.feature_bodies["take_connect_goal"] = [base, configured](commands::CommandCall&) {
      return agents::take_connect_goal(
          [] {
            auto goal = take_pending_connect_goal();
            return goal ? std::optional<std::string>(connect_goal_word(*goal)) : std::nullopt;
          },
          [base, configured] {
            // True with a stored session or a configured host id. The session is checked first, so
            // the host id is looked up only when there is none.
            return clients::stored_session_token(base()).has_value() || (configured && configured().has_value());
          });
    };
  }

  // The dispatcher gets the handle both as a reference and as a shared pointer, because this local
  // pointer ends with the function while commands may still be using the handle.
  auto handle = std::make_shared<ShellAppHandle>(app);
  // The bodies are made from the services as they stand now, so every merge step has to come
  // before this line.
  auto dispatcher = std::make_shared<commands::Dispatcher>(*handle, commands::command_bodies(services),
                                                           commands::runtime_task_starter(), handle);
  // Copies of the handler share one dispatcher through the captured pointer; the router makes such
  // copies while a consent dialog is open.
  return [dispatcher](const InvokeRequest& request, Responder responder) {
    commands::Invocation invocation;
    invocation.command = request.command;
    invocation.payload.json = request.args;
    invocation.window_label = request.window_label;
    // The responder is captured by copy, so an asynchronous command can answer after this call has
    // returned, and the original is still there for the rejection below.
    invocation.answer = [responder](bool ok, std::string payload) {
      ok ? responder.resolve(std::move(payload)) : responder.reject(std::move(payload));
    };
    // False means no command has that name. Names match exactly: "HOST_STATUS" gives "Command
    // HOST_STATUS not found", and a trailing space is enough to miss. The invocation has been
    // moved away by then, so the text is made from the request.
    if (!dispatcher->invoke_handler(std::move(invocation))) {
      responder.reject(manifest::command_not_found_text(request.command));
    }
  };
}

}  // namespace quelby::shell
