/*
 * Moves a Cell onto this host through an election run by the coordinator, and tells callers how
 * far that move has come. A start takes the setup lock, clears up leftovers, picks a plan from the
 * stored setup state and carries it out. The election path then installs runtime and supervisor,
 * passes two transfer stages, cuts over and activates the Cell, storing its phase along the way.
 * Outside effects of the move go through a set of replaceable functions whose empty slots get
 * defaults. Errors travel as NativeError inside and become localized text at the two commands.
 */
#include "host/cell/cell_setup.hpp"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/cell/assignment_verification.hpp"
#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_keys.hpp"
#include "host/cell/cell_runtime.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/managed_return.hpp"
#include "host/cell/readiness_proof.hpp"
#include "host/cell/served_cell_replacement.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/records/cell_assignment.hpp"
#include "host/records/cell_migration.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/cell_private_paths.hpp"
#include "platform/files.hpp"

namespace quelby::cell {

using foundation::NativeError;
using records::CellSetupState;

// ---- one move at a time -------------------------------------------------------------------------

namespace {

// Shared by the whole process. Ownership is the `held` flag, not a locked mutex: a std::mutex must
// be unlocked by the thread that locked it, while a guard can be moved and destroyed on another
// thread. The mutex covers just the short reads and writes of the two fields.
struct SetupLockState {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::thread::id holder;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so the state exists however early a guard is asked for.
SetupLockState& setup_lock_state() {
  static SetupLockState state;
  return state;
}

}  // namespace

// Takes both marks of ownership out of the source. With `held_` false there, the source's
// destructor returns at once and the lock is released a single time, by the guard that was moved
// to.
CellSetupGuard::CellSetupGuard(CellSetupGuard&& other) noexcept
    : held_(std::exchange(other.held_, false)), folder_lock_(std::exchange(other.folder_lock_, std::nullopt)) {}

// A guard that was moved from, or that never got the lock, has nothing to release. Otherwise the
// folder lock goes first and the flag of this process second, the reverse of the order in which
// they were taken.
CellSetupGuard::~CellSetupGuard() {
  if (!held_) return;
  folder_lock_.reset();  // the other processes' wait ends first
  auto& s = setup_lock_state();
  {
    std::lock_guard lock(s.mutex);
    s.held = false;
    // A default thread id belongs to no running thread, so the re-entry check cannot match a past
    // holder.
    s.holder = {};
  }
  // One waiter is enough to wake, since a single thread can take the lock. The mutex is already
  // free here, so the woken thread need not block on it again.
  s.released.notify_one();
}

// Takes the lock in two layers: first the flag among this process's threads, then the folder lock
// among processes. It blocks while another thread holds the flag. The same thread asking twice
// gets an error instead, because it would wait for a release that it alone could bring about.
std::expected<CellSetupGuard, NativeError> lock_cell_setup() {
  auto& s = setup_lock_state();
  std::unique_lock lock(s.mutex);
  if (s.held && s.holder == std::this_thread::get_id())
    return std::unexpected(NativeError::coded("native.cell_setup.lock_reentered",
                                              "Vizavuru Dizo setup is already running in this step"));
  // The predicate is tested again after every wake-up, so a spurious one, or another thread
  // getting in first, just leads back to waiting.
  s.released.wait(lock, [&] { return !s.held; });
  s.held = true;
  s.holder = std::this_thread::get_id();
  // From here the guard owns the flag, so each early return below releases it through the
  // destructor. A plain flag without the guard would stay set after a failure and block later
  // moves.
  CellSetupGuard guard;
  guard.held_ = true;
  // Must come before anything that can return: the guard's destructor locks this same mutex and
  // would otherwise hang on it. It also keeps other threads able to reach the re-entry check while
  // this one waits for the folder.
  lock.unlock();
  // Then the other processes of this account: the cells folder itself is locked, so the lock
  // leaves no file of its own behind and takes no space.
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  // The folder is itself the lock object, so it has to exist before it can be locked, even on a
  // host that has never held a Cell.
  if (auto folder = records::ensure_private_dir(*root); !folder) return std::unexpected(folder.error());
  auto locked = platform::FileLock::acquire_folder(*root);
  if (!locked) return std::unexpected(NativeError::plain("lock Vizavuru Dizo setup: " + locked.error().text()));
  guard.folder_lock_.emplace(std::move(*locked));
  return guard;
}

// The same lock behind an untyped handle, for callers that need not know the guard's type.
// make_shared remembers how to destroy the guard, so the lock is released when the last copy of
// the pointer goes.
std::expected<std::shared_ptr<void>, NativeError> hold_cell_setup() {
  auto guard = lock_cell_setup();
  if (!guard) return std::unexpected(guard.error());
  return std::make_shared<CellSetupGuard>(std::move(*guard));
}

// Runs `work` on a thread of its own and blocks until it ends, turning an escaped exception into
// an error named after the step: "restart" gives native.cell_setup.restart_task_failed. `work`
// must not call this function again, since the turn is still taken. Nor may it take the setup lock
// while the caller holds it: the worker has another thread id, so it would wait forever instead of
// getting the re-entry error.
std::expected<void, NativeError> run_setup_task(std::string_view step,
                                                const std::function<std::expected<void, NativeError>()>& work) {
  static std::mutex one_task_at_a_time;
  std::lock_guard turn(one_task_at_a_time);
  std::expected<void, NativeError> outcome;
  std::optional<std::string> task_failure;
  std::thread worker([&] {
    // An exception that leaves a std::thread's function ends the whole process, so both kinds are
    // caught here and carried over as text.
    try {
      outcome = work();
    } catch (const std::exception& e) {
      task_failure = e.what();
    } catch (...) {
      task_failure = "the task stopped without a result";
    }
  });
  // The join makes the worker's writes to `outcome` and `task_failure` visible here, and it keeps
  // the captured references valid for as long as the worker runs.
  worker.join();
  if (!task_failure) return outcome;
  return std::unexpected(NativeError::coded("native.cell_setup." + std::string(step) + "_task_failed",
                                            "Vizavuru Dizo " + std::string(step) + " task failed: {error}",
                                            {{"error", NativeError::plain(*task_failure)}}));
}

// ---- coordinator calls ----------------------------------------------------------------------------

namespace {

// The action that names a failed exchange whose request gave none, by its target.
std::string coordinator_action(const records::CellCoordinatorRequest& request) {
  const std::string& t = request.target;
  const bool post = request.method == "POST";
  if (t == "/me/cell-backups") return post ? "prepare hosted Cell backup" : "list hosted Cell backups";
  // Both ends are tested, so another target below /me/cell-backups/ falls through to the general
  // wording at the bottom.
  if (t.starts_with("/me/cell-backups/") && t.ends_with("/complete")) return "verify hosted Cell backup";
  if (t == "/me/cell-hosting/managed") return "prepare managed Vizavuru Dizo return";
  if (t.starts_with("/me/cell-hosting/managed/")) return "advance managed Vizavuru Dizo return";
  if (t == "/me/cell-hosting/recoveries") return "prepare Vizavuru Dizo recovery";
  if (t.starts_with("/me/cell-hosting/recoveries/")) return "advance Vizavuru Dizo recovery";
  return "request Vudedo";
}

}  // namespace

// The returned function owns its copies of base and token, so it can outlive the arguments. An
// error from it means that the exchange itself failed. An HTTP refusal comes back as an ordinary
// answer with its status, which the caller has to judge.
records::CellCoordinatorCall cell_coordinator_call(std::string base, std::string token) {
  return [base = std::move(base), token = std::move(token)](const records::CellCoordinatorRequest& request)
             -> std::expected<records::CellCoordinatorAnswer, NativeError> {
    clients::HttpRequest http;
    http.method = request.method;
    http.url = base + request.target;
    http.bearer = token;
    if (request.json_body) {
      http.body = *request.json_body;
      http.json_body = true;
    } else if (request.method != "GET") {
      // A request without a body still says so: "Content-Length: 0", as a bearer empty POST does.
      http.body = std::string();
    }
    http.connect_timeout = coordinator_connect_limit;
    http.stall_limit = coordinator_stall_limit;
    auto answer = clients::coordinator_client().send(http);
    // The request's own action names the failure when it has one; otherwise the target decides the
    // wording.
    if (!answer) return std::unexpected(NativeError::plain(foundation::transport_error(request.action.empty() ? coordinator_action(request) : request.action, answer.error())));
    return records::CellCoordinatorAnswer{answer->status, std::move(answer->body), http.url};
  };
}

// ---- the hosting view ------------------------------------------------------------------------------

bool runtime_update_available(const std::optional<records::TargetState>& target, bool config_missing) {
  // These three attention values come first: they report an update whatever mode the target was
  // last in and whether or not the configuration loads.
  if (target && target->attention &&
      (*target->attention == "floor_crossing" || *target->attention == "below_build_floor" ||
       *target->attention == "host_update_required"))
    return true;
  // A readable record whose last mode is known and not "paused" answers no, even when the
  // configuration is missing. With no record, an unreadable one, an empty mode or "paused", the
  // missing configuration alone decides.
  if (target && !target->unreadable && !target->last_mode.empty() && target->last_mode != "paused") return false;
  return config_missing;
}

// Builds the view from the stored setup state and adds what the supervisor says when it answers.
// `sources` can replace the two supervisor reads; an empty slot means the real one. A setup state
// that cannot be read is an error, while a silent supervisor is not.
std::expected<CellHostingStatus, NativeError> cell_hosting_state(const CellHostingSources& sources) {
  auto state = records::load_setup_state();
  if (!state) return std::unexpected(state.error());
  std::optional<records::CellSupervisorStatus> status =
      sources.supervisor_status ? sources.supervisor_status() : read_supervisor_status();
  CellHostingStatus view;
  view.supervisor = status;
  // Without a stored state the view keeps its defaults apart from the phase, yet a supervisor that
  // answered is still shown.
  if (!*state) {
    view.phase = not_configured_phase;
    return view;
  }
  const CellSetupState& s = **state;
  if (s.error) view.detail = foundation::shown_detail(s.error_code, s.error_params, *s.error);
  // The copy a replacement keeps until its restored Cell is finished holds what the replaced Cell
  // saved since the backup, which nothing else here does: the owner is told it is there and what
  // ends it, beside any failure. A copy that cannot be read says nothing here; the next move
  // settles it.
  if (auto kept = kept_served_cell(); kept && *kept && kept_copy_awaits_restored_cell(s, **kept)) {
    const std::string note = foundation::native_text(
        "native.cell_setup.replaced_cell_kept",
        "The backup is restored, but the recovery is not finished yet. A copy of the Vizavuru Dizo that ran here "
        "before, with everything it saved, is kept on this Host until you run the recovery again with the same "
        "recovery code, which finishes it and removes the copy");
    view.detail = view.detail.empty() ? note : view.detail + ". " + note;
  }
  view.phase = s.phase;
  view.local_copy_to_remove = s.local_copy_to_remove;
  view.cell_id = s.source_assignment.cell_id;
  view.migration_id = s.migration_id;
  if (status) {
    view.generation = status->generation;
    view.ready = status->ready;
    view.runtime_release = status->runtime_release;
  } else {
    // With no supervisor to ask, the generation is the one the move leads to: a source assignment
    // of generation 4 is shown as 5. The same step of one is used for the target reset and for the
    // check before a finish.
    view.generation = s.source_assignment.generation + 1;
  }
  // When the cells root cannot be told, the target stays empty and the update question rests on
  // the configuration alone.
  std::optional<records::TargetState> target;
  if (auto root = cells_root()) target = records::load_target_state(*root);
  const bool config_loads =
      sources.supervisor_config_loads ? sources.supervisor_config_loads() : load_cell_supervisor_config().has_value();
  view.runtime_update_available = runtime_update_available(target, !config_loads);
  view.configured = true;
  return view;
}

// Writes the object by hand, so the keys come out in the order given here; nlohmann's default
// object would sort them by name. Text values still pass through nlohmann for quoting and
// escaping, and absent optional values are written as null rather than left out.
std::string setup_status_json(const CellHostingStatus& status) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  std::string out;
  out.reserve(128);
  out += "{\"configured\":" + std::string(status.configured ? "true" : "false");
  out += ",\"phase\":" + nlohmann::json(status.phase).dump();
  out += ",\"cellId\":" + text_or_null(status.cell_id).dump();
  out += ",\"generation\":" + (status.generation ? std::to_string(*status.generation) : std::string("null"));
  out += ",\"migrationId\":" + text_or_null(status.migration_id).dump();
  out += ",\"ready\":" + std::string(status.ready ? "true" : "false");
  out += ",\"runtimeRelease\":" + text_or_null(status.runtime_release).dump();
  out += ",\"runtimeUpdateAvailable\":" + std::string(status.runtime_update_available ? "true" : "false");
  out += ",\"detail\":" + nlohmann::json(status.detail).dump();
  // The supervisor's part is inserted as it stands, without another parse, so its serializer has
  // to return one complete JSON value.
  out += ",\"supervisor\":" +
         (status.supervisor ? records::cell_supervisor_status_to_json(*status.supervisor) : std::string("null"));
  out += ",\"localCopyToRemove\":" + std::string(status.local_copy_to_remove ? "true" : "false");
  out += "}";
  return out;
}

// The three fields describe one failure and must go together: a code or parameters left behind
// would be paired with the text of a later error. This changes the state in memory only; the
// caller stores it.
void drop_setup_error(CellSetupState& state) {
  state.error.reset();
  state.error_code.reset();
  state.error_params.clear();
}

// ---- election steps --------------------------------------------------------------------------------

CellMoveServices CellMoveServices::with_defaults(CellMoveServices s) {
  // Fills only the empty slots, so a caller can replace one step and keep the rest. Filling a set
  // twice changes nothing, which matters because finish_cell_election fills again what
  // run_cell_election hands it.
  if (!s.install_runtime) {
    s.install_runtime = [](const std::string& base, const std::string& token) -> std::expected<void, NativeError> {
      auto installed = run_cell_runtime_install(base, token);
      if (!installed) return std::unexpected(installed.error());
      return {};
    };
  }
  if (!s.current_runtime) s.current_runtime = [] { return current_cell_runtime(); };
  if (!s.install_supervisor) {
    s.install_supervisor = [](const records::CellSupervisorConfig& config,
                              const records::CellSupervisorSecrets& secrets) -> std::expected<void, NativeError> {
      auto installed = install_cell_supervisor(config, secrets);
      if (!installed) return std::unexpected(installed.error());
      return {};
    };
  }
  if (!s.reset_target) {
    s.reset_target = [](const std::string& cell_id, std::uint64_t generation) {
      return reset_cancelled_target(cell_id, generation);
    };
  }
  // As with both installs above, the value of a successful result is dropped: the move's steps
  // only need to know whether it worked.
  if (!s.change_mode) {
    s.change_mode = [](const std::string& path) -> std::expected<void, NativeError> {
      auto changed = change_supervisor_mode(path);
      if (!changed) return std::unexpected(changed.error());
      return {};
    };
  }
  if (!s.readiness_proof) {
    s.readiness_proof = [](const std::string& migration_id, const std::string& nonce) {
      return request_cell_readiness_proof(migration_id, nonce);
    };
  }
  if (!s.post_cell_status) s.post_cell_status = [](const nlohmann::json& report) { return clients::post_cell_status(report); };
  if (!s.host_info) s.host_info = [] { return clients::get_host_info(); };
  if (!s.coordinator) {
    s.coordinator = [](const std::string& base, const std::string& token) { return cell_coordinator_call(base, token); };
  }
  // The set holds a plain pointer and does not own the clock, so a clock given by the caller has
  // to live as long as the services are used.
  if (!s.clock) s.clock = &platform::default_clock();
  return s;
}

// `expected_cell_id` and `expected_generation` are those of the assignment the move started from,
// not of the target it leads to. The public keys come from the setup state and must belong to the
// secrets stored for the same Cell.
nlohmann::json election_request_body(const CellSetupState& state, const records::CellSupervisorSecrets& secrets,
                                     const records::CurrentCellRuntime& runtime) {
  return {{"bind_port", elected_bind_port},
          {"cell_public_key", state.cell_public_key},
          {"coordinator_revision", runtime.coordinator_revision},
          {"coordinator_schema_version", runtime.coordinator_schema_version},
          {"expected_cell_id", state.source_assignment.cell_id},
          {"expected_generation", state.source_assignment.generation},
          {"host_id", state.host_id},
          {"management_token", secrets.management_token},
          {"migration_public_key", state.migration_public_key},
          {"runtime_release", runtime.release}};
}

namespace {

// The same refusal can reach this host in two spellings: as a code inside a quoted JSON body, or
// as a host_error tag. The tag is matched without its closing bracket, so whatever follows the
// code inside it does not matter.
constexpr std::string_view kStaleElectionMarker = "\"code\":\"host_has_another_cell_election\"";
constexpr std::string_view kStaleElectionTag = "[host_error:host_has_another_cell_election";
constexpr std::size_t kMinReadinessNonceBytes = 32;

// The values are assigned by position, so their order has to follow the field order of
// CurrentCellRuntime.
records::CurrentCellRuntime as_current(const records::CellReleaseIdentity& r) {
  return {r.release, r.coordinator_revision, r.coordinator_schema_version, r.sequence, r.release_level,
          r.min_release_level};
}

// Softer than require_cell_runtime: a missing runtime is passed on as none, and the release is not
// checked for validity.
std::optional<records::CurrentCellRuntime> current_runtime_of(const CellMoveServices& services) {
  auto runtime = services.current_runtime();
  if (!runtime) return std::nullopt;
  return as_current(*runtime);
}

// `ready` false does not stand for trouble. It gives the state "active", which is what
// report_cell_active sends once the Cell has been activated, and the health code is "ok" either
// way.
nlohmann::json status_report(const records::ElectionTarget& target, bool ready) {
  return {{"generation", target.generation},
          {"health_code", "ok"},
          {"migration_id", target.migration_id},
          {"ready", ready},
          {"state", ready ? "ready" : "active"}};
}

std::expected<void, NativeError> send_status_report(const nlohmann::json& report, const CellMoveServices& services) {
  auto sent = services.post_cell_status(report);
  if (!sent) return std::unexpected(NativeError::plain(sent.error()));
  return {};
}

// A refused election of this host is worth asking again while the coordinator waits for the host
// to come online or update itself.
bool is_retryable_refusal(const NativeError& error) {
  return error.mentions("cell_host_update_required") || error.mentions("cell_host_offline");
}

// The election request hands the coordinator the Cell's management token; a refusal that quotes
// the request back must not carry the token into the setup state or onto the owner's screen.
void redact_secret(NativeError& error, std::string_view secret) {
  // A parameter is an error of its own and can carry parameters in turn, so the search goes down
  // through all of them; cleaning the top text alone would leave the token in a nested one.
  error.text = foundation::without_secret(error.text, secret);
  for (auto& [name, param] : error.params) redact_secret(param, secret);
}

// One attempt at the election. The runtime is read anew each time, so a repeated attempt offers
// the one installed at that moment rather than the one from the start of the wait.
std::expected<records::ElectionResponse, NativeError> elect_once(const records::CellCoordinatorCall& call,
                                                                 const CellSetupState& state,
                                                                 const records::CellSupervisorSecrets& secrets,
                                                                 const CellMoveServices& services) {
  auto runtime = require_cell_runtime(services);
  if (!runtime) return std::unexpected(runtime.error());
  const nlohmann::json body = election_request_body(state, secrets, *runtime);
  // The body loses the token before a refusal quotes its start: a quote cut inside the token
  // would keep a piece of it that no later search finds.
  const records::CellCoordinatorCall redacting = [&](const records::CellCoordinatorRequest& request) {
    auto answer = call(request);
    if (answer) answer->body = foundation::without_secret(answer->body, secrets.management_token);
    return answer;
  };
  auto answer = records::call_for_success(
      redacting, {"POST", "/me/cell-hosting/elections", body.dump(), "elect this Host for Vizavuru Dizo hosting"},
      "Vizavuru Dizo election");
  if (!answer) {
    // The wrapper above cleans answer bodies only. A failed exchange has no body and passes
    // through it unchanged, so the finished error is searched once more as a whole.
    NativeError refused = answer.error();
    redact_secret(refused, secrets.management_token);
    return std::unexpected(std::move(refused));
  }
  auto election = records::read_election_response(answer->body);
  if (!election) return std::unexpected(NativeError::plain("parse Vizavuru Dizo election: " + election.error()));
  return std::move(*election);
}

std::expected<void, NativeError> cancel_stale_election(const records::CellCoordinatorCall& call,
                                                       std::string_view migration_id) {
  // The id becomes part of the request path, so one that cannot stand as a single segment is
  // refused before anything is sent.
  auto segment = records::identifier_path_segment("Vizavuru Dizo migration id", migration_id);
  if (!segment) return std::unexpected(segment.error());
  auto answer = call({"DELETE", "/me/cell-hosting/elections/" + *segment, std::nullopt,
                      "cancel stale Vizavuru Dizo election"});
  if (!answer) return std::unexpected(answer.error());
  // 404 counts as done: the election is gone, which is all the caller wants. This lets an attempt
  // that stopped after its cancel but before forgetting the id run the cancel again.
  if ((answer->status >= 200 && answer->status <= 299) || answer->status == 404) return {};
  // The body is read through the same refusal rule as every other call.
  auto refused = records::call_for_success([&](const records::CellCoordinatorRequest&) { return answer; },
                                           {"DELETE", "", std::nullopt, ""}, "Vizavuru Dizo election replacement");
  return std::unexpected(refused.error());
}

}  // namespace

// A runtime that is absent and one whose release is not valid get the same answer, so callers that
// go on have a release they can name to the coordinator.
std::expected<records::CurrentCellRuntime, NativeError> require_cell_runtime(const CellMoveServices& services) {
  auto runtime = services.current_runtime();
  if (!runtime || !is_valid_cell_release(*runtime))
    return std::unexpected(NativeError::plain("the Vizavuru Dizo runtime is not installed"));
  return as_current(*runtime);
}

std::expected<std::string, NativeError> require_enrolled_host(const CellMoveServices& services) {
  // Two different failures: a host that cannot be asked returns its own error, while an answer
  // without a non-empty text `host_id` means that the host is not enrolled yet.
  auto info = services.host_info();
  if (!info) return std::unexpected(NativeError::plain(info.error()));
  if (info->is_object()) {
    auto id = info->find("host_id");
    if (id != info->end() && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
  }
  // Said without naming a platform: the same refusal is met on Windows.
  return std::unexpected(
      NativeError::coded("native.cell_setup.enroll_first", "Enroll this Host before choosing it as your Vizavuru Dizo"));
}

// Asks the coordinator where the Cell is now. The answer is parsed and then verified against the
// clock's current time, and what callers get is the verified assignment, never the raw one.
std::expected<records::CellAssignment, NativeError> discover_cell(const records::CellCoordinatorCall& call,
                                                                  const platform::Clock& clock) {
  records::CellCoordinatorRequest request{"GET", "/v1/cells/discovery", std::nullopt, "discover Vizavuru Dizo", true};
  auto answer = records::call_for_success(call, std::move(request), "Vizavuru Dizo discovery");
  if (!answer) return std::unexpected(answer.error());
  auto discovery = records::read_cell_discovery(answer->body);
  if (!discovery) return std::unexpected(NativeError::plain("parse Vizavuru Dizo discovery: " + discovery.error()));
  auto verified = verify_cell_assignment(std::move(*discovery), records::cell_time_seconds(clock));
  if (!verified) return std::unexpected(NativeError::plain("reject Vizavuru Dizo discovery: " + verified.error().reason));
  return std::move(verified->assignment);
}

std::expected<records::ElectionResponse, NativeError> elect_cell_host(const records::CellCoordinatorCall& call,
                                                                      const CellSetupState& state,
                                                                      const records::CellSupervisorSecrets& secrets,
                                                                      const CellMoveServices& services) {
  // The steady clock sets the limit, so a change of the wall clock neither shortens nor stretches
  // the wait. At least one attempt is made. Because the limit is tested before the pause, the last
  // attempt can begin up to one pause after it.
  platform::Clock& clock = *services.clock;
  const auto deadline = clock.now_steady() + election_retry_window;
  for (;;) {
    auto election = elect_once(call, state, secrets, services);
    // Success, a refusal that waiting cannot cure and the end of the window all leave here with
    // the latest result.
    if (election || !is_retryable_refusal(election.error()) || clock.now_steady() >= deadline) return election;
    clock.sleep_for(election_retry_pause);
  }
}

std::expected<void, NativeError> check_election_binding(const CellSetupState& state,
                                                        const records::ElectionResponse& election,
                                                        const records::CurrentCellRuntime& runtime) {
  // The generation alive on this host is part of the check, next to the assignment and the
  // runtime. If it cannot be read, the election is refused rather than accepted without that
  // comparison.
  auto live = live_cell_generation(state.source_assignment.cell_id);
  if (!live) return std::unexpected(live.error());
  return records::accept_election(election.target, election.bootstrap, election.readiness_nonce,
                                  state.source_assignment, runtime, *live);
}

// Rebuilds the target from the supervisor's local configuration, for a finish that has no election
// response at hand. Only the migration id comes from the setup state. The Cell id is compared
// here, while the generation is left for the caller to compare.
std::expected<records::ElectionTarget, NativeError> activated_target(const CellSetupState& state) {
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());
  if (!state.migration_id || config->cell_id != state.source_assignment.cell_id)
    return std::unexpected(NativeError::coded("native.cell_setup.recovery_target_mismatch",
                                              "Local recovery target no longer matches Vudedo"));
  return records::ElectionTarget{*state.migration_id,        config->cell_id,
                                 config->generation,         config->runtime_release,
                                 config->coordinator_revision, config->coordinator_schema_version,
                                 config->supervisor_config_digest};
}

std::expected<void, NativeError> activate_cell_here(const records::ElectionTarget& target,
                                                    const std::function<std::expected<void, NativeError>()>& activate) {
  // Noted first: a Cell that may have served is never again reset as a dark target.
  if (auto noted = record_cell_served(target.cell_id, target.generation); !noted) return noted;
  // The note above is not taken back when the activation fails, since a failed call does not show
  // that the Cell never came up.
  return run_setup_task("activation", activate);
}

std::expected<records::CellSupervisorConfig, NativeError> elected_supervisor_config(
    const records::ElectionResponse& election, const std::optional<records::CurrentCellRuntime>& runtime) {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return records::supervisor_config_from_bootstrap(election.bootstrap, election.target, *root, runtime);
}

// A runtime that cannot be read is handed on as none instead of ending the call here, so the
// builder of the configuration decides what that means.
std::expected<records::CellSupervisorConfig, NativeError> elected_supervisor_config(
    const records::ElectionResponse& election, const CellMoveServices& services) {
  return elected_supervisor_config(election, current_runtime_of(services));
}

// The proof has to come from the readiness request for this same migration; it is added to the
// common report as `proof`.
std::expected<void, NativeError> report_cell_ready(const nlohmann::json& proof, const records::ElectionTarget& target,
                                                   const CellMoveServices& services) {
  nlohmann::json report = status_report(target, true);
  report["proof"] = proof;
  return send_status_report(report, services);
}

std::expected<void, NativeError> report_cell_active(const records::ElectionTarget& target,
                                                    const CellMoveServices& services) {
  return send_status_report(status_report(target, false), services);
}

bool is_stale_election_refusal(const NativeError& error) {
  return error.mentions(kStaleElectionMarker) || error.mentions(kStaleElectionTag);
}

// ---- the election --------------------------------------------------------------------------------

std::expected<void, NativeError> run_cell_election(CellSetupState& state, const std::string& base,
                                                   const std::string& token, const CellMoveServices& given) {
  // Works on the caller's `state` and stores it as the phases pass, so after a failure both the
  // caller and the disk know the last phase reached. The error itself is not recorded here:
  // cell_hosting_start does that. The caller must have stored the Cell's secrets beforehand and
  // should hold the setup lock throughout.
  const CellMoveServices services = CellMoveServices::with_defaults(given);
  platform::Clock& clock = *services.clock;
  const records::CellCoordinatorCall call = services.coordinator(base, token);
  auto write_phase = [&](std::string_view phase) -> std::expected<void, NativeError> {
    state.phase = std::string(phase);
    return records::store_setup_state(state, clock);
  };
  const std::string cell_id = state.source_assignment.cell_id;

  // Loaded before the first phase is written, so a host without the Cell's keys fails without
  // having changed the stored phase or installed anything.
  auto secrets = load_cell_secrets(cell_id);
  if (!secrets) return std::unexpected(secrets.error());
  drop_setup_error(state);
  if (auto w = write_phase(records::setup_phase::installing_runtime); !w) return w;

  if (auto installed = services.install_runtime(base, token); !installed) return installed;
  if (auto w = write_phase(records::setup_phase::runtime_installed); !w) return w;

  auto election = elect_cell_host(call, state, *secrets, services);
  if (!election && is_stale_election_refusal(election.error())) {
    // The stored id names the earlier election that stands in the way. Without it there is nothing
    // to cancel by name, so the refusal goes back to the caller.
    if (!state.migration_id) return std::unexpected(election.error());
    if (auto cancelled = cancel_stale_election(call, *state.migration_id); !cancelled) return cancelled;
    // The cancelled election aimed one generation above the source: with a source of 4, the target
    // reset here is that of generation 5.
    const std::uint64_t target_generation = state.source_assignment.generation + 1;
    auto reset = run_setup_task("target_reset", [&] { return services.reset_target(cell_id, target_generation); });
    if (!reset) return reset;
    // Forgotten only after both the cancel and the local reset have worked. If either fails, the
    // stored id remains and the next start can repeat the clean-up. The election is then asked for
    // once more, and a second refusal of this kind is final.
    state.migration_id.reset();
    state.readiness_nonce.reset();
    state.supervisor_config_digest.reset();
    if (auto stored = records::store_setup_state(state, clock); !stored) return stored;
    election = elect_cell_host(call, state, *secrets, services);
  }
  if (!election) return std::unexpected(election.error());

  // Read again because the election may have waited through several attempts; the binding is
  // checked against the runtime present now.
  auto runtime = require_cell_runtime(services);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto bound = check_election_binding(state, *election, *runtime); !bound) return bound;
  const records::ElectionTarget& target = election->target;
  // The id names the election in every later path and is stored for the next attempt's clean-up:
  // one that cannot stand as a path segment is refused before anything is recorded.
  if (auto segment = records::identifier_path_segment("Vizavuru Dizo migration id", target.migration_id); !segment)
    return std::unexpected(segment.error());
  // These three are stored together with the elected phase before the supervisor is touched. A
  // stop during the install therefore leaves the migration id on disk, which the clean-up of a
  // stale election needs.
  state.migration_id = target.migration_id;
  state.readiness_nonce = election->readiness_nonce;
  state.supervisor_config_digest = target.supervisor_config_digest;
  drop_setup_error(state);
  if (auto w = write_phase(records::setup_phase::elected); !w) return w;

