// A company computer asks an Admin of its workspace to approve its removal, or asks how such a
// request stands: through the host daemon (which passes the request on) or straight to the
// coordinator with the host's API key. Both routes read the answer into one record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quelby::clients {

struct UninstallAnswered {
  std::string state;  // approved, declined, pending or none
  std::optional<std::string> decommission_state;
  bool operator==(const UninstallAnswered&) const = default;
};
struct UninstallHostKeyRevoked {
  bool operator==(const UninstallHostKeyRevoked&) const = default;
};
struct UninstallNotCompanyComputer {
  std::string message;
  bool operator==(const UninstallNotCompanyComputer&) const = default;
};
struct UninstallUnavailable {
  std::string message;
  bool operator==(const UninstallUnavailable&) const = default;
};
struct UninstallFailed {
  std::string message;
  bool operator==(const UninstallFailed&) const = default;
};
using UninstallRequestAnswer =
    std::variant<UninstallAnswered, UninstallHostKeyRevoked, UninstallNotCompanyComputer, UninstallUnavailable, UninstallFailed>;

inline constexpr std::chrono::seconds direct_uninstall_request_limit{20};

UninstallRequestAnswer request_host_uninstall(std::string_view base, std::string_view host_id,
                                              std::string_view api_key, const std::optional<std::string>& reason);
UninstallRequestAnswer request_uninstall_via_service(const std::optional<std::string>& reason);
// The same, abandoned after `limit`: none ("timed out").
std::optional<UninstallRequestAnswer> request_uninstall_via_service_within(const std::optional<std::string>& reason,
                                                                           std::chrono::milliseconds limit);
UninstallRequestAnswer uninstall_request_answer(std::uint16_t status, std::string_view body);
UninstallRequestAnswer uninstall_request_unavailable(std::uint16_t status, std::string_view body);
std::optional<std::string> coordinator_detail_message(std::string_view body);

}  // namespace quelby::clients
