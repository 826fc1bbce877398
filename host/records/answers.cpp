/*
 * Turns the host's answers into JSON text for their receivers, and builds two of the records from
 * rawer input. A writer hands its record to write_json_text; the json_schema overload for the
 * record's type gives the keys and their order, and json_words gives the text for an enum value.
 * The builders apply the few rules that live here: how failed checks are sorted into lists, and
 * when a recommended model counts as present. The tables are function-local statics, built on
 * first use and shared afterwards.
 */
#include "host/records/answers.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "host/foundation/unicode.hpp"
#include "host/records/private_network_status.hpp"

namespace quelby::records {

using foundation::EnumWords;
using foundation::field;
using foundation::RecordSchema;
using foundation::write_json_text;

// For an answer that is bare text and not a record. Pass the raw text: quotes already around it
// would be taken as content and escaped.
std::string string_to_json(std::string_view text) { return foundation::json_string(text); }

// ---- words ---------------------------------------------------------------------------------------

const EnumWords<ParkState>& json_words(std::type_identity<ParkState>) {
  // The parameter of json_words carries no data; its type alone selects the table. These words are
  // what receivers compare against, so changing one changes the format, while renaming an
  // enumerator does not. Note that none is written as a word here and is distinct from null.
  static const EnumWords<ParkState> words{
      "ParkState", {{ParkState::none, "none"}, {ParkState::parked, "parked"}, {ParkState::parking, "parking"}}};
  return words;
}

// Three of the seven words begin with waiting_for_ and name what is being waited for; the other
// four report a state without a wait.
const EnumWords<EnsureState>& json_words(std::type_identity<EnsureState>) {
  static const EnumWords<EnsureState> words{"EnsureState",
                                            {{EnsureState::assigned, "assigned"},
                                             {EnsureState::created, "created"},
                                             {EnsureState::ready, "ready"},
                                             {EnsureState::resumed, "resumed"},
                                             {EnsureState::waiting_for_host, "waiting_for_host"},
                                             {EnsureState::waiting_for_pause, "waiting_for_pause"},
                                             {EnsureState::waiting_for_workspace, "waiting_for_workspace"}}};
  return words;
}

// The scope also steers make_host_preflight: a failed check for agent_computers is listed apart
// and does not make the host unsupported.
const EnumWords<PreflightScope>& json_words(std::type_identity<PreflightScope>) {
  static const EnumWords<PreflightScope> words{
      "PreflightScope", {{PreflightScope::host, "host"}, {PreflightScope::agent_computers, "agent_computers"}}};
  return words;
}

const EnumWords<VmLimit>& json_words(std::type_identity<VmLimit>) {
  static const EnumWords<VmLimit> words{"VmLimit", {{VmLimit::memory, "memory"}, {VmLimit::disk, "disk"}}};
  return words;
}

// The code is a fixed word that a program can branch on; the status record carries a separate
// detail member beside it.
const EnumWords<PrivateNetworkDetailCode>& json_words(std::type_identity<PrivateNetworkDetailCode>) {
  using D = PrivateNetworkDetailCode;
  static const EnumWords<D> words{"PrivateNetworkDetailCode",
                                  {{D::not_installed, "not_installed"},
                                   {D::waiting_for_enrollment, "waiting_for_enrollment"},
                                   {D::connected, "connected"},
                                   {D::not_ready, "not_ready"},
                                   {D::status_unavailable, "status_unavailable"},
                                   {D::status_invalid, "status_invalid"}}};
  return words;
}

// There are three answers, not two, and "no" is a word like the others. A receiver has to compare
// the text, since a plain truth test would take any non-empty string as yes.
const EnumWords<SignedOutInstaller>& json_words(std::type_identity<SignedOutInstaller>) {
  static const EnumWords<SignedOutInstaller> words{"SignedOutInstaller",
                                                   {{SignedOutInstaller::this_person, "this_person"},
                                                    {SignedOutInstaller::other_person, "other_person"},
                                                    {SignedOutInstaller::no, "no"}}};
  return words;
}

// Each word names one stage; the order of the pairs does not state the order in which stages run.
const EnumWords<UpdateStage>& json_words(std::type_identity<UpdateStage>) {
  static const EnumWords<UpdateStage> words{"UpdateStage",
                                            {{UpdateStage::rollback_copy, "rollback_copy"},
                                             {UpdateStage::verify, "verify"},
                                             {UpdateStage::health, "health"},
                                             {UpdateStage::recover, "recover"},
                                             {UpdateStage::install, "install"}}};
  return words;
}

// ---- schemas -------------------------------------------------------------------------------------

const RecordSchema<ParkHostAgentResult>& json_schema(std::type_identity<ParkHostAgentResult>) {
  using R = ParkHostAgentResult;
  // As in the other schemas of this section, the order of the fields is the order in the written
  // text, and no field is marked required.
  static const RecordSchema<R> schema{"ParkHostAgentResult", {field("state", &R::state), field("agent", &R::agent)}};
  return schema;
}

// Starts with the same two keys as the parking result and adds computer, but its state draws on
// its own set of words where the two enums differ.
const RecordSchema<EnsureHostAgentResult>& json_schema(std::type_identity<EnsureHostAgentResult>) {
  using R = EnsureHostAgentResult;
  static const RecordSchema<R> schema{
      "EnsureHostAgentResult",
      {field("state", &R::state), field("agent", &R::agent), field("computer", &R::computer)}};
  return schema;
}

// A record with a single member still gives an object, so the receiver looks up canAskRelease by
// name and does not get a bare value.
const RecordSchema<EnrollmentConflictOptions>& json_schema(std::type_identity<EnrollmentConflictOptions>) {
  using R = EnrollmentConflictOptions;
  static const RecordSchema<R> schema{"EnrollmentConflictOptions", {field("canAskRelease", &R::can_ask_release)}};
  return schema;
}

// The ok, required and scope members together decide where detail ends up in HostPreflight; the
// check itself is still reported in full under checks.
const RecordSchema<PreflightCheck>& json_schema(std::type_identity<PreflightCheck>) {
  using R = PreflightCheck;
  static const RecordSchema<R> schema{"PreflightCheck",
                                      {field("id", &R::id), field("ok", &R::ok), field("required", &R::required),
                                       field("scope", &R::scope), field("detail", &R::detail)}};
  return schema;
}

// The supported member and the three text lists repeat what checks already says, in the sorted
// form made by make_host_preflight. A record filled by hand has to keep them in agreement, because
// the schema writes the members as they stand.
const RecordSchema<HostPreflight>& json_schema(std::type_identity<HostPreflight>) {
  using R = HostPreflight;
  static const RecordSchema<R> schema{"HostPreflight",
                                      {field("supported", &R::supported), field("platform", &R::platform),
                                       field("arch", &R::arch), field("profile", &R::profile),
                                       field("checks", &R::checks), field("blockers", &R::blockers),
                                       field("agentComputerBlockers", &R::agent_computer_blockers),
                                       field("warnings", &R::warnings)}};
  return schema;
}

// These keys are in snake_case, unlike the camelCase of the neighbouring records, and are the same
// three names that local_model_option_from_options reads.
const RecordSchema<LocalModelOption>& json_schema(std::type_identity<LocalModelOption>) {
  using R = LocalModelOption;
  static const RecordSchema<R> schema{"LocalModelOption",
                                      {field("catalog_model_id", &R::catalog_model_id), field("name", &R::name),
                                       field("description", &R::description)}};
  return schema;
}

// Screen and input permission are separate members, so granted being true says nothing about
// inputGranted.
const RecordSchema<PanestreamPermission>& json_schema(std::type_identity<PanestreamPermission>) {
  using R = PanestreamPermission;
  static const RecordSchema<R> schema{"PanestreamPermission",
                                      {field("helperPresent", &R::helper_present), field("granted", &R::granted),
                                       field("inputGranted", &R::input_granted), field("identity", &R::identity),
                                       field("detail", &R::detail)}};
  return schema;
}

// The schema compares no versions: available is written as set, whatever currentVersion and
// latestVersion hold.
const RecordSchema<UpdateCheckResult>& json_schema(std::type_identity<UpdateCheckResult>) {
  using R = UpdateCheckResult;
  static const RecordSchema<R> schema{"UpdateCheckResult",
                                      {field("available", &R::available), field("currentVersion", &R::current_version),
                                       field("latestVersion", &R::latest_version), field("notes", &R::notes),
                                       field("macosRequired", &R::macos_required)}};
  return schema;
}

// Only carries the figures. Neither fits nor limitedBy is worked out here, so whoever fills the
// record must keep them in line with the byte counts.
const RecordSchema<VmFit>& json_schema(std::type_identity<VmFit>) {
  using R = VmFit;
  static const RecordSchema<R> schema{"VmFit",
                                      {field("known", &R::known), field("memoryBytes", &R::memory_bytes),
                                       field("diskFreeBytes", &R::disk_free_bytes),
                                       field("vmMemoryBytes", &R::vm_memory_bytes),
                                       field("vmDiskBytes", &R::vm_disk_bytes),
                                       field("osReserveBytes", &R::os_reserve_bytes), field("fits", &R::fits),
                                       field("limitedBy", &R::limited_by),
                                       field("needsMemoryBytes", &R::needs_memory_bytes)}};
  return schema;
}

// Derives a key from the engine's name, so the two cannot drift apart: a name "Abc" would give
// "abcVersion". Changing the name constant therefore also changes a key that receivers read.
std::string private_network_engine_version_key() {
  std::string key;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char outside ASCII can have.
  for (char c : kSorvaneEngineName) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key + "Version";
}

// One key of this schema is computed, not written out: the engine version's. It is worked out
// once, when the static is first built, and keeps its place between sorvaneVersion and detailCode.
const RecordSchema<PrivateNetworkStatus>& json_schema(std::type_identity<PrivateNetworkStatus>) {
  using R = PrivateNetworkStatus;
  static const RecordSchema<R> schema{"PrivateNetworkStatus",
                                      {field("backend", &R::backend), field("installed", &R::installed),
                                       field("configured", &R::configured), field("connected", &R::connected),
                                       field("ip", &R::ip), field("mode", &R::mode),
                                       field("certificateExpiresAt", &R::certificate_expires_at),
                                       field("path", &R::path), field("relayId", &R::relay_id),
                                       field("controllerReady", &R::controller_ready),
                                       field("lighthouseReady", &R::lighthouse_ready),
                                       field("profileGeneration", &R::profile_generation),
                                       field("peerCount", &R::peer_count),
                                       field("sorvaneVersion", &R::sorvane_version),
                                       field(private_network_engine_version_key(), &R::engine_version),
                                       field("detailCode", &R::detail_code), field("detail", &R::detail)}};
  return schema;
}

const RecordSchema<SignedOutAgentStatus>& json_schema(std::type_identity<SignedOutAgentStatus>) {
  using R = SignedOutAgentStatus;
  static const RecordSchema<R> schema{"SignedOutAgentStatus",
                                      {field("supported", &R::supported), field("installed", &R::installed)}};
  return schema;
}

// Wraps the enrollment in an object, so the answer has the same outer shape whatever the member
// holds.
const RecordSchema<CompanyEnrollmentAnswer>& json_schema(std::type_identity<CompanyEnrollmentAnswer>) {
  using R = CompanyEnrollmentAnswer;
  static const RecordSchema<R> schema{"CompanyEnrollmentAnswer", {field("enrollment", &R::enrollment)}};
  return schema;
}

// Gives both versions side by side and draws no conclusion; whether the installed one is out of
// date is left to the receiver.
const RecordSchema<ItHelperStatus>& json_schema(std::type_identity<ItHelperStatus>) {
  using R = ItHelperStatus;
  static const RecordSchema<R> schema{"ItHelperStatus",
                                      {field("installed", &R::installed),
                                       field("installedVersion", &R::installed_version),
                                       field("bundledVersion", &R::bundled_version)}};
  return schema;
}

const RecordSchema<RuntimePackStatus>& json_schema(std::type_identity<RuntimePackStatus>) {
  using R = RuntimePackStatus;
  static const RecordSchema<R> schema{"RuntimePackStatus",
                                      {field("name", &R::name), field("state", &R::state),
                                       field("release", &R::release), field("detail", &R::detail),
                                       field("updatedAt", &R::updated_at)}};
  return schema;
}

// Uses the same downloaded and total keys as DownloadProgress and adds the stage in front, so a
// receiver can read the two counts alike from either record.
const RecordSchema<UpdateStageProgress>& json_schema(std::type_identity<UpdateStageProgress>) {
  using R = UpdateStageProgress;
  static const RecordSchema<R> schema{
      "UpdateStageProgress",
      {field("stage", &R::stage), field("downloaded", &R::downloaded), field("total", &R::total)}};
  return schema;
}

const RecordSchema<DownloadProgress>& json_schema(std::type_identity<DownloadProgress>) {
  using R = DownloadProgress;
  static const RecordSchema<R> schema{"DownloadProgress",
                                      {field("downloaded", &R::downloaded), field("total", &R::total)}};
  return schema;
}

const RecordSchema<DesktopSession>& json_schema(std::type_identity<DesktopSession>) {
  using R = DesktopSession;
  static const RecordSchema<R> schema{"DesktopSession",
                                      {field("sessionType", &R::session_type), field("display", &R::display),
                                       field("xauthority", &R::xauthority), field("width", &R::width),
                                       field("height", &R::height)}};
  return schema;
}

// ---- builders ------------------------------------------------------------------------------------

HostPreflight make_host_preflight(std::string platform, std::string arch, std::string profile,
                                  std::vector<PreflightCheck> checks) {
  // Sorts the details of failed checks into lists. A failed required host check goes to blockers
  // and makes supported false. A failed required agent_computers check goes only to
  // agent_computer_blockers, and supported stays true. A failed optional host check is only a
  // warning, while an optional agent_computers check appears both as an agent computer blocker and
  // as a warning.
  HostPreflight preflight;
  preflight.platform = std::move(platform);
  preflight.arch = std::move(arch);
  preflight.profile = std::move(profile);
  for (const auto& check : checks) {
    // Passed checks add no text, but they stay in the checks list that is handed on below.
    if (check.ok) continue;
    // The three tests are separate ifs, not a chain, because one check may belong in two lists.
    // The details are copied, since the check keeps its own.
    if (check.required && check.scope == PreflightScope::host) preflight.blockers.push_back(check.detail);
    if (check.scope == PreflightScope::agent_computers) preflight.agent_computer_blockers.push_back(check.detail);
    if (!check.required) preflight.warnings.push_back(check.detail);
  }
  // Follows from the host blockers alone, so it has to come after the loop. With no checks at all
  // it is true.
  preflight.supported = preflight.blockers.empty();
  // The move comes last because the loop reads checks; moved earlier, the lists would be built
  // from an emptied vector.
  preflight.checks = std::move(checks);
  return preflight;
}

namespace {
// Treats an absent key, a value that is not a string and a text of nothing but white space alike:
// each gives an empty string, so callers need a single test.
std::string trimmed_text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  // The end test must come first, as the iterator may not be dereferenced there. The string test
  // guards get_ref, which throws on another type.
  if (found == object.end() || !found->is_string()) return {};
  // The text is read in place and copied once trimmed, so the result does not depend on the parsed
  // object staying alive.
  return std::string(foundation::trim_unicode_white_space(found->get_ref<const std::string&>()));
}
}  // namespace

