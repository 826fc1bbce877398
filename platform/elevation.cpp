#include "platform/elevation.hpp"

#include "platform/files.hpp"
#include "platform/machine_root.hpp"
#include "platform/service_manager.hpp"
#include "platform/windows_executable.hpp"

namespace quelby::platform {

namespace {

bool owner_declines() {
  auto answer = read_file_capped(stand_in_state_dir() / "elevation-prompt", 64);
  return answer && answer->starts_with("decline");
}

ProcessOptions elevated_options(std::string_view parameters) {
  // The parameters are split as the started program's own command line would be.
  auto args = split_command_line("x " + std::string(parameters));
  ProcessOptions options;
  options.args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
  options.env_remove = {"QUELBY_ACCOUNT_UID"};
  options.stdout_target = StdioTarget::null_device();
  options.stderr_target = StdioTarget::null_device();
  return options;
}

}  // namespace

OsResult<Process> shell_execute_runas(const std::filesystem::path& program, std::string_view parameters) {
  if (owner_declines()) return std::unexpected(os_error_from_code(error_cancelled));
  ProcessOptions options = elevated_options(parameters);
  options.program = program;
  return start_process(options);
}

OsResult<Process> shell_execute_runas(const FileHandle& image, std::string_view image_name,
                                      std::string_view parameters) {
  if (owner_declines()) return std::unexpected(os_error_from_code(error_cancelled));
  return start_executable_image(image, elevated_options(parameters), image_name);
}

}  // namespace quelby::platform
