// Taking this computer out of the owner's workspace: the coordinator runs the decommissioning, the
// interface follows it, and once it is done the host daemon drops its enrolment.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "host/network/reported_host.hpp"

namespace quelby::network {

struct DecommissionDeps {
  std::function<std::string()> base_url;
  ReportedHostId reported_host_id;
  static DecommissionDeps with_defaults(DecommissionDeps given = {});
};

// The coordinator's JSON answer as it came, or the error text.
std::expected<std::string, std::string> decommission_start(bool delete_vms, const DecommissionDeps& deps = {});
// The decommission state as a JSON string, or the error text.
std::expected<std::string, std::string> decommission_status(const DecommissionDeps& deps = {});

}  // namespace quelby::network