  auto config = elected_supervisor_config(*election, services);
  if (!config) return std::unexpected(config.error());
  const records::CellSupervisorSecrets secrets_copy = *secrets;
  if (auto installed = run_setup_task("supervisor", [&] { return services.install_supervisor(*config, secrets_copy); });
      !installed)
    return installed;
  if (auto w = write_phase(records::setup_phase::supervisor_ready); !w) return w;

  // Asks for a new proof on each call, with the nonce of this election, and reports it. It runs
  // before each of the two transfer stages and again before the cut-over, so the readiness shown
  // is that of the Cell after its latest restart.
  auto prove_ready = [&]() -> std::expected<void, NativeError> {
    auto proof = services.readiness_proof(target.migration_id, election->readiness_nonce);
    if (!proof) return std::unexpected(proof.error());
    return report_cell_ready(*proof, target, services);
  };
  // One stage: prove readiness, store the phase, start the transfer, wait until the coordinator
  // reports the awaited state, then restart the Cell. The phase is stored before the transfer
  // starts, so a stop during the wait is shown under the stage it belongs to.
  auto transfer_stage = [&](std::string_view phase, std::string_view awaited) -> std::expected<void, NativeError> {
    if (auto ready = prove_ready(); !ready) return ready;
    if (auto w = write_phase(phase); !w) return w;
    if (auto started = records::start_migration_transfer(call, target.migration_id); !started) return started;
    if (auto reached = records::wait_for_migration_state(call, target.migration_id, awaited, clock); !reached)
      return std::unexpected(reached.error());
    return run_setup_task("restart", [&] { return services.change_mode("/restart"); });
  };
  // The phase stored here and the state awaited are different vocabularies: base_transfer waits
  // for "base_import", and catching_up waits for "parity_check". The second stage must not begin
  // before the restart that ends the first.
  if (auto staged = transfer_stage(records::setup_phase::base_transfer, "base_import"); !staged) return staged;
  if (auto staged = transfer_stage(records::setup_phase::catching_up, "parity_check"); !staged) return staged;

