// The list of agent computers the host daemon runs, completed with what the coordinator knows of
// the owner's agents and of this host's placements, under short-lived process-wide caches.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/clients/agent_calls.hpp"
#include "host/common/app_handle.hpp"
#include "host/common/vm_list.hpp"
#include "host/records/agent_computers.hpp"

namespace quelby::computers {

inline constexpr std::string_view golden_vm_name = "k2k-golden";

// What the list reads besides the daemon's pipe; tests give a manual clock and their fakes' address.
struct ListSources {
  std::function<std::string()> base_url;                                      // the coordinator
  std::function<clients::MonoTime()> now;                                     // one monotonic clock
  std::function<std::expected<std::string, std::string>()> enrolled_host_id;  // GET /info
  static ListSources with_defaults(ListSources given = {});
};

// The answer of `list_vms`: the JSON array, or the daemon's failure text. Emits a pending
// "host-poll://stopped" on every way out.
std::expected<std::string, std::string> list_vms(common::AppHandle& app, const ListSources& sources);

// The owner's agents and this host's report in the shapes the placement merge takes.
std::vector<common::AccountAgent> merge_agents(const std::vector<clients::AccountAgent>& agents);
common::HostAgentsReport merge_report(const clients::HostAgentsReport& report);
// Monotonic instants carried in the merge's time type; only their order matters there.
common::WallTime merge_time(clients::MonoTime time);

void reset_host_agents_cache();

}  // namespace quelby::computers
