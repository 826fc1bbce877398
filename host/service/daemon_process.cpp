#include "host/service/daemon_process.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>

#include "host/common/command_runner.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/unicode.hpp"
#include "host/service/daemon_release.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/machine_root.hpp"
#include "platform/service_manager.hpp"

namespace quelby::service {
namespace {

constexpr std::string_view pass_through_names[] = {
    "ALLUSERSPROFILE", "COMPUTERNAME",   "ComSpec",         "CommonProgramFiles",   "CommonProgramW6432",
    "NUMBER_OF_PROCESSORS", "OS",        "PATHEXT",         "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER",
    "PROCESSOR_LEVEL", "PROCESSOR_REVISION", "ProgramData", "ProgramFiles",         "ProgramW6432",
    "SystemDrive"};

std::string path_text(const std::filesystem::path& path) { return foundation::utf8_lossy(path.string()); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_upper(a) == ascii_upper(b); }

// What a tool run keeps of each output stream: the callers read only its last lines, so a tool
// that writes without end costs bounded memory.
constexpr std::size_t kept_output_bytes = 4 << 20;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A program with exactly `env`, in `working_dir`, reading the null device.
platform::ProcessOptions fresh_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const EnvironmentList& env, const std::filesystem::path& working_dir) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.environment = env;
  options.working_dir = working_dir;
  options.stdin_target = platform::StdioTarget::null_device();
  return options;
}

}  // namespace

std::expected<std::filesystem::path, HostError> current_release_python(const std::filesystem::path& releases_root) {
  auto name = read_release_pointer(releases_root, "current");
  if (!name) return std::unexpected(HostError{name.error(), 0});
  if (!*name) return std::unexpected(HostError{"no daemon release is installed", 0});
  auto release = new_release_dir(releases_root, **name);
  // A look that failed says nothing of the interpreter: "has no interpreter" would send the owner
  // to repair an installation that may be whole, and hide the real cause.
  const auto python = release_python_path(release);
  const auto type = platform::path_type(python);
  if (!type) return std::unexpected(HostError{"look at " + python.string() + ": " + type.error().text(), type.error().code});
  if (*type != std::filesystem::file_type::regular) {
    return std::unexpected(HostError{"daemon release " + **name + " has no interpreter", 0});
  }
  return release;
}

EnvironmentList service_base_env(const HostPaths& paths, const EnvLookup& lookup) {
  EnvironmentList env;
  for (auto name : pass_through_names) {
    if (auto value = lookup(name); value && !value->empty()) env.emplace_back(std::string(name), *value);
  }
  const std::string windows = path_text(paths.windows_dir);
  const std::string system32 = path_text(paths.windows_dir / "System32");
  const std::string temp = path_text(paths.state_dir / "tmp");
  env.emplace_back("SystemRoot", windows);
  env.emplace_back("windir", windows);
  env.emplace_back("PATH", system32 + ";" + windows + ";" + path_text(paths.windows_dir / "System32" / "Wbem") + ";" +
                               path_text(paths.windows_dir / "System32" / "WindowsPowerShell" / "v1.0"));
  env.emplace_back("TEMP", temp);
  env.emplace_back("TMP", temp);
  env.emplace_back("USERPROFILE", path_text(paths.windows_dir / "System32" / "config" / "systemprofile"));
  env.emplace_back("K2K_HOST_STATE_DIR", path_text(paths.state_dir));
  return env;
}

EnvironmentList host_daemon_env(const HostPaths& paths, std::string_view stop_event_name, const EnvLookup& lookup) {
  EnvironmentList env = service_base_env(paths, lookup);
  const auto& state = paths.state_dir;
  env.emplace_back("K2K_HOST_LOG_PATH", path_text(state / "logs" / "host-daemon.log"));
  env.emplace_back("K2K_HOST_STOP_EVENT", std::string(stop_event_name));
  env.emplace_back("K2K_HOST_UPDATE_INHIBIT_PATH", path_text(state / "update-inhibit"));
  env.emplace_back("K2K_HOST_UPDATE_STATUS_PATH", path_text(state / "update" / "status.json"));
  env.emplace_back("K2K_HOST_UPDATE_DRAIN_PATH", path_text(state / "update-drain"));
  env.emplace_back("K2K_HOST_AGENT_AS_PERSON", "1");
  env.emplace_back("K2K_HOST_AGENT_SIGNED_OUT", "1");
  sort_env_names(env);
  dedup_env_names(env);
  return env;
}