  if (auto ready = prove_ready(); !ready) return ready;
  // Stored before the cut-over is asked for, so an interrupted one is not mistaken for a transfer
  // still running.
  if (auto w = write_phase(records::setup_phase::cutting_over); !w) return w;
  if (auto drained = records::advance_cut_over(call, target.migration_id, clock); !drained)
    return std::unexpected(drained.error());
  return finish_cell_election(state, target, base, token, services);
}

std::expected<void, NativeError> finish_cell_election(CellSetupState& state, const records::ElectionTarget& target,
                                                      const std::string& base, const std::string& token,
                                                      const CellMoveServices& given) {
  // Also entered directly by a start that finds the Cell already activated for this move, so it
  // takes nothing from the election response but the target. The order is activate, report active,
  // move the election to recovery hold, then store. The recovery_hold phase is written last, so a
  // failure in between leaves the earlier phase on disk and the steps can be run again.
  const CellMoveServices services = CellMoveServices::with_defaults(given);
  const records::CellCoordinatorCall call = services.coordinator(base, token);
  if (auto active = activate_cell_here(target, [&] { return services.change_mode("/activate"); }); !active)
    return active;
  if (auto reported = report_cell_active(target, services); !reported) return reported;
  if (auto held = records::advance_election_to_recovery_hold(call, target.migration_id); !held)
    return std::unexpected(held.error());
  drop_setup_error(state);
  records::set_setup_phase(state, records::setup_phase::recovery_hold);
  return records::store_setup_state(state, *services.clock);
}

