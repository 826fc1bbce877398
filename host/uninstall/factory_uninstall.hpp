// The owner's side of removing the system: the process-wide removal flags, the progress events,
// the wait for an Admin's approval, the settlement of the Cell, the decommission that parks the
// Agents, and the helpers of the preview record (which computers are whose, and Agent names).
#pragma once

#include <any>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/clients/agent_calls.hpp"
#include "host/clients/uninstall_request.hpp"
#include "host/common/app_handle.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/agent_computers.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/factory_uninstall.hpp"
#include "platform/clock.hpp"

namespace quelby::uninstall {

// ---- removal state ------------------------------------------------------------------------------

// Set while the system is being removed; the state-changing commands refuse while it is set.
std::atomic<bool>& app_removing();
// Set when the owner stops waiting for the Admins' decision.
std::atomic<bool>& stop_waiting();
// Set once the removal has finished; from then on quitting closes the program.
std::atomic<bool>& removal_finished();

// Clears `app_removing` when dropped, unless released: a run that set the flag and then fails or
// is abandoned gives the program back to the owner.
class RemovingClaim {
 public:
  RemovingClaim() = default;
  RemovingClaim(const RemovingClaim&) = delete;
  RemovingClaim& operator=(const RemovingClaim&) = delete;
  ~RemovingClaim();
  void claim();
  // The removal was handed on; the flag stays set.
  void release() { held_ = false; }

