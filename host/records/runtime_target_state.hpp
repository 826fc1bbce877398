// What the Vizavuru Dizo runtime code keeps between its passes: runtime-target.json in the cells
// root, with a copy of the same bytes in runtime-target.json.bak that serves when the main file
// is missing or torn.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"
#include "host/records/cell_runtime_status.hpp"

namespace quelby::records {

inline constexpr std::size_t kMaxRejectedReleases = 32;

struct PendingSwitch {
  InstalledRuntime from;
  InstalledRuntime to;
  std::uint64_t started_at = 0;
  std::uint64_t deadline = 0;
  bool fallback = false;
  std::uint64_t awake_secs = 0;
  bool operator==(const PendingSwitch&) const = default;
};

struct SnapshotRecord {
  std::string id;
  std::uint64_t taken_at = 0;
  std::string release;
  std::uint64_t min_release_level = 0;
  std::optional<std::uint64_t> keep_until;
  bool operator==(const SnapshotRecord&) const = default;
};

struct TargetState {
  std::uint32_t schema = 0;
  std::optional<InstalledRuntime> current;
  std::optional<InstalledRuntime> previous;
  std::vector<std::string> rejected;
  std::uint64_t floor_sequence = 0;
  std::uint64_t disk_min_level = 0;
  std::uint64_t last_switch_at = 0;
  std::uint64_t last_attempt_at = 0;
  std::uint64_t retry_backoff_secs = 0;
  std::optional<PendingSwitch> pending;
  std::vector<SnapshotRecord> snapshots;
  std::optional<std::string> attention;
  std::string last_mode;
  std::string last_reason;
  std::uint64_t checked_at = 0;
  std::optional<nlohmann::json> update_policy;
  std::optional<std::uint64_t> update_waiting_since;
  // Set only by load_target_state when neither file could be read; never written or read.
  bool unreadable = false;
  bool operator==(const TargetState&) const = default;
};

const foundation::RecordSchema<PendingSwitch>& json_schema(std::type_identity<PendingSwitch>);
const foundation::RecordSchema<SnapshotRecord>& json_schema(std::type_identity<SnapshotRecord>);
const foundation::RecordSchema<TargetState>& json_schema(std::type_identity<TargetState>);

std::expected<TargetState, std::string> read_target_state(std::string_view text);
// Pretty text ending in one line feed.
std::string target_state_to_json(const TargetState& state);
std::expected<PendingSwitch, std::string> read_pending_switch(const nlohmann::json& value);
void pending_switch_to_json(const PendingSwitch& pending, foundation::JsonSink& out);
std::expected<SnapshotRecord, std::string> read_snapshot_record(const nlohmann::json& value);
void snapshot_record_to_json(const SnapshotRecord& snapshot, foundation::JsonSink& out);

std::filesystem::path target_state_path(const std::filesystem::path& cells_root);
std::filesystem::path target_state_backup_path(const std::filesystem::path& cells_root);

// Never fails: the main file, else its backup, else a fresh record; a fresh record is marked
// `unreadable` when the main file exists but could not be read and the backup did not serve.
TargetState load_target_state(const std::filesystem::path& cells_root);
// Writes both files (main first) with `schema` 1; refuses a record marked unreadable.
std::expected<void, std::string> store_target_state(const std::filesystem::path& cells_root,
                                                    const TargetState& state);

// The first of `current` and `previous` whose release, coordinator revision and schema version
// all equal the identity's.
std::optional<InstalledRuntime> find_recorded_runtime(const TargetState& state, const CellReleaseIdentity& identity);
// Appends a name not yet listed, then keeps only the newest 32 names.
void add_rejected_release(TargetState& state, std::string_view release);

}  // namespace quelby::records
