// The owner's and the company's settings for this computer as a host, with the state the host
// daemon reports about them. The host daemon keeps the record; the host reads it, hands it to the
// interface, and proposes changes as the new record together with the record they were made from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/foundation/json_record.hpp"
#include "host/records/agent_records.hpp"
#include "host/records/enrollment.hpp"
#include "host/records/it_care.hpp"
#include "host/records/take_turns.hpp"

namespace quelby::records {

inline constexpr std::uint64_t kDefaultModelCacheMinFreeBytes = 10ull << 30;  // 10 GiB

// Members are in written order, which is also the order of the positional array form. The member
// initialisers are the defaults that a reader gives every member a document leaves out.
struct HostControls {
  std::string host_profile = "personal";
  std::uint8_t slot_capacity = 2;
  bool remote_view_enabled = false;
  bool remote_control_enabled = false;
  std::uint64_t remote_semantic_access_until = 0;
  bool secure_host_access_enabled = false;
  std::uint64_t secure_host_access_generation = 0;
  bool oversight_enabled = false;
  std::uint64_t oversight_generation = 0;
  std::uint64_t oversight_until = 0;
  std::vector<ObservationActivity> observation_activity;
  bool local_training_enabled = true;
  bool private_inference_enabled = true;
  std::uint64_t training_memory_limit_bytes = 0;
  std::uint64_t training_disk_limit_bytes = 0;
  std::uint64_t model_cache_limit_bytes = 0;
  std::uint64_t model_cache_min_free_bytes = kDefaultModelCacheMinFreeBytes;
  std::string training_window;
  bool host_agent_enabled = false;
  std::string host_agent_access = "desktop";
  std::string apprentice_mode = "off";
  std::uint64_t apprentice_until = 0;
  std::uint64_t apprentice_generation = 0;
  std::uint64_t apprentice_paused_until = 0;
  std::vector<std::string> apprentice_excluded_apps;
  bool apprentice_keep_thumbnails = false;
  // Set by the host daemon or the machine policy, never proposed by the host.
  bool managed = false;
  std::vector<std::string> locked_keys;
  std::optional<bool> dedicated_agent_computer;
  std::vector<std::string> managed_problems;
  std::vector<std::string> managed_turned_off;
  std::optional<std::uint8_t> managed_slot_capacity;
  bool uninstall_allowed = true;
  std::optional<CompanyEnrollment> enrollment;
  // Left out of the written record while none.
  std::optional<bool> partner_serving_enabled;
  std::optional<PartnerSharingStatus> partner_sharing_status;
  std::optional<bool> it_health_report;
  std::optional<bool> it_help_sessions;
  std::optional<std::string> it_ownership;
  std::optional<ItCareStatus> it_care;
  std::optional<TakeTurnsStatus> take_turns;
  std::optional<std::uint8_t> running_at_once;
  std::optional<bool> managed_agents_take_turns;
  std::optional<HostingStatus> hosting;
  std::optional<HostAgentConsent> host_agent_consent;
  std::optional<bool> host_agent_allowed;
  std::optional<std::string> host_agent_refusal;
  bool operator==(const HostControls&) const = default;
};

// The one set of defaults of the record, for readers and for the host's own settings file alike.
struct HostSettings {
  static HostControls defaults();
};

const foundation::RecordSchema<HostControls>& json_schema(std::type_identity<HostControls>);

// Object or array form; only white space may follow the record.
std::expected<HostControls, std::string> host_controls_from_json(std::string_view text);
// The same rules on an already parsed object or array.
std::expected<HostControls, std::string> host_controls_from_value(const nlohmann::json& value);
// Compact, members in record order.
std::string host_controls_to_json(const HostControls& controls);
// The same members as an object value (its keys in byte order when written out).
nlohmann::json host_controls_to_value(const HostControls& controls);

// The body of a POST "/controls" proposal: the new controls without the members that only the host
// daemon or the machine policy set, plus "expectedControls" (the controls the change was made from,
// cleaned the same way), keys in byte order.
std::expected<std::string, std::string> controls_request_body(const HostControls& proposed,
                                                              const HostControls& expected_controls);

}  // namespace quelby::records