// Uses the default sources, so the view comes from the real supervisor and its real configuration.
std::expected<std::string, NativeError> hosting_view_json() {
  auto view = cell_hosting_state();
  if (!view) return std::unexpected(view.error());
  return setup_status_json(*view);
}

// ---- commands ----------------------------------------------------------------------------------------

namespace {

// The border between the two kinds of error: inside, a failure keeps its code and parameters; past
// this point it is finished text in the user's language.
std::expected<std::string, std::string> hosting_view_answer() {
  auto view = hosting_view_json();
  if (!view) return std::unexpected(foundation::localize_message(view.error()));
  return std::move(*view);
}

// A fresh state: the Cell discovered, new key material whose secrets are stored under its id.
std::expected<CellSetupState, NativeError> prepare_hosting(const records::CellCoordinatorCall& call,
                                                           const std::string& host_id, platform::Clock& clock) {
  auto assignment = discover_cell(call, clock);
  if (!assignment) return std::unexpected(assignment.error());
  // No backup root key is passed on, since a fresh move has no backup to take one from.
  return store_fresh_setup(std::move(*assignment), host_id, records::setup_phase::prepared, std::nullopt, clock);
}

// Secrets kept for `cell_id` may be replaced only when no Cell of that id is set up here. Without a
// setup state (lost, or never written after an earlier preparation stored its secrets) the
// supervisor's configuration is what tells whether the Cell may still run on them.
std::expected<void, NativeError> refuse_secrets_of_a_configured_cell(std::string_view cell_id) {
  auto kept_path = cell_secrets_path(cell_id);
  if (!kept_path) return std::unexpected(kept_path.error());
  // A look that failed is answered as such: read as "none kept" it would let the keys of a Cell
  // that runs be replaced, and read as "kept" it would refuse with a cause that is not the one.
  const auto kept = platform::name_present(*kept_path);
  if (!kept)
    return std::unexpected(NativeError::plain("look at the kept Vizavuru Dizo keys: " +
                                              platform::failure_naming(kept.error(), *kept_path)));
  // No kept secrets means nothing can be cut off, so the supervisor's configuration need not be
  // looked at.
  if (!*kept) return {};
  auto config_path = records::supervisor_config_path();
  if (!config_path) return std::unexpected(config_path.error());
  const auto configured = platform::name_present(*config_path);
  if (!configured)
    return std::unexpected(NativeError::plain("look at the Vizavuru Dizo supervisor's configuration: " +
                                              platform::failure_naming(configured.error(), *config_path)));
  // Secrets without a configuration are what an earlier preparation leaves when it stops after
  // storing them, so they may be replaced.
  if (!*configured) return {};
  auto config = load_cell_supervisor_config();
  // Only a configuration that loads and names another Cell lets the move go on. One that is there
  // but cannot be loaded counts as possibly this Cell's, and the keys are kept.
  if (config && config->cell_id != cell_id) return {};
  return std::unexpected(NativeError::plain(
      "this Host already keeps the keys of a Vizavuru Dizo that is set up here; a new move would cut it off from them"));
}

}  // namespace

