// Agent computers: the virtual machines on this host in which the maker's agents work, as the host
// daemon lists them (snake_case) and as the host hands them to the interface with four members of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct SetupFailure {
  std::string message;
  std::optional<double> at;
  std::optional<std::string> code;
  bool operator==(const SetupFailure&) const = default;
};

inline constexpr std::string_view kVmRoleAgent = "agent";

struct Vm {
  std::string name;
  std::optional<std::string> vm_state;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_display_name;
  std::optional<std::string> guest_profile;
  std::optional<std::string> vnc_url;
  std::optional<std::string> error;
  std::optional<std::string> assigned_agent_name;
  std::optional<SetupFailure> setup_failure;
  std::optional<std::string> activity;
  bool managed = true;
  std::optional<std::string> owner_host_id;
  std::string role = std::string(kVmRoleAgent);
  // Filled by the host's listing, never read from the daemon.
  std::optional<bool> orphaned;
  std::optional<std::string> verdict;
  std::optional<bool> assigned_to_you;
  nlohmann::json assigned_people;  // null, [{"name": ...}, ...] or {"everyone": bool}
  bool operator==(const Vm&) const = default;
};

// Reading schemas: the daemon's members only (Vm has 13 here; the host's four are skipped).
const foundation::RecordSchema<SetupFailure>& json_schema(std::type_identity<SetupFailure>);
const foundation::RecordSchema<Vm>& json_schema(std::type_identity<Vm>);

// Field index of a key in the daemon's form, or none for a key that is skipped.
std::optional<std::size_t> read_vm_key(std::string_view key);
std::optional<std::size_t> read_setup_failure_key(std::string_view key);

// One record from a parsed value, object or array form.
std::expected<Vm, std::string> vm_from_value(const nlohmann::json& value);
std::expected<SetupFailure, std::string> setup_failure_from_value(const nlohmann::json& value);

// The lenient reading of the daemon's GET /vms answer: "vms" must be an array (else the list is
// empty); an element that does not read is dropped and the rest keep their order.
std::vector<Vm> parse_vm_list(const nlohmann::json& answer);

// The strict reading, element by element: the next computer, none at the end of the list, or the
// first element's failure. `index` moves past each element read.
std::expected<std::optional<Vm>, std::string> next_vm_from_list(const nlohmann::json& list, std::size_t& index);
// The whole answer strictly: every element must read.
std::expected<std::vector<Vm>, std::string> strict_vm_list(const nlohmann::json& answer);

// The interface's form: compact, all 17 members (3 for a setup failure), absent values as null.
std::string write_vm(const Vm& vm);
std::string vm_list_json(const std::vector<Vm>& vms);

}  // namespace quelby::records
