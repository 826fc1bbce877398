/*
 * Reads the daemon's records of agent computers and writes them out again with four further
 * members. Reading and writing use different schemas for Vm that share one field list, so the
 * further members appear in the output but are never taken from the input. Lists can be read in
 * two ways: parse_vm_list drops elements it cannot read, while strict_vm_list gives up at the
 * first one and reports why.
 */
#include "host/records/agent_computers.hpp"

#include <algorithm>
#include <array>

namespace quelby::records {

using foundation::field;
using foundation::JsonTextSink;
using foundation::RecordSchema;

namespace {

// Follows the order of the field list in the macro below, so an index here is also the member's
// place in the schema. Nothing ties the two together, so a change to one has to be made in the
// other by hand.
constexpr std::array<std::string_view, 13> kVmKeys = {
    "name",    "vm_state",            "agent_name",    "agent_display_name", "guest_profile",
    "vnc_url", "error",               "assigned_agent_name", "setup_failure", "activity",
    "managed", "owner_host_id",       "role"};
constexpr std::array<std::string_view, 3> kSetupFailureKeys = {"message", "at", "code"};

// Linear search with an exact match; N is deduced, so one template serves both key arrays.
template <std::size_t N>
std::optional<std::size_t> key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  auto found = std::ranges::find(keys, key);
  if (found == keys.end()) return std::nullopt;
  return static_cast<std::size_t>(found - keys.begin());
}

// The daemon's thirteen members, shared by the reading and the written schema.
#define QUELBY_VM_DAEMON_FIELDS                                            \
  field("name", &Vm::name).required(), field("vm_state", &Vm::vm_state),  \
      field("agent_name", &Vm::agent_name),                                \
      field("agent_display_name", &Vm::agent_display_name),                \
      field("guest_profile", &Vm::guest_profile), field("vnc_url", &Vm::vnc_url), \
      field("error", &Vm::error), field("assigned_agent_name", &Vm::assigned_agent_name), \
      field("setup_failure", &Vm::setup_failure), field("activity", &Vm::activity), \
      field("managed", &Vm::managed), field("owner_host_id", &Vm::owner_host_id), field("role", &Vm::role)

// Extends the daemon's members with orphaned, verdict, assigned_to_you and assigned_people,
// written after the shared ones. It is kept apart from json_schema, which the reader uses, so a
// daemon answer that contains "verdict" cannot set it.
const RecordSchema<Vm>& written_vm_schema() {
  static const RecordSchema<Vm> schema{"Vm",
                                       {
                                           QUELBY_VM_DAEMON_FIELDS,
                                           field("orphaned", &Vm::orphaned),
                                           field("verdict", &Vm::verdict),
                                           field("assigned_to_you", &Vm::assigned_to_you),
                                           field("assigned_people", &Vm::assigned_people),
                                       }};
  return schema;
}

}  // namespace

// Only message is required; a failure without "at" or "code" still reads.
const RecordSchema<SetupFailure>& json_schema(std::type_identity<SetupFailure>) {
  using S = SetupFailure;
  static const RecordSchema<S> schema{"SetupFailure",
                                      {
                                          field("message", &S::message).required(),
                                          field("at", &S::at),
                                          field("code", &S::code),
                                      }};
  return schema;
}

// The schema for reading. Only name is required, so {"name":"a"} is a complete record, and the
// other members keep their defaults.
const RecordSchema<Vm>& json_schema(std::type_identity<Vm>) {
  static const RecordSchema<Vm> schema{"Vm", {QUELBY_VM_DAEMON_FIELDS}};
  return schema;
}

#undef QUELBY_VM_DAEMON_FIELDS

// Knows only the keys that are read: "name" gives 0 and "role" gives 12, while "orphaned" gives
// none although write_vm writes it.
std::optional<std::size_t> read_vm_key(std::string_view key) { return key_index(kVmKeys, key); }
std::optional<std::size_t> read_setup_failure_key(std::string_view key) { return key_index(kSetupFailureKeys, key); }

std::expected<Vm, std::string> vm_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<Vm>(value);
}

std::expected<SetupFailure, std::string> setup_failure_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<SetupFailure>(value);
}

// The forgiving reader: an answer that is not an object, or has no "vms" array, gives an empty
// list, so the caller cannot tell that from a list with no computers. Of two elements where the
// second lacks a name, the first is still returned.
std::vector<Vm> parse_vm_list(const nlohmann::json& answer) {
  std::vector<Vm> vms;
  if (!answer.is_object()) return vms;
  auto list = answer.find("vms");
  if (list == answer.end() || !list->is_array()) return vms;
  for (const auto& element : *list)
    if (auto vm = vm_from_value(element)) vms.push_back(std::move(*vm));
  return vms;
}

// One step of a walk whose position the caller keeps in index, starting from 0. The three outcomes
// are a computer, an empty optional at the end, and a failure.
std::expected<std::optional<Vm>, std::string> next_vm_from_list(const nlohmann::json& list, std::size_t& index) {
  // A value that is not an array also counts as the end, which is why strict_vm_list checks the
  // type before it starts.
  if (!list.is_array() || index >= list.size()) return std::optional<Vm>{};
  auto vm = vm_from_value(list[index]);
  if (!vm) return std::unexpected(vm.error());
  // Moves on only after a successful read. After a failure, index still points at the bad element,
  // and calling again gives the same failure.
  ++index;
  return std::optional<Vm>(std::move(*vm));
}

// All or nothing: computers read before a bad element are discarded with it. A missing list and a
// list of the wrong type fail with different messages, while an empty array succeeds with no
// computers.
std::expected<std::vector<Vm>, std::string> strict_vm_list(const nlohmann::json& answer) {
  // Points into answer, so nothing is copied; it stays null when answer is not an object or lacks
  // the key.
  const nlohmann::json* list = nullptr;
  if (answer.is_object())
    if (auto found = answer.find("vms"); found != answer.end()) list = &*found;
  if (!list) return std::unexpected(std::string("the answer has no list of computers"));
  if (!list->is_array()) return std::unexpected(std::string("invalid type: the list of computers is not an array"));
  std::vector<Vm> vms;
  std::size_t index = 0;
  for (;;) {
    auto next = next_vm_from_list(*list, index);
    if (!next) return std::unexpected(next.error());
    // The outer result has been checked above, so an empty inner optional here means the end of
    // the list.
    if (!*next) return vms;
    vms.push_back(std::move(**next));
  }
}

std::string write_vm(const Vm& vm) { return foundation::write_json_text(vm, written_vm_schema()); }

// Passes the written schema explicitly, as write_vm does, so a computer has the same members alone
// or in a list. An empty vector gives an empty array.
std::string vm_list_json(const std::vector<Vm>& vms) {
  JsonTextSink sink;
  sink.begin_array();
  for (const auto& vm : vms) written_vm_schema().write(sink, vm);
  sink.end_array();
  return sink.take();
}

}  // namespace quelby::records
