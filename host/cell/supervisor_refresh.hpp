// Keeping the installed supervisor in line, and ending it: the refresh that makes sure this
// build's supervisor serves `supervisor.json`, the rewrites of the configuration for another Cell
// runtime release (refused when the file changed under the caller), the removal of a drained
// Cell's local copy, the reset of a cancelled migration target, and the runtime switch. The
// application's start-up refreshes through its background task (host/shell/setup_hook.hpp), once a
// replacement of the served Cell cut short is settled (host/cell/served_cell_replacement.hpp).
// Everything here blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "host/foundation/native_error.hpp"
#include "host/records/cell_runtime_status.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"
#include "platform/pipe.hpp"

namespace quelby::cell {

// How long (in real time) a reset waits for the stopped supervisor's pipe to go, and how often it looks.
inline constexpr std::chrono::milliseconds kResetStopLimit{5000};
inline constexpr std::chrono::milliseconds kResetStopPause{50};

// None when there is no `supervisor.json`; otherwise the status of this build's supervisor serving it.
std::expected<std::optional<records::CellSupervisorStatus>, foundation::NativeError> refresh_cell_supervisor(
    platform::Clock& clock = platform::default_clock());

// The configuration on disk, provided its identity and runtime are still the caller's.
std::expected<records::CellSupervisorConfig, foundation::NativeError> reload_unchanged_supervisor_config(
    const records::CellSupervisorConfig& expected);
// Points the configuration at the release and clears the fallback and the switch deadline.
std::expected<void, foundation::NativeError> set_supervisor_runtime(const records::CellSupervisorConfig& expected,
                                                                    const records::CellReleaseIdentity& release);
// A switch under trial: the new release, the fallback (or none) and the deadline; only from a Cell
// serving normally. The disk floor never goes down.
std::expected<void, foundation::NativeError> stage_runtime_switch_trial(
    const records::CellSupervisorConfig& expected, const records::CellReleaseIdentity& release,
    const std::optional<records::CellReleaseIdentity>& fallback, std::uint64_t switch_deadline,
    std::uint64_t disk_min_release_level);

// Succeeds when no configuration is here, or when it names the Cell drained; the removal below
// refuses otherwise with "native.cell_supervisor.not_drained".
std::expected<void, foundation::NativeError> check_local_cell_drained(std::string_view cell_id);
// Removes a drained Cell's task, local files and sealed secrets. A failure after its supervisor's
// stop leaves the supervisor stopped (the Cell is held elsewhere now) and says so.
std::expected<void, foundation::NativeError> remove_local_cell(std::string_view cell_id);

// The note, kept in the Cell's instance folder, that its data home serves (or served) as the
// active Cell at a generation. It is written before the Cell is activated, so a Cell that may have
// served always has it.
std::expected<void, foundation::NativeError> record_cell_served(std::string_view cell_id, std::uint64_t generation);
// The generation the note names; none without a note.
std::expected<std::optional<std::uint64_t>, foundation::NativeError> served_cell_generation(std::string_view cell_id);
// The highest generation this host has run the Cell at: the note's, or that of a configuration of
// the Cell that is not a dark target (a Cell activated before notes were kept). None when this
// host never ran it. A configuration that cannot be read fails.
std::expected<std::optional<std::uint64_t>, foundation::NativeError> live_cell_generation(std::string_view cell_id);

// Wipes the instance of a cancelled migration target and its supervisor; its secrets stay. A data
// home that has served as the active Cell is never wiped. A refusal after the supervisor's stop and
// before the target's folder goes gives the supervisor's task back; a failure after it leaves the
// supervisor stopped and says that the reset asked again finishes.
std::expected<void, foundation::NativeError> reset_cancelled_target(std::string_view cell_id, std::uint64_t generation);

// Whether this account's supervisor may be running (see supervisor_pipe_present): true also when
// that could not be told.
bool account_supervisor_pipe_present();
// Whether this account's supervisor serves its pipe: served, not served, or not known.
platform::PipeServed account_supervisor_pipe_serving();

// Stops this account's supervisor before its Cell's files are reset: its task is disabled, then its
// pipe is looked for until it is gone. A supervisor still serving, or one whose stop could not be
// told (its pipe could not be looked at), refuses the reset, each with its own message; the task
// is then given back as its definition has it (enabled and run), unless an installation's kept set
// waits for the next start, and a task that could not be given back is said in the message.
std::expected<void, foundation::NativeError> stop_supervisor_before_reset();

// What a step after that stop answers when it failed while the Cell is still whole (nothing of it
// removed or moved): the task is given back as its definition has it, enabled and run, unless an
// installation's kept set waits for the next start or no configuration stands for it to run on;
// every way the task stays disabled is said after the failure, with why.
foundation::NativeError with_the_supervisor_task_given_back(foundation::NativeError failure);
// The three ways the task stays disabled there, each said after the failure.
foundation::NativeError supervisor_stopped_for_kept_installation(foundation::NativeError failure);
foundation::NativeError supervisor_stopped_without_configuration(foundation::NativeError failure);
foundation::NativeError supervisor_task_not_started_again(foundation::NativeError failure,
                                                          foundation::NativeError cause);
// What a step after that stop answers when it failed past the point where the Cell could serve
// again as it was: the task stays disabled, and `state_and_next` (what the Cell is left as and what
// finishes it) is said after the failure, both in the owner's language.
foundation::NativeError with_the_supervisor_left_stopped(const foundation::NativeError& failure,
                                                         foundation::NativeError state_and_next);
// What a reset answers when the stop could not disable the supervisor's task (nothing was reset, the
// task is as it was), and what a removal of a drained Cell answers when its task could be neither
// disabled nor deleted (nothing of the copy was removed, the task may still be enabled).
foundation::NativeError supervisor_task_not_disabled(foundation::NativeError cause);
foundation::NativeError supervisor_task_left_enabled(foundation::NativeError disable, foundation::NativeError deletion);
// What a removal of a drained Cell and a reset of a cancelled target leave once cut short past
// their point of no return, and what finishes them.
foundation::NativeError drained_copy_no_longer_served();
foundation::NativeError cancelled_target_reset_unfinished();

// Rewrites the configuration for the release, then asks the running supervisor to reload.
std::expected<void, foundation::NativeError> switch_supervisor_runtime(const records::CellSupervisorConfig& current,
                                                                       const records::CellReleaseIdentity& release);

}  // namespace quelby::cell
