// The owner's record of a Vizavuru Dizo being moved onto this computer, recovered onto it or
// returned to managed hosting: `setup.json` in the cells root, read after a repair of the parsed
// file and written whole in the pretty form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/cell_assignment.hpp"
#include "host/records/private_files.hpp"
#include "platform/clock.hpp"

namespace quelby::records {

// The phases the flows write; a file may hold another word, which is kept and shown.
namespace setup_phase {
inline constexpr std::string_view prepared = "prepared";
inline constexpr std::string_view installing_runtime = "installing_runtime";
inline constexpr std::string_view runtime_installed = "runtime_installed";
inline constexpr std::string_view elected = "elected";
inline constexpr std::string_view supervisor_ready = "supervisor_ready";
inline constexpr std::string_view base_transfer = "base_transfer";
inline constexpr std::string_view catching_up = "catching_up";
inline constexpr std::string_view cutting_over = "cutting_over";
inline constexpr std::string_view recovery_hold = "recovery_hold";
inline constexpr std::string_view recovery_prepared = "recovery_prepared";
inline constexpr std::string_view recovery_installing_runtime = "recovery_installing_runtime";
inline constexpr std::string_view recovery_runtime_installed = "recovery_runtime_installed";
inline constexpr std::string_view recovery_elected = "recovery_elected";
inline constexpr std::string_view restoring_backup = "restoring_backup";
// The backup reached the Cell whole and the Cell took it; nothing of the recovery before it runs again.
inline constexpr std::string_view backup_restored = "backup_restored";
inline constexpr std::string_view moving_to_managed = "moving_to_managed";
inline constexpr std::string_view managed_recovery_hold = "managed_recovery_hold";
inline constexpr std::string_view managed = "managed";
}  // namespace setup_phase

struct CellSetupState {
  std::uint32_t schema = 0;
  std::string phase;
  std::string host_id;
  CellAssignment source_assignment;
  std::string cell_public_key;
  std::string migration_public_key;
  std::optional<std::string> migration_id;
  std::optional<std::string> readiness_nonce;
  std::optional<std::string> supervisor_config_digest;
  // One failure of the flow: its English text, message key and parameters, set and cleared together.
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::map<std::string, foundation::NativeError> error_params;
  // "managed" only: the coordinator has ended the hold, so the local recovery copy is no longer
  // needed, and it is still to be removed. Written with the phase, before anything of the copy
  // goes, so a removal cut short is finished by the next run that reads it.
  bool local_copy_to_remove = false;
  // A recovery: the backup it restores, recorded with its election; the restore of another backup
  // is then refused until this one is finished or discarded. None in older files and elections.
  std::optional<std::string> backup_id;
  std::uint64_t updated_at = 0;
  bool operator==(const CellSetupState&) const = default;
};

const foundation::RecordSchema<CellSetupState>& json_schema(std::type_identity<CellSetupState>);

// Read from a value already parsed (and repaired); the common reading rules only.
std::expected<CellSetupState, std::string> cell_setup_state_from_value(const nlohmann::json& value);
// The file form: two-space pretty and one line feed.
std::string cell_setup_state_to_json(const CellSetupState& state);

// <cells root>/setup.json.
std::expected<std::filesystem::path, foundation::NativeError> setup_state_path();

// None when there is no setup state (no file there); a failure for every other problem, an entry
// that cannot be inspected included, so a hosting start never takes a present but unreadable state
// for a missing one and makes fresh keys over a Cell that may still run here.
std::expected<std::optional<CellSetupState>, foundation::NativeError> load_setup_state();

// Sets `updatedAt` from the clock and replaces the file whole; on failure the previous file stays
// and no temporary file is left.
std::expected<void, foundation::NativeError> store_setup_state(CellSetupState& state,
                                                               const platform::Clock& clock = platform::default_clock());

// Flushes `setup.json` as it is and its folder: what was read of it then survives a power loss.
std::expected<void, foundation::NativeError> flush_setup_state();

// Copies a coded message into the failure members; nothing else changes.
void set_setup_error(CellSetupState& state, const foundation::NativeError& message);
// Records a failure that is the answer in the setup state and stores it; the failure comes back,
// with the store's own cause beside it when the state could not be stored (the state file then
// still holds what it held before).
// The failure that is the answer, with the cause of the store that could not record it beside it.
foundation::NativeError failure_not_recorded(foundation::NativeError failure, foundation::NativeError cause);
foundation::NativeError record_setup_failure(CellSetupState& state, foundation::NativeError failure,
                                             const platform::Clock& clock = platform::default_clock());
// Moves to a phase; the phases that begin a new step clear the failure members, the others keep them.
void set_setup_phase(CellSetupState& state, std::string_view phase);

// Whether the data home of this computer's Cell has served as the active Cell (it was activated
// here at some generation). A state whose Cell has served is never resumed as a new election or
// recovery: that would turn the live Cell back into a dark target or restore an older backup over it.
struct LocalCellHistory {
  bool served = false;
  // The Cell here was activated at the generation this state's move brings it to.
  bool activated_for_this_move = false;
  // A copy of the Cell that served here is kept: this state's recovery replaces it with a backup
  // and its restored Cell is not finished yet.
  bool replacing = false;
};

// What a start does with the state it loaded:
//   fresh   no state, or the Cell is managed again: a new state in "prepared" ("recovery_prepared")
//   resume  the flow runs again from its first step, on the stored keys
//   restart (recovery) the recovery begins again from its first step with the recovery code typed now
//   finish  the Cell was activated here; only the steps after its activation are left
//   hosted  the Cell is active here; there is nothing to do
//   replace (recovery) the Cell has served here and the owner confirmed that the backup replaces
//           it: a new recovery runs, with what the served Cell is made of kept until it succeeds
enum class SetupStart { fresh, resume, restart, finish, hosted, replace };

// The phases of the election before the coordinator elected this host: a misbound answer or an
// expired assignment there is met by discovering the Cell again.
bool is_before_election(std::string_view phase);
// The phases of a recovery from a hosted backup until the Cell runs.
bool is_recovery_phase(std::string_view phase);

std::expected<SetupStart, foundation::NativeError> plan_hosting_start(const std::optional<CellSetupState>& state,
                                                                      std::string_view host_id,
                                                                      LocalCellHistory local = {});

// A recovery resumes a state only for this host's enrolment and the recovery code's own backup
// root key (none when the Cell's sealed secrets hold none). Until the backup has been restored a
// recovery with another code begins again. A Cell that has served is recovered over only when the
// owner confirmed replacing it (`replace_served`), with any recovery code; without that the
// refusal tells how to confirm.
// Once the backup has been restored, a recovery of another backup (`backup_id`, when given and
// the state records its own) is refused with a text that names the one being finished.
std::expected<SetupStart, foundation::NativeError> plan_recovery_start(
    const std::optional<CellSetupState>& state, std::string_view host_id,
    const std::optional<std::string>& sealed_backup_root_key, std::string_view recovery_backup_root_key,
    LocalCellHistory local = {}, bool replace_served = false, std::string_view backup_id = {});

// Whether a return to managed hosting may begin over this state: never while a recovery is under
// way, a replacement's restored Cell unfinished above all (its copy of the served Cell would be
// left without an owner).
std::expected<void, foundation::NativeError> plan_managed_return(const std::optional<CellSetupState>& state,
                                                                 LocalCellHistory local = {});

// What discarding a recovery does:
//   discard    a recovery whose Cell never served here: its target, secrets and state go
//   give_back  a replacement whose restored Cell is not finished: the served Cell is put back
// Anything else is refused ("native.cell_setup.no_recovery_to_discard").
enum class DiscardStart { discard, give_back };
std::expected<DiscardStart, foundation::NativeError> plan_recovery_discard(const std::optional<CellSetupState>& state,
                                                                           LocalCellHistory local = {});

// Writes the state's file form beside `setup.json` (flushed) so that only the move into place is
// left; the move takes no space, so a full disk refuses before whatever the store records is
// asked for. Sets `updatedAt` from the clock.
class StagedSetupState {
 public:
  StagedSetupState(StagedSetupState&&) noexcept = default;
  StagedSetupState& operator=(StagedSetupState&&) noexcept = default;
  const CellSetupState& state() const { return state_; }
  // A failure after the move (the folder's flush) leaves the staged state in place as `setup.json`:
  // `committed()` is then true, and the state is what the file says, not yet known to survive a
  // power loss (flush_setup_state makes it so).
  std::expected<void, foundation::NativeError> commit();
  bool committed() const noexcept { return file_.committed(); }

 private:
  StagedSetupState(CellSetupState state, StagedPrivateFile file) : state_(std::move(state)), file_(std::move(file)) {}
  CellSetupState state_;
  StagedPrivateFile file_;
  friend std::expected<StagedSetupState, foundation::NativeError> stage_setup_state(CellSetupState state,
                                                                                   const platform::Clock& clock);
};
std::expected<StagedSetupState, foundation::NativeError> stage_setup_state(
    CellSetupState state, const platform::Clock& clock = platform::default_clock());

}  // namespace quelby::records
