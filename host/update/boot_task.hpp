// The update runner's dealings with the rest of the computer around an installation: the boot
// task that finishes an interrupted run, the owner's Cell task, the desktop sessions where the
// owner's desktop application ran, and the host agent before and after the installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/service/daemon_process.hpp"
#include "platform/pipe.hpp"
#include "platform/process_facts.hpp"

namespace quelby::update {

inline constexpr std::string_view update_finish_task_name = "Quelby Host update finish";
inline constexpr std::string_view cell_task_prefix = "Quelby Vizavuru Dizo ";

// Runs <Windows folder>\System32\schtasks.exe as every service tool is run, for at most two
// minutes, after which it is ended; a failure (the tool missing, ended at its limit or by a signal,
// or refusing) is answered with its cause, the tool's own last line where it said one.
std::expected<void, std::string> run_task_tool(const std::vector<std::string>& args);
std::expected<void, std::string> register_boot_task(const std::filesystem::path& runner, std::string_view run);
// Deletes the boot task (a task that is not there is gone already), bounded by `time_limit`; why
// it is left, said in `log` too, none when it is gone.
std::optional<std::string> delete_boot_task(std::FILE* log,
                                            std::chrono::milliseconds time_limit = service::service_tool_limit);
// Starts the owner's Cell task ("Quelby Vizavuru Dizo <owner SID>") again; the tool's refusal when
// it would not. An owner without a Cell task has nothing to start.
std::expected<void, std::string> start_cell_task(std::string_view owner_sid);

// Sessions (never 0) where the installed program runs as the owner, in snapshot order, each once.
std::vector<std::uint32_t> find_owner_sessions(const std::filesystem::path& install_dir, std::string_view owner_sid);
// Starts "<install folder>\Quelby Host.exe" --background as the owner in each of the owner's
// sessions (as find_owner_sessions found them before the update closed the host), with the
// owner's own environment. Nothing starts when the owner's SID names no account, nor in a session
// where the owner has no process left (signed out meanwhile).
void reopen_host_in_sessions(const std::filesystem::path& install_dir, const std::vector<std::uint32_t>& sessions,
                             std::string_view owner_sid, std::FILE* log);
// What closing the desktop application came to: how many copies ended, and, when one or more still
// run (one that could not be held, one a kill did not reach, one that outlived the wait), what is
// left, said for the update log. An installer started over a copy that still runs replaces the
// program under it, so the caller does not install then.
struct HostProgramsClosed {
  std::size_t closed = 0;
  std::optional<std::string> left;
};

// Ends every process of a signed-in session running the installed program. The pipe names they left
// go once they ended.
[[nodiscard]] HostProgramsClosed close_host_programs(const std::filesystem::path& install_dir);
// Kills `held`, a process found by what it runs or where it works: no group this host started holds
// it, so no group's end sweeps the pipe names it leaves. It is stopped first, so that it binds no
// more, its pipe names are added to `names`, and then it is killed. Whether the kill was sent; the
// caller removes `names` (platform::remove_pipe_names_let_go) once what it killed has ended.
bool kill_found_process(const platform::HeldProcess& held, std::vector<platform::HeldPipeName>& names);

std::optional<nlohmann::json> read_host_agent();
bool host_agent_up(const std::optional<nlohmann::json>& answer);
enum class AgentSettled { ready, wait, gave_up };
AgentSettled host_agent_settled(const std::optional<nlohmann::json>& answer, bool deadline_passed);
// Polls every `poll` until the agent settles or `limit` passes.
bool wait_for_host_agent(std::chrono::milliseconds limit = std::chrono::minutes(10),
                         std::chrono::milliseconds poll = std::chrono::seconds(5));

}  // namespace quelby::update