// Gives an option only when recommended is an object with a usable id. For example, an id " m1 "
// with a blank name and no description gives id "m1", name "m1" and an empty description.
std::optional<LocalModelOption> local_model_option_from_options(const nlohmann::json& options) {
  if (!options.is_object()) return std::nullopt;
  auto recommended = options.find("recommended");
  if (recommended == options.end() || !recommended->is_object()) return std::nullopt;
  // The values are matched to the members by position, so their order here must follow the struct.
  LocalModelOption option{trimmed_text(*recommended, "catalog_model_id"), trimmed_text(*recommended, "name"),
                          trimmed_text(*recommended, "description")};
  // Without an id there is no model to refer to, so a name or description alone does not make an
  // option.
  if (option.catalog_model_id.empty()) return std::nullopt;
  // Runs after the id check, so the name that is filled in cannot be empty either.
  if (option.name.empty()) option.name = option.catalog_model_id;
  return option;
}

// ---- writers -------------------------------------------------------------------------------------

std::string park_host_agent_result_to_json(const ParkHostAgentResult& result) { return write_json_text(result); }
// The named writers differ only in the type they accept; the keys and order come from that type's
// schema above, so a change of format belongs there and not here.
std::string ensure_host_agent_result_to_json(const EnsureHostAgentResult& result) { return write_json_text(result); }
std::string enrollment_conflict_options_to_json(const EnrollmentConflictOptions& options) {
  return write_json_text(options);
}
std::string host_preflight_to_json(const HostPreflight& preflight) { return write_json_text(preflight); }
// Takes the optional itself, so the result of local_model_option_from_options can be passed on
// without testing it for a value.
std::string local_model_option_to_json(const std::optional<LocalModelOption>& option) {
  return write_json_text(option);
}
std::string panestream_permission_to_json(const PanestreamPermission& permission) {
  return write_json_text(permission);
}
std::string update_check_result_to_json(const UpdateCheckResult& result) { return write_json_text(result); }
std::string vm_fit_to_json(const VmFit& fit) { return write_json_text(fit); }
std::string private_network_status_to_json(const PrivateNetworkStatus& status) { return write_json_text(status); }
std::string signed_out_agent_status_to_json(const SignedOutAgentStatus& status) { return write_json_text(status); }
std::string company_enrollment_answer_to_json(const CompanyEnrollmentAnswer& answer) {
  return write_json_text(answer);
}
std::string it_helper_status_to_json(const ItHelperStatus& status) { return write_json_text(status); }
std::string desktop_session_to_json(const DesktopSession& session) { return write_json_text(session); }
// Hands over the whole list in one call; the schema of RuntimePackStatus serves for the elements,
// and the packs keep the order given.
std::string runtime_pack_statuses_to_json(const std::vector<RuntimePackStatus>& packs) {
  return write_json_text(packs);
}
std::string update_stage_progress_to_json(const UpdateStageProgress& progress) { return write_json_text(progress); }
std::string download_progress_to_json(const DownloadProgress& progress) { return write_json_text(progress); }

}  // namespace quelby::records
