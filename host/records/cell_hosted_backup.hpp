// Hosted backups of the owner's Vizavuru Dizo (the coordinator's descriptors, list and prepared
// upload, and the host's own status file) and the coordinator's statement of whether this computer
// may host the Cell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/cell_hosting_calls.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"

namespace quelby::records {

struct HostedBackupDescriptor {
  std::string backup_id;
  std::string cell_id;
  std::uint64_t generation = 0;
  std::string state;
  std::uint64_t size_bytes = 0;
  std::string ciphertext_digest;
  // The coordinator's numbers, passed through uninterpreted.
  double created_at = 0;
  std::optional<double> verified_at;
  bool operator==(const HostedBackupDescriptor&) const = default;
};

struct HostedBackupList {
  std::vector<HostedBackupDescriptor> backups;
  bool operator==(const HostedBackupList&) const = default;
};

struct PreparedBackup {
  std::string backup_id;
  std::string upload_url;
  std::map<std::string, std::string> upload_headers;
  bool operator==(const PreparedBackup&) const = default;
};

struct HostedBackupStatus {
  bool configured = false;
  std::string state;
  std::optional<std::string> backup_id;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> ciphertext_digest;
  std::optional<std::uint64_t> verified_at;  // whole seconds by the host's clock
  std::string detail;
  bool operator==(const HostedBackupStatus&) const = default;
};

const foundation::RecordSchema<HostedBackupDescriptor>& json_schema(std::type_identity<HostedBackupDescriptor>);
const foundation::RecordSchema<HostedBackupList>& json_schema(std::type_identity<HostedBackupList>);
const foundation::RecordSchema<PreparedBackup>& json_schema(std::type_identity<PreparedBackup>);
const foundation::RecordSchema<HostedBackupStatus>& json_schema(std::type_identity<HostedBackupStatus>);

std::expected<HostedBackupList, std::string> read_hosted_backup_list(std::string_view text);
std::expected<PreparedBackup, std::string> read_prepared_backup(std::string_view text);
std::expected<HostedBackupStatus, std::string> read_hosted_backup_status(std::string_view text);

// The descriptors whose state is exactly "verified", in the coordinator's order.
std::vector<HostedBackupDescriptor> keep_verified(std::vector<HostedBackupDescriptor> backups);
// The interface's answer: a compact JSON array of descriptors ("[]" when empty).
std::string hosted_backups_to_json(const std::vector<HostedBackupDescriptor>& backups);

// Compact (interface answers, host status) and the file form (pretty and one line feed).
std::string hosted_backup_status_to_json(const HostedBackupStatus& status);
std::string hosted_backup_status_file_text(const HostedBackupStatus& status);

// configured false, state "not_configured", detail "", the rest absent.
HostedBackupStatus not_configured_backup_status();
// The status after a confirmed upload, stamped with the clock's time.
HostedBackupStatus verified_backup_status(std::string backup_id, std::uint64_t size_bytes,
                                          std::string ciphertext_digest, const platform::Clock& clock);

// The checks made before any byte is uploaded: an absolute https address, only the content type
// and the digest header. Answers the headers to send, names and values exactly as received.
std::expected<std::vector<std::pair<std::string, std::string>>, foundation::NativeError> check_prepared_backup(
    const PreparedBackup& prepared);

// The coordinator's side of a backup.
std::expected<std::vector<HostedBackupDescriptor>, foundation::NativeError> list_verified_hosted_backups(
    const CellCoordinatorCall& call);
std::expected<PreparedBackup, foundation::NativeError> prepare_hosted_backup(const CellCoordinatorCall& call,
                                                                             std::string_view cell_id,
                                                                             std::uint64_t generation,
                                                                             std::uint64_t size_bytes,
                                                                             std::string_view ciphertext_digest);
std::expected<void, foundation::NativeError> complete_hosted_backup(const CellCoordinatorCall& call,
                                                                    std::string_view backup_id,
                                                                    std::uint64_t size_bytes,
                                                                    std::string_view ciphertext_digest);

// A larger status file reads as the not-configured status.
inline constexpr std::size_t max_backup_status_bytes = 64u << 10;

// <cells root>/backups/hosted-backup-status.json.
std::expected<std::filesystem::path, foundation::NativeError> hosted_backup_status_path();
// The status file, or the not-configured status whenever it cannot be had; never fails.
HostedBackupStatus load_hosted_backup_status();
// Replaces the status file whole; a failure leaves the previous file.
std::expected<void, foundation::NativeError> store_hosted_backup_status(const HostedBackupStatus& status);

// ---- hosting eligibility ------------------------------------------------------------------------

// Read with the coordinator's snake_case keys, written for the interface with camelCase keys.
struct CellHostingEligibility {
  std::optional<std::string> role;
  bool can_elect = false;
  std::string reason;
  std::optional<std::string> active_profile;
  std::optional<std::uint64_t> active_generation;
  bool active_on_this_host = false;
  std::optional<std::string> election_state;
  bool election_on_this_host = false;
  bool operator==(const CellHostingEligibility&) const = default;
};

const foundation::RecordSchema<CellHostingEligibility>& json_schema(std::type_identity<CellHostingEligibility>);

std::expected<CellHostingEligibility, std::string> read_cell_hosting_eligibility(std::string_view text);
// The member `cellEligibility` of the host status: all eight keys, absent members as null.
std::string cell_hosting_eligibility_to_json(const CellHostingEligibility& eligibility);
void write_cell_hosting_eligibility(const CellHostingEligibility& eligibility, foundation::JsonSink& out);

// GET /me/cell-hosting/eligibility?host_id=<host id>. A body that does not read fails with the
// client's own text alone.
std::expected<CellHostingEligibility, foundation::NativeError> fetch_cell_hosting_eligibility(
    const CellCoordinatorCall& call, std::string_view host_id);

// The Cell's data is ready on this computer: active here, at the configured generation, serving
// normally. Otherwise "native.voice.data_home_not_ready".
std::expected<void, foundation::NativeError> check_cell_data_home_here(const CellHostingEligibility& eligibility,
                                                                       const CellSupervisorConfig& config);

}  // namespace quelby::records
