#include "host/clients/sorvane_status.hpp"
#include "host/foundation/app_log.hpp"

#include <cstdlib>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/writer_mark.hpp"

namespace quelby::clients {

std::filesystem::path sorvane_state_dir() {
  auto data = platform::known_folder_path(platform::KnownFolder::ProgramData);
  std::filesystem::path root = data ? *data : std::filesystem::path("C:\\ProgramData");
  return root / "Quelby" / "Sorvane";
}

std::filesystem::path sorvane_status_file_path() {
  if (auto value = platform::environment_value(sorvane_status_env)) return std::filesystem::path(std::move(*value));
  return sorvane_state_dir() / "status.json";
}

std::vector<std::filesystem::path> sorvane_node_file_candidates() { return {sorvane_state_dir() / "node.json"}; }

std::vector<std::filesystem::path> sorvane_runtime_candidates() {
  auto programs = platform::known_folder_path(platform::KnownFolder::ProgramFiles);
  if (!programs) return {};
  return {*programs / "Quelby Host" / "sorvane-runtime" / "sorvaned.exe"};
}

namespace {

// Whether the status in the file was written by a process that runs now. The mark is read from the
// file again; a file replaced in between (its record differs from the one shown) counts as not live
// for this read, the next one tells.
bool written_by_a_running_daemon(const std::filesystem::path& path, const records::SorvaneProjection& shown) {
  auto text = platform::read_file_capped(path, records::kSorvaneStatusMaxBytes, platform::Links::refuse,
                                         platform::Owners::own_or_root);
  if (!text) {
    foundation::log_refused_read(text.error(), path);
    return false;
  }
  auto again = records::read_sorvane_projection(*text);
  if (!again || !(*again == shown)) return false;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object() || !value.contains("writer")) return false;
  auto mark = platform::writer_mark_from_json(value["writer"]);
  return mark && platform::writer_runs(*mark);
}

}  // namespace

std::expected<records::PrivateNetworkStatus, records::SorvaneStatusError> read_sorvane_status(
    const std::filesystem::path& path) {
  auto status = records::read_checked_sorvane_status(path);
  if (!status) return std::unexpected(status.error());
  // What a daemon that no longer runs last wrote (killed, crashed, before a restart of the computer)
  // is history: its node, address and versions stand, its connection does not.
  if (!written_by_a_running_daemon(path, *status)) {
    status->connected = false;
    status->path = "disconnected";
    status->relay_id.reset();
    status->controller_ready = false;
    status->lighthouse_ready = false;
    status->peer_paths.clear();
  }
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
