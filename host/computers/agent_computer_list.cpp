/*
 * Builds the list of computers by joining the daemon's records with the account's agents and the
 * coordinator's report on this host. The daemon's list is required; the session, the agents and
 * the report each add detail when they can be had. The report passes through a single cached
 * entry, guarded by a mutex, and a poll check that can hold back a new request. The conversion
 * helpers turn client types into the ones used for merging and also serve the removal command.
 */
#include "host/computers/agent_computer_list.hpp"

#include "host/agents/host_agent.hpp"

#include <algorithm>
#include <mutex>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::computers {
namespace {

using clients::MonoTime;
using std::chrono::seconds;

constexpr std::string_view template_role = "template";
// Below this age a cached report is reused without further checks.
constexpr seconds host_cache_fresh{5};
// Between the two ages a cached report is reused only while it still accounts for the computers
// now listed.
constexpr seconds host_cache_covering{30};

// The key is derived from the service address, token and host, so a change in one of them misses
// the cache. The missing names are computers already seen at the fetch that the report did not
// place; keeping them lets a later call tell a known gap from a new computer.
struct HostAgentsCache {
  clients::HostAgentsReport report;
  std::vector<std::string> missing_names;
  MonoTime fetched_at{};
  clients::Digest key{};
};

struct HostCacheSlot {
  std::mutex mutex;
  std::optional<HostAgentsCache> entry;
};

HostCacheSlot& host_cache_slot() {
  static HostCacheSlot slot;
  return slot;
}

// Rounds down to whole seconds, so a report 4.9 seconds old has age 4 and still counts as fresh.
seconds age_of(MonoTime now, MonoTime then) { return std::chrono::duration_cast<seconds>(now - then); }

// The payload is itself JSON, hence the quotes inside the text. With no reason waiting, nothing is
// emitted.
void emit_stop_notice(common::AppHandle& app) {
  switch (clients::take_poll_stop_reason()) {
    case clients::StopNotice::signed_out: (void)app.emit("host-poll://stopped", "\"signed_out\""); break;
    case clients::StopNotice::host_gone: (void)app.emit("host-poll://stopped", "\"host_gone\""); break;
    case clients::StopNotice::none: break;
  }
}

// Returns the report with the time it was fetched, which for a cached one lies before now, so that
// the merge can set it against the first-seen times. No value means that polling was held back or
// the request gave no report.
std::optional<std::pair<clients::HostAgentsReport, MonoTime>> host_report(
    const std::vector<records::Vm>& vms, const common::FirstSeenTable& first_seen, const std::string& base,
    const std::string& token, const std::string& host_id, MonoTime now) {
  std::vector<clients::MachineSeen> machines;
  for (const auto& vm : vms) {
    // Templates, unmanaged computers and those owned by another host are left out, so they cannot
    // make a cached report look incomplete.
    if (!vm.managed || vm.role == template_role) continue;
    if (vm.owner_host_id && *vm.owner_host_id != host_id) continue;
    auto seen = first_seen.find(vm.name);
    if (seen == first_seen.end()) continue;
    machines.push_back({vm.name, MonoTime(std::chrono::duration_cast<MonoTime::duration>(seen->second.time_since_epoch()))});
  }
  clients::Digest key = clients::host_poll_key(base, token, host_id);
  {
    // The lock covers only the cache lookup; it is released before the request below, so a slow
    // coordinator does not block other users of the slot.
    HostCacheSlot& slot = host_cache_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.entry && slot.entry->key == key) {
      seconds age = age_of(now, slot.entry->fetched_at);
      std::vector<std::string> placed;
      for (const auto& verdict : slot.entry->report.vms) placed.push_back(verdict.vm_name);
      if (age < host_cache_fresh ||
          (age < host_cache_covering &&
           clients::cached_host_agents_fresh(placed, slot.entry->fetched_at, slot.entry->missing_names, machines)))
        return std::pair{slot.entry->report, slot.entry->fetched_at};
    }
  }
  clients::Digest session = clients::session_digest(base, token);
  if (!clients::check_host_poll(session, key)) return std::nullopt;
  clients::HostAgentsResult result = clients::list_host_agents(base, token, host_id);
  // Recorded before the report is tested, so that failed requests count towards the poll check
  // too.
  clients::record_host_poll_outcome(session, key, result.outcome);
  if (!result.report) return std::nullopt;
  HostAgentsCache fresh{*result.report, {}, now, key};
  for (const auto& machine : machines) {
    // A computer first seen after the fetch time is not noted as missing, since this report could
    // not have known it.
    if (machine.seen_at > now) continue;
    bool placed = std::any_of(result.report->vms.begin(), result.report->vms.end(),
                              [&](const clients::HostVmVerdict& verdict) { return verdict.vm_name == machine.name; });
    if (!placed) fresh.missing_names.push_back(machine.name);
  }
  {
    HostCacheSlot& slot = host_cache_slot();
    std::lock_guard lock(slot.mutex);
    slot.entry = fresh;
  }
  return std::pair{std::move(*result.report), now};
}

}  // namespace

