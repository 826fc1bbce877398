#include "host/service/elevation.hpp"

#include "host/service/host_paths.hpp"
#include "host/service/service_control.hpp"
#include "platform/elevation.hpp"

namespace quelby::service {

ElevatedRunResult run_elevated_and_wait(const std::filesystem::path& exe, std::string_view parameters,
                                        const std::filesystem::path& log_path) {
  auto process = platform::shell_execute_runas(exe, parameters);
  if (!process) {
    if (process.error().code == platform::error_cancelled) return {ElevatedRunResult::Kind::declined, {}, {}, 0};
    return {ElevatedRunResult::Kind::launch_failed, process.error().text(), {}, 0};
  }
  auto status = process->wait();
  if (!status) return {ElevatedRunResult::Kind::end_unknown, status.error().text(), log_path, 0};
  const auto code = static_cast<uint32_t>(status->exit_code());
  if (code == 0) return {ElevatedRunResult::Kind::completed, {}, {}, 0};
  return {ElevatedRunResult::Kind::exited, {}, log_path, code};
}

std::string elevated_end_details(const ElevatedRunResult& result) {
  if (result.log_path.empty()) return result.text;
  return result.text + "; " + result.log_path.string();
}

std::string factory_uninstall_parameters(pid_t app_pid, bool delete_unsaved) {
  std::string parameters = "--factory-uninstall --app-pid " + std::to_string(app_pid);
  if (delete_unsaved) parameters += " --delete-unsaved";
  return parameters;
}

ElevatedRunResult run_factory_uninstall_elevated(pid_t app_pid, bool delete_unsaved) {
  auto paths = resolve_host_paths();
  if (!paths) return {ElevatedRunResult::Kind::launch_failed, paths.error().text, {}, 0};
  return run_elevated_and_wait(paths->install_dir / std::string(installed_exe_name),
                               factory_uninstall_parameters(app_pid, delete_unsaved),
                               paths->state_dir / "logs" / "factory-uninstall.log");
}

ElevatedRunResult run_clear_private_network_elevated() {
  auto exe = running_program_path();
  if (!exe) return {ElevatedRunResult::Kind::launch_failed, exe.error(), {}, 0};
  std::filesystem::path log_path;
  if (auto paths = resolve_host_paths()) log_path = paths->state_dir / "logs" / "clear-private-network.log";
  return run_elevated_and_wait(*exe, "--clear-private-network", log_path);
}

}  // namespace quelby::service
