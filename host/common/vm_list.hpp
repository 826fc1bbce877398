// The steps of the agent computer listing that decide what the owner sees: when each computer was
// first seen, which Agent a computer serves and in which placement state, which display name it
// shows, whether it is an orphan, and how computers of another workspace are masked. Also the
// computer's short name for the host status, the message of a failed park and the reader of the
// recommended local model.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/records/agent_computers.hpp"
#include "host/records/answers.hpp"

namespace quelby::common {

using WallTime = std::chrono::system_clock::time_point;
using FirstSeenTable = std::map<std::string, WallTime>;

// The coordinator's report of this host's Agents, as the listing uses it.
struct HostAgentsReport {
  struct Computer {
    std::string placement_state;
    std::optional<std::string> agent_name;
  };
  struct Agent {
    std::string name;
    std::optional<std::string> display_name;
    bool assigned_to_you = false;
    nlohmann::json assigned_people;  // null, the everyone form or a list
  };
  std::map<std::string, Computer> computers;  // by computer name
  std::map<std::string, Agent> agents;        // by Agent name
};

// One of the account's Agents.
struct AccountAgent {
  std::string name;
  std::optional<std::string> display_name;
};

// Updates the process-wide first-seen table with the listed computers (names no longer listed are
// forgotten, new ones get `now`) and returns a copy.
FirstSeenTable track_vm_first_seen(const std::vector<records::Vm>& vms, WallTime now = std::chrono::system_clock::now());

void merge_vm_assignments(std::vector<records::Vm>& vms, const HostAgentsReport& report, WallTime report_time,
                          const FirstSeenTable& first_seen, const std::optional<std::vector<AccountAgent>>& account_agents);
void fill_vms_from_list(std::vector<records::Vm>& vms, const std::vector<AccountAgent>& account_agents);
void mask_foreign_vms(std::vector<records::Vm>& vms);

// The host name without a final ".local".
std::optional<std::string> local_computer_name();
std::string strip_local_suffix(std::string host_name);

std::string reach_park_failed_message(std::string_view computer);
std::optional<records::LocalModelOption> parse_local_model_offer(const nlohmann::json& object);

}  // namespace quelby::common
