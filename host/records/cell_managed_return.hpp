// Returning a Vizavuru Dizo hosted here to managed hosting: the coordinator's answers, the binding
// check of the first answer, the loop that advances the return until the managed Cell has taken
// over, and the completion of the recovery hold before the local copy goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/cell_hosting_calls.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"

namespace quelby::records {

struct ManagedReturnMigration {
  std::string id;
  std::int64_t customer_id = 0;
  std::string source_cell_id;
  std::uint64_t source_generation = 0;
  std::string target_cell_id;
  std::uint64_t target_generation = 0;
  std::string target_profile;
  std::optional<std::string> target_public_key_thumbprint;
  std::string state;
  bool operator==(const ManagedReturnMigration&) const = default;
};

struct ManagedReturnResponse {
  ManagedReturnMigration migration;
  std::string next;
  std::uint64_t retry_after_seconds = 0;
  bool operator==(const ManagedReturnResponse&) const = default;
};

const foundation::RecordSchema<ManagedReturnMigration>& json_schema(std::type_identity<ManagedReturnMigration>);
const foundation::RecordSchema<ManagedReturnResponse>& json_schema(std::type_identity<ManagedReturnResponse>);

std::expected<ManagedReturnResponse, std::string> read_managed_return_response(std::string_view text);

inline constexpr std::chrono::seconds managed_return_deadline{1800};
inline constexpr std::chrono::seconds managed_return_max_wait{60};

// The wait before the next advance: 0 means 1 s, anything above 60 s means 60 s.
std::chrono::seconds managed_return_wait(std::uint64_t retry_after_seconds);

// The first answer must be bound to the Cell this host runs (its supervisor configuration).
std::expected<void, foundation::NativeError> check_managed_return_binding(const ManagedReturnMigration& migration,
                                                                          const CellSupervisorConfig& config);

// What every later answer of a return (and of the completion of its hold) must be about: the
// migration, the customer, this Cell at its generation here and the next, and the managed profile.
struct ManagedReturnBinding {
  std::string migration_id;
  std::int64_t customer_id = 0;
  std::string cell_id;
  std::uint64_t source_generation = 0;
  std::uint64_t target_generation = 0;
};
ManagedReturnBinding managed_return_binding(std::string migration_id, const CellSupervisorConfig& config);
// "native.cell_setup.return_other_cell" for an answer about anything else.
std::expected<void, foundation::NativeError> check_managed_return_answer(const ManagedReturnMigration& migration,
                                                                         const ManagedReturnBinding& bound);

// What the return needs from the supervisor and the Cell on this host.
struct ManagedReturnLocal {
  // Has the supervisor drain the Cell and succeeds once the supervisor reports it drained
  // ("native.cell_supervisor.drain_not_converged" otherwise).
  std::function<std::expected<void, foundation::NativeError>()> drain_source;
  // The Cell's drain proof for the request {migration_id, target_generation,
  // target_public_key_thumbprint}, exactly as the Cell returned it.
  std::function<std::expected<nlohmann::json, foundation::NativeError>(const nlohmann::json&)> drain_proof;
  // Stores the setup state (store_setup_state in the program).
  std::function<std::expected<void, foundation::NativeError>(CellSetupState&)> save_state;
  // Succeeds once the Cell here stands at its drain fence for the target generation; asked after
  // `drain_source` when the coordinator reports the return converged without a drain proof.
  std::function<std::expected<void, foundation::NativeError>(std::uint64_t target_generation)> confirm_fence = {};
  // Writes the converged state beside the file before the first advance (stage_setup_state in the
  // program), so that recording the convergence is only a move that a full disk cannot refuse.
  // Without it the converged state is saved with `save_state`.
  std::function<std::expected<StagedSetupState, foundation::NativeError>(CellSetupState)> stage_state = {};
};

// The whole return: start, binding check, then the loop until the coordinator reports "complete" or
// "recovery_hold" (phase "managed_recovery_hold", recorded only once the Cell here is drained and
// at its fence) or 1800 s pass. Every later answer must be about the bound return. A failure in the loop is recorded
// in the setup state, which is saved with its phase still "moving_to_managed"; a failure before the
// binding check passed leaves the setup state as it was.
std::expected<void, foundation::NativeError> return_to_managed(const CellCoordinatorCall& call,
                                                               const CellSupervisorConfig& config,
                                                               CellSetupState& state, const ManagedReturnLocal& local,
                                                               platform::Clock& clock);

// Completes the managed recovery hold of the Cell `config` describes (the drained local copy): the
// answer must be about that return and say "complete"; the phase becomes "managed" and is saved.
// A failure leaves the setup state as it was.
std::expected<void, foundation::NativeError> complete_managed_recovery_hold(
    const CellCoordinatorCall& call, CellSetupState& state, const CellSupervisorConfig& config,
    const std::function<std::expected<void, foundation::NativeError>(CellSetupState&)>& save_state);

}  // namespace quelby::records
