// Returning the Vizavuru Dizo hosted here to managed hosting, and removing the local recovery copy
// once the managed Cell has taken over: the host's side of the return loop (the supervisor's drain,
// the drain fence and the Cell's drain proof) and the two interface commands.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/foundation/native_error.hpp"
#include "host/records/cell_hosting_calls.hpp"
#include "host/records/cell_setup_state.hpp"
#include "platform/clock.hpp"

namespace quelby::cell {

inline constexpr std::string_view kDrainProofPath = "/v1/cell/management/host-drain-proof";
// A drain proof is a small JSON document; anything near this size is not one.
inline constexpr std::size_t kDrainProofCap = 1u << 20;

// What the return and the purge use of the rest of the host; empty members are filled by
// `with_defaults` with the real service: the setup lock is the one the hosting election and the
// recovery hold, the view the one the hosting commands answer.
struct CellReturnServices {
  // Waits for the process-wide Cell setup lock; the holder releases it when destroyed.
  std::function<std::expected<std::shared_ptr<void>, foundation::NativeError>()> lock_setup;
  // The hosting view as the interface's compact JSON.
  std::function<std::expected<std::string, foundation::NativeError>()> hosting_view;
  std::function<std::expected<void, foundation::NativeError>()> refresh_supervisor;
  std::function<std::expected<void, foundation::NativeError>(const std::string& mode_path)> change_mode;
  std::function<std::expected<void, foundation::NativeError>(const std::string& cell_id)> purge_local_copy;
  std::function<records::CellCoordinatorCall(const std::string& base, const std::string& token)> coordinator;
  platform::Clock* clock = nullptr;

  static CellReturnServices with_defaults(CellReturnServices given);
};

// The migration id of a managed return, or "native.cell_setup.return_migration_missing".
std::expected<std::string, foundation::NativeError> require_return_migration(const std::optional<std::string>& id);

// The Cell's drain proof for the request {migration_id, target_generation,
// target_public_key_thumbprint}, once the local Cell stands at its drain fence; exactly as the Cell
// returned it.
std::expected<nlohmann::json, foundation::NativeError> request_cell_drain_proof(const nlohmann::json& request);

// The return against the coordinator at `base`: the hosting view's JSON after the return.
std::expected<std::string, foundation::NativeError> return_cell_to_managed(const CellReturnServices& services,
                                                                           std::string_view base);

// The steps of removing the local recovery copy that depend on who removes it: the owner's purge
// command and the factory uninstall run the same checks, in the same order, over them.
struct RecoveryCopyPurge {
  std::function<std::expected<std::optional<records::CellSetupState>, foundation::NativeError>()> load_state;
  std::function<std::expected<void, foundation::NativeError>(const std::string& cell_id)> purge_local_copy;
  // Ends the hold at the coordinator: the migration state it answered.
  std::function<std::expected<std::string, foundation::NativeError>(const std::string& migration_id)> complete_hold;
  // Refuses a copy that may not go (check_local_cell_drained when empty).
  std::function<std::expected<void, foundation::NativeError>(const std::string& cell_id)> check_purgeable = {};
  // Writes the "managed" state beside the file before the coordinator is asked
  // (records::stage_setup_state when empty), so that recording the answer is a move a full disk
  // cannot refuse.
  std::function<std::expected<records::StagedSetupState, foundation::NativeError>(const records::CellSetupState&)>
      stage_state = {};
  // Makes the stored state survive a power loss before a removal that depends on it
  // (records::flush_setup_state when empty).
  std::function<std::expected<void, foundation::NativeError>()> flush_state = {};
};

// With the Cell setup lock held and the owner signed in: the setup state must be in the managed
// recovery hold with its migration id and the local copy drained; the "managed" state (saying the
// copy is still to be removed) is staged, the coordinator ends the hold, the state is stored as
// "managed" with its failure cleared, and only then is the local copy removed and the state told
// so. Any refusal before the coordinator's "complete" leaves the copy and the state as they were.
// Once the "managed" state is in place the hold has ended for good: a failure after that (the
// state's folder flush, the removal) leaves the copy to the next run, which finishes it (see
// finish_recovery_copy_purge), and a "managed" state whose copy is still to go is finished here.
std::expected<void, foundation::NativeError> purge_recovery_copy(const RecoveryCopyPurge& steps);

// The end of a purge that stopped after the "managed" state was stored: with the Cell setup lock
// held, a "managed" state whose local copy is still to be removed is flushed to disk, the drained
// copy removed and the state told so. False when the state says nothing is left to remove; no
// coordinator is asked and no session is needed.
std::expected<bool, foundation::NativeError> finish_recovery_copy_purge(const RecoveryCopyPurge& steps);

// The steps of that end on this computer's own files alone (no coordinator is asked), for a start
// that must not make keys beside a copy its "managed" record still has to remove.
RecoveryCopyPurge left_copy_purge(platform::Clock& clock);

// The coordinator's side of ending the hold through `call`: the answered migration state.
std::expected<std::string, foundation::NativeError> complete_recovery_hold(const records::CellCoordinatorCall& call,
                                                                           const std::string& migration_id);

// The interface commands: the hosting view's JSON, or the failure's text in the owner's language.
std::expected<std::string, std::string> cell_hosting_return_to_managed(const CellReturnServices& services,
                                                                       std::string_view base);
std::expected<std::string, std::string> cell_hosting_purge_managed_source(const CellReturnServices& services,
                                                                          std::string_view base);

}  // namespace quelby::cell