 private:
  bool held_ = false;
};

// ---- progress --------------------------------------------------------------------------------------

// Sends "factory-uninstall://progress" {stage, detail}; a failure to send is ignored.
void emit_uninstall_progress(common::AppHandle& app, records::UninstallStage stage, std::string detail);
// "<message> [host_diagnostics] <cause>"; also writes "factory uninstall: <cause>" to standard error.
std::string with_diagnostic_detail(std::string_view message, std::string_view cause);
std::string with_diagnostic_detail(std::string_view message, foundation::NativeError cause);

// ---- host service steps -------------------------------------------------------------------------

// The host id the host service reports in GET /info; none when it does not answer or names none.
std::optional<std::string> service_host_id();
// The same decision over an answer already read.
std::optional<std::string> host_id_from_info(const std::expected<nlohmann::json, std::string>& info);
// Turns local training and private inference off through the host service.
std::expected<void, std::string> stop_local_compute();

// ---- Admin approval wait ---------------------------------------------------------------------------

struct ApprovalDecision {
  enum class Kind { approved, declined, stopped, revoked, failed };
  Kind kind = Kind::failed;
  bool decommission_done = false;  // approved only
  std::string text;                // failed only
  bool operator==(const ApprovalDecision&) const = default;
};

inline constexpr std::chrono::seconds first_poll_interval{3};
inline constexpr std::chrono::seconds max_poll_interval{30};
inline constexpr std::chrono::milliseconds stop_check_slice{250};

// 1.5 times the interval, rounded to the nanosecond, at most 30 s.
std::chrono::nanoseconds next_poll_interval(std::chrono::nanoseconds interval);
// Sleeps the duration in slices of at most 250 ms, returning early once `stop_waiting` is set.
void sleep_unless_stopped(std::chrono::nanoseconds duration, platform::Clock& clock);

// Asks how the removal request stands (GET /uninstall-request through the host service).
using RequestStatus = std::function<clients::UninstallRequestAnswer()>;
ApprovalDecision wait_for_admin_decision(clients::UninstallRequestAnswer first, common::AppHandle& app,
                                         const RequestStatus& ask, platform::Clock& clock);

// ---- decommission ------------------------------------------------------------------------------------

// What the decommission and the registration check ask of the outside; each member defaults to
// the host service's pipe or the coordinator at the built-in address.
struct DecommissionServices {
  std::function<std::optional<std::string>()> host_id;
  std::function<std::optional<std::string>()> session_token;
  // POST /me/hosts/{id}/decommission: the status and body, or the client's error text (tagged).
  std::function<std::expected<std::pair<std::uint16_t, std::string>, std::string>(const std::string& host_id,
                                                                                  const std::string& token)>
      send_decommission;
  std::function<std::expected<nlohmann::json, std::string>(const std::string& host_id, const std::string& token)>
      host_detail;
  std::function<std::optional<std::string>()> auth_state;
  // GET /uninstall-request, none when the time limit passed.
  std::function<std::optional<clients::UninstallRequestAnswer>(std::chrono::milliseconds limit)> request_status;
  std::function<std::expected<void, std::string>()> unenroll;
  static DecommissionServices with_defaults(DecommissionServices given);
};

inline constexpr std::chrono::seconds decommission_deadline{1800};
inline constexpr std::chrono::seconds decommission_poll{2};
inline constexpr std::chrono::seconds registration_check_limit{5};
inline constexpr std::chrono::seconds registration_check_gap{2};

// True when the coordinator no longer accepts this host's registration; false when it does or it
// could not be found out.
bool registration_rejected(std::uint32_t attempts, const DecommissionServices& services, platform::Clock& clock);
// Parks the Agents through the coordinator and clears the host service's enrolment.
std::expected<void, std::string> decommission_host(common::AppHandle& app, bool delete_unsaved,
                                                   const DecommissionServices& services, platform::Clock& clock);

// ---- Cell settlement ----------------------------------------------------------------------------------

// What the settlement reads and calls of the Cell library. Every member defaults to the Cell
// library's own operation; tests give their own.
struct HostedBackupState {
  std::string state;
  std::optional<std::string> backup_id;
  std::optional<std::uint64_t> verified_at;
  bool verified() const { return state == "verified" && backup_id && verified_at; }
};
struct HostingState {
  bool configured = false;
  std::string phase = "not_configured";
};
struct CellSettlementServices {
  // The Cell's hosting view; a Cell supervisor configuration without a setup record is refused
  // rather than taken for nothing set up here.
  std::function<std::expected<HostingState, foundation::NativeError>()> hosting_state;
  std::function<HostedBackupState()> load_backup_status;
  // The locks shared with the Cell commands: one hosted backup at a time, one change of where the
  // Cell lives at a time (held until the returned owner goes).
  std::function<std::mutex&()> backup_lock;
  std::function<std::expected<std::shared_ptr<void>, foundation::NativeError>()> hosting_lock;
  std::function<std::optional<std::string>()> session_token;
  // The Cell's configuration and sealed secrets, opaque here.
  std::function<std::expected<std::any, foundation::NativeError>()> load_config_and_secrets;
  // The backup root key out of the secrets, opaque here.
  std::function<std::expected<std::any, foundation::NativeError>(const std::any& material)> load_recovery_key;
  std::function<std::expected<std::filesystem::path, std::string>()> backups_dir;
  // Exports, uploads and verifies the backup through the open, empty staging file at `staged`; owns
  // `staged_fd` and closes it on every way out (the file itself is the caller's to remove).
  std::function<std::expected<HostedBackupState, std::string>(const std::any& material, const std::string& token,
                                                              const std::any& key, const std::filesystem::path& staged,
                                                              int staged_fd)>
      create_hosted_backup;
  // Moves the Cell back to managed hosting (takes the hosting lock itself); the hosting view after.
  std::function<std::expected<HostingState, std::string>()> return_to_managed;
  std::function<std::expected<std::optional<records::CellSetupState>, foundation::NativeError>()> load_setup_state;
  // Refuses a local copy that is not the drained one the return left (the purge command's check).
  std::function<std::expected<void, foundation::NativeError>(const std::string& cell_id)> check_local_cell_drained;
  // Writes the "managed" state beside the setup record, committed only once the coordinator has
  // ended the hold.
  std::function<std::expected<records::StagedSetupState, foundation::NativeError>(const records::CellSetupState&)>
      stage_setup_state;
  std::function<std::expected<void, foundation::NativeError>(const std::string& cell_id)> purge_local_cell;
  // POST …/managed/{id}/advance {"complete_recovery_hold":true}: the migration's state word.
  std::function<std::expected<std::string, foundation::NativeError>(const std::string& token, const std::string& migration_id)>
      complete_recovery_hold;
  std::function<std::uint64_t()> unix_now;
  // What names this process in its temporaries (platform::temporary_writer_tag).
  std::function<std::string()> writer_tag;
};
CellSettlementServices settlement_defaults(CellSettlementServices given = {});

// ".backup-<writer tag>-<seconds>.ciphertext" in the backups folder, as the hosted backup names its
// own and the one sweep of such temporaries reads them.
std::filesystem::path staged_ciphertext_path(const std::filesystem::path& backups_dir, std::string_view writer_tag,
                                             std::uint64_t unix_seconds);

// Backs up, returns and purges a Cell that lives on this computer; nothing for a managed one.
std::expected<void, std::string> settle_cell_for_uninstall(common::AppHandle& app,
                                                           const CellSettlementServices& services);

// ---- preview helpers --------------------------------------------------------------------------------------

struct AgentClassification {
  std::vector<records::UninstallAgentEntry> entries;
  std::uint64_t template_count = 0;
  std::uint64_t other_count = 0;
};
AgentClassification classify_agent_computers(const std::vector<records::Vm>& computers,
                                             const std::optional<std::string>& host_id,
                                             const std::map<std::string, std::string>& display_names);
std::map<std::string, std::string> agent_display_names(const std::vector<clients::AccountAgent>& agents);

}  // namespace quelby::uninstall
