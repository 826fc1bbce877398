// The coordinator's progress answers while it moves a Vizavuru Dizo onto this computer (election)
// or back onto it from a hosted backup (recovery), and the steps that follow them: the wait for a
// migration state, the start of the encrypted transfer, the cut-over and the advances that end in
// the recovery hold. Every request goes through a CellCoordinatorCall; waits use the given clock.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/cell_hosting_calls.hpp"
#include "platform/clock.hpp"

namespace quelby::records {

struct MigrationProgress {
  std::string state;
  bool operator==(const MigrationProgress&) const = default;
};

struct ManagedCellActionProgress {
  std::string state;
  std::optional<std::string> error_code;
  bool operator==(const ManagedCellActionProgress&) const = default;
};

struct ElectionProgress {
  MigrationProgress migration;
  std::optional<ManagedCellActionProgress> transfer;
  bool operator==(const ElectionProgress&) const = default;
};

const foundation::RecordSchema<MigrationProgress>& json_schema(std::type_identity<MigrationProgress>);
const foundation::RecordSchema<ManagedCellActionProgress>& json_schema(std::type_identity<ManagedCellActionProgress>);
const foundation::RecordSchema<ElectionProgress>& json_schema(std::type_identity<ElectionProgress>);

std::expected<ElectionProgress, std::string> read_election_progress(std::string_view text);

inline constexpr std::chrono::seconds migration_wait_deadline{1800};
inline constexpr std::chrono::seconds cut_over_deadline{900};
inline constexpr std::chrono::seconds migration_poll_interval{1};

// Asks for the progress at once and then every second until the migration reaches `awaited`;
// fails when the transfer failed, the migration stopped, or 1800 s passed.
std::expected<ElectionProgress, foundation::NativeError> wait_for_migration_state(const CellCoordinatorCall& call,
                                                                                  std::string_view migration_id,
                                                                                  std::string_view awaited,
                                                                                  platform::Clock& clock);

// Starts the encrypted transfer; the answer is judged by its status alone.
std::expected<void, foundation::NativeError> start_migration_transfer(const CellCoordinatorCall& call,
                                                                      std::string_view migration_id);

// Advances with `target_active` false until the migration drains, for at most 900 s.
std::expected<ElectionProgress, foundation::NativeError> advance_cut_over(const CellCoordinatorCall& call,
                                                                          std::string_view migration_id,
                                                                          platform::Clock& clock);

// Once the Cell on this host is active: two advances with `target_active` true, answered by
// "reconnect" and then "recovery_hold". The caller then records the phase "recovery_hold".
std::expected<ElectionProgress, foundation::NativeError> advance_election_to_recovery_hold(
    const CellCoordinatorCall& call, std::string_view migration_id);

// The same two advances of a recovery, after the backup was restored here.
std::expected<ElectionProgress, foundation::NativeError> advance_recovery_to_recovery_hold(
    const CellCoordinatorCall& call, std::string_view migration_id);

}  // namespace quelby::records
