/*
 * Checks what a machine policy does to host controls that start with every affected feature on.
 * Most checks compare the whole record with an expected one, so a setting changed by mistake fails
 * the test as surely as one left unchanged. The cases cover an unmanaged policy, each feature
 * turned off alone, and a policy that combines several choices.
 */
#include "host/records/managed_policy_apply.hpp"

#include <gtest/gtest.h>

namespace quelby::records {
namespace {

using foundation::ManagedPolicy;

// Controls with every feature the policy can force off turned on.
HostControls everything_on() {
  // The capacity lies above the limit used later, and the times are nonzero, so both a cap and a
  // reset to 0 are visible.
  HostControls controls = HostSettings::defaults();
  controls.slot_capacity = 8;
  controls.host_agent_enabled = true;
  controls.remote_view_enabled = true;
  controls.remote_control_enabled = true;
  controls.remote_semantic_access_until = 1000;
  controls.secure_host_access_enabled = true;
  controls.oversight_enabled = true;
  controls.oversight_until = 2000;
  controls.apprentice_mode = "watch";
  controls.apprentice_until = 3000;
  controls.apprentice_paused_until = 4000;
  controls.local_training_enabled = true;
  return controls;
}

TEST(ApplyManagedPolicy, UnmanagedPolicyOnlyCarriesItsProblems) {
  HostControls controls = everything_on();
  // These values stand for an earlier managed state. The expected record is a fresh
  // everything_on() plus the problems, so all four must return to their unmanaged values,
  // including uninstall_allowed to true.
  controls.managed = true;
  controls.locked_keys = {"slotCapacity"};
  controls.uninstall_allowed = false;
  controls.dedicated_agent_computer = true;
  ManagedPolicy policy;
  policy.problems = {"AllowHostAgent must be true or false, so it was ignored."};
  policy.turned_off = {"host_agent"};  // not taken while unmanaged

  apply_managed_policy(policy, controls);
  HostControls expected = everything_on();
  expected.managed_problems = policy.problems;
  EXPECT_EQ(controls, expected);
}

TEST(ApplyManagedPolicy, ForcesOffWhatThePolicyTurnedOff) {
  struct Case {
    std::string feature;
    // Applies to the expected record just the changes this feature should cause; what all managed
    // cases share is set in the loop.
    std::function<void(HostControls&)> expect_change;
  };
  const std::vector<Case> cases = {
      {"host_agent", [](HostControls& c) { c.host_agent_enabled = false; }},
      {"remote_view",
       [](HostControls& c) {
         // Turning off the view must also take control and the semantic access time with it,
         // whereas remote_control on its own leaves the view on.
         c.remote_view_enabled = false;
         c.remote_control_enabled = false;
         c.remote_semantic_access_until = 0;
       }},
      {"remote_control", [](HostControls& c) { c.remote_control_enabled = false; }},
      {"secure_host_access", [](HostControls& c) { c.secure_host_access_enabled = false; }},
      {"oversight",
       [](HostControls& c) {
         c.oversight_enabled = false;
         c.oversight_until = 0;
       }},
      {"apprentice",
       [](HostControls& c) {
         c.apprentice_mode = "off";
         c.apprentice_until = 0;
         c.apprentice_paused_until = 0;
       }},
      {"local_training", [](HostControls& c) { c.local_training_enabled = false; }},
      {"dense_seats", [](HostControls&) {}},
  };
  for (const auto& c : cases) {
    ManagedPolicy policy;
    policy.is_managed = true;
    policy.turned_off = {c.feature};
    HostControls controls = everything_on();
    apply_managed_policy(policy, controls);

    // Starting both records from the same state means any difference comes from the policy. For
    // dense_seats no setting changes, yet the name must still be reported.
    HostControls expected = everything_on();
    expected.managed = true;
    expected.managed_turned_off = {c.feature};
    c.expect_change(expected);
    EXPECT_EQ(controls, expected) << c.feature;
  }
}

TEST(ApplyManagedPolicy, CopiesTheCompanysChoicesAndCapsSlotsKeepingTheOwnersLowerChoice) {
  ManagedPolicy policy;
  policy.is_managed = true;
  policy.locked_keys = {"slotCapacity", "trainingWindow"};
  policy.turned_off = {"remote_view", "apprentice"};
  policy.slot_limit = 4;
  policy.allow_uninstall = false;
  // An explicit false has to arrive as false, not as an empty optional, which would mean the
  // company made no choice.
  policy.dedicated_agent_computer = false;
  policy.agents_take_turns = true;

  HostControls capped = everything_on();
  apply_managed_policy(policy, capped);
  EXPECT_TRUE(capped.managed);
  EXPECT_EQ(capped.locked_keys, policy.locked_keys);
  // The names come out in alphabetical order, not in the order the policy listed them.
  EXPECT_EQ(capped.managed_turned_off, (std::vector<std::string>{"apprentice", "remote_view"}));
  EXPECT_EQ(capped.slot_capacity, 4);
  EXPECT_EQ(capped.managed_slot_capacity, 4);
  EXPECT_FALSE(capped.uninstall_allowed);
  EXPECT_EQ(capped.dedicated_agent_computer, false);
  EXPECT_EQ(capped.managed_agents_take_turns, true);

  // The owner's 2 is below the limit of 4 and is kept, while the reported limit still shows 4.
  HostControls lower = everything_on();
  lower.slot_capacity = 2;
  apply_managed_policy(policy, lower);
  EXPECT_EQ(lower.slot_capacity, 2);
  EXPECT_EQ(lower.managed_slot_capacity, 4);
}

}  // namespace
}  // namespace quelby::records
