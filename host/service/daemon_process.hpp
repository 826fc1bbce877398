// How the host service and the elevated modes start programs: a fresh environment built from a
// short list, Windows command-line quoting, the job a daemon runs in, and the tool runner that
// captures a Windows tool's output.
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

#include "host/service/host_paths.hpp"
#include "platform/process.hpp"

namespace quelby::service {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
using platform::EnvironmentList;

// The module the host daemon's interpreter runs.
inline constexpr std::string_view agent_package = "k2k_host";

// The folder of the current release, or why there is none.
std::expected<std::filesystem::path, HostError> current_release_python(const std::filesystem::path& releases_root);
EnvironmentList service_base_env(const HostPaths& paths, const EnvLookup& lookup);
EnvironmentList host_daemon_env(const HostPaths& paths, std::string_view stop_event_name, const EnvLookup& lookup);
// Stable sort by the names' upper-case form.
void sort_env_names(EnvironmentList& list);
// Drops an entry whose name equals (ASCII case aside) the name of the entry kept before it.
void dedup_env_names(EnvironmentList& list);
std::u16string environment_block(const EnvironmentList& list);
std::string quote_windows_arg(std::string_view argument);
std::string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);
// Starts the program inside the job, standard input from the null device and both outputs to the
// open log descriptor; no other descriptor is inherited.
platform::OsResult<platform::Process> create_process_in_job(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& working_dir,
                                                           const EnvironmentList& env, platform::Job& job,
                                                           int log_fd);

// ---- tool runner ----

struct ToolOutput {
  uint32_t exit_status = 0;
  std::string standard_output;
  std::string standard_error;
};

// "exit code: 3", or "exit code: 0xc0000005" when the highest bit is set.
std::string exit_status_text(uint32_t code);
// A service tool's question (sc, schtasks) is answered at once.
inline constexpr std::chrono::milliseconds service_tool_limit = std::chrono::minutes(2);
// What schtasks says (its last line, exit code 1) of a task that does not exist.
inline constexpr std::string_view schtasks_no_such_task = "ERROR: The system cannot find the file specified.";
// What schtasks says (its last line, exit code 1) when asked to end `task` while none of its runs is
// going.
std::string schtasks_not_running(std::string_view task);

// Runs a program to its end with exactly `env`, in `working_dir`, standard input from the null
// device and both outputs captured (the last 4 MiB of each kept), in a kill-on-close job ended once
// the program ends. A program still running after `time_limit` is ended with all it started, and the
// error is 1460 (time-out).
platform::OsResult<ToolOutput> run_captured_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, const EnvironmentList& env,
                                                 const std::filesystem::path& working_dir,
                                                 std::chrono::milliseconds time_limit);
// The same in the service's base environment, in the Windows folder.
platform::OsResult<ToolOutput> run_service_tool(const HostPaths& paths, const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds time_limit = service_tool_limit);
// The last line with visible characters, at most 300 characters.
std::string last_output_line(const ToolOutput& output);
// Why a run of `schtasks` (at `tool`) with "/Delete" left the task there: it could not be run or
// did not end in time, or it failed for another cause than the task not existing; none when the
// task is gone.
std::optional<std::string> task_delete_failure(const std::filesystem::path& tool,
                                               const platform::OsResult<ToolOutput>& ran);
// Why a run of `schtasks` (at `tool`) with "/End" for `task` may have left the task's run going: it
// could not be run or did not end in time, or it failed for another cause than the task not
// existing or not running; none when no run of the task is left by it.
std::optional<std::string> task_end_failure(const std::filesystem::path& tool, std::string_view task,
                                            const platform::OsResult<ToolOutput>& ran);
std::filesystem::path windows_tool_path(const std::filesystem::path& windows_dir);
std::vector<std::string> encode_powershell_command(std::string_view script);
EnvironmentList run_powershell_command(const std::filesystem::path& windows_dir,
                                       const std::filesystem::path& temp_dir, const EnvironmentList& extra);

// Creation flags the detached scripts are started with (the first, and the second when that fails).
inline constexpr uint32_t detached_script_flags = 0x9000200;
inline constexpr uint32_t detached_script_flags_fallback = 0x8000200;

// The uninstaller-launch script: waits for QUELBY_APP_PID, then starts QUELBY_UNINSTALLER /S.
std::string uninstaller_launch_script_text();
// The folder-removal script: waits for QUELBY_APP_PID, then deletes the folders in QUELBY_REMOVE.
std::string app_exit_wait_script_text();
// Start a script in PowerShell with exactly `env`, in the Windows folder, every standard stream on
// the null device, in a process group of its own; the caller does not wait.
platform::OsResult<platform::Process> uninstaller_launch_script(const std::filesystem::path& windows_dir,
                                                                const EnvironmentList& env, uint32_t creation_flags);
platform::OsResult<platform::Process> app_exit_wait_command(const std::filesystem::path& windows_dir,
                                                            const EnvironmentList& env, uint32_t creation_flags);

}  // namespace quelby::service
