// Enrolment of this computer: with the coordinator as a host of the signed-in owner's workspace,
// with the host daemon (which receives the host identity), and with the workspace's private
// overlay network (whose credential the host daemon hands to the private-network daemon).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/common/account_messages.hpp"
#include "host/common/app_handle.hpp"

namespace quelby::network {

// What enrolment reads of this computer and where it sends; every member has a working default.
struct EnrollmentDeps {
  // The built-in coordinator address.
  std::function<std::string()> base_url;
  // The host's label; the host name of the computer.
  std::function<std::string()> host_name;
  // The stable identity of the computer, none when it cannot be computed.
  std::function<std::optional<std::string>()> machine_identity;
  std::function<std::string()> effective_host_profile;
  static EnrollmentDeps with_defaults(EnrollmentDeps given = {});
};

struct EnrollHostRequest {
  bool attach_network = false;
  // Private-network enrolment never waits for approval on this platform.
  bool defer_network_for_approval = false;
  // No home network protection is installed on this platform.
  bool protect_home_network = false;
};

inline constexpr std::string_view step_up_event = "auth://step-up-required";
inline constexpr std::string_view private_network_backend = "sorvane";

// The seconds of a Retry-After value: an optional "+" and decimal digits only, white space around
// them allowed; none for anything else (a date, a sign, a fraction, an overflow).
std::optional<std::uint64_t> retry_after_header_seconds(std::string_view value);

// Connects an enrolled host to the private network, or records and answers why that waits.
std::expected<std::optional<common::NetworkDeferral>, std::string> enroll_private_network(
    std::string_view base, std::string_view token, std::string_view host_id, common::AppHandle& app);

// The body of `enroll_host`: keeps a valid existing enrolment or registers anew, then joins the
// private network. Answers the object the interface shows.
std::expected<nlohmann::json, std::string> enroll_host_with_coordinator(const EnrollHostRequest& request,
                                                                        common::AppHandle& app,
                                                                        const EnrollmentDeps& deps = {});

}  // namespace quelby::network
