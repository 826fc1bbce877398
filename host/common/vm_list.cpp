/*
 * Turns a raw list of computers into rows to show, by editing records in place. Names and times
 * from track_vm_first_seen go into merge_vm_assignments, which copies placement and Agent details
 * from a report and decides orphans; fill_vms_from_list instead takes display names from the
 * account's Agents. Both write agent_display_name, so the later call decides it. mask_foreign_vms
 * reads the verdict that the merge sets and replaces names the merge looks up, so it belongs after
 * the merge. The first-seen table is the only state kept between calls, behind a mutex.
 */
#include "host/common/vm_list.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "host/common/small_helpers.hpp"
#include "host/foundation/machine_identity.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::common {
namespace {

// Compared in place, without a lower-cased copy of either.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A to Z change, whatever the locale; bytes of non-ASCII characters must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size check comes first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The mutex guards the table: hold it for each read or write, including the copy handed out.
struct FirstSeen {
  std::mutex mutex;
  FirstSeenTable table;
};

FirstSeen& first_seen_state() {
  // Built on the first call, which C++ makes safe between threads, and kept until the process
  // ends.
  static FirstSeen state;
  return state;
}

// The account's Agents by lower-cased name, made once per pass: a pass looks up every computer's
// Agent, and a scan of the whole list per computer would make it quadratic. The first Agent of a
// name is the one found, as a scan from the front finds it.
std::unordered_map<std::string, const AccountAgent*> agents_by_name(const std::vector<AccountAgent>& agents) {
  // The values point into the caller's vector, so the map must not outlive it or be used after it
  // is resized.
  std::unordered_map<std::string, const AccountAgent*> by_name;
  by_name.reserve(agents.size());
  for (const AccountAgent& agent : agents) by_name.try_emplace(ascii_lowercase(agent.name), &agent);
  return by_name;
}

// A missing name counts as unknown. The map's keys are lower-cased, so the name is lower-cased
// before the lookup.
bool known_to_account(const std::optional<std::string>& name,
                      const std::unordered_map<std::string, const AccountAgent*>& agents) {
  return name && agents.contains(ascii_lowercase(*name));
}

}  // namespace

FirstSeenTable track_vm_first_seen(const std::vector<records::Vm>& vms, WallTime now) {
  FirstSeen& state = first_seen_state();
  std::lock_guard lock(state.mutex);
  // Views into the names in vms, which stay put for the whole call, so no name is copied.
  std::unordered_set<std::string_view> present;
  present.reserve(vms.size());
  for (const auto& vm : vms) present.insert(vm.name);
  std::erase_if(state.table, [&](const auto& entry) { return !present.contains(entry.first); });
  // try_emplace leaves an existing time alone, so a computer keeps its first time while listed.
  // One that was dropped above and is listed again later starts afresh with that call's time.
  for (const auto& vm : vms) state.table.try_emplace(vm.name, now);
  return state.table;
}

void merge_vm_assignments(std::vector<records::Vm>& vms, const HostAgentsReport& report, WallTime report_time,
                          const FirstSeenTable& first_seen,
                          const std::optional<std::vector<AccountAgent>>& account_agents) {
  // Without an account list the map is empty; the orphan check below tests for that case itself.
  const auto known = account_agents ? agents_by_name(*account_agents)
                                    : std::unordered_map<std::string, const AccountAgent*>{};
  for (records::Vm& vm : vms) {
    // Computer names must match exactly, unlike Agent names, where ASCII case is ignored.
    auto entry_it = report.computers.find(vm.name);
    if (entry_it == report.computers.end()) continue;
    // first_seen must cover these same computers: one without an entry is skipped. A time equal to
    // report_time still merges.
    auto seen = first_seen.find(vm.name);
    // A computer that appeared after the report was asked for cannot be in it yet.
    if (seen == first_seen.end() || seen->second > report_time) continue;
    const HostAgentsReport::Computer& entry = entry_it->second;
    // Two different Agent names mean the report describes another assignment, so the row is left
    // whole, verdict included. If either side has no name there is no conflict.
    if (vm.agent_name && entry.agent_name && !same_ignoring_ascii_case(*vm.agent_name, *entry.agent_name)) continue;

    // Each placement state is copied as the verdict, but only "placed" goes on to fill in Agent
    // details.
    vm.verdict = entry.placement_state;
    if (entry.placement_state == "placed") {
      if (!vm.agent_name && entry.agent_name) vm.agent_name = entry.agent_name;
      if (vm.agent_name) {
        // The key is lower-cased, so an entry of report.agents is found only if its own key is
        // lower-case.
        auto agent = report.agents.find(ascii_lowercase(*vm.agent_name));
        if (agent != report.agents.end()) {
          // The report's display name wins, then the one already on the row, then the Agent's
          // plain name.
          vm.agent_display_name = agent->second.display_name ? agent->second.display_name
                                  : vm.agent_display_name    ? vm.agent_display_name
                                                             : std::optional(agent->second.name);
          vm.assigned_to_you = agent->second.assigned_to_you;
          vm.assigned_people = agent->second.assigned_people;
        }
      }
    }

    if (vm.managed && vm.role == records::kVmRoleAgent && vm.guest_profile != "host-native") {
      // A missing or empty account list makes the Agent unknown. Otherwise both names are tried,
      // because a leftover row did not take over the report's name above: a row without a name and
      // a report naming "gone" is no orphan if the account has "GONE".
      bool unknown = !account_agents || account_agents->empty() ||
                     (!known_to_account(vm.agent_name, known) && !known_to_account(entry.agent_name, known));
      vm.orphaned = unknown && entry.placement_state == "leftover";
    }
  }
}