std::expected<CellSetupState, NativeError> store_fresh_setup(records::CellAssignment assignment,
                                                             const std::string& host_id, std::string_view phase,
                                                             const std::optional<std::array<std::uint8_t, 32>>& backup_root_key,
                                                             platform::Clock& clock) {
  // The check must come before the keys are stored, because storing replaces the Cell's file and
  // the old keys would be gone.
  if (auto free = refuse_secrets_of_a_configured_cell(assignment.cell_id); !free) return std::unexpected(free.error());
  CellKeyMaterial keys = generate_cell_key_material(backup_root_key);
  // Secrets first, setup state second. The other order could leave a state whose public keys have
  // no private halves on disk. If storing the state fails, the secrets stay behind, and the check
  // above lets a later attempt replace them as long as no supervisor is configured for the Cell.
  if (auto stored = store_cell_secrets(assignment.cell_id, keys.secrets); !stored) return std::unexpected(stored.error());
  CellSetupState state;
  state.schema = 1;
  state.host_id = host_id;
  state.source_assignment = std::move(assignment);
  state.cell_public_key = std::move(keys.cell_public_key);
  state.migration_public_key = std::move(keys.migration_public_key);
  records::set_setup_phase(state, phase);
  if (auto stored = records::store_setup_state(state, clock); !stored) return std::unexpected(stored.error());
  return state;
}

