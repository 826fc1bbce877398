// The agent-computer commands, handed to the bodies of host/computers.
#include "host/clients/coordinator.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/computers/agent_computer_actions.hpp"
#include "host/computers/agent_computer_capacity.hpp"
#include "host/computers/agent_computer_list.hpp"
#include "host/computers/golden_commands.hpp"
#include "host/computers/lume_install.hpp"
#include "host/computers/lume_linux_image.hpp"

namespace quelby::commands {

void add_computer_commands(BodyTable& table, const ServicesPtr& services) {
  auto base = [services] { return services->service_url(); };
  auto list_sources = [base] {
    computers::ListSources sources;
    sources.base_url = base;
    return sources;
  };
  auto action_sources = [base] {
    computers::ActionSources sources;
    sources.base_url = base;
    return sources;
  };
  table["list_vms"] = [list_sources](CommandCall& call) -> Answer {
    return computers::list_vms(call.app, list_sources());
  };
  table["vm_adopt"] = [](CommandCall& call) -> Answer { return computers::vm_adopt(call.args.text("name")); };
  table["vm_rebind_vnc"] = [](CommandCall& call) -> Answer { return computers::vm_rebind_vnc(call.args.text("name")); };
  table["vm_open_viewer"] = [action_sources](CommandCall& call) -> Answer {
    return computers::vm_open_viewer(call.app, call.args.text("name"), action_sources());
  };
  table["vm_delete_local"] = [action_sources](CommandCall& call) -> Answer {
    return computers::vm_delete_local(call.args.text("name"), action_sources());
  };
  table["setup_build_golden"] = [](CommandCall&) -> Answer { return computers::setup_build_golden(); };
  table["setup_golden_status"] = [](CommandCall& call) -> Answer {
    return computers::setup_golden_status(call.app.resource_dir());
  };
  table["setup_golden_permissions"] = [](CommandCall&) -> Answer { return computers::setup_golden_permissions(); };
  table["setup_golden_open_permission"] = [](CommandCall& call) -> Answer {
    return computers::setup_golden_open_permission(call.args.text("pane"));
  };
  table["setup_golden_credential"] = [](CommandCall&) -> Answer { return computers::setup_golden_credential(); };
  table["setup_golden_finalize"] = [](CommandCall&) -> Answer { return computers::setup_golden_finalize(); };
  table["setup_golden_requalify"] = [](CommandCall&) -> Answer { return computers::setup_golden_requalify(); };
  table["setup_golden_reset"] = [](CommandCall&) -> Answer { return computers::setup_golden_reset(); };
  table["setup_environments"] = [](CommandCall&) -> Answer { return computers::setup_environments(); };
  table["setup_install_lume"] = [](CommandCall& call) -> Answer { return computers::install_lume(call.app); };
  // The Linux guest image: always the service's default address.
  table["setup_linux_environment_status"] = [](CommandCall&) -> Answer {
    return computers::setup_linux_environment_status();
  };
  table["setup_install_linux_environment"] = [](CommandCall& call) -> Answer {
    return computers::setup_install_linux_environment(call.app, clients::default_service_url());
  };
  table["setup_refresh_linux_environment"] = [](CommandCall& call) -> Answer {
    return computers::setup_refresh_linux_environment(call.app, clients::default_service_url());
  };
  table["setup_check_linux_environment_update"] = [](CommandCall&) -> Answer {
    return computers::setup_check_linux_environment_update(clients::default_service_url());
  };
  table["linux_image_download_bytes"] = [](CommandCall&) -> Answer {
    return computers::linux_image_download_bytes(clients::default_service_url());
  };
  table["remove_guest_environment"] = [](CommandCall& call) -> Answer {
    return computers::remove_guest_environment(call.args.text("guestProfile"));
  };
  table["agent_computer_capacity"] = [](CommandCall&) -> Answer { return computers::agent_computer_capacity({}); };
}

}  // namespace quelby::commands
