// Copies the machine policy into a host controls record: the members that tell the interface and
// the rest of the host what the company set, and the settings the policy forces off. The values
// of locked settings are never set here; lockedKeys only tells who may change them.
#pragma once

#include "host/foundation/managed_policy.hpp"
#include "host/records/host_controls.hpp"

namespace quelby::records {

void apply_managed_policy(const foundation::ManagedPolicy& policy, HostControls& controls);

}  // namespace quelby::records
