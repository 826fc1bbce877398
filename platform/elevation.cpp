#include "platform/elevation.hpp"

#include "platform/files.hpp"
#include "platform/machine_root.hpp"
#include "platform/service_manager.hpp"

namespace quelby::platform {

OsResult<Process> shell_execute_runas(const std::filesystem::path& program, std::string_view parameters) {
  auto answer = read_file_capped(stand_in_state_dir() / "elevation-prompt", 64);
  if (answer && answer->starts_with("decline")) return std::unexpected(os_error_from_code(error_cancelled));
  // The parameters are split as the started program's own command line would be.
  auto args = split_command_line("x " + std::string(parameters));
  ProcessOptions options;
  options.program = program;
  options.args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
  options.env_remove = {"QUELBY_ACCOUNT_UID"};
  options.stdout_target = StdioTarget::null_device();
  options.stderr_target = StdioTarget::null_device();
  return start_process(options);
}

}  // namespace quelby::platform
