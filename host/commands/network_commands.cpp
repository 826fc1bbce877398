// Bodies of the enrollment feature's commands: host enrolment, the private network's status,
// state and clearing, the workspace release, company enrolment again, decommissioning and the
// home network protection status.
#include "host/commands/command_bodies.hpp"
#include "host/network/decommission.hpp"
#include "host/network/enrollment.hpp"
#include "host/network/home_network.hpp"
#include "host/network/private_network.hpp"
#include "host/network/private_network_commands.hpp"
#include "host/network/workspace_release.hpp"
#include "host/records/answers.hpp"

namespace quelby::commands {

void add_network_commands(BodyTable& table, const ServicesPtr& s) {
  table["enroll_host"] = [s](CommandCall& call) -> Answer {
    network::EnrollHostRequest request;
    request.attach_network = call.args.optional_flag("attachNetwork").value_or(false);
    request.defer_network_for_approval = call.args.optional_flag("deferNetworkForApproval").value_or(false);
    request.protect_home_network = call.args.optional_flag("protectHomeNetwork").value_or(false);
    network::EnrollmentDeps deps;
    deps.base_url = s->service_url;
    deps.effective_host_profile = s->effective_host_profile;
    auto answer = network::enroll_host_with_coordinator(request, call.app, deps);
    if (!answer) return std::unexpected(answer.error());
    return json_answer(*answer);
  };
  table["private_network_status"] = [](CommandCall&) -> Answer {
    return records::private_network_status_to_json(network::private_network_runtime_status());
  };
  table["private_network_state"] = [s](CommandCall&) { return network::private_network_state(s->service_url()); };
  table["clear_old_private_network"] = [s](CommandCall&) {
    network::ClearPrivateNetworkDeps deps;
    deps.base_url = s->service_url;
    deps.configured_host_id = s->configured_host_id;
    return network::clear_old_private_network(deps);
  };
  table["ask_other_workspace_to_release"] = [s](CommandCall&) {
    network::WorkspaceReleaseDeps deps;
    deps.base_url = s->service_url;
    return network::ask_other_workspace_to_release(deps);
  };
  table["company_enrollment_again"] = [](CommandCall&) { return network::company_enrollment_again(); };
  table["decommission_start"] = [s](CommandCall& call) {
    network::DecommissionDeps deps;
    deps.base_url = s->service_url;
    return network::decommission_start(call.args.flag("deleteVms"), deps);
  };
  table["decommission_status"] = [s](CommandCall&) {
    network::DecommissionDeps deps;
    deps.base_url = s->service_url;
    return network::decommission_status(deps);
  };
  table["guest_network_status"] = [](CommandCall&) -> Answer {
    return network::local_network_status_to_json(network::home_network_status());
  };
}

}  // namespace quelby::commands
