// The records that host commands answer the interface with, and the payloads of some events: one
// writer per shape, compact, members in a fixed order, every key present ("or null" as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/foundation/json_record.hpp"
#include "host/records/enrollment.hpp"

namespace quelby::records {

// A command whose result is one text answers it as one JSON string.
std::string string_to_json(std::string_view text);

// ---- the host's own agent ------------------------------------------------------------------------

enum class ParkState { none, parked, parking };
struct ParkHostAgentResult {
  ParkState state = ParkState::none;
  std::optional<std::string> agent;
  bool operator==(const ParkHostAgentResult&) const = default;
};

enum class EnsureState { assigned, created, ready, resumed, waiting_for_host, waiting_for_pause, waiting_for_workspace };
struct EnsureHostAgentResult {
  EnsureState state = EnsureState::ready;
  std::optional<std::string> agent;
  std::string computer;  // this host's label, or its host id when it has none
  bool operator==(const EnsureHostAgentResult&) const = default;
};

struct EnrollmentConflictOptions {
  bool can_ask_release = false;  // this host never offers it
  bool operator==(const EnrollmentConflictOptions&) const = default;
};

// ---- readiness of this computer as a host --------------------------------------------------------

enum class PreflightScope { host, agent_computers };
struct PreflightCheck {
  std::string id;
  bool ok = false;
  bool required = false;
  PreflightScope scope = PreflightScope::host;
  std::string detail;
  bool operator==(const PreflightCheck&) const = default;
};

struct HostPreflight {
  bool supported = false;
  std::string platform;
  std::string arch;
  std::string profile;
  std::vector<PreflightCheck> checks;
  std::vector<std::string> blockers;
  std::vector<std::string> agent_computer_blockers;
  std::vector<std::string> warnings;
  bool operator==(const HostPreflight&) const = default;
};

// Sorts the failed checks into blockers, agent-computer blockers and warnings (in check order) and
// sets `supported` exactly when nothing blocks the host.
HostPreflight make_host_preflight(std::string platform, std::string arch, std::string profile,
                                  std::vector<PreflightCheck> checks);

// ---- small answers -------------------------------------------------------------------------------

// snake_case, as the coordinator's record it comes from.
struct LocalModelOption {
  std::string catalog_model_id;
  std::string name;
  std::string description;
  bool operator==(const LocalModelOption&) const = default;
};
// From the coordinator's private-model options: its "recommended" object, texts trimmed, an empty
// name replaced by the id; none without a recommendation or without an id.
std::optional<LocalModelOption> local_model_option_from_options(const nlohmann::json& options);

struct PanestreamPermission {
  bool helper_present = false;
  bool granted = false;
  bool input_granted = false;
  std::optional<std::string> identity;
  std::string detail;
  bool operator==(const PanestreamPermission&) const = default;
};

struct UpdateCheckResult {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> macos_required;
  bool operator==(const UpdateCheckResult&) const = default;
};

enum class VmLimit { memory, disk };
struct VmFit {
  bool known = false;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint64_t vm_memory_bytes = 0;
  std::uint64_t vm_disk_bytes = 0;
  std::uint64_t os_reserve_bytes = 0;
  std::uint64_t fits = 0;
  std::optional<VmLimit> limited_by;
  std::uint64_t needs_memory_bytes = 0;
  bool operator==(const VmFit&) const = default;
};

enum class PrivateNetworkDetailCode { not_installed, waiting_for_enrollment, connected, not_ready, status_unavailable, status_invalid };
struct PrivateNetworkStatus {
  std::string backend = "sorvane";
  bool installed = false;
  bool configured = false;
  bool connected = false;
  std::optional<std::string> ip;
  std::optional<std::string> mode;
  std::optional<std::string> certificate_expires_at;
  std::optional<std::string> path;
  std::optional<std::string> relay_id;
  std::optional<bool> controller_ready;
  std::optional<bool> lighthouse_ready;
  std::optional<std::uint64_t> profile_generation;
  std::optional<std::uint64_t> peer_count;
  std::optional<std::string> sorvane_version;
  std::optional<std::string> engine_version;  // written under the overlay engine's own key
  PrivateNetworkDetailCode detail_code = PrivateNetworkDetailCode::not_installed;
  std::string detail;
  bool operator==(const PrivateNetworkStatus&) const = default;
};
// The key of `engine_version`: the overlay engine's name in lower case followed by "Version".
std::string private_network_engine_version_key();

enum class SignedOutInstaller { this_person, other_person, no };
struct SignedOutAgentStatus {
  bool supported = false;
  SignedOutInstaller installed = SignedOutInstaller::no;
  bool operator==(const SignedOutAgentStatus&) const = default;
};

struct CompanyEnrollmentAnswer {
  std::optional<CompanyEnrollment> enrollment;
  bool operator==(const CompanyEnrollmentAnswer&) const = default;
};

struct ItHelperStatus {
  bool installed = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> bundled_version;
  bool operator==(const ItHelperStatus&) const = default;
};

// ---- runtime packs and update progress -----------------------------------------------------------

struct RuntimePackStatus {
  std::string name;
  std::string state;
  std::string release;
  std::string detail;
  std::uint64_t updated_at = 0;
  bool operator==(const RuntimePackStatus&) const = default;
};

enum class UpdateStage { rollback_copy, verify, health, recover, install };
struct UpdateStageProgress {
  UpdateStage stage = UpdateStage::install;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const UpdateStageProgress&) const = default;
};

