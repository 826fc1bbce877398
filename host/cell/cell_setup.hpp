// Moving the owner's Vizavuru Dizo onto this computer: the process-wide lock that lets one move run
// at a time, the blocking tasks of a move, the coordinator calls of the move, the hosting view the
// interface draws, and the election from a prepared setup state to the recovery hold.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "host/foundation/native_error.hpp"
#include "host/records/cell_election.hpp"
#include "host/records/cell_hosting_calls.hpp"
#include "host/records/cell_runtime_status.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/runtime_target_state.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace quelby::cell {

// ---- one move at a time -------------------------------------------------------------------------

// Held for the whole run of an election, a recovery, a managed return, a purge or the uninstall's
// settlement of the Cell, by every process of this account: besides the lock within the process, the
// guard holds an exclusive lock on the cells folder, so an uninstall or a second program settling
// waits for a move another one runs. Not re-entrant: a thread that already holds it is refused
// instead of waiting on itself forever.
class CellSetupGuard {
 public:
  CellSetupGuard(CellSetupGuard&& other) noexcept;
  CellSetupGuard& operator=(CellSetupGuard&&) = delete;
  ~CellSetupGuard();

 private:
  CellSetupGuard() = default;
  bool held_ = false;
  // The cells folder, locked for the other processes.
  std::optional<platform::FileLock> folder_lock_;
  friend std::expected<CellSetupGuard, foundation::NativeError> lock_cell_setup();
// The same lock as an owner the other moves keep beside their own state; released when the last
// copy goes.
std::expected<std::shared_ptr<void>, foundation::NativeError> hold_cell_setup();
};

// Waits until no other move runs. "native.cell_setup.lock_reentered" when this thread holds it.
std::expected<CellSetupGuard, foundation::NativeError> lock_cell_setup();
// The same lock as an owner the other moves keep beside their own state; released when the last
// copy goes.
std::expected<std::shared_ptr<void>, foundation::NativeError> hold_cell_setup();

// Runs blocking work of a move away from the caller's thread, one such task at a time, and waits
// for it. A task that throws becomes "native.cell_setup.<step>_task_failed" with the parameter
// `error`; an error the work returns is passed on unchanged.
std::expected<void, foundation::NativeError> run_setup_task(std::string_view step,
                                                            const std::function<std::expected<void, foundation::NativeError>()>& work);

// ---- coordinator calls ----------------------------------------------------------------------------

// Every request of a move runs while the move holds the lock, so none may hang: the connection
// must be made in time and an exchange that stops moving fails. There is no overall cap, since a
// slow but moving coordinator answer is still an answer.
inline constexpr std::chrono::seconds coordinator_connect_limit{30};
inline constexpr std::chrono::seconds coordinator_stall_limit{60};

// A fresh coordinator client per request on `base`, with the session as a bearer that is never
// shown; a failed exchange reads "<action>: <client text>" with its network or bad-response tag.
records::CellCoordinatorCall cell_coordinator_call(std::string base, std::string token);

// ---- the hosting view ------------------------------------------------------------------------------

struct CellHostingStatus {
  bool configured = false;
  std::string phase;
  std::optional<std::string> cell_id;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> migration_id;
  bool ready = false;
  std::optional<std::string> runtime_release;
  bool runtime_update_available = false;
  std::string detail;
  std::optional<records::CellSupervisorStatus> supervisor;
  // Back with managed hosting, the drained copy here is still to go: a removal stopped short.
  bool local_copy_to_remove = false;
  bool operator==(const CellHostingStatus&) const = default;
};

inline constexpr std::string_view not_configured_phase = "not_configured";

// Where the view reads from; each empty member is the real source.
struct CellHostingSources {
  std::function<std::optional<records::CellSupervisorStatus>()> supervisor_status;
  std::function<bool()> supervisor_config_loads;
};

// Whether the owner should be offered a runtime update: the target state asks for one, or no
// runtime is being followed and the Cell has no supervisor configuration yet.
bool runtime_update_available(const std::optional<records::TargetState>& target, bool config_missing);

// Fails only when the setup state cannot be read.
std::expected<CellHostingStatus, foundation::NativeError> cell_hosting_state(const CellHostingSources& sources = {});
// The compact answer: all ten members in order, null for absent values.
std::string setup_status_json(const CellHostingStatus& status);
// The view read now, as that answer.
std::expected<std::string, foundation::NativeError> hosting_view_json();

// Clears the recorded failure (text, key and parameters together).
void drop_setup_error(records::CellSetupState& state);

// ---- election steps --------------------------------------------------------------------------------

// What a move uses of the rest of the host; each empty member is the real service.
struct CellMoveServices {
  std::function<std::expected<void, foundation::NativeError>(const std::string& base, const std::string& token)>
      install_runtime;
  std::function<std::optional<records::CellReleaseIdentity>()> current_runtime;
  std::function<std::expected<void, foundation::NativeError>(const records::CellSupervisorConfig&,
                                                             const records::CellSupervisorSecrets&)>
      install_supervisor;
  std::function<std::expected<void, foundation::NativeError>(const std::string& cell_id, std::uint64_t generation)>
      reset_target;
  std::function<std::expected<void, foundation::NativeError>(const std::string& mode_path)> change_mode;
  std::function<std::expected<nlohmann::json, foundation::NativeError>(const std::string& migration_id,
                                                                       const std::string& readiness_nonce)>
      readiness_proof;
  std::function<std::expected<void, std::string>(const nlohmann::json& report)> post_cell_status;
  std::function<std::expected<nlohmann::json, std::string>()> host_info;
  std::function<records::CellCoordinatorCall(const std::string& base, const std::string& token)> coordinator;
  platform::Clock* clock = nullptr;

