#include "host/cell/cell_recovery.hpp"

#include <exception>

#include "host/cell/cell_backup.hpp"
#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_runtime.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/cell_transfer.hpp"
#include "host/cell/hosted_backup.hpp"
#include "host/cell/managed_return.hpp"
#include "host/cell/readiness_proof.hpp"
#include "host/cell/served_cell_replacement.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/records/cell_hosted_backup.hpp"
#include "host/clients/coordinator.hpp"
#include "host/foundation/messages.hpp"
#include "host/records/cell_migration.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/files.hpp"

namespace quelby::cell {

using foundation::NativeError;
using records::CellSetupState;

namespace {

constexpr std::string_view kRecoveries = "/me/cell-hosting/recoveries";

std::expected<void, NativeError> enter_phase(CellSetupState& state, std::string_view phase,
                                             const CellRecoveryServices& services) {
  records::set_setup_phase(state, phase);
  return records::store_setup_state(state, *services.clock);
}

// Runs a step whose result only the phase after it records, with that phase written beside the
// record first: a disk that fills while the step runs (the restored Cell's data taking the last
// free space) then cannot keep the result from being recorded, since only the move is left. A
// step that fails leaves the record as it was.
std::expected<void, NativeError> step_then_phase(CellSetupState& state, std::string_view phase,
                                                 const CellRecoveryServices& services,
                                                 const std::function<std::expected<void, NativeError>()>& step) {
  CellSetupState next = state;
  records::set_setup_phase(next, phase);
  auto staged = records::stage_setup_state(std::move(next), *services.clock);
  if (!staged) return std::unexpected(staged.error());
  if (auto done = step(); !done) return done;
  // The step has happened: the state held here says so even when the move fails, so the failure
  // the caller records does not take it back.
  state = staged->state();
  return staged->commit();
}

std::expected<records::RecoveryElectionResponse, NativeError> prepare_once(const records::CellCoordinatorCall& call,
                                                                          const CellSetupState& state,
                                                                          const CellRecoveryRun& run,
                                                                          const records::CellSupervisorSecrets& secrets,
                                                                          const CellRecoveryServices& services) {
  auto runtime = services.current_runtime();
  if (!runtime) return std::unexpected(runtime.error());
  nlohmann::json body = election_request_body(state, secrets, *runtime);
  body["bind_port"] = kRecoveredBindPort;
  body["recovery_backup_id"] = run.backup_id;
  std::string text;
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(NativeError::plain("encode Vizavuru Dizo recovery preparation: the values are not UTF-8"));
  }
  auto answer = records::call_for_success(call, {"POST", std::string(kRecoveries), std::move(text), {}},
                                          "Vizavuru Dizo recovery preparation");
  if (!answer) return std::unexpected(answer.error());
  auto parsed = records::read_recovery_election_response(answer->body);
  if (!parsed)
    return std::unexpected(NativeError::plain("parse Vizavuru Dizo recovery preparation: " + parsed.error()));
  return std::move(*parsed);
}

// Asked again every 2 s for 120 s while the coordinator says this host is out of date or offline.
std::expected<records::RecoveryElectionResponse, NativeError> prepare_recovery(
    const records::CellCoordinatorCall& call, const CellSetupState& state, const CellRecoveryRun& run,
    const records::CellSupervisorSecrets& secrets, const CellRecoveryServices& services) {
  const auto deadline = services.clock->now_steady() + kRecoveryPrepareWindow;
  for (;;) {
    auto answer = prepare_once(call, state, run, secrets, services);
    if (answer) return answer;
    const bool retryable =
        answer.error().mentions("cell_host_update_required") || answer.error().mentions("cell_host_offline");
    if (!retryable || services.clock->now_steady() >= deadline) return answer;
    services.clock->sleep_for(kRecoveryPreparePause);
  }
}

std::expected<void, NativeError> prove_and_report(const records::ElectionResponse& election,
                                                  const CellRecoveryServices& services) {
  auto proof = services.readiness_proof(election.target.migration_id, election.readiness_nonce);
  if (!proof) return std::unexpected(proof.error());
  return services.report_ready(*proof, election.target);
}

// The restore request, once the download's answer has arrived: the local Cell must still be the
// recovery's target, and only the loopback address receives the keys.
std::expected<RestoreRequest, NativeError> restore_request(const records::ElectionTarget& target,
                                                           const CellRecoveryRun& run, const PortOwnerReader& owner) {
  auto cell = load_cell_config_and_secrets();
  if (!cell) return std::unexpected(cell.error());
  if (cell->cell_id != target.cell_id || cell->generation != target.generation)
    return std::unexpected(NativeError::coded("native.cell_setup.recovery_target_mismatch",
                                              "Local recovery target no longer matches Vudedo"));
  auto url = cell_management_url(cell->bind_host, cell->bind_port, kBackupRestorePath, owner);
  if (!url) return std::unexpected(url.error());
  return RestoreRequest{*url,
                        {{"Authorization", "Bearer " + cell->management_token},
                         {std::string(kRecoveryKeyHeader), run.recovery_key},
                         {"Content-Type", std::string(kBackupContentType)}}};
}

}  // namespace

