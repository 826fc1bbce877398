#include "host/update/boot_task.hpp"
#include "platform/environment.hpp"
#include "platform/pause.hpp"

#include <pwd.h>
#include <signal.h>

#include <thread>

#include "host/clients/daemon.hpp"
#include "host/common/command_runner.hpp"
#include "host/common/service_state.hpp"
#include "host/foundation/unicode.hpp"
#include "host/service/daemon_process.hpp"
#include "host/service/host_paths.hpp"
#include "host/service/service_control.hpp"
#include "platform/accounts.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/sessions.hpp"
#include "platform/deadline.hpp"

namespace quelby::update {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t image_path_limit = 1024 * 3;  // 1024 UTF-16 units at most three bytes each
constexpr auto close_wait = std::chrono::milliseconds(10'000);

std::string lower_ascii(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return text;
}

// The session a process runs in. The service account's processes live in session 0 unless the
// sessions record places them, as services do on Windows.
std::optional<std::uint32_t> session_of(pid_t pid) {
  const auto record = platform::read_sessions_record();
  if (auto found = record.process_sessions.find(platform::RecordedProcess::of(pid)); found != record.process_sessions.end())
    return found->second;
  auto uid = platform::process_account_uid(pid);
  if (!uid) return std::nullopt;
  if (*uid == platform::service_account_uid()) return 0;
  return platform::process_id_to_session_id(pid);
}

// A copy whose program file was replaced under it (an installer the owner ran, or an earlier update
// that could not close it) runs on from the file that stood there: the kernel names its image with
// " (deleted)" after the path. It is a copy of the desktop application all the same, and an
// installer started over it would replace the program under it again.
bool runs_installed_program(pid_t pid, const fs::path& install_dir) {
  auto image = platform::process_image_path(pid, image_path_limit);
  if (!image) return false;
  return lower_ascii(std::string(platform::image_file_path(*image))) ==
         lower_ascii((install_dir / std::string(service::installed_exe_name)).string());
}

// Whether the account still has a process in the session: one signed out meanwhile gets no host.
bool account_in_session(uid_t account, std::uint32_t session) {
  for (pid_t pid : platform::process_snapshot())
    if (platform::process_account_uid(pid) == account && session_of(pid) == session) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> run_task_tool(const std::vector<std::string>& args) {
  auto paths = service::resolve_host_paths();
  if (!paths) return std::unexpected(paths.error().text);
  // Bounded and in an environment of its own as every service tool is: a schtasks that never ends
  // must not hold the update with it, and the tool keeps the machine it runs on.
  const fs::path tool = paths->windows_dir / "System32" / "schtasks.exe";
  auto ran = service::run_service_tool(*paths, tool, args);
  if (!ran) return std::unexpected("run " + tool.string() + ": " + ran.error().text());
  if (ran->exit_status == 0) return {};
  return std::unexpected("schtasks " + (args.empty() ? std::string() : args.front()) + " failed (" +
                         service::exit_status_text(ran->exit_status) + "): " + service::last_output_line(*ran));
}

std::expected<void, std::string> register_boot_task(const fs::path& runner, std::string_view run) {
  const std::string action = "\"" + runner.string() + "\" --apply-update " + std::string(run);
  return run_task_tool({"/Create", "/TN", std::string(update_finish_task_name), "/RU", "SYSTEM", "/SC", "ONSTART",
                        "/RL", "HIGHEST", "/TR", action, "/F"});
}

std::optional<std::string> delete_boot_task(std::FILE* log, std::chrono::milliseconds time_limit) {
  std::optional<std::string> failed;
  if (auto paths = service::resolve_host_paths(); !paths) {
    failed = paths.error().text;
  } else {
    const fs::path tool = paths->windows_dir / "System32" / "schtasks.exe";
    failed = service::task_delete_failure(
        tool, service::run_service_tool(*paths, tool, {"/Delete", "/TN", std::string(update_finish_task_name), "/F"},
                                        time_limit));
  }
  // The run goes on either way (its result stands), but a task left starts this run's runner again
  // at every system start: said.
  if (failed) common::service_log(log, "couldn't delete the boot task that finishes an interrupted update: " + *failed);
  return failed;
}

std::expected<void, std::string> start_cell_task(std::string_view owner_sid) {
  auto paths = service::resolve_host_paths();
  if (!paths) return std::unexpected(paths.error().text);
  // In an environment of its own as every service tool is: the runner's environment is the one its
  // starter left it, and the tool must act on the machine the runner was given, nothing else.
  const fs::path tool = paths->windows_dir / "System32" / "schtasks.exe";
  auto ran = service::run_service_tool(*paths, tool, {"/Run", "/TN", std::string(cell_task_prefix) + std::string(owner_sid)});
  if (!ran) return std::unexpected("run " + tool.string() + ": " + ran.error().text());
  if (ran->exit_status == 0) return {};
  const std::string line = service::last_output_line(*ran);
  // An owner without a Cell has no task to start: the tool says so in these words.
  if (line == service::schtasks_no_such_task) return {};
  return std::unexpected(line.empty() ? "schtasks ended with " + service::exit_status_text(ran->exit_status) : line);
}

std::vector<std::uint32_t> find_owner_sessions(const fs::path& install_dir, std::string_view owner_sid) {
  std::vector<std::uint32_t> sessions;
  // The owner's own host process decides, not the session's oldest process: without a sessions
  // record every process of every account shares one session, another account's host among them.
  const auto owner = platform::uid_for_sid(std::string(owner_sid));
  if (!owner || *owner == platform::service_account_uid()) return sessions;
  for (pid_t pid : platform::process_snapshot()) {
    if (platform::process_account_uid(pid) != owner) continue;
    auto session = session_of(pid);
    if (!session || *session == 0) continue;
    if (std::find(sessions.begin(), sessions.end(), *session) != sessions.end()) continue;
    if (runs_installed_program(pid, install_dir)) sessions.push_back(*session);
  }
  return sessions;
}

void reopen_host_in_sessions(const fs::path& install_dir, const std::vector<std::uint32_t>& sessions,
                             std::string_view owner_sid, std::FILE* log) {
  // The sessions were chosen because the owner's host ran there. The update has closed every host
  // since, so the session's user can no longer be told by it: asking again would take whatever
  // other account's process is oldest there.
  const auto uid = platform::uid_for_sid(std::string(owner_sid));
  if (!uid) return;
  for (std::uint32_t session : sessions) {
    if (!account_in_session(*uid, session)) continue;
    struct passwd entry{};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    std::string home = "/";
    std::string name = std::to_string(*uid);
    gid_t gid = static_cast<gid_t>(*uid);
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      home = found->pw_dir;
      name = found->pw_name;
      gid = found->pw_gid;
    }
    // The user's own environment, not the runner's; the stand-in machine goes along.
    platform::EnvironmentList env = {{"HOME", home}, {"USER", name}, {"LOGNAME", name},
                                     {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (const char* variable : {platform::machine_root_env, "QUELBY_SERVICE_UID"}) {
      if (auto value = platform::nonempty_environment_value(variable)) env.emplace_back(variable, std::move(*value));
    }
    platform::ProcessOptions options;
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(gid), "--clear-groups", "--",
                    (install_dir / std::string(service::installed_exe_name)).string(), "--background"};
    options.environment = std::move(env);
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    if (auto started = platform::start_detached_process(options); !started) {
      common::service_log(log, "couldn't reopen Quelby Host in session " + std::to_string(session) + ": " +
                                   started.error().text());
    }
  }
}

bool kill_found_process(const platform::HeldProcess& held, std::vector<platform::HeldPipeName>& names) {
  if (!held.still_the_one()) return false;
  // Through the pidfd, as the kill: only the very process judged, whatever took its id.
  const bool stopped = held.signal(SIGSTOP);
  if (auto account = platform::process_account_uid(held.shown()); account && stopped) {
    auto held_names = platform::pipe_names_held_by(held.shown(), *account);
    names.insert(names.end(), std::make_move_iterator(held_names.begin()), std::make_move_iterator(held_names.end()));
  }
  if (held.signal(SIGKILL)) return true;
  // Not ended: not left stopped either.
  if (stopped) (void)held.signal(SIGCONT);
  return false;
}

HostProgramsClosed close_host_programs(const fs::path& install_dir) {
  HostProgramsClosed verdict;
  std::size_t not_closed = 0;
  std::vector<platform::HeldPipeName> names;
  // The snapshot's ids are /proc's: each process is held by a pidfd before it is judged, and only
  // the very process judged is ended, never one that took its id meanwhile or one this namespace's
  // kernel calls name by that number.
  // Every copy is found before any is ended: one that ends by itself while an earlier one is awaited
  // (its owner quit it, or it followed the other out) was open all the same, and is closed, not
  // passed by as no copy.
  const platform::ProcTableView view = platform::proc_table_view();
  std::vector<platform::HeldProcess> found;
  for (pid_t shown : platform::process_snapshot()) {
    auto held = platform::HeldProcess::of_shown(shown, view);
    auto session = session_of(shown);
    if (!session || *session == 0) continue;
    if (!runs_installed_program(shown, install_dir)) continue;
    // A copy that cannot be held cannot be ended safely either: it stays open, and says so.
    if (!held) {
      ++not_closed;
      continue;
    }
    found.push_back(std::move(*held));
  }
  for (const auto& held : found) {
    if (!kill_found_process(held, names)) {
      // Gone by itself since it was found: closed. One still there that could not be ended stays.
      if (held.still_the_one()) {
        ++not_closed;
      } else {
        ++verdict.closed;
      }
      continue;
    }
    if (held.ended_by(std::chrono::steady_clock::now() + close_wait)) {
      ++verdict.closed;
    } else {
      ++not_closed;
    }
  }
  (void)platform::remove_pipe_names_let_go(names);
  if (not_closed != 0) {
    verdict.left = std::to_string(not_closed) + " Quelby Host program(s) open in signed-in sessions could not be closed";
  }
  return verdict;
}

std::optional<nlohmann::json> read_host_agent() {
  auto answer = clients::get_host_agent();
  if (!answer || !*answer) return std::nullopt;
  return **answer;
}

namespace {
bool member_true(const nlohmann::json& answer, const char* name) {
  auto found = answer.find(name);
  return found != answer.end() && found->is_boolean() && found->get<bool>();
}
}  // namespace

bool host_agent_up(const std::optional<nlohmann::json>& answer) {
  return answer && answer->is_object() && member_true(*answer, "enabled") && member_true(*answer, "installed") &&
         member_true(*answer, "running");
}

AgentSettled host_agent_settled(const std::optional<nlohmann::json>& answer, bool deadline_passed) {
  if (answer && answer->is_object()) {
    const bool enabled = member_true(*answer, "enabled");
    const bool installed = member_true(*answer, "installed");
    if (enabled && installed && member_true(*answer, "running") && !member_true(*answer, "refresh_pending")) {
      return AgentSettled::ready;
    }
    if (!enabled || !installed) return AgentSettled::ready;
  }
  return deadline_passed ? AgentSettled::gave_up : AgentSettled::wait;
}

bool wait_for_host_agent(std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = platform::deadline_after(limit);
  for (;;) {
    auto answer = read_host_agent();
    switch (host_agent_settled(answer, std::chrono::steady_clock::now() >= deadline)) {
      case AgentSettled::ready:
        return true;
      case AgentSettled::gave_up:
        return false;
      case AgentSettled::wait:
        quelby::platform::pause_for(poll);
    }
  }
}

}  // namespace quelby::update
