// `--install-service`: builds a daemon release from the installer's material, makes it current,
// registers and starts the host service, records the desktop owner and waits for the daemon's
// pipe; rolls back to the previous release when the new one does not answer.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/service/daemon_process.hpp"
#include "host/service/host_paths.hpp"

namespace quelby::service {

// The mode's body once the entry has checked for an administrator: 0 or 1.
int install_host_service();
std::expected<void, std::string> run_python_tool(const HostPaths& paths, const std::filesystem::path& working_dir,
                                                 const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, std::FILE* log);
// Copies a folder tree; a link anywhere in it is refused.
std::expected<void, std::string> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
EnvironmentList pip_tool_env(const HostPaths& paths);
// The signed-in user of this process's session, when it is an ordinary account.
std::optional<std::string> session_owner_sid();
void restart_sorvane_service(const std::filesystem::path& state_dir, std::FILE* log);
// The revision the installer's daemon sources carry ("development" when unreadable).
std::string read_bundle_revision(const std::filesystem::path& source_dir);

}  // namespace quelby::service