std::function<std::expected<void, NativeError>(const std::string&)> supervisor_mode_change(platform::Clock& clock) {
  return [&clock](const std::string& path) -> std::expected<void, NativeError> {
    auto status = change_supervisor_mode(path, clock);
    if (!status) return std::unexpected(status.error());
    return {};
  };
}

namespace {

// The hosting election's real services, waiting on `clock`.
CellMoveServices move_services_on(platform::Clock* clock) {
  CellMoveServices move;
  move.clock = clock;
  return CellMoveServices::with_defaults(std::move(move));
}

}  // namespace

CellRecoveryServices CellRecoveryServices::with_defaults(CellRecoveryServices given) {
  if (!given.clock) given.clock = &platform::default_clock();
  platform::Clock* clock = given.clock;
  if (!given.install_runtime)
    given.install_runtime = [](const std::string& base, const std::string& token) -> std::expected<void, NativeError> {
      auto installed = run_cell_runtime_install(base, token);
      if (!installed) return std::unexpected(installed.error());
      return {};
    };
  if (!given.elected_config)
    given.elected_config = [](const records::ElectionResponse& election, const records::CurrentCellRuntime& runtime) {
      return elected_supervisor_config(election, std::optional<records::CurrentCellRuntime>(runtime));
    };
  if (!given.install_supervisor)
    given.install_supervisor = [clock](const records::CellSupervisorConfig& config,
                                       const records::CellSupervisorSecrets& secrets) -> std::expected<void, NativeError> {
      auto status = install_cell_supervisor(config, secrets, *clock);
      if (!status) return std::unexpected(status.error());
      return {};
    };
  if (!given.change_mode) given.change_mode = supervisor_mode_change(*clock);
  if (!given.readiness_proof)
    given.readiness_proof = [](const std::string& migration_id, const std::string& nonce) {
      return request_cell_readiness_proof(migration_id, nonce);
    };
  if (!given.coordinator) given.coordinator = cell_coordinator_call;
  // The election's own runtime check and reports, over the host service on the same clock.
  const CellMoveServices move = move_services_on(clock);
  if (!given.current_runtime) given.current_runtime = [move] { return require_cell_runtime(move); };
  if (!given.report_ready)
    given.report_ready = [move](const nlohmann::json& proof, const records::ElectionTarget& target) {
      return report_cell_ready(proof, target, move);
    };
  if (!given.report_active)
    given.report_active = [move](const records::ElectionTarget& target) { return report_cell_active(target, move); };
  return given;
}

