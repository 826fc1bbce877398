// The host-agent feature's command bodies: argument reading only; the work is in host/agents.
#include "host/agents/host_agent.hpp"
#include "host/agents/storage.hpp"
#include "host/clients/coordinator.hpp"
#include "host/commands/command_bodies.hpp"

namespace quelby::commands {

// Fills the table with one body per command name; assigning to a name already in the table
// replaces the earlier body, so the order in which command_bodies calls the groups counts. The
// names and argument keys are what the caller sends, and must match it letter for letter.
void add_agent_commands(BodyTable& table, const ServicesPtr& s) {
  // Holds its own shared pointer to the services, because the bodies run long after this function
  // and its reference parameter are gone. The address is asked for on each call, not once at
  // registration. with_defaults has already filled service_url by then.
  auto base = [s] { return s->service_url(); };
  table["ensure_host_agent"] = [base](CommandCall& c) {
    return agents::ensure_host_agent(base(), c.args.optional_text("purpose"), c.args.optional_flag("create"),
                                     c.args.optional_text("remembered"), platform::default_clock());
  };
  table["retry_host_agent_setup"] = [base](CommandCall& c) {
    return agents::retry_host_agent_setup(base(), c.args.text("agent"));
  };
  table["park_host_agent"] = [base](CommandCall& c) {
    return agents::park_host_agent(base(), c.args.optional_text("remembered"));
  };
  // Bodies that capture nothing get no coordinator address from here; one that comes to need it
  // must capture base as its neighbours do.
  table["host_agent_status"] = [](CommandCall&) { return agents::host_agent_status(); };
  table["prepare_host_agent"] = [](CommandCall&) { return agents::prepare_host_agent(); };
  table["host_agent_turn_on"] = [](CommandCall&) { return agents::host_agent_turn_on(); };
  table["host_controls"] = [](CommandCall&) { return agents::host_controls(); };
  // "enabled" is read as a required flag, while "runningAtOnce" goes through the optional reader,
  // so turning the setting on or off needs no count.
  table["set_take_turns"] = [](CommandCall& c) {
    return agents::set_take_turns(c.args.flag("enabled"), c.args.optional_count("runningAtOnce"));
  };
  table["host_auth_state"] = [](CommandCall&) { return agents::host_auth_state(); };
  table["host_room"] = [base](CommandCall&) { return agents::host_room(base(), platform::default_clock()); };
  table["agents_availability"] = [base](CommandCall&) {
    return agents::agents_availability(base(), platform::default_clock());
  };
  table["host_agent_physical"] = [base](CommandCall& c) {
    return agents::host_agent_physical(base(), c.args.text("name"));
  };
  table["trained_models_here"] = [](CommandCall&) { return agents::trained_models_here(); };
  table["host_agent_ai"] = [base](CommandCall& c) { return agents::host_agent_ai(base(), c.args.text("agent")); };
  table["local_ai_offer"] = [base](CommandCall& c) { return agents::local_ai_offer(base(), c.args.text("agent")); };
  // Argument keys are camelCase here although command names use underscores.
  table["set_up_local_ai"] = [base](CommandCall& c) {
    return agents::set_up_local_ai(base(), c.args.text("agent"), c.args.text("catalogModelId"));
  };
  table["storage_usage"] = [](CommandCall&) { return agents::storage_usage(); };
  table["storage_remove_macos_installer"] = [](CommandCall&) { return agents::storage_remove_macos_installer(); };
  table["storage_encryption_status"] = [](CommandCall&) { return agents::storage_encryption_status(); };
  table["show_storage_recovery_key"] = [](CommandCall&) { return agents::show_storage_recovery_key(); };
  table["storage_recovery_key_saved"] = [](CommandCall&) { return agents::storage_recovery_key_saved(); };
}

}  // namespace quelby::commands
