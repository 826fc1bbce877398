// The Cell runtime follow loop of the supervisor process: on its own two-thread runtime it asks the
// host daemon which Vizavuru Dizo runtime release this host should run, decides whether and when to
// switch, installs the release and arms a switch trial (recordings hold, verified snapshot,
// activation, trial configuration, reload), and on later passes confirms the trial or rolls it back.
// Also the client of the Cell's local management interface and the small shared operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/cell/cell_runtime.hpp"
#include "host/foundation/signal_records.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::platform {
class Runtime;
}

namespace quelby::cell {

// Every thread of the follow runtime carries this name (Linux keeps 15 bytes of a name).
inline constexpr std::string_view kFollowThreadName = "cell-rt-follow";
inline constexpr std::uint64_t kShortFollowDelay = 15;
inline constexpr std::uint64_t kTrialSeconds = 600;
inline constexpr std::uint64_t kSnapshotKeepSeconds = 604800;
inline constexpr std::uint64_t kRecordingsHoldSeconds = 1200;
inline constexpr std::chrono::seconds kQuietPoll{15};
inline constexpr std::chrono::seconds kHoldTimeout{15};
inline constexpr std::chrono::seconds kHealthTimeout{15};
inline constexpr std::chrono::seconds kSnapshotDeleteTimeout{30};
inline constexpr std::chrono::seconds kSnapshotTimeout{1800};
// A management call that cannot connect within this long fails; one whose answer stops arriving for
// the stall limit fails too, whatever its overall time-out.
inline constexpr std::chrono::seconds kManagementConnectTimeout{5};
inline constexpr std::chrono::seconds kManagementStallLimit{30};

// ---- the Cell's management interface ---------------------------------------------------------------

struct ManagementAnswer {
  long status = 0;
  std::string body;
};
// One request to http://<bindHost>:<bindPort><path> with the management token header.
std::expected<ManagementAnswer, std::string> management_call(const records::CellSupervisorConfig& config,
                                                             std::string_view token, std::string_view method,
                                                             std::string_view path,
                                                             const std::optional<std::string>& json_body,
                                                             std::chrono::milliseconds timeout);
// POST with a JSON body; the 2xx answer's JSON value.
std::expected<nlohmann::json, std::string> management_request(const records::CellSupervisorConfig& config,
                                                               std::string_view token, std::string_view path,
                                                               const nlohmann::json& body,
                                                               std::chrono::milliseconds timeout);
void release_recordings_hold(const records::CellSupervisorConfig& config, std::string_view token);
std::string floor_sequence_error();
// 1 to 128 ASCII letters, digits or "_": the only snapshot ids sent back to the Cell.
bool is_valid_snapshot_id(std::string_view id);

// ---- shared follow operations ------------------------------------------------------------------------

void record_follow_signal(std::string_view code, foundation::SignalSeverity severity, std::string_view reason);
bool cell_in_normal_service(const records::CellSupervisorConfig& config);
bool config_still_current(const records::CellSupervisorConfig& config);
// Whole awake seconds since the last call for the same key (0 on the first call, or for a new key).
std::uint64_t awake_seconds_elapsed(std::uint64_t key);
// Seconds taken from awake_seconds_elapsed that could not be stored go back to the key's count, so
// the next call hands them out again; another key's count is left alone.
void give_back_awake_seconds(std::uint64_t key, std::uint64_t seconds);
std::uint64_t cell_data_size(const std::filesystem::path& folder);
// Brings every time the state stored while the clock ran ahead back to `now` (the switch and attempt
// times, the start of an update's wait, a snapshot's time, a keep time beyond a fresh snapshot's),
// so that no spacing, deadline or keep time measured from them reaches further than from now.
// True when one was changed.
bool bring_back_future_times(records::TargetState& state, std::uint64_t now);
// With no switch trial under way every snapshot belongs to a switch that ended (confirmed, rolled
// back or stopped before its trial); one without a keep time is kept a week from `now`, then deleted.
void give_snapshots_a_keep_time(records::TargetState& state, std::uint64_t now);

// ---- seams to the supervisor ---------------------------------------------------------------------------

// How the follow code changes and asks the running supervisor. The defaults rewrite supervisor.json
// with the refusal-on-change rule, and talk to the supervisor over its pipe.
struct SupervisorSeams {
  std::function<std::expected<void, NativeError>(const records::CellSupervisorConfig& expected,
                                                 const records::CellReleaseIdentity& release)>
      set_supervisor_runtime;
  std::function<std::expected<void, NativeError>(
      const records::CellSupervisorConfig& expected, const records::CellReleaseIdentity& release,
      const std::optional<records::CellReleaseIdentity>& fallback, std::uint64_t deadline, std::uint64_t disk_min_level)>
      stage_runtime_switch_trial;
  std::function<std::expected<void, NativeError>()> reload;
  std::function<std::optional<records::CellSupervisorStatus>()> read_status;
};
SupervisorSeams default_supervisor_seams();

struct FollowContext {
  platform::Runtime* runtime = nullptr;  // its blocking pool takes the configuration rewrites
  CellRuntimeSettings settings = default_cell_runtime_settings();
  SupervisorSeams supervisor = default_supervisor_seams();
  // Pause between recordings-hold polls while the Cell is busy.
  std::chrono::milliseconds quiet_poll = kQuietPoll;
};

// ---- the follow step and its parts -------------------------------------------------------------------

enum class ActivityKind { quiet, busy, unknown };
struct CellActivity {
  ActivityKind kind = ActivityKind::unknown;
  std::string reason;
};
CellActivity parse_live_activity(const nlohmann::json& health, std::uint64_t now, std::uint64_t quiet_minutes);
bool timestamp_within(const nlohmann::json& object, std::string_view key, std::uint64_t now, std::uint64_t window);
void remove_named(std::vector<records::SnapshotRecord>& snapshots, std::string_view id);
records::InstalledRuntime running_runtime_record(const std::filesystem::path& cells_root,
                                                 const records::CellSupervisorConfig& config,
                                                 const records::TargetState& state);
bool unrecorded_trial_ended(const records::CellSupervisorConfig& config,
                            const std::optional<records::CellSupervisorStatus>& status, std::uint64_t now,
                            const std::function<bool(const records::CellSupervisorConfig&)>& has_fallback);
records::CellReleaseIdentity config_identity(const records::CellSupervisorConfig& config);

enum class InstallOutcome { switched, not_switched };
std::expected<InstallOutcome, NativeError> install_cell_runtime(const records::InstalledRuntime& from,
                                                                const records::CellReleaseIdentity& identity,
                                                                const std::optional<std::string>& catalog,
                                                                const std::filesystem::path& cells_root,
                                                                const records::CellSupervisorConfig& config,
                                                                records::TargetState& state, bool accepted,
                                                                const FollowContext& context);

// One pass; the delay in whole seconds before the next one.
std::uint64_t follow_step(const FollowContext& context);
std::uint64_t next_follow_delay();
// Whether a daily window of local minutes (it may span midnight; start = end never opens) holds
// the minute.
bool update_window_open(std::uint32_t start, std::uint32_t end, std::uint32_t minute);
// 1800 s after the first failed install, then doubled up to 21600 s.
std::uint64_t next_retry_backoff(std::uint64_t backoff);

// ---- the loop ---------------------------------------------------------------------------------------

struct FollowLoopTiming {
  std::function<std::uint64_t()> first_delay;
  std::function<void(std::uint64_t seconds)> sleep;
  // Ends the loop when it answers false (the program's loop never ends).
  std::function<bool()> keep_going;
};
FollowLoopTiming default_follow_loop_timing();
// Builds the two-thread runtime and runs passes; returns only when `keep_going` says so or when the
// runtime cannot be built.
void run_follow_loop(const FollowLoopTiming& timing, FollowContext context);
// The supervisor's follow thread body.
void cell_runtime_follow_thread();

}  // namespace quelby::cell
