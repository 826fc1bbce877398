// Per user, which host's private-network enrolment the desktop application started, whether it
// finished, and whether and why it waits. Kept in <home>/.k2k/host_app_network.json; older setups
// kept the same keys in host_daemon.json, which is still read when the own file holds no object.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/service/host_config.hpp"

namespace quelby::service {

// At most the four network_enrollment_* keys, with the values as read.
using NetworkEnrollmentState = ConfigObject;

std::filesystem::path host_network_state_path();
NetworkEnrollmentState load_network_enrollment_state();
std::expected<void, std::string> store_network_enrollment_state(const NetworkEnrollmentState& state);
void set_network_enrollment(NetworkEnrollmentState& state, std::string_view host_id, bool complete,
                            std::optional<std::string_view> deferral);
std::expected<void, std::string> record_network_enrollment(std::string_view host_id, bool complete);
bool network_enrollment_complete(std::string_view host_id, bool fallback, bool confirmed);
bool network_enrollment_pending(std::string_view host_id);
// "approval", "unavailable" or "provisioning" while this host's enrolment waits.
std::optional<std::string> network_enrollment_deferral(std::string_view host_id);

}  // namespace quelby::service
