#include "host/cell/managed_return.hpp"

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_recovery.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/cell_transfer.hpp"
#include "host/cell/hosted_backup.hpp"
#include "host/cell/served_cell_replacement.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/clients/coordinator.hpp"
#include "host/foundation/messages.hpp"
#include "host/records/cell_managed_return.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/cell_supervisor_config.hpp"

namespace quelby::cell {

using foundation::NativeError;

namespace {

NativeError not_converged() {
  return NativeError::coded("native.cell_supervisor.drain_not_converged",
                            "Vizavuru Dizo source has not converged on its drain fence");
}

// The supervisor serves the Cell drained for the return to `target_generation`.
bool at_drain_fence(const records::CellSupervisorConfig& config, const records::CellSupervisorStatus& status,
                    std::uint64_t target_generation) {
  return status.ready && !config.accept_new_sessions && !config.accept_agent_tunnels &&
         config.migration_mode == "source" && config.generation != UINT64_MAX &&
         target_generation == config.generation + 1 && status.cell_id == config.cell_id &&
         status.generation == config.generation;
}

struct Held {
  std::shared_ptr<void> lock;
  std::string token;
};

// The setup lock, then the session: without one nothing else is read or run.
std::expected<Held, NativeError> lock_and_session(const CellReturnServices& services, std::string_view base,
                                                  std::string key, std::string_view english) {
  auto lock = services.lock_setup();
  if (!lock) return std::unexpected(lock.error());
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(NativeError::coded(std::move(key), english));
  return Held{std::move(*lock), std::move(*token)};
}

}  // namespace

CellReturnServices CellReturnServices::with_defaults(CellReturnServices given) {
  if (!given.clock) given.clock = &platform::default_clock();
  platform::Clock* clock = given.clock;
  if (!given.refresh_supervisor)
    given.refresh_supervisor = [clock]() -> std::expected<void, NativeError> {
      auto refreshed = refresh_cell_supervisor(*clock);
      if (!refreshed) return std::unexpected(refreshed.error());
      return {};
    };
  if (!given.change_mode) given.change_mode = supervisor_mode_change(*clock);
  if (!given.purge_local_copy)
    given.purge_local_copy = [](const std::string& cell_id) { return remove_local_cell(cell_id); };
  if (!given.coordinator) given.coordinator = cell_coordinator_call;
  if (!given.lock_setup) given.lock_setup = hold_cell_setup;
  if (!given.hosting_view) given.hosting_view = hosting_view_json;
  return given;
}

std::expected<std::string, NativeError> require_return_migration(const std::optional<std::string>& id) {
  if (!id)
    return std::unexpected(
        NativeError::coded("native.cell_setup.return_migration_missing", "Managed Vizavuru Dizo migration is missing"));
  return *id;
}

std::expected<nlohmann::json, NativeError> request_cell_drain_proof(const nlohmann::json& request) {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  auto config = read_cell_supervisor_config_file(*root / "supervisor.json");
  if (!config) return std::unexpected(config.error());
  auto secrets = load_cell_secrets(config->cell_id);
  if (!secrets) return std::unexpected(secrets.error());
  auto status = read_supervisor_status();
  if (!status)
    return std::unexpected(
        NativeError::coded("native.cell_supervisor.status_unavailable", "Vizavuru Dizo supervisor status is unavailable"));
  std::optional<std::uint64_t> target;
  if (auto it = request.find("target_generation"); it != request.end() && it->is_number_unsigned())
    target = it->get<std::uint64_t>();
  if (!target || !at_drain_fence(*config, *status, *target)) return std::unexpected(not_converged());

  auto url = cell_management_url(config->bind_host, config->bind_port, kDrainProofPath);
  if (!url) return std::unexpected(url.error());
  std::string body;
  BodySink keep = [&body](std::string_view chunk) -> std::expected<void, NativeError> {
    if (body.size() + chunk.size() > kDrainProofCap)
      return std::unexpected(NativeError::plain("parse Vizavuru Dizo drain proof: the answer is too large"));
    body.append(chunk);
    return {};
  };
  auto answer = post_streaming_answer(*url, {{"X-Cell-Management-Token", secrets->management_token}}, request.dump(), keep);
  if (!answer) {
    const TransferFailure& f = answer.error();
    if (f.refused) return std::unexpected(*f.refused);
    if (f.sink) return std::unexpected(*f.sink);
    foundation::HttpClientError cause =
        f.exchange ? *f.exchange : foundation::HttpClientError{foundation::HttpFailureKind::body, *f.body};
    return std::unexpected(NativeError::plain(foundation::transport_error("request Vizavuru Dizo drain proof", cause)));
  }
  if (*answer < 200 || *answer > 299)
    return std::unexpected(NativeError::plain(foundation::http_status_error("Vizavuru Dizo drain proof", *answer, "")));
  auto proof = records::parse_json_value(body);
  if (!proof) return std::unexpected(NativeError::plain("parse Vizavuru Dizo drain proof: " + proof.error()));
  return std::move(*proof);
}

std::expected<void, NativeError> confirm_drain_fence(std::uint64_t target_generation) {
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());
  auto status = read_supervisor_status();
  if (!status || !at_drain_fence(*config, *status, target_generation)) return std::unexpected(not_converged());
  return {};
}

