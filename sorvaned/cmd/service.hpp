// The Windows service side of the daemon: install-service, uninstall-service and the service log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorvaned/internal/error.hpp"

namespace quelby::sorvaned {

// install-service and uninstall-service; none for any other command.
std::optional<Status> platform_command(const std::string& command, const std::vector<std::string>& args);

// Where the Wintun library lies beside the executable.
std::filesystem::path wintun_path(const std::filesystem::path& executable);

// Points standard output, standard error and the logger at the service log, rotating a log over
// 10 MiB to "<log>.1" first.
Status redirect_service_log(const std::filesystem::path& log);

}  // namespace quelby::sorvaned
