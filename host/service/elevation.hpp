// Starting an administrator mode of this program through the elevation prompt and waiting for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quelby::service {

struct ElevatedRunResult {
  // end_unknown: the program ran and has ended, but how could not be learnt (`text` says why), so
  // whether it did its work is not known: never told as completed.
  enum class Kind { completed, declined, launch_failed, exited, end_unknown };
  Kind kind = Kind::completed;
  // Why the launch failed, or why the end could not be learnt.
  std::string text;
  std::filesystem::path log_path;
  uint32_t exit_code = 0;
};

// What an owner is told of a run whose end could not be learnt: why, and the log it may have left.
std::string elevated_end_details(const ElevatedRunResult& result);

ElevatedRunResult run_elevated_and_wait(const std::filesystem::path& exe, std::string_view parameters,
                                        const std::filesystem::path& log_path);
std::string factory_uninstall_parameters(pid_t app_pid, bool delete_unsaved);
ElevatedRunResult run_factory_uninstall_elevated(pid_t app_pid, bool delete_unsaved);
ElevatedRunResult run_clear_private_network_elevated();

}  // namespace quelby::service
