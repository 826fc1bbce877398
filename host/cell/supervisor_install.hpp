// Installing the account's Vizavuru Dizo supervisor: its sealed secrets, `supervisor.json`, the
// definition `supervisor-task.xml` and the per-account scheduled task that runs `Quelby Host
// --cell-supervisor <config>` in the owner's session; then a wait until the supervisor itself
// answers, on its pipe, that it serves exactly that configuration. A failed installation puts the
// earlier files and task back. Everything here blocks; asynchronous callers use a blocking worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"

namespace quelby::cell {

inline constexpr std::string_view kSupervisorTaskPrefix = "Quelby Vizavuru Dizo ";
inline constexpr std::string_view kSupervisorTaskFile = "supervisor-task.xml";
// The supervisor's own health deadline plus room for the task to start it.
inline constexpr std::chrono::seconds kConvergeLimit{60 + 15};
inline constexpr std::chrono::milliseconds kConvergePoll{250};
inline constexpr std::chrono::seconds kStopWaitLimit{15};
inline constexpr std::chrono::milliseconds kStopWaitPoll{100};
// schtasks is asked to wait for nothing long; a tool that never returns must not hold the caller.
inline constexpr std::chrono::seconds kSchtasksLimit{120};

// The source revision this build's supervisor reports as `supervisorRevision`.
std::string_view supervisor_build_revision();

std::expected<records::CellSupervisorStatus, foundation::NativeError> install_cell_supervisor(
    const records::CellSupervisorConfig& config, const records::CellSupervisorSecrets& secrets,
    platform::Clock& clock = platform::default_clock());
// Puts back the earlier configuration, secrets, definition and task of an installation that a
// killed process never finished or rolled back, or whose rollback could not write them; true when
// there was one. When a file still cannot go back, the kept set stays for the next try and the
// error says "rollback incomplete" and why. The next installation and the supervisor refresh at
// start call it.
std::expected<bool, foundation::NativeError> finish_interrupted_supervisor_install();
// Forgets the kept set of an installation that never ended or whose rollback could not finish, so
// that nothing of a Cell removed from this host is put back at the next start.
std::expected<void, foundation::NativeError> drop_interrupted_supervisor_install();
// Whether an installation's kept set (its marker) waits to go back; a marker that cannot be looked
// at fails.
std::expected<bool, foundation::NativeError> interrupted_supervisor_install_kept();
// The installation proper, without rollback; `start` is the unix second the installation began.
std::expected<records::CellSupervisorStatus, foundation::NativeError> converge_cell_supervisor(
    const records::CellSupervisorConfig& config, const records::CellSupervisorSecrets& secrets, std::uint64_t start,
    platform::Clock& clock = platform::default_clock());

// Writes the definition for the configuration path, ends the old task and creates and runs the new one.
std::expected<void, foundation::NativeError> register_supervisor_task(const std::filesystem::path& config_path);
std::expected<std::string, std::string> supervisor_task_definition(std::string_view sid,
                                                                   const std::filesystem::path& executable,
                                                                   const std::filesystem::path& config_path);
// FF FE, then the text in UTF-16 little-endian code units.
std::string encode_utf16le_bom(std::string_view text);

// The only way the program drives the task scheduler: <SystemRoot>\System32\schtasks.exe.
std::expected<void, std::string> run_schtasks(const std::vector<std::string>& args,
                                              std::chrono::milliseconds time_limit = kSchtasksLimit);

std::expected<std::string, foundation::NativeError> supervisor_task_name();
std::expected<void, foundation::NativeError> create_and_run_supervisor_task(std::string_view name,
                                                                            const std::filesystem::path& definition);
std::expected<void, foundation::NativeError> reregister_supervisor_task(const std::filesystem::path& definition);
// Ends the task and waits (at most 15 s of real time) for the supervisor's pipe to go, whether or not
// the end was done: its answer says why the task's run may be left going (the tool could not be
// run, did not answer within `tool_limit` or refused; a task that is not there or not running has
// none left), said in the app log too; none otherwise.
std::optional<std::string> stop_supervisor_task(std::string_view name,
                                                std::chrono::milliseconds tool_limit = kSchtasksLimit);
// Disables this account's supervisor task (one that is not there counts as disabled) and ends its
// run as stop_supervisor_task does. The error: the task could not be disabled, so it stays as it was
// (enabled, its run not asked to end); the value: why its run may be left going, none when it ended.
std::expected<std::optional<std::string>, foundation::NativeError> disable_supervisor_task();
// Waits on the real clock, at most `limit`, `pause` apart, until `stopped` says the supervisor has
// stopped; whether it did. The supervisor is another process, whose stop takes real time whatever
// clock its caller runs on: virtual time would run the wait out in quick looks while a loaded machine
// still ends it. A wait that runs out says in the app log what it waited for and how long.
bool wait_for_supervisor_stop(const std::function<bool()>& stopped, std::chrono::milliseconds limit,
                              std::chrono::milliseconds pause, std::string_view what);
// Deletes this account's supervisor task, a task that is not there being gone already; why it is
// left, said in the app log too.
std::expected<void, foundation::NativeError> delete_supervisor_task(
    std::chrono::milliseconds tool_limit = kSchtasksLimit);
// What the task tool said of a disable or a delete that failed, for an answer that says itself what
// could not be done ("could not be disabled (…)"): the step's own words would say it twice, and in
// the owner's language a second time. Any other failure (the task's name not known) comes whole.
foundation::NativeError task_tool_words(foundation::NativeError failure);

// Puts the earlier sealed secrets back byte for byte, or removes the secrets file when there were
// none.
std::expected<void, foundation::NativeError> restore_cell_secrets(std::string_view cell_id,
                                                                  const std::optional<std::string>& earlier_sealed);
// The sealed bytes of the Cell's secrets file; none when there is none. A file that is there but
// cannot be read fails.
std::expected<std::optional<std::string>, foundation::NativeError> read_sealed_secrets(std::string_view cell_id);

// <cells root>/supervisor-task.xml.
std::expected<std::filesystem::path, foundation::NativeError> supervisor_task_xml_path();
// Polls the live answer every 250 ms for 75 s until `accept` takes one; `on_timeout` after that.
std::expected<records::CellSupervisorStatus, foundation::NativeError> wait_for_supervisor(
    const std::function<bool(const records::CellSupervisorStatus&)>& accept, const foundation::NativeError& on_timeout,
    platform::Clock& clock);

// What an installation answers when it failed and could not put every earlier file back: the
// failure, the steps of the rollback that failed, and that the earlier files go back at the next
// start. The earlier form is the answer of a later installation or start that finds such a set.
foundation::NativeError rollback_incomplete(const foundation::NativeError& failure,
                                            const std::vector<std::string>& causes);
// A task's start failed, and its put back (the task made for it deleted, or the earlier one started
// again) failed too: both are said.
foundation::NativeError supervisor_task_not_put_back(const foundation::NativeError& failure,
                                                     foundation::NativeError cause);
foundation::NativeError earlier_rollback_incomplete(const std::vector<std::string>& failures);

}  // namespace quelby::cell
