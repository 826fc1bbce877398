// IT care of this computer as the host daemon reports it inside the host controls: who owns the
// computer for IT care, health reports, the fix helper and the network watch. Carried unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct NetworkWatchStatus {
  std::string state;  // "watching", "standby", "needs_confirm" … or any text the daemon sends
  std::optional<std::string> kind;
  std::optional<std::string> office;
  std::optional<std::string> network_name;
  std::optional<bool> router_up;
  std::optional<bool> internet_up;
  std::uint32_t devices = 0;
  std::optional<std::uint64_t> last_report_at;
  bool operator==(const NetworkWatchStatus&) const = default;
};

struct ItCareStatus {
  std::string ownership;  // "workspace" marks a company computer; anything else is personal
  bool health_report_active = false;
  bool health_report_supported = false;
  std::optional<std::uint64_t> last_checked_at;
  std::optional<std::uint64_t> last_sent_at;  // seconds since 1970-01-01 00:00 UTC
  std::optional<bool> help_can_fix;
  bool fix_helper_on = false;
  bool fix_helper_installed = false;
  bool network_watch_on = false;
  std::optional<NetworkWatchStatus> network_watch;
  std::optional<bool> home_network_available;
  bool operator==(const ItCareStatus&) const = default;
};

const foundation::RecordSchema<NetworkWatchStatus>& json_schema(std::type_identity<NetworkWatchStatus>);
const foundation::RecordSchema<ItCareStatus>& json_schema(std::type_identity<ItCareStatus>);

}  // namespace quelby::records