CellRestoreServices CellRestoreServices::with_defaults(CellRestoreServices given) {
  given.recovery = CellRecoveryServices::with_defaults(std::move(given.recovery));
  platform::Clock* clock = given.recovery.clock;
  if (!given.lock_setup) given.lock_setup = hold_cell_setup;
  if (!given.hosting_view) given.hosting_view = hosting_view_json;
  if (!given.enrolled_host || !given.discover_cell) {
    const CellMoveServices move = move_services_on(clock);
    if (!given.enrolled_host) given.enrolled_host = [move] { return require_enrolled_host(move); };
    if (!given.discover_cell)
      given.discover_cell = [clock](const records::CellCoordinatorCall& call) { return cell::discover_cell(call, *clock); };
  }
  return given;
}

std::expected<void, NativeError> run_move_task(std::string key, std::string_view english,
                                               const std::function<std::expected<void, NativeError>()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(NativeError::coded(std::move(key), english, {{"error", NativeError::plain(e.what())}}));
  } catch (...) {
    return std::unexpected(NativeError::coded(std::move(key), english, {{"error", NativeError::plain("unknown failure")}}));
  }
}

records::ElectionResponse election_from_recovery(const records::RecoveryElectionResponse& answer) {
  return records::ElectionResponse{answer.target, answer.bootstrap, answer.readiness_nonce};
}

namespace {

// The chosen backup as the coordinator lists it: its size and digest are what the download must be.
std::expected<ExpectedBody, NativeError> chosen_backup(const records::CellCoordinatorCall& call,
                                                       const CellSetupState& state, std::string_view backup_id) {
  auto listed = records::list_verified_hosted_backups(call);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& backup : *listed) {
    if (backup.backup_id != backup_id) continue;
    if (backup.cell_id != state.source_assignment.cell_id) break;
    return ExpectedBody{backup.size_bytes, backup.ciphertext_digest};
  }
  return std::unexpected(NativeError::coded("native.cell_setup.backup_not_listed",
                                            "The chosen backup is not among the verified backups of your Vizavuru Dizo"));
}

// The steps after the backup reached the Cell: restart, readiness, activation, the active report
// and the recovery hold.
std::expected<void, NativeError> finish_recovery(CellSetupState& state, const records::ElectionResponse& election,
                                                 const records::CellCoordinatorCall& call,
                                                 const CellRecoveryServices& services) {
  if (auto restarted = run_move_task("native.cell_setup.restart_task_failed", "Vizavuru Dizo restart task failed: {error}",
                                [&] { return services.change_mode("/restart"); });
      !restarted)
    return restarted;
  if (auto ready = prove_and_report(election, services); !ready) return ready;
  if (auto noted = record_cell_served(election.target.cell_id, election.target.generation); !noted) return noted;
  if (auto active = run_move_task("native.cell_setup.activation_task_failed", "Vizavuru Dizo activation task failed: {error}",
                             [&] { return services.change_mode("/activate"); });
      !active)
    return active;
  if (auto reported = services.report_active(election.target); !reported) return reported;
  return step_then_phase(state, records::setup_phase::recovery_hold, services, [&]() -> std::expected<void, NativeError> {
    if (auto held = records::advance_recovery_to_recovery_hold(call, election.target.migration_id); !held)
      return std::unexpected(held.error());
    return {};
  });
}

}  // namespace

std::expected<void, NativeError> finish_cell_recovery(CellSetupState& state, const CellRecoveryRun& run,
                                                      const CellRecoveryServices& given) {
  const CellRecoveryServices services = CellRecoveryServices::with_defaults(given);
  const auto call = services.coordinator(run.coordinator_base, run.session_token);
  auto target = activated_target(state);
  if (!target) return std::unexpected(target.error());
  if (!state.readiness_nonce)
    return std::unexpected(NativeError::coded("native.cell_setup.recovery_target_mismatch",
                                              "Local recovery target no longer matches Vudedo"));
  const records::ElectionResponse election{*target, {}, *state.readiness_nonce};
  return finish_recovery(state, election, call, services);
}

