// How the privileged NVIDIA driver run of an Ubuntu host ended, read from its "result: " line and
// its exit code. The Windows program never starts that run; the reading stays a plain function.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace quelby::computers {

struct RestartFlag {
  bool restart = false;
  bool operator==(const RestartFlag&) const = default;
};
// A restart flag on success, a message text otherwise.
using GpuOutcome = std::variant<RestartFlag, std::string>;

GpuOutcome linux_gpu_message(std::string_view output, int exit_code);

// {"offer":"none"}: what this platform offers.
std::string nvidia_offer_json(std::string_view kind);

}  // namespace quelby::computers