// The download stage, which goes out only as this payload.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const DownloadProgress&) const = default;
};

// ---- the body that registers the owner's desktop session with the host daemon --------------------

struct DesktopSession {
  std::string session_type;
  std::string display;
  std::string xauthority;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DesktopSession&) const = default;
};

const foundation::EnumWords<ParkState>& json_words(std::type_identity<ParkState>);
const foundation::EnumWords<EnsureState>& json_words(std::type_identity<EnsureState>);
const foundation::EnumWords<PreflightScope>& json_words(std::type_identity<PreflightScope>);
const foundation::EnumWords<VmLimit>& json_words(std::type_identity<VmLimit>);
const foundation::EnumWords<PrivateNetworkDetailCode>& json_words(std::type_identity<PrivateNetworkDetailCode>);
const foundation::EnumWords<SignedOutInstaller>& json_words(std::type_identity<SignedOutInstaller>);
const foundation::EnumWords<UpdateStage>& json_words(std::type_identity<UpdateStage>);

const foundation::RecordSchema<ParkHostAgentResult>& json_schema(std::type_identity<ParkHostAgentResult>);
const foundation::RecordSchema<EnsureHostAgentResult>& json_schema(std::type_identity<EnsureHostAgentResult>);
const foundation::RecordSchema<EnrollmentConflictOptions>& json_schema(std::type_identity<EnrollmentConflictOptions>);
const foundation::RecordSchema<PreflightCheck>& json_schema(std::type_identity<PreflightCheck>);
const foundation::RecordSchema<HostPreflight>& json_schema(std::type_identity<HostPreflight>);
const foundation::RecordSchema<LocalModelOption>& json_schema(std::type_identity<LocalModelOption>);
const foundation::RecordSchema<PanestreamPermission>& json_schema(std::type_identity<PanestreamPermission>);
const foundation::RecordSchema<UpdateCheckResult>& json_schema(std::type_identity<UpdateCheckResult>);
const foundation::RecordSchema<VmFit>& json_schema(std::type_identity<VmFit>);
const foundation::RecordSchema<PrivateNetworkStatus>& json_schema(std::type_identity<PrivateNetworkStatus>);
const foundation::RecordSchema<SignedOutAgentStatus>& json_schema(std::type_identity<SignedOutAgentStatus>);
const foundation::RecordSchema<CompanyEnrollmentAnswer>& json_schema(std::type_identity<CompanyEnrollmentAnswer>);
const foundation::RecordSchema<ItHelperStatus>& json_schema(std::type_identity<ItHelperStatus>);
const foundation::RecordSchema<RuntimePackStatus>& json_schema(std::type_identity<RuntimePackStatus>);
const foundation::RecordSchema<UpdateStageProgress>& json_schema(std::type_identity<UpdateStageProgress>);
const foundation::RecordSchema<DownloadProgress>& json_schema(std::type_identity<DownloadProgress>);
const foundation::RecordSchema<DesktopSession>& json_schema(std::type_identity<DesktopSession>);

// The command answers, compact.
std::string park_host_agent_result_to_json(const ParkHostAgentResult& result);
std::string ensure_host_agent_result_to_json(const EnsureHostAgentResult& result);
std::string enrollment_conflict_options_to_json(const EnrollmentConflictOptions& options);
std::string host_preflight_to_json(const HostPreflight& preflight);
std::string local_model_option_to_json(const std::optional<LocalModelOption>& option);  // "null" when none
std::string panestream_permission_to_json(const PanestreamPermission& permission);
std::string update_check_result_to_json(const UpdateCheckResult& result);
std::string vm_fit_to_json(const VmFit& fit);
std::string private_network_status_to_json(const PrivateNetworkStatus& status);
std::string signed_out_agent_status_to_json(const SignedOutAgentStatus& status);
std::string company_enrollment_answer_to_json(const CompanyEnrollmentAnswer& answer);
std::string it_helper_status_to_json(const ItHelperStatus& status);
std::string desktop_session_to_json(const DesktopSession& session);
// Event payloads, compact.
std::string runtime_pack_statuses_to_json(const std::vector<RuntimePackStatus>& packs);
std::string update_stage_progress_to_json(const UpdateStageProgress& progress);
std::string download_progress_to_json(const DownloadProgress& progress);

}  // namespace quelby::records