std::expected<std::string, NativeError> return_cell_to_managed(const CellReturnServices& given, std::string_view base) {
  const CellReturnServices services = CellReturnServices::with_defaults(given);
  auto held = lock_and_session(services, base, "native.cell_setup.sign_in_to_return",
                               "Sign in before moving your Vizavuru Dizo to Quelby");
  if (!held) return std::unexpected(held.error());
  // A replacement of the Cell here cut short is settled before the Cell is asked to drain: the one
  // that served comes back first, or the restored one stays to be finished.
  if (auto settled = settle_kept_served_cell(*services.clock); !settled) return std::unexpected(settled.error());
  // No return begins over a recovery under way: above all not over a replacement whose restored
  // Cell is unfinished, whose copy of the Cell that served would then be left without an owner.
  {
    auto loaded = records::load_setup_state();
    if (!loaded) return std::unexpected(loaded.error());
    auto kept = kept_served_cell();
    if (!kept) return std::unexpected(kept.error());
    if (auto allowed = records::plan_managed_return(*loaded, {.replacing = kept->has_value()}); !allowed)
      return std::unexpected(allowed.error());
  }
  if (auto refreshed = run_move_task("native.cell_setup.supervisor_refresh_task_failed",
                                     "Vizavuru Dizo supervisor refresh task failed: {error}", services.refresh_supervisor);
      !refreshed)
    return std::unexpected(refreshed.error());
  auto loaded = records::load_setup_state();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded)
    return std::unexpected(NativeError::coded("native.cell_setup.not_hosting", "This Host is not hosting a Vizavuru Dizo"));
  records::CellSetupState state = std::move(**loaded);
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());

  platform::Clock& clock = *services.clock;
  records::ManagedReturnLocal local{
      [&services]() {
        return run_move_task("native.cell_setup.drain_task_failed", "Vizavuru Dizo drain supervisor task failed: {error}",
                             [&services] { return services.change_mode("/drain"); });
      },
      [](const nlohmann::json& request) { return request_cell_drain_proof(request); },
      [&clock](records::CellSetupState& s) { return records::store_setup_state(s, clock); },
      confirm_drain_fence,
      [&clock](records::CellSetupState s) { return records::stage_setup_state(std::move(s), clock); }};
  auto returned = records::return_to_managed(services.coordinator(std::string(base), held->token), *config, state,
                                             local, clock);
  if (!returned) return std::unexpected(returned.error());
  return services.hosting_view();
}

std::expected<std::string, std::string> cell_hosting_return_to_managed(const CellReturnServices& services,
                                                                       std::string_view base) {
  auto view = return_cell_to_managed(services, base);
  if (!view) return std::unexpected(foundation::localize_message(view.error()));
  return std::move(*view);
}

