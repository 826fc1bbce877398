#include "host/computers/lume_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/common/launch_agent.hpp"
#include "host/common/own_paths.hpp"
#include "host/common/service_launcher.hpp"

namespace quelby::computers {
namespace {

constexpr std::string_view sidecars_text = "Windows runs the sidecars from the install folder; nothing to deliver";

// No link, and (as every program the host runs) the account's or root's, changeable by nobody else
// and reached through folders nobody else may change.
bool trusted_entry(const std::filesystem::path& path, bool folder) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return common::is_trusted_path(path, folder ? common::PathKind::folder : common::PathKind::file);
}

}  // namespace

std::optional<std::filesystem::path> trusted_agent_source_root(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  std::filesystem::path root = *resource_dir / "daemon-src";
  if (!trusted_entry(root, true)) return std::nullopt;
  // A missing script is reported as missing by the install; one that is there must be trusted.
  std::error_code error;
  for (auto [entry, folder] : {std::pair{root / "scripts", true}, std::pair{root / "scripts" / "install-lume-macos.sh", false}}) {
    if (std::filesystem::symlink_status(entry, error).type() == std::filesystem::file_type::not_found) break;
    if (!trusted_entry(entry, folder)) return std::nullopt;
  }
  return root;
}

common::EngineStepDeps engine_steps(const common::AppHandle& app) {
  common::EngineStepDeps deps;
  deps.service_launcher_path = [] { return common::service_launcher_path(); };
  deps.deliver_sidecars = []() -> std::expected<std::string, std::string> { return std::string(sidecars_text); };
  deps.find_lume_binary = [] { return common::find_lume_binary(); };
  deps.lume_plist_path = [] { return common::lume_daemon_plist_path(); };
  auto resources = app.resource_dir();
  deps.agent_source_root = [resources] { return trusted_agent_source_root(resources); };
  return deps;
}

std::expected<std::string, std::string> install_lume(common::AppHandle& app) {
  auto answer = common::install_lume_engine(app, engine_steps(app));
  if (!answer) return std::unexpected(answer.error());
  return nlohmann::json(*answer).dump();
}

}  // namespace quelby::computers
