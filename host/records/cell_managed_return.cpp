/*
 * Hands the owner's Cell from this computer back to the managed side and follows the move until it
 * settles. `return_to_managed` starts the migration, binds it to this Cell and saves the moving
 * phase; a loop then posts `advance` requests, drains the local Cell when told to, and ends in the
 * managed recovery hold. `complete_managed_recovery_hold` is a separate later step that needs the
 * phase and migration id recorded by the first. Both work on the caller's `CellSetupState` and
 * save it through callbacks. Each answer is compared with one binding, so an answer about another
 * Cell or generation stops the work.
 */
#include "host/records/cell_managed_return.hpp"

#include <algorithm>
#include <optional>

namespace quelby::records {

using foundation::field;
using foundation::NativeError;
using foundation::RecordSchema;

namespace {

constexpr std::string_view kManaged = "/me/cell-hosting/managed";
constexpr std::string_view kDrainLocally = "drain_source_locally";

// Either state ends the loop. `complete_managed_recovery_hold` is stricter and accepts only
// "complete".
bool converged(const ManagedReturnResponse& answer) {
  return answer.migration.state == "complete" || answer.migration.state == "recovery_hold";
}

// One error serves every mismatch, so it does not tell which of the compared members differed.
NativeError other_cell() {
  return NativeError::coded("native.cell_setup.return_other_cell", "Managed Vizavuru Dizo return is bound to another Cell");
}

std::expected<ManagedReturnResponse, NativeError> read_answer(const CellCoordinatorAnswer& answer,
                                                              std::string_view parse_prefix) {
  auto response = read_managed_return_response(answer.body);
  if (!response) return std::unexpected(NativeError::plain(std::string(parse_prefix) + response.error()));
  return std::move(*response);
}

// Every answer after the first must be about the migration the first one bound, whatever it says.
std::expected<ManagedReturnResponse, NativeError> advance(const CellCoordinatorCall& call,
                                                          const ManagedReturnBinding& bound, std::string body) {
  // The id originally came from the coordinator, so it is encoded for each path. An id such as
  // ".." is refused before a request is sent.
  auto segment = identifier_path_segment("managed Vizavuru Dizo migration id", bound.migration_id);
  if (!segment) return std::unexpected(segment.error());
  CellCoordinatorRequest request{"POST", std::string(kManaged) + "/" + *segment + "/advance", std::move(body), {}};
  auto answer = call_for_success(call, std::move(request), "Managed Vizavuru Dizo return advance");
  if (!answer) return std::unexpected(answer.error());
  auto read = read_answer(*answer, "parse managed Vizavuru Dizo progress: ");
  if (!read) return read;
  // Checked before the answer is handed back, so no caller acts on the `state` or `next` of
  // another migration.
  if (auto same = check_managed_return_answer(read->migration, bound); !same) return std::unexpected(same.error());
  return read;
}

using BoundReturn = ManagedReturnBinding;

// Following the return: an answer's state is looked at first, so a late "complete" still completes
// it; otherwise every answer is checked against the deadline as it arrives, the one that follows a
// drain proof included, so a coordinator that keeps asking for drains cannot hold the return open
// for ever.
std::expected<void, NativeError> run_return_loop(const CellCoordinatorCall& call, const BoundReturn& bound,
                                                 ManagedReturnResponse answer, CellSetupState& state,
                                                 const ManagedReturnLocal& local, platform::Clock& clock) {
  // Where staging is available, the converged record is written out before this loop drains
  // anything, so a state that cannot be written fails early and only the commit is left for the
  // end. The copy is taken from `state` after the caller has set the migration id, so the staged
  // record has it too.
  std::optional<StagedSetupState> staged;
  if (local.stage_state) {
    CellSetupState converged_state = state;
    set_setup_phase(converged_state, setup_phase::managed_recovery_hold);
    auto written = local.stage_state(std::move(converged_state));
    if (!written) return std::unexpected(written.error());
    staged.emplace(std::move(*written));
  }
  // Steady time, so setting the wall clock neither shortens nor stretches the return. It starts
  // after staging, whose duration is not counted.
  const auto deadline = clock.now_steady() + managed_return_deadline;
  const NativeError timeout =
      NativeError::coded("native.cell_setup.return_timeout", "Managed Vizavuru Dizo return did not converge in time");
  // Whether the Cell here stands at its drain fence: a return is never recorded as converged
  // while this host's copy still serves beside the managed one.
  bool drained_here = false;
  for (;;) {
    if (converged(answer)) {
      // True when no drain was asked for during this run, for example when the very first answer
      // is already "recovery_hold". The Cell here is then drained now and, where a callback is
      // given, the fence confirmed for the target generation, all before the hold is recorded.
      if (!drained_here) {
        if (auto drained = local.drain_source(); !drained) return std::unexpected(drained.error());
        if (local.confirm_fence) {
          if (auto fenced = local.confirm_fence(bound.target_generation); !fenced) return std::unexpected(fenced.error());
        }
      }
      if (!staged) {
        set_setup_phase(state, setup_phase::managed_recovery_hold);
        return local.save_state(state);
      }
      if (auto committed = staged->commit(); !committed) {
        // Moved into place but not flushed: the record says the hold began, and the failure is
        // written onto that record, not onto the phase before it.
        if (staged->committed()) state = staged->state();
        return committed;
      }
      // The caller's state takes on the hold only once the commit has succeeded, so it matches
      // what was recorded.
      state = staged->state();
      return {};
    }
    if (answer.next == kDrainLocally) {
      // The identity is checked before the Cell here stops serving, so a return that cannot go on
      // never drains it.
      const auto& thumbprint = answer.migration.target_public_key_thumbprint;
      if (!thumbprint)
        return std::unexpected(NativeError::coded("native.cell_setup.return_no_identity",
                                                  "Managed Vizavuru Dizo target has no bound identity"));
      // The source has to stop before its proof is made, since the proof is what tells the
      // coordinator that it drained. If the coordinator asks again, the whole step is repeated:
      // drain, proof, advance.
      if (auto drained = local.drain_source(); !drained) return std::unexpected(drained.error());
      nlohmann::json request = {{"migration_id", bound.migration_id},
                                {"target_generation", bound.target_generation},
                                {"target_public_key_thumbprint", *thumbprint}};
      auto proof = local.drain_proof(request);
      if (!proof) return std::unexpected(proof.error());
      drained_here = true;
      nlohmann::json body = {{"source_drain_proof", std::move(*proof)}};
      auto next = advance(call, bound, body.dump());
      if (!next) return std::unexpected(next.error());
      answer = std::move(*next);
      // This path does not sleep: the next pass looks at the answer to the proof at once.
      if (!converged(answer) && clock.now_steady() >= deadline) return std::unexpected(timeout);
      continue;
    }
    // An empty object asks for progress with nothing to report from this side.
    auto next = advance(call, bound, "{}");
    if (!next) return std::unexpected(next.error());
    answer = std::move(*next);
    // An answer that reports the return complete completes it, however late it came.
    if (converged(answer)) continue;
    // Tested before the wait and not after it. A sleep may therefore run past the deadline, and
    // the loop still takes one more step with the coordinator, whose answer counts if it is
    // converged.
    if (clock.now_steady() >= deadline) return std::unexpected(timeout);
    clock.sleep_for(managed_return_wait(answer.retry_after_seconds));
  }
}

}  // namespace

// The schema is built on first use and shared from then on. A local static is initialised once
// even if several threads arrive together, and the returned reference stays valid until the
// program ends.
const RecordSchema<ManagedReturnMigration>& json_schema(std::type_identity<ManagedReturnMigration>) {
  using M = ManagedReturnMigration;
  static const RecordSchema<M> schema{"ManagedReturnMigration",
                                      {
                                          field("id", &M::id).required(),
                                          field("customer_id", &M::customer_id).required(),
                                          field("source_cell_id", &M::source_cell_id).required(),
                                          field("source_generation", &M::source_generation).required(),
                                          field("target_cell_id", &M::target_cell_id).required(),
                                          field("target_generation", &M::target_generation).required(),
                                          field("target_profile", &M::target_profile).required(),
                                          field("target_public_key_thumbprint", &M::target_public_key_thumbprint).element_required(),
                                          field("state", &M::state).required(),
                                      }};
  return schema;
}

const RecordSchema<ManagedReturnResponse>& json_schema(std::type_identity<ManagedReturnResponse>) {
  using R = ManagedReturnResponse;
  // `retry_after_seconds` is the one member not marked required, so an answer may leave the pace
  // to this side.
  static const RecordSchema<R> schema{"ManagedReturnResponse",
                                      {
                                          field("migration", &R::migration).required(),
                                          field("next", &R::next).required(),
                                          field("retry_after_seconds", &R::retry_after_seconds),
                                      }};
  return schema;
}

std::expected<ManagedReturnResponse, std::string> read_managed_return_response(std::string_view text) {
  return foundation::read_json_text<ManagedReturnResponse>(text);
}

// A 0 would make the loop ask without pause, so it becomes one second. The upper limit is applied
// while the value is still unsigned: converted first, a number such as UINT64_MAX would turn into
// -1.
std::chrono::seconds managed_return_wait(std::uint64_t retry_after_seconds) {
  if (retry_after_seconds == 0) return std::chrono::seconds{1};
  auto limit = static_cast<std::uint64_t>(managed_return_max_wait.count());
  return std::chrono::seconds{static_cast<std::int64_t>(std::min(retry_after_seconds, limit))};
}

std::expected<void, NativeError> check_managed_return_binding(const ManagedReturnMigration& m,
                                                              const CellSupervisorConfig& config) {
  // The target has to be the next generation, and the highest value has none, so nothing the
  // coordinator says could match.
  if (config.generation == UINT64_MAX) return std::unexpected(other_cell());
  return check_managed_return_answer(m, managed_return_binding(m.id, config));
}

// A return keeps the Cell and raises its generation by one: configured at 7, the source is 7 and
// the target 8. At UINT64_MAX the target is set to 0, which `check_managed_return_answer` refuses.
ManagedReturnBinding managed_return_binding(std::string migration_id, const CellSupervisorConfig& config) {
  return {std::move(migration_id), config.customer_id, config.cell_id, config.generation,
          config.generation == UINT64_MAX ? 0 : config.generation + 1};
}

std::expected<void, NativeError> check_managed_return_answer(const ManagedReturnMigration& m,
                                                             const ManagedReturnBinding& bound) {
  // Source and target must both be the bound Cell, because a return changes the generation and the
  // profile but not the Cell. The test against 0 matters because an answer with target generation
  // 0 would otherwise match a binding that has no next generation.
  const bool same = m.id == bound.migration_id && m.customer_id == bound.customer_id &&
                    m.source_cell_id == bound.cell_id && m.target_cell_id == bound.cell_id &&
                    m.source_generation == bound.source_generation && m.target_generation == bound.target_generation &&
                    bound.target_generation != 0 && m.target_profile == "managed";
  if (!same) return std::unexpected(other_cell());
  return {};
}

std::expected<void, NativeError> return_to_managed(const CellCoordinatorCall& call, const CellSupervisorConfig& config,
                                                   CellSetupState& state, const ManagedReturnLocal& local,
                                                   platform::Clock& clock) {
  // The starting request has no body. Its answer supplies the migration id, which is trusted for
  // later requests only after the binding check and the path check below.
  auto started = call_for_success(call, {"POST", std::string(kManaged), std::nullopt, {}}, "Managed Vizavuru Dizo return");
  if (!started) return std::unexpected(started.error());
  auto first = read_answer(*started, "parse managed Vizavuru Dizo return: ");
  if (!first) return std::unexpected(first.error());
  if (auto bound = check_managed_return_binding(first->migration, config); !bound) return bound;
  // The id names the migration in every later path; one that would name another resource is refused
  // before anything is recorded.
  if (auto segment = identifier_path_segment("managed Vizavuru Dizo migration id", first->migration.id); !segment)
    return std::unexpected(segment.error());

  // Phase and id are saved before the first `advance`, so a process that stops midway leaves a
  // record of which migration was under way. If this save fails, the return ends before anything
  // here is drained.
  set_setup_phase(state, setup_phase::moving_to_managed);
  state.migration_id = first->migration.id;
  if (auto saved = local.save_state(state); !saved) return saved;

  // Copies the id and has to come before the next line, which moves `first` away.
  const BoundReturn bound = managed_return_binding(first->migration.id, config);
  auto result = run_return_loop(call, bound, std::move(*first), state, local, clock);
  if (!result) {
    // `state` may already stand at the hold, when the commit failed after its file was in place.
    // The error is added to whatever phase it has now.
    set_setup_error(state, result.error());
    // The failure is the answer; a failure to record it as well is said beside it.
    if (auto saved = local.save_state(state); !saved)
      return std::unexpected(failure_not_recorded(std::move(result.error()), std::move(saved.error())));
  }
  return result;
}

std::expected<void, NativeError> complete_managed_recovery_hold(
    const CellCoordinatorCall& call, CellSetupState& state, const CellSupervisorConfig& config,
    const std::function<std::expected<void, NativeError>(CellSetupState&)>& save_state) {
  if (state.phase != setup_phase::managed_recovery_hold)
    return std::unexpected(NativeError::coded("native.cell_setup.not_in_managed_hold",
                                              "The local Vizavuru Dizo is not in managed recovery hold"));
  if (!state.migration_id)
    return std::unexpected(NativeError::coded("native.cell_setup.return_migration_missing",
                                              "Managed Vizavuru Dizo migration is missing"));
  // The binding is rebuilt from `config`, which must still hold the source generation. Had it
  // already been raised from 7 to 8, an answer for 7 to 8 would be refused as another Cell.
  auto answer = advance(call, managed_return_binding(*state.migration_id, config), R"({"complete_recovery_hold":true})");
  if (!answer) return std::unexpected(answer.error());
  // "recovery_hold" is a valid answer during the return but not here: the hold has to be over
  // before the phase changes.
  if (answer->migration.state != "complete")
    return std::unexpected(NativeError::coded("native.cell_setup.managed_hold_incomplete",
                                              "Managed Vizavuru Dizo recovery hold did not complete"));
  // The change is made and saved on a copy. If saving fails, the caller's state keeps the hold
  // phase, so the check at the top still lets the step be tried again.
  CellSetupState managed = state;
  set_setup_phase(managed, setup_phase::managed);
  if (auto saved = save_state(managed); !saved) return saved;
  state = std::move(managed);
  return {};
}

}  // namespace quelby::records