namespace {

std::expected<void, NativeError> require_completion(const RecoveryCopyPurge& steps, const std::string& migration) {
  auto answered = steps.complete_hold(migration);
  if (!answered) return std::unexpected(answered.error());
  if (*answered != "complete")
    return std::unexpected(NativeError::coded("native.cell_setup.managed_hold_incomplete",
                                              "Managed Vizavuru Dizo recovery hold did not complete"));
  return {};
}

}  // namespace

namespace {

std::expected<records::StagedSetupState, NativeError> stage_with(const RecoveryCopyPurge& steps,
                                                                 const records::CellSetupState& state) {
  return steps.stage_state ? steps.stage_state(state) : records::stage_setup_state(state);
}

// The removal of a copy the stored "managed" state says is no longer needed, and the state told
// so. A state read back from the disk at a later run is flushed first (the copy never goes while a
// power loss could still bring back a record that needs it) and the copy checked again; a state
// this run has just committed and flushed, over a copy it checked under the same lock, is not.
std::expected<void, NativeError> remove_copy_no_longer_needed(const RecoveryCopyPurge& steps,
                                                              const records::CellSetupState& managed, bool just_stored) {
  const std::string& cell_id = managed.source_assignment.cell_id;
  if (!just_stored) {
    if (auto flushed = steps.flush_state ? steps.flush_state() : records::flush_setup_state(); !flushed)
      return std::unexpected(flushed.error());
    const auto check = steps.check_purgeable ? steps.check_purgeable : check_local_cell_drained;
    if (auto purgeable = run_move_task("native.cell_setup.purge_task_failed", "Vizavuru Dizo purge task failed: {error}",
                                       [&] { return check(cell_id); });
        !purgeable)
      return std::unexpected(purgeable.error());
  }
  if (auto purged = run_move_task("native.cell_setup.purge_task_failed", "Vizavuru Dizo purge task failed: {error}",
                                  [&] { return steps.purge_local_copy(cell_id); });
      !purged)
    return purged;
  // The copy is gone. A state that still says otherwise only has the next run remove nothing and
  // store this, so a failure to store it does not undo the purge the owner is told of.
  records::CellSetupState done = managed;
  done.local_copy_to_remove = false;
  if (auto staged = stage_with(steps, done)) (void)staged->commit();
  return {};
}

NativeError copy_left_for_next_run(const NativeError& cause) {
  // The cause stands inside, so its own translation never hides that the copy is still here.
  return NativeError::coded("native.cell_setup.recovery_copy_left",
                            "{error}; the managed Vizavuru Dizo holds everything now, and the local recovery copy is "
                            "removed when this is run again",
                            {{"error", cause}});
}

}  // namespace

std::expected<bool, NativeError> finish_recovery_copy_purge(const RecoveryCopyPurge& steps) {
  auto loaded = steps.load_state();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || (*loaded)->phase != records::setup_phase::managed || !(*loaded)->local_copy_to_remove) return false;
  if (auto removed = remove_copy_no_longer_needed(steps, **loaded, false); !removed)
    return std::unexpected(copy_left_for_next_run(removed.error()));
  return true;
}

RecoveryCopyPurge left_copy_purge(platform::Clock& clock) {
  RecoveryCopyPurge steps;
  steps.load_state = [] { return records::load_setup_state(); };
  steps.purge_local_copy = [](const std::string& cell_id) { return remove_local_cell(cell_id); };
  steps.stage_state = [&clock](const records::CellSetupState& s) { return records::stage_setup_state(s, clock); };
  return steps;
}