std::expected<void, NativeError> run_cell_recovery(CellSetupState& state, const CellRecoveryRun& run,
                                                   const CellRecoveryServices& given) {
  const CellRecoveryServices services = CellRecoveryServices::with_defaults(given);
  const auto call = services.coordinator(run.coordinator_base, run.session_token);

  auto secrets = load_cell_secrets(state.source_assignment.cell_id);
  if (!secrets) return std::unexpected(secrets.error());
  if (auto stored = enter_phase(state, records::setup_phase::recovery_installing_runtime, services); !stored)
    return stored;
  if (auto installed = services.install_runtime(run.coordinator_base, run.session_token); !installed) return installed;
  if (auto stored = enter_phase(state, records::setup_phase::recovery_runtime_installed, services); !stored)
    return stored;

  // What the download must be, before the coordinator is asked for the recovery.
  auto expected_backup = chosen_backup(call, state, run.backup_id);
  if (!expected_backup) return std::unexpected(expected_backup.error());
  auto answer = prepare_recovery(call, state, run, *secrets, services);
  if (!answer) return std::unexpected(answer.error());
  const records::ElectionResponse election = election_from_recovery(*answer);
  auto runtime = services.current_runtime();
  if (!runtime) return std::unexpected(runtime.error());
  // The binding checks, then the download address (absolute and https).
  auto live = live_cell_generation(state.source_assignment.cell_id);
  if (!live) return std::unexpected(live.error());
  if (auto accepted = records::accept_recovery(*answer, state.source_assignment, *runtime, *live); !accepted)
    return accepted;
  // The migration id names the recovery in the advance path; refused before anything is recorded.
  if (auto segment = records::identifier_path_segment("Vizavuru Dizo migration id", election.target.migration_id);
      !segment)
    return std::unexpected(segment.error());

  records::set_setup_phase(state, records::setup_phase::recovery_elected);
  state.backup_id = run.backup_id;
  state.migration_id = election.target.migration_id;
  state.readiness_nonce = election.readiness_nonce;
  state.supervisor_config_digest = election.target.supervisor_config_digest;
  if (auto stored = records::store_setup_state(state, *services.clock); !stored) return stored;

  auto config = services.elected_config(election, *runtime);
  if (!config) return std::unexpected(config.error());
  if (services.before_install) {
    if (auto cleared = services.before_install(); !cleared) return cleared;
  }
  if (auto installed = run_move_task("native.cell_setup.supervisor_task_failed", "Vizavuru Dizo supervisor task failed: {error}",
                                [&] { return services.install_supervisor(*config, *secrets); });
      !installed)
    return installed;
  if (auto ready = prove_and_report(election, services); !ready) return ready;
  if (auto stored = enter_phase(state, records::setup_phase::restoring_backup, services); !stored) return stored;

  // The Cell takes the backup only if the download is, byte for byte, the backup that was chosen.
  RelayPlan plan{answer->download_url, [&] { return restore_request(election.target, run, services.port_owner); }, *expected_backup};
  if (auto restored = step_then_phase(state, records::setup_phase::backup_restored, services,
                                      [&]() -> std::expected<void, NativeError> {
                                        auto relayed = relay_download_to_restore(
                                            plan, "download encrypted Cell backup", "Encrypted Cell backup download",
                                            "restore encrypted Vizavuru Dizo backup", "Vizavuru Dizo backup restore");
                                        if (!relayed) return std::unexpected(relayed.error());
                                        return {};
                                      });
      !restored)
    return restored;
  return finish_recovery(state, election, call, services);
}

std::expected<void, NativeError> begin_recovery_again(CellSetupState& state, std::string_view recovery_key,
                                                      platform::Clock& clock) {
  auto secrets = load_cell_secrets(state.source_assignment.cell_id);
  if (!secrets) return std::unexpected(secrets.error());
  // The Cell's other secrets stay: a supervisor installed by the earlier attempt runs on them.
  secrets->backup_root_key = std::string(recovery_key);
  if (auto sealed = store_cell_secrets(state.source_assignment.cell_id, *secrets); !sealed) return sealed;
  state.migration_id.reset();
  state.readiness_nonce.reset();
  state.supervisor_config_digest.reset();
  state.backup_id.reset();
  drop_setup_error(state);
  records::set_setup_phase(state, records::setup_phase::recovery_prepared);
  return records::store_setup_state(state, clock);
}

