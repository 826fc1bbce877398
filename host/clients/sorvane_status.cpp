#include "host/clients/sorvane_status.hpp"

#include <cstdlib>

#include "platform/known_folders.hpp"

namespace quelby::clients {

std::filesystem::path sorvane_state_dir() {
  auto data = platform::known_folder_path(platform::KnownFolder::ProgramData);
  std::filesystem::path root = data ? *data : std::filesystem::path("C:\\ProgramData");
  return root / "Quelby" / "Sorvane";
}

std::filesystem::path sorvane_status_file_path() {
  if (const char* value = std::getenv(sorvane_status_env)) return std::filesystem::path(value);
  return sorvane_state_dir() / "status.json";
}

std::vector<std::filesystem::path> sorvane_node_file_candidates() { return {sorvane_state_dir() / "node.json"}; }

std::vector<std::filesystem::path> sorvane_runtime_candidates() {
  auto programs = platform::known_folder_path(platform::KnownFolder::ProgramFiles);
  if (!programs) return {};
  return {*programs / "Quelby Host" / "sorvane-runtime" / "sorvaned.exe"};
}

std::expected<records::PrivateNetworkStatus, records::SorvaneStatusError> read_sorvane_status(
    const std::filesystem::path& path) {
  auto status = records::read_checked_sorvane_status(path);
  if (!status) return std::unexpected(status.error());
  records::PrivateNetworkStatus out;
  out.backend = "sorvane";
  out.installed = true;
  out.configured = true;
  out.connected = status->connected;
  out.ip = status->address;
  out.mode = status->mode;
  out.certificate_expires_at = status->certificate_expires_at;
  out.path = status->path;
  out.relay_id = status->relay_id;
  out.controller_ready = status->controller_ready;
  out.lighthouse_ready = status->lighthouse_ready;
  out.profile_generation = status->profile_generation;
  out.peer_count = status->peer_paths.size();
  out.sorvane_version = status->sorvane_version;
  out.engine_version = status->nebula_version;
  out.detail_code = status->connected ? records::PrivateNetworkDetailCode::connected
                                      : records::PrivateNetworkDetailCode::not_ready;
  out.detail = status->connected ? "Connected and managed automatically by Quelby Sorvane."
                                 : "Sorvane is configured but its encrypted network is not ready.";
  return out;
}

}  // namespace quelby::clients