// Carries the monotonic reading over as it is, so the result is no calendar time. It compares
// properly only with times made the same way, which is why first-seen and report times both pass
// through here.
common::WallTime merge_time(MonoTime time) {
  return common::WallTime(std::chrono::duration_cast<common::WallTime::duration>(time.time_since_epoch()));
}

std::vector<common::AccountAgent> merge_agents(const std::vector<clients::AccountAgent>& agents) {
  std::vector<common::AccountAgent> out;
  for (const auto& agent : agents) out.push_back({agent.name, agent.display_name});
  return out;
}

common::HostAgentsReport merge_report(const clients::HostAgentsReport& report) {
  common::HostAgentsReport out;
  // The first placement of a computer is the one that counts.
  for (const auto& verdict : report.vms) out.computers.try_emplace(verdict.vm_name, verdict.verdict, verdict.agent_name);
  for (const auto& agent : report.agents) {
    common::HostAgentsReport::Agent entry{agent.name, agent.display_name, agent.assigned_to_you.value_or(false), nullptr};
    // Three cases stay distinct: absent remains null, a list becomes entries such as {"name": "a"}
    // (an empty list an empty array), and the other alternative becomes {"everyone": true}.
    if (agent.assigned_people) {
      if (const auto* names = std::get_if<std::vector<std::string>>(&*agent.assigned_people)) {
        entry.assigned_people = nlohmann::json::array();
        for (const auto& name : *names) entry.assigned_people.push_back({{"name", name}});
      } else {
        entry.assigned_people = {{"everyone", true}};
      }
    }
    // Keyed by the lowercase name, so lookups must lowercase too; of two names differing only in
    // case, the first is kept.
    out.agents.try_emplace(common::ascii_lowercase(agent.name), std::move(entry));
  }
  return out;
}

ListSources ListSources::with_defaults(ListSources given) {
  if (!given.base_url) given.base_url = [] { return clients::default_service_url(); };
  if (!given.now) given.now = [] { return std::chrono::steady_clock::now(); };
  if (!given.enrolled_host_id) given.enrolled_host_id = [] { return agents::enrolled_host_id(); };
  return given;
}

std::expected<std::string, std::string> list_vms(common::AppHandle& app, const ListSources& given) {
  ListSources sources = ListSources::with_defaults(given);
  auto listed = clients::list_host_vms();
  if (!listed) {
    // Sent on the failure path as well, so a waiting stop reason is not held until a list
    // succeeds.
    emit_stop_notice(app);
    return std::unexpected(listed.error());
  }
  std::vector<records::Vm> vms = std::move(*listed);
  // The role has to be set before host_report runs, which skips computers by it.
  for (auto& vm : vms)
    if (vm.name == golden_vm_name) vm.role = std::string(template_role);
  common::FirstSeenTable first_seen = common::track_vm_first_seen(vms, merge_time(sources.now()));

  std::string base = sources.base_url();
  // Without a session the daemon's records are returned with no agent details merged and no
  // masking.
  if (auto token = clients::stored_session_token(base)) {
    std::vector<std::string> wanted;
    for (const auto& vm : vms)
      if (vm.agent_name) wanted.push_back(*vm.agent_name);
    // Stays without a value when the fetch fails; the merge below receives that as it is, not as
    // an empty account.
    std::optional<std::vector<common::AccountAgent>> agents;
    if (auto fetched = clients::list_agents(base, *token, wanted, sources.now())) agents = merge_agents(*fetched);
    if (agents) common::fill_vms_from_list(vms, *agents);

    // A host that is not enrolled just goes without the report; the masking below still takes
    // place.
    if (auto host_id = sources.enrolled_host_id()) {
      if (auto report = host_report(vms, first_seen, base, *token, *host_id, sources.now()))
        common::merge_vm_assignments(vms, merge_report(report->first), merge_time(report->second), first_seen, agents);
    }
    // Comes after the merging, so it works on the final records, and runs even when the agents or
    // the report could not be had.
    common::mask_foreign_vms(vms);
  }
  // Placed after the poll, so a stop reason raised by it goes out with this same call.
  emit_stop_notice(app);
  return records::vm_list_json(vms);
}

// Takes the same mutex as host_report. With the entry gone, the next call cannot reuse the old
// report, though the poll check may still hold back a new request.
void reset_host_agents_cache() {
  std::lock_guard lock(host_cache_slot().mutex);
  host_cache_slot().entry.reset();
}

}  // namespace quelby::computers
