#include "host/agents/activity.hpp"

#include "host/clients/daemon.hpp"

namespace quelby::agents {

std::expected<records::Status, std::string> read_host_activity(std::chrono::milliseconds deadline) {
  auto answer = clients::daemon_request_within("GET", "/activity", std::nullopt, deadline);
  if (!answer) return std::unexpected(std::string("Activity timeout"));
  if (!*answer) return std::unexpected(answer->error());
  if ((*answer)->status != 200) return std::unexpected(std::string("Activity unavailable"));
  auto status = records::activity_status_from_json((*answer)->body);
  if (!status) return std::unexpected(std::string("Invalid activity"));
  if (status->version != 1) return std::unexpected(std::string("Unsupported activity status"));
  return std::move(*status);
}

}  // namespace quelby::agents
