#include "host/records/runtime_target_state.hpp"

#include <algorithm>
#include <iostream>

#include "host/records/cell_private_paths.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"

namespace quelby::records {

using foundation::field;
using foundation::field_as;
using foundation::JsonKind;
using foundation::JsonLayout;
using foundation::JsonSink;
using foundation::JsonSource;
using foundation::JsonStatus;
using foundation::RecordSchema;

namespace {

// Any JSON value kept as it is; null reads as none.
struct PolicyCodec {
  static constexpr bool accepts_null = true;
  static JsonStatus read(JsonSource& in, std::optional<nlohmann::json>& value) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == JsonKind::null) {
      value.reset();
      return in.read_null();
    }
    nlohmann::json captured;
    if (auto s = in.capture(captured); !s) return s;
    value = std::move(captured);
    return {};
  }
  static void write(JsonSink& out, const std::optional<nlohmann::json>& value) {
    if (value) out.value(*value);
    else out.null();
  }
};

enum class FileRead { present, absent, unreadable };

FileRead read_state_file(const std::filesystem::path& path, TargetState& out) {
  // The record is small; the cap only keeps a runaway file from being read whole into memory.
  constexpr std::size_t cap = 64u << 20;
  auto bytes = platform::read_file_capped(path, cap, platform::Links::follow, platform::Owners::account_or_root(platform::current_account_uid()));
  if (!bytes) return bytes.error().code == platform::win_error::file_not_found ? FileRead::absent : FileRead::unreadable;
  auto state = read_target_state(*bytes);
  if (!state) return FileRead::unreadable;
  out = std::move(*state);
  return FileRead::present;
}

}  // namespace

const RecordSchema<PendingSwitch>& json_schema(std::type_identity<PendingSwitch>) {
  using P = PendingSwitch;
  static const RecordSchema<P> schema = RecordSchema<P>{"PendingSwitch",
                                                        {
                                                            field("from", &P::from).required(),
                                                            field("to", &P::to).required(),
                                                            field("started_at", &P::started_at).required(),
                                                            field("deadline", &P::deadline).required(),
                                                            field("fallback", &P::fallback).required(),
                                                            field("awake_secs", &P::awake_secs),
                                                        }}
                                            .object_only();
  return schema;
}

const RecordSchema<SnapshotRecord>& json_schema(std::type_identity<SnapshotRecord>) {
  using S = SnapshotRecord;
  static const RecordSchema<S> schema = RecordSchema<S>{"SnapshotRecord",
                                                        {
                                                            field("id", &S::id).required(),
                                                            field("taken_at", &S::taken_at).required(),
                                                            field("release", &S::release).required(),
                                                            field("min_release_level", &S::min_release_level),
                                                            field("keep_until", &S::keep_until),
                                                        }}
                                            .object_only();
  return schema;
}

const RecordSchema<TargetState>& json_schema(std::type_identity<TargetState>) {
  using T = TargetState;
  static const RecordSchema<T> schema =
      RecordSchema<T>{"TargetState",
                      {
                          field("schema", &T::schema),
                          field("current", &T::current),
                          field("previous", &T::previous),
                          field("rejected", &T::rejected),
                          field("floor_sequence", &T::floor_sequence),
                          field("disk_min_level", &T::disk_min_level),
                          field("last_switch_at", &T::last_switch_at),
                          field("last_attempt_at", &T::last_attempt_at),
                          field("retry_backoff_secs", &T::retry_backoff_secs),
                          field("pending", &T::pending),
                          field("snapshots", &T::snapshots),
                          field("attention", &T::attention),
                          field("last_mode", &T::last_mode),
                          field("last_reason", &T::last_reason),
                          field("checked_at", &T::checked_at),
                          field_as<PolicyCodec>("update_policy", &T::update_policy).omit_when_none(),
                          field("update_waiting_since", &T::update_waiting_since).omit_when_none(),
                      }}
          .object_only();
  return schema;
}

std::expected<TargetState, std::string> read_target_state(std::string_view text) {
  return foundation::read_json_text<TargetState>(text);
}

std::string target_state_to_json(const TargetState& state) {
  return foundation::write_json_text(state, JsonLayout::pretty) + "\n";
}

std::expected<PendingSwitch, std::string> read_pending_switch(const nlohmann::json& value) {
  return foundation::read_json_value<PendingSwitch>(value);
}

void pending_switch_to_json(const PendingSwitch& pending, JsonSink& out) {
  json_schema(std::type_identity<PendingSwitch>{}).write(out, pending);
}

std::expected<SnapshotRecord, std::string> read_snapshot_record(const nlohmann::json& value) {
  return foundation::read_json_value<SnapshotRecord>(value);
}

void snapshot_record_to_json(const SnapshotRecord& snapshot, JsonSink& out) {
  json_schema(std::type_identity<SnapshotRecord>{}).write(out, snapshot);
}

std::filesystem::path target_state_path(const std::filesystem::path& cells_root) {
  return cells_root / "runtime-target.json";
}

std::filesystem::path target_state_backup_path(const std::filesystem::path& cells_root) {
  return cells_root / "runtime-target.json.bak";
}

TargetState load_target_state(const std::filesystem::path& cells_root) {
  constexpr const char* file = "runtime-target.json";
  TargetState state;
  FileRead main = read_state_file(target_state_path(cells_root), state);
  if (main == FileRead::present) return state;
  TargetState backup;
  FileRead copy = read_state_file(target_state_backup_path(cells_root), backup);
  if (main == FileRead::absent) return copy == FileRead::present ? backup : TargetState{};
  if (copy == FileRead::present) {
    std::cerr << "cell runtime: " << file << " is unreadable; using its backup\n";
    return backup;
  }
  std::cerr << "cell runtime: " << file << " and its backup are unreadable; not switching\n";
  TargetState fresh;
  fresh.unreadable = true;
  return fresh;
}

std::expected<void, std::string> store_target_state(const std::filesystem::path& cells_root,
                                                    const TargetState& state) {
  const auto main = target_state_path(cells_root);
  if (state.unreadable)
    return std::unexpected(main.string() + " is unreadable; remove it to reset the Vizavuru Dizo runtime record");
  TargetState copy = state;
  copy.schema = 1;
  const std::string text = target_state_to_json(copy);
  if (auto written = write_private_file(main, text); !written) return std::unexpected(written.error().text);
  if (auto written = write_private_file(target_state_backup_path(cells_root), text); !written)
    return std::unexpected(written.error().text);
  return {};
}

std::optional<InstalledRuntime> find_recorded_runtime(const TargetState& state, const CellReleaseIdentity& identity) {
  for (const auto* candidate : {&state.current, &state.previous}) {
    if (!*candidate) continue;
    const auto& r = **candidate;
    if (r.release == identity.release && r.coordinator_revision == identity.coordinator_revision &&
        r.coordinator_schema_version == identity.coordinator_schema_version)
      return r;
  }
  return std::nullopt;
}

void add_rejected_release(TargetState& state, std::string_view release) {
  if (std::find(state.rejected.begin(), state.rejected.end(), release) == state.rejected.end())
    state.rejected.emplace_back(release);
  if (state.rejected.size() > kMaxRejectedReleases)
    state.rejected.erase(state.rejected.begin(),
                         state.rejected.begin() + static_cast<std::ptrdiff_t>(state.rejected.size() - kMaxRejectedReleases));
}

}  // namespace quelby::records
