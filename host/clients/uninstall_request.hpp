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
// Who the coordinator's answer came from: the coordinator itself over TLS, or the host daemon,
// which passes on the coordinator's status and body and could have changed either.
enum class UninstallAnswerRoute { coordinator, through_daemon };
// The coordinator's answer. Its message for the owner is shown as the coordinator's when it came
// straight from it; passed on by the daemon, a known code is said in the Host's own words and any
// other message only quoted as Quelby's answer as the daemon passed it on.
UninstallRequestAnswer uninstall_request_answer(std::uint16_t status, std::string_view body,
                                                UninstallAnswerRoute route = UninstallAnswerRoute::coordinator);
UninstallRequestAnswer uninstall_request_unavailable(std::uint16_t status, std::string_view body);

}  // namespace quelby::clients