std::expected<void, NativeError> purge_recovery_copy(const RecoveryCopyPurge& steps) {
  auto loaded = steps.load_state();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded)
    return std::unexpected(
        NativeError::coded("native.cell_setup.no_recovery_copy", "This Host has no Vizavuru Dizo recovery copy"));
  records::CellSetupState state = std::move(**loaded);
  // A purge that stopped after the hold ended: only its removal is left.
  if (state.phase == records::setup_phase::managed && state.local_copy_to_remove) {
    if (auto removed = remove_copy_no_longer_needed(steps, state, false); !removed)
      return std::unexpected(copy_left_for_next_run(removed.error()));
    return {};
  }
  if (state.phase != records::setup_phase::managed_recovery_hold)
    return std::unexpected(NativeError::coded("native.cell_setup.not_in_managed_hold",
                                              "The local Vizavuru Dizo is not in managed recovery hold"));
  auto migration = require_return_migration(state.migration_id);
  if (!migration) return std::unexpected(migration.error());
  const std::string cell_id = state.source_assignment.cell_id;
  // The copy here is the last one until the coordinator says the managed Cell holds everything:
  // it must be the drained copy, the phase "managed" must be ready to be recorded, and only the
  // coordinator's "complete" lets the copy go. A refusal leaves everything as it was.
  const auto check = steps.check_purgeable ? steps.check_purgeable : check_local_cell_drained;
  if (auto purgeable = run_move_task("native.cell_setup.purge_task_failed", "Vizavuru Dizo purge task failed: {error}",
                                     [&] { return check(cell_id); });
      !purgeable)
    return std::unexpected(purgeable.error());
  records::CellSetupState managed = state;
  records::set_setup_phase(managed, records::setup_phase::managed);
  managed.local_copy_to_remove = true;
  auto staged = stage_with(steps, managed);
  if (!staged) return std::unexpected(staged.error());
  if (auto completed = require_completion(steps, *migration); !completed) return completed;
  if (auto committed = staged->commit(); !committed) {
    // The hold has ended at the coordinator. Not moved into place, the state is as it was and the
    // copy stays; in place but not flushed, it is the truth, and the copy waits for the next run
    // to flush it before anything goes.
    if (staged->committed()) return std::unexpected(copy_left_for_next_run(committed.error()));
    return committed;
  }
  if (auto removed = remove_copy_no_longer_needed(steps, staged->state(), true); !removed)
    return std::unexpected(copy_left_for_next_run(removed.error()));
  return {};
}

std::expected<std::string, NativeError> complete_recovery_hold(const records::CellCoordinatorCall& call,
                                                               const std::string& migration_id) {
  // The answer must be about the return of the drained copy this host keeps.
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());
  // The records call checks the answer; the setup state is the caller's to store.
  records::CellSetupState held;
  held.phase = std::string(records::setup_phase::managed_recovery_hold);
  held.migration_id = migration_id;
  auto completed = records::complete_managed_recovery_hold(
      call, held, *config, [](records::CellSetupState&) -> std::expected<void, NativeError> { return {}; });
  if (!completed) return std::unexpected(completed.error());
  return std::string("complete");
}

std::expected<std::string, std::string> cell_hosting_purge_managed_source(const CellReturnServices& given,
                                                                          std::string_view base) {
  const CellReturnServices services = CellReturnServices::with_defaults(given);
  auto purge = [&]() -> std::expected<std::string, NativeError> {
    auto held = lock_and_session(services, base, "native.cell_setup.sign_in_to_purge",
                                 "Sign in before removing the local Cell copy");
    if (!held) return std::unexpected(held.error());
    platform::Clock& clock = *services.clock;
    if (auto settled = settle_kept_served_cell(clock); !settled) return std::unexpected(settled.error());
    const records::CellCoordinatorCall call = services.coordinator(std::string(base), held->token);
    RecoveryCopyPurge steps{
        [] { return records::load_setup_state(); },
        services.purge_local_copy,
        [&call](const std::string& migration_id) { return complete_recovery_hold(call, migration_id); },
        {},
        [&clock](const records::CellSetupState& s) { return records::stage_setup_state(s, clock); }};
    if (auto purged = purge_recovery_copy(steps); !purged) return std::unexpected(purged.error());
    return services.hosting_view();
  };
  auto view = purge();
  if (!view) return std::unexpected(foundation::localize_message(view.error()));
  return std::move(*view);
}

}  // namespace quelby::cell
