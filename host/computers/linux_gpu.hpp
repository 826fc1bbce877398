// How the privileged NVIDIA driver run of an Ubuntu host ended, read from its "result: " line and
// its exit code. The Windows program never starts that run; the reading stays a plain function.
#pragma once

#include <string>
#include <string_view>
#include <expected>
#include <variant>
#include <vector>

namespace quelby::computers {

struct RestartFlag {
  bool restart = false;
  bool operator==(const RestartFlag&) const = default;
};
// A restart flag on success, a message text otherwise.
using GpuOutcome = std::variant<RestartFlag, std::string>;

GpuOutcome linux_gpu_message(std::string_view output, int exit_code);

// The Ubuntu install: runs the privileged installer through `pkexec` and answers {"restart": flag}
// or fails with the message of the outcome.
inline constexpr std::string_view nvidia_installer_program = "/usr/lib/quelby-host/quelby-host-nvidia-driver";
std::expected<std::string, std::string> install_nvidia_driver_ubuntu(
    std::string_view pkexec = "pkexec", std::vector<std::string> args = {std::string(nvidia_installer_program)});

}  // namespace quelby::computers
