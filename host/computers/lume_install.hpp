// Makes sure the VM engine is installed in its one approved version, with the installer that is
// delivered in the application's resources.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host/common/app_handle.hpp"
#include "host/common/company_setup.hpp"

namespace quelby::computers {

// The packaged daemon sources, "<resources>/daemon-src", when that folder, its "scripts" folder
// and the installer script (where present) are real entries, not links, owned by this account or the system: the
// installer runs with the owner's rights and must not come from a place someone else controls.
std::optional<std::filesystem::path> trusted_agent_source_root(const std::optional<std::filesystem::path>& resource_dir);

// The steps as this program takes them: no launcher for the engine, sidecars run from the install
// folder, the engine and its launch-agent file at their usual places.
common::EngineStepDeps engine_steps(const common::AppHandle& app);

// The JSON text answer of `setup_install_lume`, or the error text.
std::expected<std::string, std::string> install_lume(common::AppHandle& app);

}  // namespace quelby::computers