namespace {

// A new recovery: the owner's Cell, fresh key material with the recovery code's backup root key
// stored as that Cell's secrets, and the setup state in "recovery_prepared".
std::expected<CellSetupState, NativeError> prepare_new_recovery(const CellRestoreServices& services,
                                                                const records::CellCoordinatorCall& call,
                                                                const std::string& host_id,
                                                                const std::array<std::uint8_t, 32>& key,
                                                                platform::Clock& clock) {
  auto assignment = services.discover_cell(call);
  if (!assignment) return std::unexpected(assignment.error());
  return store_fresh_setup(std::move(*assignment), host_id, records::setup_phase::recovery_prepared, key, clock);
}

}  // namespace

namespace {

// A new recovery over the Cell that has served here, as the owner confirmed: the served Cell's
// parts are kept first, then the state becomes a new recovery of the Cell as the coordinator
// assigns it now, on the served Cell's keys with the recovery code's backup root key. Nothing of
// the earlier move's election is kept. The caller puts the kept parts back when this fails.
std::expected<void, NativeError> prepare_replacement(CellSetupState& state, const CellRestoreServices& services,
                                                     const records::CellCoordinatorCall& call,
                                                     std::string_view recovery_key, platform::Clock& clock) {
  auto assignment = services.discover_cell(call);
  if (!assignment) return std::unexpected(assignment.error());
  // The same Cell of the same customer as the one that serves here, as its own configuration
  // says, or nothing is kept or stopped: a backup run for another customer is no replacement.
  auto served = load_cell_supervisor_config();
  if (!served) return std::unexpected(served.error());
  if (assignment->cell_id != state.source_assignment.cell_id || served->cell_id != state.source_assignment.cell_id ||
      served->customer_id < 0 || assignment->customer_id != static_cast<std::uint64_t>(served->customer_id) ||
      assignment->customer_id != state.source_assignment.customer_id)
    return std::unexpected(NativeError::coded("native.cell_setup.misbound_election",
                                              "Vudedo returned a misbound Vizavuru Dizo election"));
  if (auto kept = keep_served_cell(state.source_assignment.cell_id); !kept) return kept;
  state.source_assignment = std::move(*assignment);
  state.backup_id.reset();
  state.migration_id.reset();
  state.readiness_nonce.reset();
  state.supervisor_config_digest.reset();
  drop_setup_error(state);
  // The phase is stored before the key changes: a start that finds the copy and this phase puts
  // the served Cell's own secrets back.
  records::set_setup_phase(state, records::setup_phase::recovery_prepared);
  if (auto stored = records::store_setup_state(state, clock); !stored) return stored;
  auto secrets = load_cell_secrets(state.source_assignment.cell_id);
  if (!secrets) return std::unexpected(secrets.error());
  secrets->backup_root_key = std::string(recovery_key);
  return store_cell_secrets(state.source_assignment.cell_id, *secrets);
}

// A failed replacement that restored nothing gives the served Cell back, with the failure
// recorded in its setup state. A failure to put it back is said beside the first one.
NativeError give_back_served_cell(NativeError failed, platform::Clock& clock) {
  auto put = put_back_served_cell(clock);
  if (!put && copy_left_after_put_back(put.error()))
    return NativeError::coded("native.cell_setup.served_cell_back_copy_left", "{error}; {put_back}",
                              {{"error", std::move(failed)}, {"put_back", put.error()}});
  if (!put)
    return NativeError::coded("native.cell_setup.served_cell_not_put_back",
                              "{error}; the Vizavuru Dizo that ran here is kept in {folder} and could not be put back "
                              "yet: {cause}",
                              {{"error", std::move(failed)},
                               {"folder", NativeError::plain(std::string(kReplacedCellFolder))},
                               {"cause", put.error()}});
  // The owner is told that the Cell here is as it was, not only why the replacement stopped.
  NativeError kept = NativeError::coded("native.cell_setup.replacement_kept_served",
                                        "{error}. Your Vizavuru Dizo on this Host was kept as it was and runs again",
                                        {{"error", std::move(failed)}});
  if (auto loaded = records::load_setup_state(); loaded && *loaded)
    return records::record_setup_failure(**loaded, std::move(kept), clock);
  return kept;
}

}  // namespace