// Does not take the setup lock, so it can answer while a move is under way and show the phase
// stored last.
std::expected<std::string, std::string> cell_hosting_status() { return hosting_view_answer(); }

namespace {

// The Cell is asked for again and the stored state takes its current assignment, with the
// election's traces cleared; the keys stay, since nothing was elected with them yet. False when
// the Cell has not moved, so the stored state already was what discovery says.
std::expected<bool, NativeError> prepare_again(CellSetupState& state, const records::CellCoordinatorCall& call,
                                               platform::Clock& clock) {
  auto assignment = discover_cell(call, clock);
  if (!assignment) return std::unexpected(assignment.error());
  // The stored keys are kept under the old Cell's id, so an assignment for another Cell cannot
  // simply take the place of this one.
  if (assignment->cell_id != state.source_assignment.cell_id)
    return std::unexpected(NativeError::coded("native.cell_setup.misbound_election",
                                              "Vudedo returned a misbound Vizavuru Dizo election"));
  if (*assignment == state.source_assignment) return false;
  state.source_assignment = std::move(*assignment);
  state.migration_id.reset();
  state.readiness_nonce.reset();
  state.supervisor_config_digest.reset();
  records::set_setup_phase(state, records::setup_phase::prepared);
  if (auto stored = records::store_setup_state(state, clock); !stored) return std::unexpected(stored.error());
  return true;
}

// The moment of expiry already counts as expired: with `expires_at` 1000, a clock at 999 still
// accepts the assignment and one at 1000 does not.
bool assignment_expired(const CellSetupState& state, const platform::Clock& clock) {
  return state.source_assignment.expires_at <= records::cell_time_seconds(clock);
}

std::expected<void, NativeError> run_planned_start(records::SetupStart plan, CellSetupState& state,
                                                   const std::string& base, const std::string& token,
                                                   const CellMoveServices& services) {
  platform::Clock& clock = *services.clock;
  const records::CellCoordinatorCall call = services.coordinator(base, token);
  // The Cell was already activated for this move, so no election is run again; only the steps from
  // the activation on are repeated.
  if (plan == records::SetupStart::finish) {
    auto target = activated_target(state);
    if (!target) return std::unexpected(target.error());
    // The configuration on disk must be the one this move led to: a source generation of 4
    // requires 5 here. Any other number belongs to a different move, and activating it would
    // report the wrong target.
    if (target->generation != state.source_assignment.generation + 1)
      return std::unexpected(NativeError::coded("native.cell_setup.recovery_target_mismatch",
                                                "Local recovery target no longer matches Vudedo"));
    return finish_cell_election(state, *target, base, token, services);
  }
  // Before the election the stored assignment is all the move has of the Cell: one that has run
  // out is asked for again rather than offered to the coordinator.
  const bool before_election = plan == records::SetupStart::fresh || records::is_before_election(state.phase);
  if (before_election && assignment_expired(state, clock)) {
    // Whether the assignment changed does not matter here: either way the state now holds what
    // discovery says, and the election goes ahead with it. Only a failed discovery ends the start.
    if (auto again = prepare_again(state, call, clock); !again) return std::unexpected(again.error());
  }
  auto moved = run_cell_election(state, base, token, services);
  // Refused because the Cell moved since this state was prepared: the move starts over from
  // where the Cell is now, once.
  if (!moved && moved.error().code == "native.cell_setup.misbound_election" && before_election) {
    auto again = prepare_again(state, call, clock);
    if (!again) return std::unexpected(again.error());
    // Discovery gave the same assignment, so another election would be asked with the same data;
    // the first refusal is returned instead. After a change there is one more run, whose result is
    // final.
    if (!*again) return moved;
    moved = run_cell_election(state, base, token, services);
  }
  return moved;
}

}  // namespace

