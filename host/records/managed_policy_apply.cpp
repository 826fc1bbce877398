/*
 * Writes a machine policy into host controls in two stages. The first sets the members that report
 * the policy, clearing them when the machine is unmanaged; the second runs for managed machines
 * alone and lowers or turns off actual settings.
 */
#include "host/records/managed_policy_apply.hpp"

#include <algorithm>

namespace quelby::records {

void apply_managed_policy(const foundation::ManagedPolicy& policy, HostControls& controls) {
  const bool managed = policy.is_managed;
  controls.managed = managed;
  controls.locked_keys = managed ? policy.locked_keys : std::vector<std::string>{};
  controls.dedicated_agent_computer = managed ? policy.dedicated_agent_computer : std::nullopt;
  controls.managed_agents_take_turns = managed ? policy.agents_take_turns : std::nullopt;
  // Problems are shown even when nothing of the policy could be taken.
  controls.managed_problems = policy.problems;
  controls.managed_turned_off =
      managed ? std::vector<std::string>(policy.turned_off.begin(), policy.turned_off.end()) : std::vector<std::string>{};
  controls.managed_slot_capacity = managed ? policy.slot_limit : std::nullopt;
  controls.uninstall_allowed = managed ? policy.allow_uninstall : true;
  // From here on settings are only reduced. With a limit of 4, a capacity of 8 becomes 4 and a
  // capacity of 2 stays 2. A later unmanaged pass does not bring back what was turned off, so
  // start from the owner's own settings.
  if (!managed) return;

  // The owner's own lower choice stays.
  if (policy.slot_limit) controls.slot_capacity = std::min(controls.slot_capacity, *policy.slot_limit);

  const auto& off = policy.turned_off;
  // Names without a branch below change no setting, but are still listed in managed_turned_off.
  if (off.contains("host_agent")) controls.host_agent_enabled = false;
  if (off.contains("remote_view")) {
    // Control needs the view, so it goes with it.
    controls.remote_view_enabled = false;
    controls.remote_control_enabled = false;
    controls.remote_semantic_access_until = 0;
  }
  if (off.contains("remote_control")) controls.remote_control_enabled = false;
  if (off.contains("secure_host_access")) controls.secure_host_access_enabled = false;
  if (off.contains("oversight")) {
    // Clearing the end time along with the switch leaves no running period behind.
    controls.oversight_enabled = false;
    controls.oversight_until = 0;
  }
  if (off.contains("apprentice")) {
    controls.apprentice_mode = "off";
    controls.apprentice_until = 0;
    controls.apprentice_paused_until = 0;
  }
  if (off.contains("local_training")) controls.local_training_enabled = false;
}

}  // namespace quelby::records