std::expected<std::string, std::string> cell_backup_restore_hosted(const CellRestoreServices& given,
                                                                   std::string_view base, std::string_view backup_id,
                                                                   std::string_view recovery_code,
                                                                   bool replace_served) {
  auto localized = [](NativeError e) { return std::unexpected(foundation::localize_message(std::move(e))); };
  const CellRestoreServices services = CellRestoreServices::with_defaults(given);
  platform::Clock& clock = *services.recovery.clock;

  // A mistyped code is told at once: it never waits behind a running setup for the lock.
  auto key = parse_recovery_code(recovery_code);
  if (!key) return std::unexpected(key.error());
  auto lock = services.lock_setup();
  if (!lock) return localized(lock.error());
  auto token = clients::stored_session_token(base);
  if (!token)
    return localized(NativeError::coded("native.cell_setup.sign_in_to_recover",
                                        "Sign in before recovering your Vizavuru Dizo"));
  auto host_id = services.enrolled_host();
  if (!host_id) return localized(host_id.error());
  const std::string key_text = records::base64url_encode(*key);

  // A Cell that went back to managed hosting left nothing here to resume; a drained copy of it that
  // a purge stopped short of removing is no longer needed, and goes before new keys are made.
  if (auto finished = finish_recovery_copy_purge(left_copy_purge(clock)); !finished) return localized(finished.error());
  // A replacement cut short gives the served Cell back before anything is planned.
  if (auto settled = settle_kept_served_cell(clock); !settled) return localized(settled.error());
  auto loaded = records::load_setup_state();
  if (!loaded) return localized(loaded.error());
  std::optional<CellSetupState> existing = std::move(*loaded);
  if (existing && existing->phase == records::setup_phase::managed) existing.reset();
  std::optional<std::string> sealed_key;
  records::LocalCellHistory history;
  if (existing) {
    if (auto secrets = load_cell_secrets(existing->source_assignment.cell_id)) sealed_key = secrets->backup_root_key;
    auto served = served_cell_generation(existing->source_assignment.cell_id);
    if (!served) return localized(served.error());
    history.served = served->has_value();
    auto kept = kept_served_cell();
    if (!kept) return localized(kept.error());
    history.replacing = kept->has_value();
  }
  auto plan = records::plan_recovery_start(existing, *host_id, sealed_key, key_text, history, replace_served, backup_id);
  if (!plan) return localized(plan.error());

  const auto call = services.recovery.coordinator(std::string(base), *token);
  CellSetupState state;
  if (*plan == records::SetupStart::fresh) {
    auto prepared = prepare_new_recovery(services, call, *host_id, *key, clock);
    if (!prepared) return localized(prepared.error());
    state = std::move(*prepared);
  } else {
    state = std::move(*existing);
  }
  if (*plan == records::SetupStart::restart) {
    if (auto again = begin_recovery_again(state, key_text, clock); !again) return localized(again.error());
  }
  const bool replacing = *plan == records::SetupStart::replace;
  if (replacing) {
    if (auto prepared = prepare_replacement(state, services, call, key_text, clock); !prepared)
      return localized(give_back_served_cell(prepared.error(), clock));
  }

  const CellRecoveryRun run{std::string(base), *token, std::string(backup_id), key_text};
  CellRecoveryServices recovery = services.recovery;
  if (replacing) recovery.before_install = [] { return set_aside_served_cell(); };
  auto recovered = *plan == records::SetupStart::finish ? finish_cell_recovery(state, run, recovery)
                                                        : run_cell_recovery(state, run, recovery);
  if (!recovered) {
    // Until the Cell took the backup, the Cell that served here is what this Host keeps; from then
    // on (the phase says so even when its store failed) the new Cell is finished by the next run.
    if (replacing && records::is_recovery_phase(state.phase) && state.phase != records::setup_phase::backup_restored)
      return localized(give_back_served_cell(recovered.error(), clock));
    // The failure is the answer; a failure to record it as well is said beside it.
    return localized(records::record_setup_failure(state, recovered.error(), clock));
  }
  // The new Cell serves: what was kept of the one it replaced goes. A removal that fails now is
  // finished by the next run's settlement, the copy given up meanwhile; one that cannot even be
  // given up is said, as a later start could read it as kept.
  if (auto settled = settle_kept_served_cell(clock); !settled)
    return localized(NativeError::coded("native.cell_setup.replaced_cell_still_kept",
                                        "the restored Vizavuru Dizo serves, but what was kept of the one it replaced "
                                        "is still there: {error}",
                                        {{"error", settled.error()}}));
  auto view = services.hosting_view();
  if (!view) return localized(view.error());
  return std::move(*view);
}