  // Every empty member filled with the real service.
  static CellMoveServices with_defaults(CellMoveServices given);
};

inline constexpr std::uint16_t elected_bind_port = 19466;
inline constexpr std::chrono::seconds election_retry_window{120};
inline constexpr std::chrono::seconds election_retry_pause{2};

// The installed runtime when its identity is a valid release; "the Vizavuru Dizo runtime is not installed".
std::expected<records::CurrentCellRuntime, foundation::NativeError> require_cell_runtime(const CellMoveServices& services);
// This computer's host id from the host service; "native.cell_setup.enroll_linux_first" when not enrolled.
std::expected<std::string, foundation::NativeError> require_enrolled_host(const CellMoveServices& services);
// The owner's Cell and its verified assignment.
std::expected<records::CellAssignment, foundation::NativeError> discover_cell(const records::CellCoordinatorCall& call,
                                                                              const platform::Clock& clock);
// What an election (or a recovery election) of this host asks for: this host, the Cell it expects,
// the new keys and token, and the installed runtime.
nlohmann::json election_request_body(const records::CellSetupState& state, const records::CellSupervisorSecrets& secrets,
                                     const records::CurrentCellRuntime& runtime);
// The coordinator's election of this host; a refusal because this host is out of date or offline
// is asked again every 2 s for 120 s.
std::expected<records::ElectionResponse, foundation::NativeError> elect_cell_host(
    const records::CellCoordinatorCall& call, const records::CellSetupState& state,
    const records::CellSupervisorSecrets& secrets, const CellMoveServices& services);
// The binding checks and the bootstrap digest of an election answer.
std::expected<void, foundation::NativeError> check_election_binding(const records::CellSetupState& state,
                                                                    const records::ElectionResponse& election,
                                                                    const records::CurrentCellRuntime& runtime);
std::expected<records::CellSupervisorConfig, foundation::NativeError> elected_supervisor_config(
    const records::ElectionResponse& election, const CellMoveServices& services);
// The same with the installed runtime already read (none: the runtime members stay unset).
std::expected<records::CellSupervisorConfig, foundation::NativeError> elected_supervisor_config(
    const records::ElectionResponse& election, const std::optional<records::CurrentCellRuntime>& runtime);
std::expected<void, foundation::NativeError> report_cell_ready(const nlohmann::json& proof,
                                                               const records::ElectionTarget& target,
                                                               const CellMoveServices& services);
std::expected<void, foundation::NativeError> report_cell_active(const records::ElectionTarget& target,
                                                                const CellMoveServices& services);
// A refusal that names another election of this host, by its marker or its tag code.
bool is_stale_election_refusal(const foundation::NativeError& error);

// From a stored setup state of this host to the recovery hold, storing every phase reached.
std::expected<void, foundation::NativeError> run_cell_election(records::CellSetupState& state, const std::string& base,
                                                               const std::string& token, const CellMoveServices& services);
// The election's steps from the activation on: the served note, the activation, the active report,
// the recovery hold at the coordinator and the phase "recovery_hold".
std::expected<void, foundation::NativeError> finish_cell_election(records::CellSetupState& state,
                                                                  const records::ElectionTarget& target,
                                                                  const std::string& base, const std::string& token,
                                                                  const CellMoveServices& services);
// The target of a move whose Cell was activated here, from the supervisor's configuration and the
// state's migration.
std::expected<records::ElectionTarget, foundation::NativeError> activated_target(const records::CellSetupState& state);
// Notes that the Cell's data home serves (record_cell_served), then runs the activation.
std::expected<void, foundation::NativeError> activate_cell_here(
    const records::ElectionTarget& target, const std::function<std::expected<void, foundation::NativeError>()>& activate);

// A new move's first state: fresh key material (a given backup root key kept, every other secret
// new) whose secrets are stored under the assignment's Cell, and the state stored in `phase`.
// Secrets already kept for a Cell that this computer's supervisor configuration names (or whose
// configuration cannot be read) are never replaced: that Cell may still run here on them.
std::expected<records::CellSetupState, foundation::NativeError> store_fresh_setup(
    records::CellAssignment assignment, const std::string& host_id, std::string_view phase,
    const std::optional<std::array<std::uint8_t, 32>>& backup_root_key, platform::Clock& clock);

// The body of `cell_hosting_start`: the hosting view after the move, or the failure's text in the
// owner's language (recorded in the setup state first).
std::expected<std::string, std::string> cell_hosting_start(const CellMoveServices& services = {},
                                                           const std::optional<std::string>& base = std::nullopt);
// The body of `cell_hosting_status`.
std::expected<std::string, std::string> cell_hosting_status();

}  // namespace quelby::cell
