#include "host/records/cell_migration.hpp"

namespace quelby::records {

using foundation::field;
using foundation::NativeError;
using foundation::RecordSchema;

namespace {

constexpr std::string_view kElections = "/me/cell-hosting/elections/";
constexpr std::string_view kRecoveries = "/me/cell-hosting/recoveries/";
constexpr std::string_view kTransferFailedCode = "controller_action_failed";

struct AdvanceKind {
  std::string_view collection;
  std::string_view action;
  std::string_view label;
  std::string_view parse_prefix;
};
constexpr AdvanceKind kElectionAdvance{kElections, "advance Vizavuru Dizo migration", "Vizavuru Dizo migration advance",
                                       "parse Vizavuru Dizo migration advance: "};
constexpr AdvanceKind kRecoveryAdvance{kRecoveries, "advance Vizavuru Dizo recovery", "Vizavuru Dizo recovery advance",
                                       "parse Vizavuru Dizo recovery advance: "};

std::expected<std::string, NativeError> migration_path(std::string_view collection, std::string_view migration_id) {
  auto segment = identifier_path_segment("Vizavuru Dizo migration id", migration_id);
  if (!segment) return std::unexpected(segment.error());
  return std::string(collection) + *segment;
}

std::expected<ElectionProgress, NativeError> progress_from(const CellCoordinatorCall& call,
                                                           CellCoordinatorRequest request, std::string_view label,
                                                           std::string_view parse_prefix) {
  auto answer = call_for_success(call, std::move(request), label);
  if (!answer) return std::unexpected(answer.error());
  auto progress = read_election_progress(answer->body);
  if (!progress) return std::unexpected(NativeError::plain(std::string(parse_prefix) + progress.error()));
  return std::move(*progress);
}

std::expected<ElectionProgress, NativeError> fetch_progress(const CellCoordinatorCall& call,
                                                            std::string_view migration_id) {
  auto path = migration_path(kElections, migration_id);
  if (!path) return std::unexpected(path.error());
  // A refused progress read is reported by its status alone.
  return progress_from(call, {"GET", *path, std::nullopt, "read Vizavuru Dizo migration progress", true},
                       "Vizavuru Dizo migration progress", "parse Vizavuru Dizo migration progress: ");
}

std::expected<ElectionProgress, NativeError> advance(const CellCoordinatorCall& call, const AdvanceKind& kind,
                                                     std::string_view migration_id, bool target_active) {
  auto path = migration_path(kind.collection, migration_id);
  if (!path) return std::unexpected(path.error());
  std::string body = target_active ? R"({"target_active":true})" : R"({"target_active":false})";
  return progress_from(call, {"POST", *path + "/advance", std::move(body), std::string(kind.action)}, kind.label,
                       kind.parse_prefix);
}

bool migration_stopped(std::string_view state) {
  return state == "forward_rollback" || state == "abort_to_source" || state == "failed";
}

NativeError transfer_failed(const ManagedCellActionProgress& transfer) {
  std::string code = transfer.error_code && !transfer.error_code->empty() ? *transfer.error_code
                                                                          : std::string(kTransferFailedCode);
  return NativeError::coded("native.cell_setup.transfer_failed", "Vizavuru Dizo transfer failed: {code}",
                            {{"code", NativeError::plain(code)}});
}

// The two advances after the Cell here is active: "reconnect", then "recovery_hold".
std::expected<ElectionProgress, NativeError> advance_to_hold(const CellCoordinatorCall& call, const AdvanceKind& kind,
                                                             std::string_view migration_id, NativeError not_committed,
                                                             NativeError no_hold) {
  auto reconnect = advance(call, kind, migration_id, true);
  if (!reconnect) return reconnect;
  if (reconnect->migration.state != "reconnect") return std::unexpected(std::move(not_committed));
  auto hold = advance(call, kind, migration_id, true);
  if (!hold) return hold;
  if (hold->migration.state != "recovery_hold") return std::unexpected(std::move(no_hold));
  return hold;
}

}  // namespace

const RecordSchema<MigrationProgress>& json_schema(std::type_identity<MigrationProgress>) {
  static const RecordSchema<MigrationProgress> schema{"MigrationProgress",
                                                      {field("state", &MigrationProgress::state).required()}};
  return schema;
}

const RecordSchema<ManagedCellActionProgress>& json_schema(std::type_identity<ManagedCellActionProgress>) {
  using A = ManagedCellActionProgress;
  static const RecordSchema<A> schema{"ManagedCellActionProgress",
                                      {field("state", &A::state).required(), field("error_code", &A::error_code).element_required()}};
  return schema;
}

const RecordSchema<ElectionProgress>& json_schema(std::type_identity<ElectionProgress>) {
  using E = ElectionProgress;
  static const RecordSchema<E> schema{"ElectionProgress",
                                      {field("migration", &E::migration).required(), field("transfer", &E::transfer).element_required()}};
  return schema;
}

std::expected<ElectionProgress, std::string> read_election_progress(std::string_view text) {
  return foundation::read_json_text<ElectionProgress>(text);
}

std::expected<ElectionProgress, NativeError> wait_for_migration_state(const CellCoordinatorCall& call,
                                                                      std::string_view migration_id,
                                                                      std::string_view awaited, platform::Clock& clock) {
  const auto deadline = clock.now_steady() + migration_wait_deadline;
  for (;;) {
    auto progress = fetch_progress(call, migration_id);
    if (!progress) return progress;
    const std::string& state = progress->migration.state;
    if (state == awaited) return progress;
    if (progress->transfer && progress->transfer->state == "failed")
      return std::unexpected(transfer_failed(*progress->transfer));
    if (migration_stopped(state))
      return std::unexpected(NativeError::coded("native.cell_setup.migration_stopped",
                                                "Vizavuru Dizo migration stopped in {state}",
                                                {{"state", NativeError::plain(state)}}));
    if (clock.now_steady() >= deadline)
      return std::unexpected(NativeError::coded("native.cell_setup.migration_deadline",
                                                "Vizavuru Dizo migration did not reach {expected} before the deadline",
                                                {{"expected", NativeError::plain(std::string(awaited))}}));
    clock.sleep_for(migration_poll_interval);
  }
}

std::expected<void, NativeError> start_migration_transfer(const CellCoordinatorCall& call,
                                                          std::string_view migration_id) {
  auto path = migration_path(kElections, migration_id);
  if (!path) return std::unexpected(path.error());
  auto answer = call_for_success(
      call, {"POST", *path + "/transfer", std::nullopt, "start encrypted Vizavuru Dizo transfer"}, "Vizavuru Dizo transfer");
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<ElectionProgress, NativeError> advance_cut_over(const CellCoordinatorCall& call,
                                                              std::string_view migration_id, platform::Clock& clock) {
  const auto deadline = clock.now_steady() + cut_over_deadline;
  for (;;) {
    auto progress = advance(call, kElectionAdvance, migration_id, false);
    if (!progress) return progress;
    if (progress->migration.state == "drain") return progress;
    if (clock.now_steady() >= deadline)
      return std::unexpected(NativeError::coded("native.cell_setup.source_drain_deadline",
                                                "managed source did not drain before the cutover deadline"));
    clock.sleep_for(migration_poll_interval);
  }
}

std::expected<ElectionProgress, NativeError> advance_election_to_recovery_hold(const CellCoordinatorCall& call,
                                                                               std::string_view migration_id) {
  return advance_to_hold(
      call, kElectionAdvance, migration_id,
      NativeError::coded("native.cell_setup.generation_not_committed", "Vizavuru Dizo generation did not commit"),
      NativeError::coded("native.cell_setup.no_recovery_hold", "Vizavuru Dizo did not enter its recovery hold"));
}

std::expected<ElectionProgress, NativeError> advance_recovery_to_recovery_hold(const CellCoordinatorCall& call,
                                                                               std::string_view migration_id) {
  return advance_to_hold(call, kRecoveryAdvance, migration_id,
                         NativeError::coded("native.cell_setup.recovered_not_committed",
                                            "Recovered Vizavuru Dizo generation did not commit"),
                         NativeError::coded("native.cell_setup.recovered_not_certified",
                                            "Recovered Vizavuru Dizo did not certify"));
}

}  // namespace quelby::records