namespace {

std::expected<void, NativeError> discard_recovery(platform::Clock& clock) {
  auto loaded = records::load_setup_state();
  if (!loaded) return std::unexpected(loaded.error());
  records::LocalCellHistory history;
  if (*loaded) {
    auto served = served_cell_generation((*loaded)->source_assignment.cell_id);
    if (!served) return std::unexpected(served.error());
    history.served = served->has_value();
    auto kept = kept_served_cell();
    if (!kept) return std::unexpected(kept.error());
    history.replacing = kept->has_value() && **kept == (*loaded)->source_assignment.cell_id;
  }
  auto plan = records::plan_recovery_discard(*loaded, history);
  if (!plan) return std::unexpected(plan.error());
  // The replacement's restored Cell goes and the one that served comes back with its data.
  if (*plan == records::DiscardStart::give_back) {
    auto put = put_back_served_cell(clock, true);
    if (!put) return std::unexpected(put.error());
    return {};
  }
  const CellSetupState& state = **loaded;
  const std::string& cell_id = state.source_assignment.cell_id;
  // The recovery's own target, if its supervisor was installed: reset_cancelled_target refuses
  // anything but a dark target of this Cell.
  auto config_path = records::supervisor_config_path();
  if (!config_path) return std::unexpected(config_path.error());
  // A look that fails is no absence: the load answers it.
  if (auto there = platform::name_present(*config_path); !there || *there) {
    auto config = load_cell_supervisor_config();
    if (!config) return std::unexpected(config.error());
    if (config->cell_id != cell_id)
      return std::unexpected(NativeError::coded("native.cell_setup.no_recovery_to_discard",
                                                "This Host has no recovery of your Vizavuru Dizo that can be discarded"));
    if (auto reset = reset_cancelled_target(cell_id, config->generation); !reset) return reset;
  }
  // The secrets were made for this recovery: no Cell configured here runs on them.
  if (auto removed = remove_cell_secrets(cell_id); !removed) return removed;
  auto path = records::setup_state_path();
  if (!path) return std::unexpected(path.error());
  if (auto removed = platform::remove_own_file(*path); !removed)
    return std::unexpected(NativeError::plain("remove Cell setup state: " + removed.error().text()));
  return {};
}

}  // namespace

std::expected<std::string, std::string> cell_backup_restore_discard(const CellRestoreServices& given) {
  auto localized = [](NativeError e) { return std::unexpected(foundation::localize_message(std::move(e))); };
  const CellRestoreServices services = CellRestoreServices::with_defaults(given);
  auto lock = services.lock_setup();
  if (!lock) return localized(lock.error());
  // A replacement cut short is settled first: what it left in the setup state is not a recovery of
  // the owner's to discard while the Cell that served waits in the kept copy.
  if (auto settled = settle_kept_served_cell(*services.recovery.clock); !settled) return localized(settled.error());
  if (auto discarded = discard_recovery(*services.recovery.clock); !discarded) return localized(discarded.error());
  auto view = services.hosting_view();
  if (!view) return localized(view.error());
  return std::move(*view);
}

}  // namespace quelby::cell
