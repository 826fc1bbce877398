/*
 * Turns the coordinator's JSON answers about hosted Cell backups and hosting eligibility into
 * typed records, and keeps the last known backup status in a private file under the cells root. A
 * backup goes through prepare_hosted_backup, then check_prepared_backup on the answer, then an
 * upload made by the caller, then complete_hosted_backup with the same id. The caller builds the
 * resulting status with verified_backup_status and saves it with store_hosted_backup_status. Each
 * record is tied to its JSON keys by one schema, except eligibility, which is read with one key
 * style and written with another. Network and store failures come back as errors, while loading
 * the status falls back to "not_configured".
 */
#include "host/records/cell_hosted_backup.hpp"
#include "host/foundation/app_log.hpp"


#include <nlohmann/json.hpp>

#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"

namespace quelby::records {

using foundation::field;
using foundation::NativeError;
using foundation::RecordSchema;

namespace {

// Serves three requests: GET lists the backups, POST prepares one, and the completion path is
// built by appending to it.
constexpr std::string_view kBackups = "/me/cell-backups";
constexpr std::string_view kStatusFolder = "backups";
constexpr std::string_view kStatusFile = "hosted-backup-status.json";
// Shared by the filter on the coordinator's state and by the status stored on this host, so
// changing it changes both meanings at once.
constexpr std::string_view kVerified = "verified";

// Shifts only the bytes A to Z, whatever the locale: 'X' is 88, and 88 - 65 + 97 gives 120, which
// is 'x'. Digits, hyphens and non-ASCII bytes pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// HTTP header names ignore case, so "Content-Type" and "content-type" must both match. The names
// compared against here have to stay in lower case, or they would never be equal to the lowered
// input.
bool is_allowed_upload_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "content-type" || lower == "x-goog-meta-quelby-sha256";
}

// Creates the folder of the status file when missing and keeps it private to the owner.
std::expected<std::filesystem::path, NativeError> prepared_status_path() {
  // A failure to find the cells root is handed on as it is. Both load and store come through here,
  // so even a load can create the folder.
  auto path = hosted_backup_status_path();
  if (!path) return path;
  const auto folder = path->parent_path();
  if (folder.empty())
    return std::unexpected(NativeError::coded("native.cell_backup.status_no_parent", "backup status has no parent"));
  if (auto made = make_private_folder(folder, "Vizavuru Dizo backup directory"); !made)
    return std::unexpected(NativeError::plain(made.error()));
  return path;
}

// Writes the eligibility for the interface, with the interface's key style.
const RecordSchema<CellHostingEligibility>& eligibility_output_schema() {
  using E = CellHostingEligibility;
  // The keys are camelCase here and snake_case in the schema that reads the coordinator's answer.
  // A field added to the record has to be added to both, or it is read and never shown, or shown
  // and never filled. As a function-local static the schema is built once, on first use, and the
  // returned reference stays valid afterwards.
  static const RecordSchema<E> schema{"CellHostingEligibility",
                                      {
                                          field("role", &E::role),
                                          field("canElect", &E::can_elect),
                                          field("reason", &E::reason),
                                          field("activeProfile", &E::active_profile),
                                          field("activeGeneration", &E::active_generation),
                                          field("activeOnThisHost", &E::active_on_this_host),
                                          field("electionState", &E::election_state),
                                          field("electionOnThisHost", &E::election_on_this_host),
                                      }};
  return schema;
}

}  // namespace

const RecordSchema<HostedBackupDescriptor>& json_schema(std::type_identity<HostedBackupDescriptor>) {
  using D = HostedBackupDescriptor;
  // verifiedAt is the one key that may be missing, so a backup that has not been verified still
  // decodes. If another key is missing from an entry, the entry does not decode.
  static const RecordSchema<D> schema{"HostedBackupDescriptor",
                                      {
                                          field("backupId", &D::backup_id).required(),
                                          field("cellId", &D::cell_id).required(),
                                          field("generation", &D::generation).required(),
                                          field("state", &D::state).required(),
                                          field("sizeBytes", &D::size_bytes).required(),
                                          field("ciphertextDigest", &D::ciphertext_digest).required(),
                                          field("createdAt", &D::created_at).required(),
                                          field("verifiedAt", &D::verified_at),
                                      }};
  return schema;
}

const RecordSchema<HostedBackupList>& json_schema(std::type_identity<HostedBackupList>) {
  static const RecordSchema<HostedBackupList> schema{"HostedBackupList",
                                                     {field("backups", &HostedBackupList::backups).required()}};
  return schema;
}

