// The host daemon's small reports inside the host controls: the owner's consent to the host agent,
// hosting of other workspaces' Agents, model sharing, and which Agents observed this computer. The
// host carries them unchanged; it never computes a member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct HostAgentConsent {
  bool recorded = false;
  std::uint64_t generation = 0;
  bool operator==(const HostAgentConsent&) const = default;
};

struct HostingStatus {
  bool enabled = false;
  std::uint32_t offered_seats = 0;
  std::uint32_t hosted_agents = 0;  // stays above 0 while hosted Agents are still moving away
  std::uint32_t hosted_awake = 0;
  bool accepted = false;
  std::optional<std::string> refusal;  // a refusal code such as "encryption_missing"; any text is carried
  bool operator==(const HostingStatus&) const = default;
};

struct PartnerSharingStatus {
  std::string paused;  // empty while sharing runs; "battery", "low_power", "thermal" or other texts
  bool keeping_awake = false;
  bool isolation_ready = false;
  std::optional<bool> engine_user_ready;
  bool operator==(const PartnerSharingStatus&) const = default;
};

struct ObservationActivity {
  std::string agent;
  std::uint64_t last_observed_at = 0;  // whole seconds since 1970-01-01 00:00 UTC
  bool operator==(const ObservationActivity&) const = default;
};

const foundation::RecordSchema<HostAgentConsent>& json_schema(std::type_identity<HostAgentConsent>);
const foundation::RecordSchema<HostingStatus>& json_schema(std::type_identity<HostingStatus>);
const foundation::RecordSchema<PartnerSharingStatus>& json_schema(std::type_identity<PartnerSharingStatus>);
const foundation::RecordSchema<ObservationActivity>& json_schema(std::type_identity<ObservationActivity>);

}  // namespace quelby::records