void fill_vms_from_list(std::vector<records::Vm>& vms, const std::vector<AccountAgent>& account_agents) {
  const auto by_name = agents_by_name(account_agents);
  for (records::Vm& vm : vms) {
    // assigned_agent_name is used only when agent_name is missing, not when agent_name is set but
    // unknown to the account.
    const std::optional<std::string>& key = vm.agent_name ? vm.agent_name : vm.assigned_agent_name;
    std::optional<std::string> display;
    if (key) {
      auto found = by_name.find(ascii_lowercase(*key));
      if (found != by_name.end()) {
        const AccountAgent* agent = found->second;
        std::string trimmed(foundation::trim_unicode_white_space(agent->display_name.value_or("")));
        display = trimmed.empty() ? agent->name : trimmed;
      }
    }
    // Written even when nothing was found, so an old display name is cleared rather than kept.
    vm.agent_display_name = std::move(display);
  }
}

void mask_foreign_vms(std::vector<records::Vm>& vms) {
  int count = 0;
  for (records::Vm& vm : vms) {
    if (vm.verdict != "foreign") continue;
    // Numbers follow the order of the foreign rows alone, so a computer's masked name can change
    // when the list does.
    ++count;
    std::string activity = vm.activity ? ascii_lowercase(foundation::trim_unicode_white_space(*vm.activity)) : "";
    // Blank, "idle", "free" and "ready" count as not busy; any other text is reduced to "working"
    // below, so its wording does not show.
    bool busy = !activity.empty() && activity != "idle" && activity != "free" && activity != "ready";
    // Starting from an empty record means a field shows only if it is copied here; a field added
    // to the record later stays hidden by default.
    records::Vm masked;
    masked.name = "other-workspace-" + std::to_string(count);
    masked.verdict = "foreign";
    masked.role = vm.role;
    masked.vm_state = vm.vm_state;
    masked.managed = vm.managed;
    if (busy) masked.activity = "working";
    masked.assigned_people = nullptr;
    vm = std::move(masked);
  }
}

std::string strip_local_suffix(std::string host_name) {
  constexpr std::string_view suffix = ".local";
  // Case-sensitive, and one suffix at most: "studio.local" has 12 characters and is cut to 6,
  // "studio", while ".local" alone gives an empty string.
  if (host_name.size() >= suffix.size() && host_name.ends_with(suffix)) host_name.resize(host_name.size() - suffix.size());
  return host_name;
}

std::optional<std::string> local_computer_name() { return strip_local_suffix(foundation::host_name()); }

std::string reach_park_failed_message(std::string_view computer) {
  return foundation::localize_message(foundation::NativeError::coded(
      "native.host_agent.reach_park_failed",
      "Quelby needs an update before this computer can be reached without an AI. Try again shortly. Quelby also "
      "couldn't pause the Agent it made for \u201c{computer}\u201d: pause or delete it in Quelby.",
      {{"computer", foundation::NativeError::plain(std::string(computer))}}));
}

std::optional<records::LocalModelOption> parse_local_model_offer(const nlohmann::json& object) {
  return records::local_model_option_from_options(object);
}

}  // namespace quelby::common