const RecordSchema<PreparedBackup>& json_schema(std::type_identity<PreparedBackup>) {
  using P = PreparedBackup;
  // The answer uses camelCase keys although the request body in prepare_hosted_backup uses
  // snake_case. uploadHeaders may be left out; the id and the URL may not.
  static const RecordSchema<P> schema{"PreparedBackup",
                                      {
                                          field("backupId", &P::backup_id).required(),
                                          field("uploadUrl", &P::upload_url).required(),
                                          field("uploadHeaders", &P::upload_headers),
                                      }};
  return schema;
}

const RecordSchema<HostedBackupStatus>& json_schema(std::type_identity<HostedBackupStatus>) {
  using S = HostedBackupStatus;
  // The same keys serve the status file and the JSON made by hosted_backup_status_to_json.
  // Renaming a required key would make files already on disk unreadable, and
  // load_hosted_backup_status would then report them as not configured.
  static const RecordSchema<S> schema{"HostedBackupStatus",
                                      {
                                          field("configured", &S::configured).required(),
                                          field("state", &S::state).required(),
                                          field("backupId", &S::backup_id),
                                          field("sizeBytes", &S::size_bytes),
                                          field("ciphertextDigest", &S::ciphertext_digest),
                                          field("verifiedAt", &S::verified_at),
                                          field("detail", &S::detail).required(),
                                      }};
  return schema;
}

std::expected<HostedBackupList, std::string> read_hosted_backup_list(std::string_view text) {
  return foundation::read_json_text<HostedBackupList>(text);
}

std::expected<PreparedBackup, std::string> read_prepared_backup(std::string_view text) {
  return foundation::read_json_text<PreparedBackup>(text);
}

std::expected<HostedBackupStatus, std::string> read_hosted_backup_status(std::string_view text) {
  return foundation::read_json_text<HostedBackupStatus>(text);
}

// The match is exact and case-sensitive, so any other state, including one this code has never
// heard of, is dropped. The order of the rest is kept: states verified, pending, verified leave
// the first and third entries.
std::vector<HostedBackupDescriptor> keep_verified(std::vector<HostedBackupDescriptor> backups) {
  std::erase_if(backups, [](const HostedBackupDescriptor& d) { return d.state != kVerified; });
  return backups;
}

std::string hosted_backups_to_json(const std::vector<HostedBackupDescriptor>& backups) {
  return foundation::write_json_text(backups);
}

std::string hosted_backup_status_to_json(const HostedBackupStatus& status) {
  return foundation::write_json_text(status);
}

// Differs from hosted_backup_status_to_json only in layout and the closing newline, so
// read_hosted_backup_status can read either form.
std::string hosted_backup_status_file_text(const HostedBackupStatus& status) {
  return foundation::write_json_text(status, foundation::JsonLayout::pretty) + "\n";
}

// Also the answer load_hosted_backup_status gives for each of its failures, so this state does not
// prove that no status file exists.
HostedBackupStatus not_configured_backup_status() {
  HostedBackupStatus status;
  status.configured = false;
  status.state = "not_configured";
  return status;
}

// Only fills in the record and checks nothing with the coordinator; call it after
// complete_hosted_backup has succeeded.
HostedBackupStatus verified_backup_status(std::string backup_id, std::uint64_t size_bytes,
                                          std::string ciphertext_digest, const platform::Clock& clock) {
  HostedBackupStatus status;
  status.configured = true;
  status.state = std::string(kVerified);
  status.backup_id = std::move(backup_id);
  status.size_bytes = size_bytes;
  status.ciphertext_digest = std::move(ciphertext_digest);
  // The time comes from the clock passed in, not from the verifiedAt of a coordinator descriptor,
  // so the two can differ for the same backup.
  status.verified_at = cell_time_seconds(clock);
  return status;
}