std::expected<std::string, std::string> cell_hosting_start(const CellMoveServices& given,
                                                           const std::optional<std::string>& base_given) {
  const CellMoveServices services = CellMoveServices::with_defaults(given);
  // Taken before anything stored is read, and held until the function returns, so the plan and the
  // steps that follow from it see a state no other start is changing.
  auto guard = lock_cell_setup();
  if (!guard) return std::unexpected(foundation::localize_message(guard.error()));
  const std::string base = base_given.value_or(clients::default_service_url());
  // The session is looked up for the same base that the calls go to, so a start aimed at another
  // service needs a sign-in there.
  auto token = clients::stored_session_token(base);
  if (!token)
    return std::unexpected(foundation::native_text("native.cell_setup.sign_in_to_start",
                                                   "Sign in before choosing this Host as your Vizavuru Dizo"));
  auto host_id = require_enrolled_host(services);
  if (!host_id) return std::unexpected(foundation::localize_message(host_id.error()));
  // A drained copy a purge stopped short of removing is no longer needed, and goes before a fresh
  // move makes keys beside it.
  if (auto finished = finish_recovery_copy_purge(left_copy_purge(*services.clock)); !finished)
    return std::unexpected(foundation::localize_message(finished.error()));
  // A replacement of the Cell here by a backup, cut short before the backup was restored, gives the
  // Cell that served back first.
  if (auto settled = settle_kept_served_cell(*services.clock); !settled)
    return std::unexpected(foundation::localize_message(settled.error()));
  // Loaded after both clean-ups above, so the plan is made from what they leave and not from a
  // state they may have changed.
  auto loaded = records::load_setup_state();
  if (!loaded) return std::unexpected(foundation::localize_message(loaded.error()));
  records::LocalCellHistory history;
  if (*loaded) {
    const records::CellAssignment& source = (*loaded)->source_assignment;
    auto served = served_cell_generation(source.cell_id);
    if (!served) return std::unexpected(foundation::localize_message(served.error()));
    history.served = served->has_value();
    // True when the generation recorded as served is the one this move leads to: source 4 and
    // served 5 match, source 4 and served 4 do not. The test for the largest value keeps the sum
    // from wrapping round to 0 and matching by accident.
    history.activated_for_this_move =
        *served && source.generation != UINT64_MAX && **served == source.generation + 1;
    auto kept = kept_served_cell();
    if (!kept) return std::unexpected(foundation::localize_message(kept.error()));
    // A kept copy counts only when it belongs to the Cell of this state; one of another Cell
    // leaves the flag false.
    history.replacing = kept->has_value() && **kept == source.cell_id;
  }
  auto plan = records::plan_hosting_start(*loaded, *host_id, history);
  if (!plan) return std::unexpected(foundation::localize_message(plan.error()));
  // The Cell already runs here: a start changes nothing.
  if (*plan == records::SetupStart::hosted) return hosting_view_answer();

  CellSetupState state;
  if (*plan == records::SetupStart::fresh) {
    auto prepared = prepare_hosting(services.coordinator(base, *token), *host_id, *services.clock);
    // Returned without being recorded: a preparation that failed has handed back no state to write
    // the failure into.
    if (!prepared) return std::unexpected(foundation::localize_message(prepared.error()));
    state = std::move(*prepared);
  } else {
    // The remaining plans continue a move begun earlier, so they presuppose a stored state, which
    // is taken over here with its keys and phase.
    state = std::move(**loaded);
  }
  // From here on there is a state, so a failure is written into it before it is returned; a later
  // status request can then show the same reason.
  if (auto moved = run_planned_start(*plan, state, base, *token, services); !moved) {
    return std::unexpected(
        foundation::localize_message(records::record_setup_failure(state, moved.error(), *services.clock)));
  }
  return hosting_view_answer();
}

}  // namespace quelby::cell
