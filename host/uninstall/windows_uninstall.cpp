/*
 * Decides whether Quelby Host can be removed from this Windows computer, and carries the removal
 * out. A plan is built from facts read through replaceable function objects, and an ordered list
 * of checks turns those facts into one verdict with its text. A run builds the plan afresh under a
 * process-wide lock, saves or parks what it can along a company or a personal road, and then
 * starts a watcher task. The watcher launches the run with administrator rights, and only when
 * that completes does it clear the user's own registrations, start the folder cleanup and exit.
 * The roads and the watcher share process-wide flags: the app-removing mark, which the watcher
 * clears on failure, and the mark of an elevated run still going.
 */
#include "host/uninstall/windows_uninstall.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "quelby/build_settings.hpp"
#include "host/clients/agent_calls.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/login_item.hpp"
#include "host/foundation/managed_policy.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/network/bounded_call.hpp"
#include "host/records/enrollment.hpp"
#include "host/service/daemon_process.hpp"
#include "host/service/path_security.hpp"
#include "host/service/service_control.hpp"
#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/credentials.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process_facts.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "platform/deadline.hpp"

namespace quelby::uninstall {
namespace {

using records::UninstallStage;
using namespace std::chrono_literals;

std::string windows_text(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

// Null stands for the platform's default clock, so a caller may leave the field unset. The
// reference points to an object owned elsewhere.
platform::Clock& clock_or_default(platform::Clock* clock) { return clock != nullptr ? *clock : platform::default_clock(); }

std::string app_identifier() { return std::string(build::app_identifier); }

}  // namespace

// ---- host service state ----------------------------------------------------------------------------

std::string_view host_service_state_name(HostServiceState state) {
  switch (state) {
    case HostServiceState::NotInstalled: return "NotInstalled";
    case HostServiceState::Stopped: return "Stopped";
    case HostServiceState::Active: return "Active";
    // Leaves the switch for the shared return below, so a value outside the enumeration also gets
    // a name instead of running off the end of the function.
    case HostServiceState::Unknown: break;
  }
  return "Unknown";
}

// Only a definite "does not exist" gives NotInstalled. Every other failure gives Unknown, because
// the callers let a removal go on without saving when the service is known to be down, and an
// unreadable service must not pass for that.
HostServiceState host_service_state() {
  auto manager = platform::ServiceManager::connect(platform::manager_access::connect);
  if (!manager) return HostServiceState::Unknown;
  auto service = manager->open_service(service::host_service_name, platform::service_access::query_status);
  if (!service) {
    return service.error().code == platform::service_error::does_not_exist ? HostServiceState::NotInstalled
                                                                           : HostServiceState::Unknown;
  }
  auto status = service->query_status();
  // Deleted between the open and the query: not installed now.
  if (!status && status.error().code == platform::service_error::does_not_exist) return HostServiceState::NotInstalled;
  if (!status) return HostServiceState::Unknown;
  // A service that is starting, stopping or paused counts as Active too; only one that has fully
  // stopped counts as down.
  return status->current_state == platform::ServiceState::stopped ? HostServiceState::Stopped : HostServiceState::Active;
}

// ---- plan and readiness ---------------------------------------------------------------------------

Readiness uninstall_readiness_message(const ReadinessFacts& f) {
  // The checks from here on are ordered and the first match wins, so moving one changes which text
  // the owner sees and sometimes whether removal may start. Unknown is left out of service_down on
  // purpose of the later check: an unanswering service in that state is refused.
  const bool service_down =
      f.service_state == HostServiceState::NotInstalled || f.service_state == HostServiceState::Stopped;
  // Must stand before the plain !installed check: installed is false here as well, and the general
  // text would wrongly call this another copy.
  if (!f.installed && f.uninstaller_unseen) {
    return {false, windows_text("native.windows_uninstall.uninstaller_unseen",
                        "Quelby Host couldn't check its folder in Program Files for its uninstaller (uninstall.exe), so "
                        "it can't remove itself now. Restart this computer and try again.")};
  }
  if (!f.installed && f.uninstaller_missing) {
    return {false, windows_text("native.windows_uninstall.uninstaller_missing",
                        "Quelby Host's uninstaller (uninstall.exe) is missing from its folder in Program Files, so it "
                        "can't remove itself. Install Quelby Host again to repair it, then uninstall.")};
  }
  if (!f.installed) {
    return {false, windows_text("native.windows_uninstall.not_installed",
                        "This copy of Quelby Host isn't the one installed in Program Files, so it can't remove itself.")};
  }
  if (!f.uninstall_allowed) {
    return {false, windows_text("native.uninstall.not_allowed", "Your company doesn't allow removing Quelby Host from this computer.")};
  }
  // Stands before the service and company checks, so workspace data that still needs saving holds
  // the removal back even when the service is down.
  if (f.cell_needs_saving && !f.signed_in) {
    return {false, windows_text("native.linux_uninstall.sign_in_for_cell",
                        "Sign in first so Quelby can safely back up the workspace data kept on this computer.")};
  }
  if (!f.service_answered && !service_down) {
    return {false, windows_text("native.windows_uninstall.service_not_answering",
                        "Quelby Host's service isn't answering, or another Windows account on this computer set it up. "
                        "Sign in to that account, or restart this computer and try again.")};
  }
  // Reached only with the service NotInstalled or Stopped. The answer is ready with a warning, and
  // windows_removal_plan asks for the unsaved confirmation in the same case.
  if (!f.service_answered) {
    return {true, windows_text("native.windows_uninstall.service_down",
                       "Quelby Host's background service isn't running, so Quelby can't save your Agents first. You can "
                       "still finish removing Quelby Host; any Agent computers left here are deleted without saving "
                       "their work.")};
  }
  // Ready here means that the run may begin, not that it is approved: company_road files the
  // request and waits for the decision.
  if (f.company_computer && f.request_reachable) {
    return {true, windows_text("native.uninstall.company_computer",
                       "This is a company computer, so an Admin in your workspace approves removing Quelby Host first.")};
  }
  if (f.company_computer) {
    return {false, windows_text("native.linux_uninstall.company_computer",
                        "This is a company computer. Ask an Owner or Admin in your workspace to remove it in Quelby "
                        "Console; then Uninstall here removes what's left.")};
  }
  // A rejected registration passes this check, so its owner isn't asked to sign in and the next
  // check lets the removal go ahead.
  if (f.enrolled && !f.signed_in && !f.registration_rejected) {
    return {false, windows_text("native.uninstall.sign_in_to_save", "Sign in first so Quelby can save your Agents' memory and pause them.")};
  }
  if (f.enrolled && f.registration_rejected) {
    return {true, windows_text("native.linux_uninstall.registration_rejected",
                       "Quelby no longer accepts this computer's registration. It was removed from its account, or an "
                       "administrator paused it.")};
  }
  if (f.enrolled) {
    return {true, windows_text("native.uninstall.ready",
                       "Ready to back up the workspace data on this computer, pause the Agents here, and remove "
                       "everything Quelby Host manages here.")};
  }
  // Left for a computer whose service answered but gave no host id.
  return {true, windows_text("native.windows_uninstall.not_enrolled",
                     "This computer isn't registered with Quelby, so there are no Agents to save first. Uninstall "
                     "removes what's left.")};
}

// Text for the plan only; nothing is removed here. The * in the task name covers the account SID
// that remove_user_registrations appends to the same prefix.
std::vector<std::string> system_removal_targets() {
  return records::windows_system_removal_targets(
      windows_text("native.windows_uninstall.hyperv_target",
           "Hyper-V Agent computers, the Quelby network switch, its NAT and firewall rules, and downloaded Agent images"),
      foundation::localized_text(foundation::NativeError::coded(
          "native.windows_uninstall.tasks_target", "Task Scheduler: {tasks}",
          {{"tasks", foundation::NativeError::plain("Quelby Vizavuru Dizo *")}})));
}

// The "*." pattern matches what remove_user_registrations deletes: credentials whose names end in
// a dot and the app identifier.
std::vector<std::string> removal_targets() {
  return records::windows_removal_targets(foundation::localized_text(foundation::NativeError::coded(
      "native.windows_uninstall.credentials_target", "Credential Manager: {credentials}",
      {{"credentials", foundation::NativeError::plain("*." + app_identifier())}})));
}

// Tells whether the running program is the installed one by comparing file identities, not path
// text. If the folders, the running path or either identity can't be read, the answer is
// another_copy, which keeps the removal from starting.
InstalledCopy installed_copy() {
  auto paths = service::resolve_host_paths();
  if (!paths) return InstalledCopy::another_copy;
  auto running = service::running_program_path();
  if (!running) return InstalledCopy::another_copy;
  auto mine = service::file_identity(*running);
  auto installed = service::file_identity(paths->install_dir / std::string(service::installed_exe_name));
  if (!mine || !installed || !(*mine == *installed)) return InstalledCopy::another_copy;
  // A look that failed is neither: "missing, install again" would send the owner to repair what may
  // be whole, and "installed" would let a removal start that cannot end with the uninstaller.
  const auto uninstaller = platform::path_type(paths->install_dir / "uninstall.exe");
  if (!uninstaller) return InstalledCopy::uninstaller_unseen;
  // Only a regular file counts as the uninstaller; a folder of that name gives
  // uninstaller_missing.
  return *uninstaller == std::filesystem::file_type::regular ? InstalledCopy::installed
                                                              : InstalledCopy::uninstaller_missing;
}

// Answers true, false or nothing for "couldn't tell". The plan shows the last as present, so the
// three must stay apart.
std::optional<bool> private_network_service_present() {
  // Without the machine's folders there is no sc of this machine to ask.
  auto paths = service::resolve_host_paths();
  if (!paths) return std::nullopt;
  // Run as every service tool is, so that it asks this machine's service manager.
  auto ran = service::run_service_tool(*paths, paths->windows_dir / "System32" / "sc.exe",
                                       {"query", std::string(service::sorvane_service_name)});
  // An sc that could not start, ran out of time or was killed, or failed for another cause (access
  // denied, the service manager unreachable) said nothing about the service.
  if (!ran) return std::nullopt;
  // A query succeeds for a service that exists, whether it runs or is stopped, so this means
  // installed and not running.
  if (ran->exit_status == 0) return true;
  // A failed query is taken for absence only when the output carries this text; the other failures
  // fall through to no answer.
  if (ran->standard_output.find(sc_no_such_service) != std::string::npos) return false;
  return std::nullopt;
}

// The coordinator's word on ownership wins, and the local enrollment is only the fallback. A host
// listed as "person" gives false even if its enrollment reads "approved".
bool is_company_computer(const std::optional<std::string>& token, const std::string& host_id, const PlanSources& sources) {
  std::optional<std::string> ownership;
  if (token) {
    if (auto hosts = sources.hosts(*token)) {
      for (const auto& host : *hosts) {
        // An ownership value other than these two is treated as not given, so the answer then
        // comes from the enrollment.
        if (host.host_id == host_id && host.ownership && (*host.ownership == "workspace" || *host.ownership == "person")) {
          ownership = host.ownership;
          break;
        }
      }
    }
  }
  if (ownership) return *ownership == "workspace";
  auto enrollment = sources.enrollment();
  // All of it must hold: an enrollment that is still pending, or approved with an empty source,
  // doesn't make this a company computer. Neither does having no enrollment to read.
  return enrollment && records::is_known_company_enrollment_state(enrollment->state) && enrollment->state == "approved" &&
         !enrollment->source.empty();
}

// Fills only the functions that are empty, so a caller can replace one source and keep the
// defaults for the rest. windows_removal_plan calls its sources without testing them, so a
// PlanSources has to pass through here or be filled completely first.
PlanSources PlanSources::with_defaults(PlanSources s) {
  if (!s.host_info) s.host_info = [] { return clients::get_host_info(); };
  if (!s.service_state) s.service_state = [] { return host_service_state(); };
  if (!s.session_token) s.session_token = [] { return clients::verified_session_token(clients::default_service_url()); };
  if (!s.host_vms) s.host_vms = [] { return clients::list_host_vms(); };
  if (!s.agents) {
    s.agents = [](const std::string& token, const std::vector<std::string>& names) {
      return clients::list_agents(clients::default_service_url(), token, names);
    };
  }
  if (!s.cell_hosting) s.cell_hosting = settlement_defaults().hosting_state;
  if (!s.hosts) s.hosts = [](const std::string& token) { return clients::list_hosts(clients::default_service_url(), token); };
  if (!s.enrollment) {
    s.enrollment = []() -> std::optional<records::CompanyEnrollment> {
      // With no daemon pipe there is no one to ask, so the answer is "no enrollment" without
      // attempting the call.
      if (!clients::host_daemon_pipe_present()) return std::nullopt;
      return clients::get_enrollment();
    };
  }
  if (!s.request_status) {
    s.request_status = [](std::chrono::milliseconds limit) {
      return clients::request_uninstall_via_service_within(std::nullopt, limit);
    };
  }
  if (!s.host_detail) {
    s.host_detail = [](const std::string& token, const std::string& host_id) {
      return clients::fetch_host_detail(clients::default_service_url(), token, host_id);
    };
  }
  if (!s.controls_allow_uninstall) {
    s.controls_allow_uninstall = []() -> std::optional<bool> {
      auto controls = clients::get_controls();
      // Controls that can't be read give no answer rather than a refusal; the plan then lets the
      // managed policy decide alone.
      if (!controls) return std::nullopt;
      return controls->uninstall_allowed;
    };
  }
  if (!s.policy_allows_uninstall) s.policy_allows_uninstall = [] { return foundation::read_managed_policy().allow_uninstall; };
  // The uninstall:: is needed: inside this member function the bare name would find the
  // PlanSources member instead of the free function.
  if (!s.installed_copy) s.installed_copy = [] { return uninstall::installed_copy(); };
  if (!s.private_network_present) s.private_network_present = [] { return private_network_service_present(); };
  s.decommission = DecommissionServices::with_defaults(std::move(s.decommission));
  return s;
}

namespace {

// A coordinator call that only informs the plan: at most 5 s, late counts as failed.
template <typename T>
std::optional<T> within_plan_limit(std::string_view name, std::function<T()> work) {
  return network::call_within<T>(name, std::move(work), plan_call_limit);
}

}  // namespace

// Gathers the facts, gets the verdict and copies both into the preview. Only an unreadable cell
// hosting state makes it fail; other sources that don't answer weaken the facts instead, for
// example by leaving names or counts out.
std::expected<records::UninstallPreview, std::string> windows_removal_plan(const PlanSources& s) {
  records::UninstallPreview plan;
  ReadinessFacts facts;
  auto info = s.host_info();
  facts.service_answered = info.has_value();
  // An answer from the service already proves that it runs, so the service manager is asked only
  // when there was none.
  facts.service_state = facts.service_answered ? HostServiceState::Active : s.service_state();
  auto token = s.session_token();
  facts.signed_in = token.has_value();
  auto host_id = host_id_from_info(info);
  facts.enrolled = host_id.has_value();

  std::vector<records::Vm> computers;
  // Without an answer the list stays empty and the counts below are 0, whatever computers exist.
  // The unsaved confirmation is required in that case, so the owner is still asked before anything
  // is deleted.
  if (facts.service_answered) {
    if (auto listed = s.host_vms()) computers = std::move(*listed);
  }
  std::map<std::string, std::string> names;
  std::vector<std::string> wanted;
  for (const auto& vm : computers) {
    // Each name is asked for once, in the order first seen: machines for a, b and a again give the
    // list a, b. Machines without an Agent name are passed over.
    if (vm.agent_name && std::find(wanted.begin(), wanted.end(), *vm.agent_name) == wanted.end()) wanted.push_back(*vm.agent_name);
  }
  if (token && !wanted.empty()) {
    // The lambda holds copies of the function, the token and the names, so a call that outlasts
    // its limit doesn't reach into this stack frame.
    auto agents = within_plan_limit<std::expected<std::vector<clients::AccountAgent>, std::string>>(
        "uninstall plan agents", [agents = s.agents, t = *token, wanted] { return agents(t, wanted); });
    // The outer optional tells whether the call ended in time, the inner expected whether it
    // succeeded. Without both, the Agents are classified with no display names and the plan goes
    // on.
    if (agents && *agents) names = agent_display_names(**agents);
  }
  auto classes = classify_agent_computers(computers, host_id, names);
  plan.vm_count = computers.size();
  plan.running_vm_count = static_cast<std::uint64_t>(std::count_if(computers.begin(), computers.end(), [](const records::Vm& vm) {
    // Compared as optionals, so a machine that reports no state counts as not running.
    return vm.vm_state == std::optional<std::string>("running");
  }));
  plan.agents = classes.entries;
  plan.template_count = classes.template_count;
  plan.other_computer_count = classes.other_count;

  auto hosting = s.cell_hosting();
  // Ends the plan: without the hosting state nobody can say whether workspace data would be lost,
  // so no verdict is given.
  if (!hosting) return std::unexpected(foundation::localize_message(std::move(hosting.error())));
  plan.cell_configured = hosting->configured;
  plan.cell_phase = hosting->phase;
  // Names the phases that need no saving, so a phase not known here counts as needing it.
  // Configured with phase "managed" gives false; configured with any phase besides these two gives
  // true.
  facts.cell_needs_saving = hosting->configured && hosting->phase != "not_configured" && hosting->phase != "managed";

  platform::Clock& clock = clock_or_default(s.clock);
  // The check is made only for an enrolled computer without a session; otherwise the && chain ends
  // early and the fact stays false.
  facts.registration_rejected = facts.enrolled && !facts.signed_in && registration_rejected(1, s.decommission, clock);
  auto controls_allow = s.controls_allow_uninstall();
  // Both sides must allow removal. Controls that couldn't be read count as allowing it, and the
  // policy isn't read once the controls have refused.
  facts.uninstall_allowed = controls_allow.value_or(true) && s.policy_allows_uninstall();
  // host_id may be dereferenced only because enrolled is tested first. A rejected registration is
  // never treated as a company computer, so its removal takes the personal road.
  facts.company_computer = facts.enrolled && !facts.registration_rejected && is_company_computer(token, *host_id, s);
  if (facts.company_computer && facts.service_answered) {
    // Asks with a time limit whether a request could be taken. No answer in time, or
    // UninstallFailed, still counts as reachable, because neither says that requests are refused.
    // The remaining answers do say so, and the verdict then sends the owner to an Admin.
    auto answer = s.request_status(plan_call_limit);
    if (!answer) {
      facts.request_reachable = true;
    } else if (auto* status = std::get_if<clients::UninstallAnswered>(&*answer)) {
      facts.request_reachable = true;
      plan.uninstall_request = status->state;
    } else {
      facts.request_reachable = std::holds_alternative<clients::UninstallFailed>(*answer);
    }
  }
  // At most one of the three flags below is set. another_copy sets none of them, which is how the
  // verdict reaches its "isn't the one installed" text.
  const InstalledCopy copy = s.installed_copy();
  facts.installed = copy == InstalledCopy::installed;
  facts.uninstaller_missing = copy == InstalledCopy::uninstaller_missing;
  facts.uninstaller_unseen = copy == InstalledCopy::uninstaller_unseen;
  auto readiness = uninstall_readiness_message(facts);
  plan.ready = readiness.ready;
  plan.detail = readiness.detail;
  plan.signed_in = facts.signed_in;
  plan.enrolled = facts.enrolled;
  // Required whenever work may be deleted without a save: the service is silent, or a personal
  // computer is enrolled with nobody signed in. Signed in with the service answering gives false.
  plan.unsaved_confirmation_required =
      !facts.service_answered || (facts.enrolled && !facts.signed_in && !facts.company_computer);
  // Templates are left out, as they hold no Agent's work. With 3 Agent entries, 1 other computer
  // and 2 templates the count is 4.
  plan.unsaved_computer_count =
      plan.unsaved_confirmation_required ? classes.entries.size() + classes.other_count : 0;
  bool detail_in_time = false;
  // The detail's content isn't used, only whether it arrived in time and without error. It isn't
  // fetched when there are no Agent entries.
  if (facts.signed_in && facts.enrolled && !facts.company_computer && !classes.entries.empty()) {
    auto detail = within_plan_limit<std::expected<nlohmann::json, std::string>>(
        "uninstall plan host detail", [d = s.host_detail, t = *token, id = *host_id] { return d(t, id); });
    detail_in_time = detail && *detail;
  }
  // A company computer counts as saved without a fetch. A personal one counts only if the host
  // detail arrived, so a slow coordinator shows as not saved rather than as a promise.
  plan.memory_saved = !facts.registration_rejected && facts.enrolled && (facts.company_computer || detail_in_time);
  plan.removal_targets = removal_targets();
  // A service that could not be asked about is shown as one the removal takes away: the removal
  // then tells whether it was there, where hiding it would leave the owner believing it never was.
  plan.private_network_installed = s.private_network_present().value_or(true);
  plan.guest_network_installed = false;
  plan.system_removal_targets = system_removal_targets();
  plan.registration_rejected = facts.registration_rejected;
  plan.company_computer = facts.company_computer;
  plan.uninstall_allowed = facts.uninstall_allowed;
  return plan;
}

// ---- the removal run -----------------------------------------------------------------------------

bool confirmation_matches(std::string_view typed) {
  // Surrounding white space and the case of ASCII letters are forgiven, but spacing inside the
  // phrase is not. Only the typed side is lowered, so the constant itself has to stay in lower
  // case.
  return common::ascii_lowercase(foundation::trim_unicode_white_space(typed)) == records::kWindowsConfirmationPhrase;
}

// Fills the nested service sets as well. run_windows_factory_uninstall calls these functions
// without testing them, so they must be in place before it runs.
RunServices RunServices::with_defaults(RunServices s) {
  // The plan, and the watcher further down, take the run's clock only if they have none of their
  // own. This must precede moving s.plan into its defaults.
  if (s.plan.clock == nullptr) s.plan.clock = s.clock;
  s.plan = PlanSources::with_defaults(std::move(s.plan));
  s.decommission = DecommissionServices::with_defaults(std::move(s.decommission));
  s.cell = settlement_defaults(std::move(s.cell));
  if (!s.uninstall_request) {
    s.uninstall_request = [](const std::optional<std::string>& reason) {
      return clients::request_uninstall_via_service(reason);
    };
  }
  if (!s.stop_local_compute) s.stop_local_compute = [] { return uninstall::stop_local_compute(); };
  if (s.watcher.clock == nullptr) s.watcher.clock = s.clock;
  s.watcher = WatcherServices::with_defaults(std::move(s.watcher));
  // Detached, so the run returns its "started" result while the watcher works on. Nothing joins
  // the thread, and its outcome is told through progress events.
  if (!s.start_task) s.start_task = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  return s;
}

namespace {

// A function-local static is built once, on first use, even when threads race for it, and every
// run in the process gets the same mutex.
std::mutex& removal_lock() {
  static std::mutex lock;
  return lock;
}

std::string removal_started_text() {
  return windows_text("native.uninstall.removal_started",
              "Removing the Agent computers, the engine that runs them, the background services, settings, and saved "
              "sign-ins…");
}

std::string approval_prompt_text() {
  return windows_text("native.windows_uninstall.approval_prompt",
              "Windows will ask for an administrator's approval to remove Quelby Host's system services…");
}

std::string confirm_unsaved_text() {
  return windows_text("native.linux_uninstall.confirm_unsaved",
              "Confirm that the Agent computers on this computer will be deleted without saving their work");
}

std::string park_timed_out_text() {
  return windows_text("native.uninstall.park_timed_out", "Timed out waiting for hosted agents to park; local components were kept");
}

// The task outlives this call, so it takes its own copy of the watcher services. The app is
// captured by reference and must live until the watcher ends. The prompt text goes out first, so
// that it is on screen before Windows asks.
void start_watcher(common::AppHandle& app, bool delete_unsaved, const RunServices& s) {
  emit_uninstall_progress(app, UninstallStage::removing_components, approval_prompt_text());
  s.start_task([&app, delete_unsaved, watcher = s.watcher] { watch_elevated_removal(app, delete_unsaved, watcher); });
}

constexpr std::chrono::seconds park_poll{3};
// 600 waits of 3 s make 1800 s, which is 30 minutes of waiting, plus the time the requests
// themselves take.
constexpr int park_max_waits = 600;

// Follows the approved request until the workspace has parked the hosted Agents.
std::expected<void, std::string> wait_for_parking(common::AppHandle& app, const RunServices& s, platform::Clock& clock) {
  emit_uninstall_progress(app, UninstallStage::parking_agents,
                          windows_text("native.uninstall.saving_agents",
                               "Saving each Agent’s memory, then removing their computers from this Mac…"));
  // Only two answers lead to another round: approved but not yet "done", and UninstallFailed,
  // which is treated as passing trouble. All others end the wait at once, for better or worse.
  for (int waits = 0;; ++waits) {
    auto answer = s.uninstall_request(std::nullopt);
    if (auto* status = std::get_if<clients::UninstallAnswered>(&answer)) {
      if (status->state == "approved") {
        if (status->decommission_state == std::optional<std::string>("done")) return {};
      } else if (status->state == "pending") {
        return std::unexpected(windows_text("native.uninstall.request_reopened",
                                    "Quelby couldn't start removing this computer, so the request is waiting for an Admin "
                                    "again. Local components were kept."));
      } else {
        return std::unexpected(foundation::fill_placeholders(
            windows_text("native.uninstall.request_changed",
                 "The request to remove this computer changed to {state}; local components were kept"),
            {{"state", status->state}}));
      }
    } else if (std::holds_alternative<clients::UninstallHostKeyRevoked>(answer)) {
      // The request had been approved before this wait began, so a revoked key is taken as its
      // completion. company_road treats a revocation seen before approval differently.
      return {};
    } else if (!std::holds_alternative<clients::UninstallFailed>(answer)) {
      // Only two alternatives are left at this point, and the second std::get relies on that: any
      // other alternative of the variant would make it throw.
      std::string message = std::holds_alternative<clients::UninstallUnavailable>(answer)
                                ? std::get<clients::UninstallUnavailable>(answer).message
                                : std::get<clients::UninstallNotCompanyComputer>(answer).message;
      return std::unexpected(foundation::fill_placeholders(
          windows_text("native.uninstall.components_kept", "{message} Local components were kept."), {{"message", message}}));
    }
    // Tested after the answer, so the last wait is still followed by a look: 601 requests with 600
    // sleeps between them.
    if (waits >= park_max_waits) return std::unexpected(park_timed_out_text());
    clock.sleep_for(park_poll);
  }
}

std::expected<records::UninstallStartResult, std::string> company_road(common::AppHandle& app, const RemovalRequest& request,
                                                                      const RunServices& s, RemovingClaim& claim,
                                                                      platform::Clock& clock) {
  // Checked before any progress is shown, because without a host id there is no computer to name
  // in a request.
  if (!s.decommission.host_id()) {
    return std::unexpected(windows_text("native.uninstall_request.unavailable",
                                "Quelby couldn't take a request to remove this computer. Try again later, or ask an "
                                "Admin to remove it in Quelby Console."));
  }
  // A stop asked for during an earlier run must not carry over into this one, so the flag is
  // cleared before the new request goes out.
  stop_waiting().exchange(false);
  emit_uninstall_progress(app, UninstallStage::requesting,
                          windows_text("native.uninstall.requesting", "Asking an Admin to approve removing Quelby Host…"));
  // The first call carries a reason value even if the owner gave none, while the polls pass
  // nullopt. Keep that difference: it is what sets the opening request apart from later looks at
  // its state.
  auto first = s.uninstall_request(request.reason.value_or(""));
  auto decision = wait_for_admin_decision(std::move(first), app, [&] { return s.uninstall_request(std::nullopt); }, clock);
  using Kind = ApprovalDecision::Kind;
  switch (decision.kind) {
    // Declined and stopped come back as results with false, not as errors: the request did its
    // work and the owner only needs to be told how it ended.
    case Kind::declined: {
      auto declined = windows_text("native.uninstall.admin_declined", "An Admin kept this computer in the workspace.");
      emit_uninstall_progress(app, UninstallStage::declined, declined);
      return records::UninstallStartResult{false, "declined", declined};
    }
    case Kind::stopped:
      return records::UninstallStartResult{
          false, "stopped_waiting",
          windows_text("native.uninstall.stopped_waiting",
               "You stopped waiting. Your request stays with your Admins; if one approves it, open Uninstall again to "
               "finish removing Quelby Host.")};
    case Kind::revoked:
      // Tells two endings apart: the registration is no longer accepted, or the request's fate
      // can't be confirmed. Both return before the claim and before any local step.
      if (registration_rejected(2, s.decommission, clock)) {
        return std::unexpected(windows_text("native.linux_uninstall.registration_rejected",
                                    "Quelby no longer accepts this computer's registration. It was removed from its "
                                    "account, or an administrator paused it."));
      }
      return std::unexpected(windows_text("native.uninstall.request_unconfirmed",
                                  "Quelby couldn't confirm what happened to the request. Try again; nothing has been "
                                  "removed."));
    case Kind::failed: return std::unexpected(decision.text);
    case Kind::approved: break;
  }
  // Claimed only after approval, so waiting for an Admin doesn't mark the program as being
  // removed, and the endings above leave nothing to undo.
  claim.claim();
  emit_uninstall_progress(app, UninstallStage::approved,
                          windows_text("native.uninstall.approved",
                               "An Admin approved removing Quelby Host. Saving the Agents' memory and pausing them…"));
  // Workspace data comes first. If it can't be settled, the run returns with compute still
  // running, the Agents not waited for and the computer still enrolled.
  if (auto settled = settle_cell_for_uninstall(app, s.cell); !settled) return std::unexpected(settled.error());
  emit_uninstall_progress(app, UninstallStage::stopping_compute,
                          windows_text("native.uninstall.stopping_compute", "Stopping local training and private model inference…"));
  if (auto stopped = s.stop_local_compute(); !stopped) return std::unexpected(stopped.error());
  // The decision may already report the workspace's side as done; then there is nothing to poll
  // for.
  if (!decision.decommission_done) {
    if (auto parked = wait_for_parking(app, s, clock); !parked) return std::unexpected(parked.error());
  }
  // Comes after parking, so that a failed wait leaves the computer enrolled, and before the
  // watcher, because an elevated run that finds the computer still registered ends with code 3 and
  // keeps the Agent computers.
  if (auto unenrolled = s.decommission.unenroll(); !unenrolled) return std::unexpected(unenrolled.error());
  // delete_unsaved is false because the Agents were parked through the workspace, so the elevated
  // run gets no leave to delete unsaved work.
  start_watcher(app, false, s);
  // Released only once the watcher has been started. From then on the watcher answers for the
  // app-removing mark and clears it if the elevated run fails.
  claim.release();
  return records::UninstallStartResult{true, "started", removal_started_text()};
}

std::expected<records::UninstallStartResult, std::string> personal_road(common::AppHandle& app, const RemovalRequest& request,
                                                                       const records::UninstallPreview& plan,
                                                                       const RunServices& s, RemovingClaim& claim,
                                                                       platform::Clock& clock) {
  // The refusal comes before the claim and before any step, so the owner can confirm and start
  // again with nothing changed.
  if (plan.unsaved_confirmation_required && !request.delete_unsaved) return std::unexpected(confirm_unsaved_text());
  // Asked anew rather than taken from the plan, since the service may have stopped or come back in
  // between.
  const bool service_answered = s.plan.host_info().has_value();
  if (!service_answered) {
    auto state = s.plan.service_state();
    // Only a service known to be stopped or not installed may be gone around. Active means that it
    // runs but won't answer, and Unknown may mean the same.
    if (state == HostServiceState::Active || state == HostServiceState::Unknown) {
      return std::unexpected(windows_text("native.windows_uninstall.service_not_answering",
                                  "Quelby Host's service isn't answering, or another Windows account on this computer "
                                  "set it up. Sign in to that account, or restart this computer and try again."));
    }
    // Not a repeat of the first check: if the service stopped after the plan was made, the plan
    // didn't ask for this confirmation, yet now nothing can be saved.
    if (!request.delete_unsaved) return std::unexpected(confirm_unsaved_text());
  }
  claim.claim();
  if (auto settled = settle_cell_for_uninstall(app, s.cell); !settled) return std::unexpected(settled.error());
  // Stopping compute and decommissioning need a service that answers. Without one the run goes
  // straight to the watcher, with delete_unsaved known to be true from the check above.
  if (service_answered) {
    emit_uninstall_progress(app, UninstallStage::stopping_compute,
                            windows_text("native.uninstall.stopping_compute", "Stopping local training and private model inference…"));
    if (auto stopped = s.stop_local_compute(); !stopped) return std::unexpected(stopped.error());
    if (auto done = decommission_host(app, request.delete_unsaved, s.decommission, clock); !done) {
      return std::unexpected(done.error());
    }
  }
  start_watcher(app, request.delete_unsaved, s);
  claim.release();
  return records::UninstallStartResult{true, "started", removal_started_text()};
}

}  // namespace

std::expected<records::UninstallStartResult, std::string> run_windows_factory_uninstall(common::AppHandle& app,
                                                                                       const RemovalRequest& request,
                                                                                       const RunServices& s) {
  // Held for the whole run, the wait for an Admin included, so a second call blocks here until the
  // first returns.
  std::lock_guard lock(removal_lock());
  platform::Clock& clock = clock_or_default(s.clock);
  // The lock is free again once the watcher has been started, and it is this flag that turns away
  // a second run while the watcher works.
  if (app_removing().load()) {
    return std::unexpected(windows_text("native.uninstall.already_removing", "Quelby Host is already being removed"));
  }
  // Checked before the plan, which makes calls to the service and the coordinator that a mistyped
  // phrase shouldn't cost.
  if (!confirmation_matches(request.confirmation)) {
    return std::unexpected(foundation::fill_placeholders(windows_text("native.uninstall.type_to_confirm", "Type \"{phrase}\" to confirm"),
                                                         {{"phrase", std::string(records::kWindowsConfirmationPhrase)}}));
  }
  // Built again here instead of relying on a preview shown earlier, since sign-in, service and
  // policy may have changed since then.
  auto plan = windows_removal_plan(s.plan);
  if (!plan) return std::unexpected(plan.error());
  // Checked ahead of ready because the verdict reports installation trouble first: on a copy that
  // isn't installed and isn't allowed to be removed, the owner hears about the company's rule.
  if (!plan->uninstall_allowed) {
    return std::unexpected(windows_text("native.uninstall.not_allowed", "Your company doesn't allow removing Quelby Host from this computer."));
  }
  if (!plan->ready) return std::unexpected(plan->detail);
  // Only created here; nothing is claimed until the chosen road has passed its own refusals.
  RemovingClaim claim;
  if (plan->company_computer) return company_road(app, request, s, claim, clock);
  return personal_road(app, request, *plan, s, claim, clock);
}

// ---- the removal watcher ---------------------------------------------------------------------------

std::string removal_left_message(const service::Leftovers& left) {
  return foundation::localized_text(foundation::NativeError::coded(
      "native.windows_uninstall.removal_left",
      "Removal stopped before it finished, and these are still here: {left}. Open Uninstall again to finish.",
      {{"left", service::leftovers_list(left)}}));
}

// Turns a run that didn't complete into a sentence for the owner. A completed run gives an empty
// text; watch_elevated_removal handles that kind before it gets here.
std::string windows_removal_message(const service::ElevatedRunResult& outcome) {
  using Kind = service::ElevatedRunResult::Kind;
  switch (outcome.kind) {
    case Kind::declined:
      return windows_text("native.windows_uninstall.no_approval",
                  "Windows didn't get an administrator's approval, so Quelby Host's system parts are still here. Open "
                  "Uninstall again to finish.");
    // Localized whole, so that a right-to-left sentence isolates the English cause and the log's path.
    case Kind::launch_failed:
      return foundation::localized_text(foundation::NativeError::coded(
          "native.windows_uninstall.launch_failed",
          "Couldn't ask Windows for an administrator's approval ({error}). Open Uninstall again to finish.",
          {{"error", foundation::NativeError::plain(outcome.text)}}));
    case Kind::exited:
      if (outcome.exit_code == 3) {
        return windows_text("native.windows_uninstall.still_enrolled",
                    "This computer is still registered with Quelby, so its Agent computers were kept. Sign in and open "
                    "Uninstall again so Quelby can save your Agents first.");
      }
      // The code is shown as a signed 32-bit number, so 0xC0000005 reads -1073741819.
      return foundation::localized_text(foundation::NativeError::coded(
          "native.windows_uninstall.removal_stopped",
          "Removal stopped (error {code}). Open Uninstall again to finish. Details: {log}.",
          {{"code", foundation::NativeError::plain(std::to_string(static_cast<std::int32_t>(outcome.exit_code)))},
           {"log", foundation::NativeError::plain(outcome.log_path.string())}}));
    case Kind::end_unknown:
      // The removal may have done its work or not: said as not known, with why, and what the owner can
      // do. Localized whole, so that a right-to-left sentence isolates the English details.
      return foundation::localized_text(foundation::NativeError::coded(
          "native.linux_uninstall.removal_stopped_unknown",
          "Couldn't tell whether the removal finished. If Quelby Host's system parts are still here, open "
          "Uninstall again to finish. Details: {command}.",
          {{"command", foundation::NativeError::plain(service::elevated_end_details(outcome))}}));
    case Kind::completed: break;
  }
  return {};
}

// Removes what belongs to the signed-in user: credentials, the login item and the scheduled task.
// No failed step stops the next one. The list returned names what is still there or couldn't be
// checked, and an empty list means that nothing was found left.
service::Leftovers remove_user_registrations() {
  using foundation::NativeError;
  service::Leftovers left;
  (void)clients::clear_stored_credentials(clients::default_service_url());
  const std::string suffix = "." + app_identifier();
  // The name must be longer than the suffix, so a credential named just by a dot and the
  // identifier isn't taken for ours.
  auto ours = [&](const std::string& name) { return name.size() > suffix.size() && name.ends_with(suffix); };
  if (auto all = platform::enumerate_credentials()) {
    for (const auto& credential : *all) {
      if (ours(credential.target_name)) (void)platform::delete_credential(credential.target_name);
    }
  }
  // The delete results above are dropped because this second listing decides: whatever still
  // carries the suffix is left behind, for whatever reason.
  auto again = platform::enumerate_credentials();
  if (again) {
    for (const auto& credential : *again) {
      if (ours(credential.target_name)) left.push_back(service::left_credential(credential.target_name));
    }
  } else if (again.error().code != platform::win_error::not_found) {
    left.push_back(service::left_credentials_unreadable(NativeError::plain(again.error().text())));
  }
  // A file that does not open tells no name: whether it is one of ours is not known, so it is said
  // rather than taken for nothing saved.
  if (auto unreadable = platform::unreadable_credential_files()) {
    for (const auto& file : *unreadable)
      left.push_back(service::left_credential_file(file.path, NativeError::plain(file.error.text())));
  }
  // The result of the write isn't used either; the read on the next line tells whether the item is
  // still there, even when the program's path couldn't be found.
  if (auto exe = foundation::current_exe_path()) (void)foundation::write_login_item(false, *exe);
  if (foundation::read_login_item()) left.push_back(service::left_open_at_login());
  // The SID makes the name this account's own, so the tasks of other Windows accounts are neither
  // ended nor deleted.
  const std::string task = "Quelby Vizavuru Dizo " + platform::current_account_sid();
  if (auto paths = service::resolve_host_paths()) {
    const auto schtasks = paths->windows_dir / "System32" / "schtasks.exe";
    // The tool keeps the machine it runs on (an empty environment would have it look at another
    // machine's tasks, find none there, and the task be told gone).
    const auto ended = service::run_service_tool(*paths, schtasks, {"/End", "/TN", task});
    // A delete does not end the task's run: a supervisor the end left going runs on without its
    // task, said among what is left.
    if (auto failed = service::task_end_failure(schtasks, task, ended))
      left.push_back(service::left_task_running(task, NativeError::plain(*failed)));
    // Comes after /End, which finds the task by its name and couldn't once it was deleted. /F
    // keeps schtasks from asking for a confirmation that nobody could give.
    const auto deleted = service::run_service_tool(*paths, schtasks, {"/Delete", "/TN", task, "/F"});
    // A task left would start the supervisor again at the next sign-in: said among what is left.
    if (auto failed = service::task_delete_failure(schtasks, deleted))
      left.push_back(service::left_task(task, NativeError::plain(*failed)));
  }
  return left;
}

// Starts a separate process that waits for this app to exit before the folders go. Success means
// that the process was started or that there was nothing to remove, not that the folders are gone.
std::expected<void, std::string> start_user_data_cleanup() {
  // A known folder that Windows can't name is left out; the others are still cleaned.
  std::vector<std::filesystem::path> candidates;
  if (auto local = platform::known_folder_path(platform::KnownFolder::LocalAppData)) candidates.push_back(*local / app_identifier());
  if (auto roaming = platform::known_folder_path(platform::KnownFolder::RoamingAppData)) candidates.push_back(*roaming / app_identifier());
  if (auto profile = platform::known_folder_path(platform::KnownFolder::Profile)) candidates.push_back(*profile / ".k2k");
  std::string remove;
  for (const auto& path : candidates) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    // A data folder that cannot be looked at may well be there: the cleanup does not start, and the
    // owner is told which folder and why, rather than told the data went.
    if (ec && status.type() != std::filesystem::file_type::not_found)
      return std::unexpected(path.string() + " could not be looked at: " +
                             platform::os_error_from_errno(ec.value()).text());
    // A link is never followed into someone else's folder: it stays.
    if (!std::filesystem::is_directory(status)) continue;
    // The bar separates the paths in QUELBY_REMOVE, so a path such as C:\a|b would read as two. It
    // is skipped rather than split.
    if (path.string().find('|') != std::string::npos) continue;
    if (!remove.empty()) remove += "|";
    remove += path.string();
  }
  // Nothing to delete counts as success, and no process is started.
  if (remove.empty()) return {};
  auto paths = service::resolve_host_paths();
  if (!paths) return std::unexpected(paths.error().text);
  std::error_code temp_error;
  std::filesystem::path temp = platform::environment_temporary_folder();
  // A temporary folder taken from the environment may be gone or not be a folder; the Windows Temp
  // folder then takes its place.
  if (!std::filesystem::is_directory(temp, temp_error) || temp_error) temp = paths->windows_dir / "Temp";
  // The folders and this process's id travel as environment values, so no path has to be quoted on
  // a command line.
  auto env = service::run_powershell_command(paths->windows_dir, temp,
                                             {{"QUELBY_REMOVE", remove},
                                              {"QUELBY_APP_PID", std::to_string(platform::this_process_id_as_proc_shows_it())}});
  auto started = service::app_exit_wait_command(paths->windows_dir, env, service::detached_script_flags);
  // Tried only when the first set of flags was refused. If both fail, the error reported is the
  // one from this second try.
  if (!started) started = service::app_exit_wait_command(paths->windows_dir, env, service::detached_script_flags_fallback);
  if (!started) return std::unexpected(started.error().text());
  return {};
}

WatcherServices WatcherServices::with_defaults(WatcherServices s) {
  if (!s.launch) s.launch = [](pid_t pid, bool delete_unsaved) { return service::run_factory_uninstall_elevated(pid, delete_unsaved); };
  // The default never returns. A replacement may, so watch_elevated_removal returns by itself
  // right after calling it.
  if (!s.exit_app) s.exit_app = [](int code) { std::exit(code); };
  if (!s.remove_user_registrations) s.remove_user_registrations = [] { return uninstall::remove_user_registrations(); };
  if (!s.start_user_data_cleanup) s.start_user_data_cleanup = [] { return uninstall::start_user_data_cleanup(); };
  if (!s.read_left_by_removal) {
    s.read_left_by_removal = [] {
      auto paths = service::resolve_host_paths();
      // Without the host's folders the list is empty, and the watcher then falls back to the
      // message built from the exit code.
      return paths ? service::read_removal_leftovers(paths->install_dir) : service::Leftovers{};
    };
  }
  return s;
}

namespace {

std::string factory_uninstall_log_text() {
  auto paths = service::resolve_host_paths();
  // The bare file name stands in when the folders can't be found, so the message still names a
  // log.
  return paths ? (paths->state_dir / "logs" / "factory-uninstall.log").string() : std::string("factory-uninstall.log");
}

// What the watcher waited for, and where the run writes what it did.
std::string elevated_run_overdue_text(std::chrono::milliseconds limit, bool earlier_run) {
  // No wait took place in this case, so the text gives no minutes and asks for a restart of
  // Windows, which ends the earlier run.
  if (earlier_run) {
    return foundation::localized_text(foundation::NativeError::coded(
        "native.windows_uninstall.earlier_removal_running",
        "An earlier removal with administrator rights (--factory-uninstall) is still running, so no other was "
        "started. Restart Windows, then open Uninstall again to finish. Details: {log}.",
        {{"log", foundation::NativeError::plain(factory_uninstall_log_text())}}));
  }
  // Rounded up, so a limit of 90 s is told as 2 min and never as less than was waited.
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(limit).count();
  return foundation::localized_text(foundation::NativeError::coded(
      "native.windows_uninstall.removal_overdue",
      "Quelby Host waited {minutes} min for its removal with administrator rights (--factory-uninstall), and it "
      "hasn't ended. Open Uninstall again to finish. Details: {log}.",
      {{"minutes", foundation::NativeError::plain(std::to_string(minutes))},
       {"log", foundation::NativeError::plain(factory_uninstall_log_text())}}));
}

}  // namespace

// Kept apart from the app-removing mark because the two part ways when a run is overdue: that mark
// is cleared so the owner can go on, while this one stays true until the run itself ends.
std::atomic<bool>& elevated_run_going() {
  static std::atomic<bool> going{false};
  return going;
}

namespace {

// An exception leaving a thread's function would end the whole process, and the waiter would never
// see an outcome. Each one becomes launch_failed instead.
service::ElevatedRunResult guarded_launch(const ElevatedLaunch& launch, pid_t pid, bool delete_unsaved) {
  try {
    return launch(pid, delete_unsaved);
  } catch (const std::exception& failure) {
    return {service::ElevatedRunResult::Kind::launch_failed, failure.what(), {}, 0};
  } catch (...) {
    return {service::ElevatedRunResult::Kind::launch_failed, "the elevated start broke down", {}, 0};
  }
}

// The run's outcome, waited for on a thread of its own and only so long: a run that never ends (a
// tool that hangs, something that waits for ever) must not leave the program "being removed" for
// good. None when it is still going at the limit, or when an earlier one still goes (`earlier`),
// which is not started a second time.
std::optional<service::ElevatedRunResult> run_elevated_within(const ElevatedLaunch& launch, pid_t pid,
                                                              bool delete_unsaved, std::chrono::milliseconds limit,
                                                              bool& earlier) {
  bool idle = false;
  // Test and set in one step, so of two callers at the same time only one starts a run. On failure
  // the exchange writes true into idle, which isn't read again.
  earlier = !elevated_run_going().compare_exchange_strong(idle, true);
  if (earlier) return std::nullopt;
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::optional<service::ElevatedRunResult> outcome;
  };
  // Owned by both the waiter and the thread: the waiter may leave at the limit, and the thread
  // still needs the lock and the slot when its run ends later.
  auto shared = std::make_shared<Shared>();
  try {
    // Everything is captured by value. launch is a reference in this function, and the thread may
    // outlast the function.
    std::thread([shared, launch, pid, delete_unsaved] {
      auto outcome = guarded_launch(launch, pid, delete_unsaved);
      std::lock_guard held(shared->lock);
      shared->outcome = std::move(outcome);
      // Cleared before the waiter can see the outcome, so that a rerun right after is not refused.
      elevated_run_going().store(false);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& failure) {
    // No thread came into being to clear the flag, so it is cleared here; otherwise every later
    // removal would be refused as already going.
    elevated_run_going().store(false);
    return service::ElevatedRunResult{service::ElevatedRunResult::Kind::launch_failed, failure.what(), {}, 0};
  }
  std::unique_lock held(shared->lock);
  // The predicate is tested before the first wait, so an outcome stored earlier isn't missed, and
  // a wake-up without an outcome keeps waiting until the deadline.
  if (!shared->done.wait_until(held, platform::deadline_after(limit), [&] { return shared->outcome.has_value(); })) return std::nullopt;
  return std::move(shared->outcome);
}

}  // namespace

// Runs after the road has returned, so progress events are its only way to reach the owner. Every
// failed ending clears the app-removing mark so that Uninstall can be started again. The completed
// ending leaves it set, as the process is about to exit.
void watch_elevated_removal(common::AppHandle& app, bool delete_unsaved, const WatcherServices& s) {
  // As /proc shows this process: the elevated removal looks it up there (its image, whether it runs).
  const pid_t pid = platform::this_process_id_as_proc_shows_it();
  // A limit of zero or less stands for the default elevated_run_limit.
  const auto limit = s.run_limit.count() > 0 ? s.run_limit : std::chrono::milliseconds(elevated_run_limit);
  bool earlier_run = false;
  auto waited = run_elevated_within(s.launch, pid, delete_unsaved, limit, earlier_run);
  // The run isn't stopped, only no longer waited for, and it may still finish. User registrations
  // and data folders stay untouched, and a retry made while it goes on gets the text about an
  // earlier removal.
  if (!waited) {
    app_removing().exchange(false);
    emit_uninstall_progress(app, UninstallStage::failed, elevated_run_overdue_text(limit, earlier_run));
    return;
  }
  const service::ElevatedRunResult outcome = std::move(*waited);
  if (outcome.kind == service::ElevatedRunResult::Kind::completed) {
    // Set before the user's own parts are dealt with: the elevated removal is done, whatever the
    // next steps leave behind.
    removal_finished().exchange(true);
    // What stays behind is told to the owner, in their language, and the log rather than passed
    // over in silence.
    service::Leftovers left = s.remove_user_registrations();
    // A cleanup that doesn't start is added to the leftovers and doesn't turn the outcome into a
    // failure; the stage shown is still removed.
    if (auto cleanup = s.start_user_data_cleanup(); !cleanup) {
      std::cerr << "factory uninstall: couldn't start the folder cleanup: " << platform::outside_text(cleanup.error())
                << std::endl;
      left.push_back(service::left_cleanup_not_started(foundation::NativeError::plain(cleanup.error())));
    }
    // The seconds come from the same constant as the sleep below, so the text and the real delay
    // can't drift apart.
    std::string detail = foundation::fill_placeholders(
        windows_text("native.windows_uninstall.window_closes",
             "This window closes in {seconds} seconds, then Windows removes the Quelby Host app."),
        {{"seconds", std::to_string(window_close_delay.count())}});
    if (!left.empty()) {
      std::cerr << "factory uninstall: left behind: " << platform::outside_text(service::leftovers_logged(left))
                << std::endl;
      detail += " " + foundation::localized_text(foundation::NativeError::coded(
                          "native.windows_uninstall.left_behind",
                          "Not everything was removed: {left}. You can remove what's left yourself in Windows, or "
                          "install Quelby Host again and uninstall it once more.",
                          {{"left", service::leftovers_list(left)}}));
    }
    emit_uninstall_progress(app, UninstallStage::removed, std::move(detail));
    // Gives the owner time to read the final text, since the exit that follows closes the window.
    clock_or_default(s.clock).sleep_for(window_close_delay);
    s.exit_app(0);
    return;
  }
  // Cleared before the failure is shown, so an owner who reacts to the message at once isn't told
  // that a removal is already going on.
  app_removing().exchange(false);
  // This exit code says that parts were left. When their list can be read the message names them;
  // an empty list falls through to the general text with the code and the log.
  if (outcome.kind == service::ElevatedRunResult::Kind::exited && outcome.exit_code == removal_exit_left) {
    if (service::Leftovers left = s.read_left_by_removal(); !left.empty()) {
      std::cerr << "factory uninstall: the removal with administrator rights ended with " << outcome.exit_code
                << "; its log: " << platform::outside_text(outcome.log_path.string()) << std::endl;
      emit_uninstall_progress(app, UninstallStage::failed, removal_left_message(left));
      return;
    }
  }
  emit_uninstall_progress(app, UninstallStage::failed, windows_removal_message(outcome));
}

}  // namespace quelby::uninstall