// Judges the whole preparation before the upload and returns the headers to send with it. One bad
// part refuses everything: with "Content-Type" and "Authorization" in the answer, the second name
// yields an error and no headers are returned.
std::expected<std::vector<std::pair<std::string, std::string>>, NativeError> check_prepared_backup(
    const PreparedBackup& prepared) {
  auto scheme = absolute_url_scheme(prepared.upload_url);
  if (!scheme)
    return std::unexpected(NativeError::coded("native.cell_backup.invalid_upload_url",
                                              "Hosted Cell backup returned an invalid upload URL"));
  // A URL can be absolute and still use plain http, so the scheme needs its own test after the
  // parse.
  if (*scheme != "https")
    return std::unexpected(
        NativeError::coded("native.cell_backup.upload_https", "Hosted Cell backup upload must use HTTPS"));
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : prepared.upload_headers) {
    if (!is_allowed_upload_header(name))
      return std::unexpected(NativeError::coded("native.cell_backup.unsupported_header",
                                                "Hosted Cell backup returned an unsupported upload header"));
    // The name keeps the spelling the coordinator sent; the lowered form is used only for the
    // comparison.
    headers.emplace_back(name, value);
  }
  // The id names the backup in the completion path; refused here, before any byte is uploaded.
  if (auto segment = identifier_path_segment("hosted Cell backup id", prepared.backup_id); !segment)
    return std::unexpected(segment.error());
  return headers;
}

// Returns an empty list, not an error, when the coordinator knows backups but none of them is
// verified.
std::expected<std::vector<HostedBackupDescriptor>, NativeError> list_verified_hosted_backups(
    const CellCoordinatorCall& call) {
  auto answer = call_for_success(call, {"GET", std::string(kBackups), std::nullopt, {}, true}, "Hosted Cell backup list");
  if (!answer) return std::unexpected(answer.error());
  auto list = read_hosted_backup_list(answer->body);
  if (!list)
    return std::unexpected(
        NativeError::plain("parse hosted Cell backup list: " + undecodable_body_text(*answer, list.error())));
  return keep_verified(std::move(list->backups));
}

// Returns the coordinator's answer decoded but not yet judged. Pass it to check_prepared_backup
// before using its URL or headers.
std::expected<PreparedBackup, NativeError> prepare_hosted_backup(const CellCoordinatorCall& call,
                                                                 std::string_view cell_id, std::uint64_t generation,
                                                                 std::uint64_t size_bytes,
                                                                 std::string_view ciphertext_digest) {
  // The library turns a list of pairs that each start with a string into a JSON object. Text
  // values must be valid UTF-8, because dump throws on anything else.
  nlohmann::json body = {{"cell_id", cell_id},
                         {"generation", generation},
                         {"size_bytes", size_bytes},
                         {"ciphertext_digest", ciphertext_digest}};
  auto answer = call_for_success(call, {"POST", std::string(kBackups), body.dump(), {}, true}, "Hosted Cell backup preparation");
  if (!answer) return std::unexpected(answer.error());
  auto prepared = read_prepared_backup(answer->body);
  if (!prepared)
    return std::unexpected(NativeError::plain("parse hosted Cell backup preparation: " +
                                              undecodable_body_text(*answer, prepared.error())));
  return std::move(*prepared);
}

