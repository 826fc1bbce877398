// Recovery of the Vizavuru Dizo onto this computer from an encrypted hosted backup: the runtime is
// installed, the coordinator grants a recovery election for the backup, the new Cell's supervisor is
// installed and proves readiness, the backup flows from the object store straight into the local
// Cell's restore endpoint with the owner's recovery key, and the restored Cell is restarted,
// re-proven, activated and advanced into the recovery hold. Every step is stored in the setup state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/cell/cell_launch.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/cell_election.hpp"
#include "host/records/cell_hosting_calls.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"

namespace quelby::cell {

inline constexpr std::string_view kBackupRestorePath = "/v1/cell/management/backups/restore";
inline constexpr std::string_view kRecoveryKeyHeader = "X-Quelby-Recovery-Key";
inline constexpr std::string_view kBackupContentType = "application/vnd.quelby.cell-backup-v1";
inline constexpr std::uint16_t kRecoveredBindPort = 19466;
inline constexpr std::chrono::seconds kRecoveryPrepareWindow{120};
inline constexpr std::chrono::seconds kRecoveryPreparePause{2};

// What a recovery uses of the rest of the host. Members left empty are filled by `with_defaults`
// with the real services; the installed runtime and the readiness and active reports are the
// hosting election's own.
struct CellRecoveryServices {
  std::function<std::expected<void, foundation::NativeError>(const std::string& base, const std::string& token)>
      install_runtime;
  // The installed runtime as an election compares it.
  std::function<std::expected<records::CurrentCellRuntime, foundation::NativeError>()> current_runtime;
  // The new Cell's supervisor configuration for an accepted election.
  std::function<std::expected<records::CellSupervisorConfig, foundation::NativeError>(
      const records::ElectionResponse&, const records::CurrentCellRuntime&)>
      elected_config;
  std::function<std::expected<void, foundation::NativeError>(const records::CellSupervisorConfig&,
                                                             const records::CellSupervisorSecrets&)>
      install_supervisor;
  std::function<std::expected<void, foundation::NativeError>(const std::string& mode_path)> change_mode;
  std::function<std::expected<nlohmann::json, foundation::NativeError>(const std::string& migration_id,
                                                                       const std::string& readiness_nonce)>
      readiness_proof;
  std::function<std::expected<void, foundation::NativeError>(const nlohmann::json& proof,
                                                             const records::ElectionTarget& target)>
      report_ready;
  std::function<std::expected<void, foundation::NativeError>(const records::ElectionTarget& target)> report_active;
  std::function<records::CellCoordinatorCall(const std::string& base, const std::string& token)> coordinator;
  // Runs once the coordinator's recovery has passed its checks, just before the recovery's Cell is
  // installed: a recovery over the Cell that serves here sets that Cell aside there. Stays empty
  // (nothing to do) unless given.
  std::function<std::expected<void, foundation::NativeError>()> before_install;
  // The look at what holds the Cell's port before the restore is sent its keys (empty: the system's).
  PortOwnerReader port_owner;
  platform::Clock* clock = nullptr;

  static CellRecoveryServices with_defaults(CellRecoveryServices given);
};

struct CellRecoveryRun {
  std::string coordinator_base;
  std::string session_token;
  // Checked by the caller.
  std::string backup_id;
  // The 32-byte backup root key as 43 characters of unpadded base64url.
  std::string recovery_key;
};

// The recovery from the phase "recovery_prepared" (written by the caller, who holds the Cell setup
// lock and records a failure) to "recovery_hold".
std::expected<void, foundation::NativeError> run_cell_recovery(records::CellSetupState& state,
                                                               const CellRecoveryRun& run,
                                                               const CellRecoveryServices& services);

// The steps of a recovery whose backup the Cell has taken (phase "backup_restored"): from the
// Cell's restart to "recovery_hold"; nothing is downloaded or restored again.
std::expected<void, foundation::NativeError> finish_cell_recovery(records::CellSetupState& state,
                                                                  const CellRecoveryRun& run,
                                                                  const CellRecoveryServices& services);

// A recovery that has restored nothing, begun again with another recovery code: that code's key
// replaces the sealed backup root key (the other secrets stay) and the state goes back to
// "recovery_prepared" without the earlier attempt's migration.
std::expected<void, foundation::NativeError> begin_recovery_again(records::CellSetupState& state,
                                                                  std::string_view recovery_key,
                                                                  platform::Clock& clock);

// What the restore command needs besides the recovery: the Cell setup lock and the hosting view
// (shared with the hosting election), this host's enrolment and the owner's Cell.
struct CellRestoreServices {
  // Waits for the process-wide Cell setup lock; the holder releases it when destroyed.
  std::function<std::expected<std::shared_ptr<void>, foundation::NativeError>()> lock_setup;
  // The hosting view as the interface's compact JSON.
  std::function<std::expected<std::string, foundation::NativeError>()> hosting_view;
  // This computer's host id.
  std::function<std::expected<std::string, foundation::NativeError>()> enrolled_host;
  // The owner's Cell and its verified assignment.
  std::function<std::expected<records::CellAssignment, foundation::NativeError>(const records::CellCoordinatorCall&)>
      discover_cell;
  CellRecoveryServices recovery;

  // Every empty member filled with the real service, on the recovery's clock.
  static CellRestoreServices with_defaults(CellRestoreServices given);
};

// The body of the restore command (the backup id already checked): prepares or resumes the setup
// state and recovers; a failure is recorded in the setup state and answered in the owner's
// language, success with the hosting view. A Cell that has served here is recovered over only with
// `replace_served` (the owner confirmed that the backup replaces it): that is a new recovery, and
// until it has restored its backup the served Cell is kept whole and comes back on any failure.
std::expected<std::string, std::string> cell_backup_restore_hosted(const CellRestoreServices& services,
                                                                   std::string_view base, std::string_view backup_id,
                                                                   std::string_view recovery_code,
                                                                   bool replace_served = false);

// Discards a recovery that has restored nothing and whose Cell never served here: the dark
// target (its supervisor, instance and configuration), the recovery's sealed secrets and the
// setup state go, so that a new recovery or move starts afresh. Answers the hosting view; a
// recovery that has restored, or any other setup, is refused and left as it is.
std::expected<std::string, std::string> cell_backup_restore_discard(const CellRestoreServices& services);

// Blocking work of a move of the Cell; work that throws becomes the coded message `key` with its
// English template and the parameter `error`; an error the work returns is passed on unchanged.
std::expected<void, foundation::NativeError> run_move_task(std::string key, std::string_view english,
                                                           const std::function<std::expected<void, foundation::NativeError>()>& work);

// The supervisor's mode change (waiting on `clock`) both moves of the Cell share.
std::function<std::expected<void, foundation::NativeError>(const std::string&)> supervisor_mode_change(
    platform::Clock& clock);

// The recovery's answer as an election: target, bootstrap and readiness nonce.
records::ElectionResponse election_from_recovery(const records::RecoveryElectionResponse& answer);

}  // namespace quelby::cell