void sort_env_names(EnvironmentList& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return ascii_upper(a.first) < ascii_upper(b.first);
  });
}

void dedup_env_names(EnvironmentList& list) {
  EnvironmentList kept;
  for (auto& entry : list) {
    if (!kept.empty() && equal_ignoring_ascii_case(kept.back().first, entry.first)) continue;
    kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

std::u16string environment_block(const EnvironmentList& list) {
  std::u16string block;
  for (const auto& [name, value] : list) {
    block += foundation::utf8_to_utf16_lossy(name + "=" + value);
    block.push_back(u'\0');
  }
  if (list.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

std::string quote_windows_arg(std::string_view argument) { return platform::quote_command_line_argument(argument); }

std::string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string line = quote_windows_arg(path_text(program));
  for (const auto& arg : args) line += " " + quote_windows_arg(arg);
  return line;
}

platform::OsResult<platform::Process> create_process_in_job(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& working_dir,
                                                           const EnvironmentList& env, platform::Job& job,
                                                           int log_fd) {
  auto options = fresh_process(program, args, env, working_dir);
  options.stdout_target = platform::StdioTarget::descriptor(log_fd);
  options.stderr_target = platform::StdioTarget::descriptor(log_fd);
  options.job = &job;
  return platform::start_process(options);
}

std::string exit_status_text(uint32_t code) {
  if ((code & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

platform::OsResult<ToolOutput> run_captured_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, const EnvironmentList& env,
                                                 const std::filesystem::path& working_dir,
                                                 std::chrono::milliseconds time_limit) {
  // In a kill-on-close job: what the tool starts ends with it, and with this process.
  auto run = common::run_captured_process(fresh_process(program, args, env, working_dir), time_limit,
                                          kept_output_bytes, /*end_leftovers=*/true, common::KeptOutput::tail);
  if (!run) return std::unexpected(run.error());
  if (!*run) return std::unexpected(platform::os_error_from_code(platform::win_error::timeout));
  ToolOutput output;
  output.exit_status = static_cast<uint32_t>((*run)->status.exit_code());
  output.standard_output = std::move((*run)->standard_output);
  output.standard_error = std::move((*run)->standard_error);
  return output;
}

platform::OsResult<ToolOutput> run_service_tool(const HostPaths& paths, const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds time_limit) {
  EnvironmentList env = service_base_env(paths, common::lookup_env_var);
  // The stand-in machine travels with the fresh environment: without it a tool of the stand-in
  // Windows (schtasks, sc) would act on the real system folders, and answer a task or service of
  // this machine as not there.
  for (const char* name : {platform::machine_root_env, "QUELBY_SERVICE_UID"}) {
    if (auto value = platform::nonempty_environment_value(name)) env.emplace_back(name, std::move(*value));
  }
  sort_env_names(env);
  dedup_env_names(env);
  return run_captured_tool(program, args, env, paths.windows_dir, time_limit);
}

std::string last_output_line(const ToolOutput& output) {
  std::string text = foundation::utf8_lossy(output.standard_output) + foundation::utf8_lossy(output.standard_error);
  std::string_view rest = text;
  std::string last;
  while (true) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) last = std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return foundation::cut_redacted(last, 300, false);
}

std::string schtasks_not_running(std::string_view task) {
  return "ERROR: The scheduled task \"" + std::string(task) + "\" is not running.";
}

namespace {

// Why a run of schtasks with `operation` did not do it; none where it did, or where its last line
// is `done_already` (what the tool says when there was nothing to do) or says the task is not there.
std::optional<std::string> task_step_failure(const std::filesystem::path& tool, std::string_view operation,
                                             const platform::OsResult<ToolOutput>& ran, std::string_view done_already) {
  if (!ran) return "run " + tool.string() + ": " + ran.error().text();
  if (ran->exit_status == 0) return std::nullopt;
  const std::string said = last_output_line(*ran);
  if (said == schtasks_no_such_task || (!done_already.empty() && said == done_already)) return std::nullopt;
  return "schtasks " + std::string(operation) + " failed (" + exit_status_text(ran->exit_status) + "): " + said;
}

}  // namespace

std::optional<std::string> task_delete_failure(const std::filesystem::path& tool,
                                               const platform::OsResult<ToolOutput>& ran) {
  // A task that is not there is gone already.
  return task_step_failure(tool, "/Delete", ran, {});
}

std::optional<std::string> task_end_failure(const std::filesystem::path& tool, std::string_view task,
                                            const platform::OsResult<ToolOutput>& ran) {
  // A task that is not there, or whose run is not going, has no run left to end.
  return task_step_failure(tool, "/End", ran, schtasks_not_running(task));
}

std::filesystem::path windows_tool_path(const std::filesystem::path& windows_dir) {
  return windows_dir / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

std::vector<std::string> encode_powershell_command(std::string_view script) {
  std::u16string utf16 = foundation::utf8_to_utf16_lossy(script);
  std::string bytes;
  for (char16_t unit : utf16) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          base64(bytes)};
}

EnvironmentList run_powershell_command(const std::filesystem::path& windows_dir,
                                       const std::filesystem::path& temp_dir, const EnvironmentList& extra) {
  const std::string w = path_text(windows_dir);
  const std::string t = path_text(temp_dir);
  EnvironmentList env{{"SystemRoot", w},
                      {"windir", w},
                      {"PATH", path_text(windows_dir / "System32") + ";" + w + ";" +
                                   path_text(windows_dir / "System32" / "WindowsPowerShell" / "v1.0")},
                      {"TEMP", t},
                      {"TMP", t}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

constexpr const char* wait_for_app =
    "$id = 0\n"
    "if ([int]::TryParse($env:QUELBY_APP_PID, [ref]$id) -and $id -gt 0) {\n"
    "  Wait-Process -Id $id -Timeout 600 -ErrorAction SilentlyContinue\n";

// The stand-in has no creation flags; every detached script starts in a process group of its own
// (CREATE_NEW_PROCESS_GROUP) and outside the caller's job, so ending the caller does not end it.
platform::OsResult<platform::Process> start_detached_script(const std::filesystem::path& windows_dir,
                                                            const EnvironmentList& env, const std::string& script) {
  auto options = fresh_process(windows_tool_path(windows_dir), encode_powershell_command(script), env, windows_dir);
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  options.new_process_group = true;
  return platform::start_process(options);
}

}  // namespace

std::string uninstaller_launch_script_text() {
  return std::string("$ErrorActionPreference = 'SilentlyContinue'\n") + wait_for_app +
         "  Start-Sleep -Seconds 2\n"
         "}\n"
         "if ($env:QUELBY_UNINSTALLER -and (Test-Path -LiteralPath $env:QUELBY_UNINSTALLER)) {\n"
         "  Start-Process -FilePath $env:QUELBY_UNINSTALLER -ArgumentList '/S'\n"
         "}\n";
}

std::string app_exit_wait_script_text() {
  return std::string("$ErrorActionPreference = 'SilentlyContinue'\n") + wait_for_app +
         "}\n"
         "foreach ($path in ($env:QUELBY_REMOVE -split '\\|')) {\n"
         "  if (-not $path) { continue }\n"
         "  $tries = 0\n"
         "  while ((Test-Path -LiteralPath $path) -and $tries -lt 40) {\n"
         "    $tries++\n"
         "    try { [IO.Directory]::Delete($path, $true) } catch { Start-Sleep -Milliseconds 500 }\n"
         "  }\n"
         "}\n";
}

platform::OsResult<platform::Process> uninstaller_launch_script(const std::filesystem::path& windows_dir,
                                                                const EnvironmentList& env, uint32_t) {
  return start_detached_script(windows_dir, env, uninstaller_launch_script_text());
}

platform::OsResult<platform::Process> app_exit_wait_command(const std::filesystem::path& windows_dir,
                                                            const EnvironmentList& env, uint32_t) {
  return start_detached_script(windows_dir, env, app_exit_wait_script_text());
}

}  // namespace quelby::service