// Give the size and digest of the bytes that were uploaded. The answer's body is not read, so
// success rests on call_for_success alone.
std::expected<void, NativeError> complete_hosted_backup(const CellCoordinatorCall& call, std::string_view backup_id,
                                                        std::uint64_t size_bytes, std::string_view ciphertext_digest) {
  // Checked again because this function can be called with an id that never went through
  // check_prepared_backup. The checked segment, not the raw id, goes into the path: a segment "b1"
  // gives "/me/cell-backups/b1/complete".
  auto segment = identifier_path_segment("hosted Cell backup id", backup_id);
  if (!segment) return std::unexpected(segment.error());
  nlohmann::json body = {{"size_bytes", size_bytes}, {"ciphertext_digest", ciphertext_digest}};
  auto answer = call_for_success(call, {"POST", std::string(kBackups) + "/" + *segment + "/complete", body.dump(), {}, true},
                                 "Hosted Cell backup verification");
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Joins the names to <cells root>/backups/hosted-backup-status.json. The folder may not exist yet;
// prepared_status_path is the one that creates it.
std::expected<std::filesystem::path, NativeError> hosted_backup_status_path() {
  auto root = supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return *root / kStatusFolder / kStatusFile;
}

// Has no error to return: a missing root, a folder that cannot be prepared, a failed read and text
// that does not decode all give the not-configured status.
HostedBackupStatus load_hosted_backup_status() {
  auto path = prepared_status_path();
  if (!path) return not_configured_backup_status();
  // The status is a few hundred bytes; anything far larger is not a status this host wrote.
  auto bytes = read_private_file(*path, max_backup_status_bytes);
  if (!bytes) {
    // The caller sees only the fallback status, so the reason for the failed read has to be passed
    // to the log here.
    foundation::log_refused_read(bytes.error(), *path);
    return not_configured_backup_status();
  }
  auto status = read_hosted_backup_status(*bytes);
  if (!status) return not_configured_backup_status();
  return *status;
}

std::expected<void, NativeError> store_hosted_backup_status(const HostedBackupStatus& status) {
  // The folder has to be in place before the file is written, and the path comes from the same
  // helper as in the load, so both use one file.
  auto path = prepared_status_path();
  if (!path) return std::unexpected(path.error());
  auto written =
      replace_private_file(*path, hosted_backup_status_file_text(status), private_file_steps("backup status"));
  if (!written) return std::unexpected(NativeError::plain(written.error()));
  return {};
}

// ---- hosting eligibility ------------------------------------------------------------------------

const RecordSchema<CellHostingEligibility>& json_schema(std::type_identity<CellHostingEligibility>) {
  using E = CellHostingEligibility;
  // Reads the coordinator's snake_case keys. The two "on this host" flags, can_elect and reason
  // must be present; role, the active profile and generation, and the election state may be
  // absent, which is why check_cell_data_home_here tests the generation before using it.
  static const RecordSchema<E> schema{"CellHostingEligibility",
                                      {
                                          field("role", &E::role),
                                          field("can_elect", &E::can_elect).required(),
                                          field("reason", &E::reason).required(),
                                          field("active_profile", &E::active_profile),
                                          field("active_generation", &E::active_generation),
                                          field("active_on_this_host", &E::active_on_this_host).required(),
                                          field("election_state", &E::election_state),
                                          field("election_on_this_host", &E::election_on_this_host).required(),
                                      }};
  return schema;
}

std::expected<CellHostingEligibility, std::string> read_cell_hosting_eligibility(std::string_view text) {
  return foundation::read_json_text<CellHostingEligibility>(text);
}

// Uses the camelCase schema explicitly. Without that argument the writer would have no reason to
// pick it over the snake_case one found for the type, so text written here is not meant for
// read_cell_hosting_eligibility.
std::string cell_hosting_eligibility_to_json(const CellHostingEligibility& eligibility) {
  return foundation::write_json_text(eligibility, eligibility_output_schema());
}

// Shares its schema with cell_hosting_eligibility_to_json, so both outputs carry the same keys.
void write_cell_hosting_eligibility(const CellHostingEligibility& eligibility, foundation::JsonSink& out) {
  eligibility_output_schema().write(out, eligibility);
}

std::expected<CellHostingEligibility, NativeError> fetch_cell_hosting_eligibility(const CellCoordinatorCall& call,
                                                                                  std::string_view host_id) {
  // The id is encoded because a raw "&" or "=" in it would be read as part of the query's
  // structure. This request leaves the last member at its default, whereas the backup requests set
  // it to true.
  CellCoordinatorRequest request{"GET", "/me/cell-hosting/eligibility?host_id=" + form_encode(host_id), std::nullopt, {}};
  auto answer = call_for_success(call, std::move(request), "Vizavuru Dizo hosting eligibility");
  if (!answer) return std::unexpected(answer.error());
  auto eligibility = read_cell_hosting_eligibility(answer->body);
  if (!eligibility) return std::unexpected(NativeError::plain(undecodable_body_text(*answer, eligibility.error())));
  return std::move(*eligibility);
}

// Compares an eligibility fetched earlier with the local configuration and makes no call itself,
// so the result is only as fresh as that eligibility. Each unmet condition gives the same error,
// so the caller cannot tell which one failed.
std::expected<void, NativeError> check_cell_data_home_here(const CellHostingEligibility& eligibility,
                                                           const CellSupervisorConfig& config) {
  // The presence test must come before the dereference, and an absent generation counts as not
  // ready. With an active generation of 3, a configuration at 3 can pass and one at 4 is refused.
  // Even with equal generations, a Cell that takes no new sessions or whose migration mode is
  // anything but "off" is refused.
  bool ready = eligibility.active_on_this_host && eligibility.active_generation &&
               *eligibility.active_generation == config.generation && config.accept_new_sessions &&
               config.migration_mode == "off";
  if (!ready)
    return std::unexpected(NativeError::coded(
        "native.voice.data_home_not_ready",
        "Voice can be installed only on the computer that keeps your workspace, once it is ready there."));
  return {};
}

}  // namespace quelby::records
