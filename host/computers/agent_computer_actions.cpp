/*
 * Carries out four commands on one computer picked by name, each answering the text "null" or one
 * error text and stopping at its first failed step. Adopting and rebinding check the name and pass
 * it to the daemon client. Opening a viewer uses the listed screen address at once; only the
 * golden computer, in its guided phases, goes on to a rebind and a timed wait. Removal is a chain
 * of refusals: the delete request goes out last, after the coordinator's report, the merged record
 * and the host detail have all agreed.
 */
#include "host/computers/agent_computer_actions.hpp"
#include "platform/pause.hpp"

#include "host/agents/host_agent.hpp"

#include <algorithm>
#include <thread>

#include "host/clients/agent_calls.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/url_text.hpp"
#include "host/common/small_helpers.hpp"
#include "host/common/vm_list.hpp"
#include "host/computers/agent_computer_list.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::computers {
namespace {

using Answer = std::expected<std::string, std::string>;

std::string vm_message(const char* key, std::string_view english) {
  return foundation::localize_message(foundation::NativeError::coded(key, english));
}

std::string screen_not_ready() {
  return vm_message("native.vm.screen_not_ready",
                    "This Agent\u2019s computer screen isn\u2019t available yet. Wait for the computer to finish "
                    "starting, then try again.");
}

std::string delete_unconfirmed() {
  return vm_message("native.vm.delete_unconfirmed",
                    "Quelby couldn\u2019t confirm that this computer\u2019s Agent was deleted, so the computer was kept.");
}

// Success has no value to report, so it becomes the JSON text null; an error text passes through
// unchanged.
Answer done(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return std::string("null");
}

// Only a screen address is handed to the opener: anything else in that field could start a program.
bool is_screen_address(const std::string& url) {
  constexpr std::string_view scheme = "vnc://";
  return url.size() > scheme.size() && common::ascii_lowercase(url.substr(0, scheme.size())) == scheme;
}

// The screen address of the first listed computer of that name, when it has a usable one.
std::expected<std::optional<std::string>, std::string> screen_address(std::string_view name) {
  auto vms = clients::list_host_vms();
  if (!vms) return std::unexpected(vms.error());
  // The name must match exactly, case included. An unlisted computer, a missing address and an
  // unusable one all give the same empty optional; the error side is kept for a failed list, so a
  // caller can keep waiting on the first and stop on the second.
  auto vm = std::find_if(vms->begin(), vms->end(), [&](const records::Vm& v) { return v.name == name; });
  if (vm == vms->end() || !vm->vnc_url || !is_screen_address(*vm->vnc_url)) return std::optional<std::string>();
  return vm->vnc_url;
}

// A status of an unexpected shape gives nothing instead of throwing, and vm_open_viewer then
// treats the phase or name as not matching.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Answer open_address(common::AppHandle& app, const std::string& url) {
  if (auto opened = app.open_url(url); !opened) return std::unexpected(opened.error());
  return std::string("null");
}

}  // namespace

// Fills just the functions left empty, so a caller may replace one source and keep the defaults
// for the others.
ActionSources ActionSources::with_defaults(ActionSources given) {
  if (!given.base_url) given.base_url = [] { return clients::default_service_url(); };
  if (!given.enrolled_host_id) given.enrolled_host_id = [] { return agents::enrolled_host_id(); };
  if (!given.pause) given.pause = [](std::chrono::milliseconds wait) { quelby::platform::pause_for(wait); };
  return given;
}

// An empty name would leave an empty step in the daemon's path, naming no computer at all.
std::expected<void, std::string> named(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("the agent computer's name is empty"));
  return {};
}

Answer vm_adopt(std::string_view name) {
  if (auto ok = named(name); !ok) return std::unexpected(ok.error());
  return done(clients::adopt_vm(name));
}

Answer vm_rebind_vnc(std::string_view name) {
  if (auto ok = named(name); !ok) return std::unexpected(ok.error());
  return done(clients::rebind_vm_viewer(name));
}

Answer vm_open_viewer(common::AppHandle& app, std::string_view name, const ActionSources& given) {
  ActionSources sources = ActionSources::with_defaults(given);
  auto address = screen_address(name);
  if (!address) return std::unexpected(address.error());
  // The outer value says the list was read, the inner one that an address was found, hence the
  // double dereference.
  if (*address) return open_address(app, **address);

  auto status = clients::get_golden_status();
  if (!status) return std::unexpected(status.error());
  auto phase = text_member(*status, "phase");
  auto golden = text_member(*status, "golden_name");
  // An absent phase or golden name is an empty optional, which equals no text, so an incomplete
  // status ends in the refusal below and never in a rebind.
  bool guided = phase == "guided_setup" || phase == "awaiting_tcc";
  if (!guided || golden != name) return std::unexpected(screen_not_ready());

  // One rebind comes before the wait; the rounds below just read the list again.
  if (auto rebound = clients::rebind_vm_viewer(name); !rebound) return std::unexpected(rebound.error());
  // Each round pauses before it lists, as the list was read just before. Sixty rounds of 250 ms
  // make 15 seconds of pauses at most, and a list that fails ends the wait at once.
  for (int round = 0; round < screen_wait_rounds; ++round) {
    sources.pause(screen_wait_pause);
    address = screen_address(name);
    if (!address) return std::unexpected(address.error());
    if (*address) return open_address(app, **address);
  }
  return std::unexpected(vm_message("native.vm.screen_missing_after_restart",
                                    "The Agent\u2019s computer restarted, but its screen didn\u2019t become available. "
                                    "Choose Watch again."));
}

Answer vm_delete_local(std::string_view name, const ActionSources& given) {
  ActionSources sources = ActionSources::with_defaults(given);
  std::string base = sources.base_url();
  // The token is looked up before the daemon is asked, so a signed-out caller gets the sign-in
  // text and no request is sent.
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(vm_message("native.vm.sign_in_to_remove", "Sign in to remove leftover computers."));
  auto host_id = sources.enrolled_host_id();
  if (!host_id) return std::unexpected(host_id.error());
  auto listed = clients::list_host_vms();
  if (!listed) return std::unexpected(listed.error());
  // Narrowed to the wanted name before merging, so the checks below judge this computer alone. The
  // entries are moved out, leaving the list unfit for further use.
  std::vector<records::Vm> kept;
  for (auto& vm : *listed)
    if (vm.name == name) kept.push_back(std::move(vm));
  if (kept.empty())
    return std::unexpected(foundation::localize_message(foundation::NativeError::coded(
        "native.vm.gone", "{name} is no longer on this computer.",
        {{"name", foundation::NativeError::plain(std::string(name))}})));

  // A fixed instant: the one computer counts as known when the report was asked for.
  common::WallTime t = merge_time(std::chrono::steady_clock::now());
  common::FirstSeenTable first_seen{{std::string(name), t}};
  // Always asked: a removal must never rest on a cached or backed-off answer.
  clients::HostAgentsResult report = clients::list_host_agents(base, *token, *host_id);
  if (!report.report) return std::unexpected(delete_unconfirmed());
  // Stays without a value when the fetch fails, which keeps "could not ask" apart from an account
  // that has no agents.
  std::optional<std::vector<common::AccountAgent>> agents;
  if (auto fetched = clients::fetch_agents(base, *token)) agents = merge_agents(*fetched);
  common::merge_vm_assignments(kept, merge_report(*report.report), t, first_seen, agents);

  const records::Vm& vm = kept.front();
  // Anything but a true mark counts as unconfirmed, and the golden computer is refused even when
  // it carries the mark.
  if (vm.orphaned != true || vm.name == golden_vm_name) return std::unexpected(delete_unconfirmed());
  // An orphan mark alone is not enough: without the host detail, the host's own agent could not be
  // ruled out.
  auto detail = clients::fetch_host_detail(base, *token, *host_id);
  if (!detail) return std::unexpected(delete_unconfirmed());
  clients::HostSummary summary = clients::host_summary(*host_id, *detail);
  // The host's own agent may be named on the computer's record or in the report's placements, so
  // both are compared, ignoring ASCII case: "Old" protects a computer of "old".
  if (summary.host_native_agent) {
    const std::string& own = *summary.host_native_agent;
    if (vm.agent_name && clients::ascii_iequals(*vm.agent_name, own)) return std::unexpected(delete_unconfirmed());
    for (const auto& placement : report.report->vms)
      if (placement.vm_name == name && placement.agent_name && clients::ascii_iequals(*placement.agent_name, own))
        return std::unexpected(delete_unconfirmed());
  }

  std::string operation = "delete " + std::string(name);
  auto answer = clients::daemon_request("POST", "/vms/" + clients::encode_path_segment(name) + "/delete", std::string());
  if (!answer) return std::unexpected(answer.error());
  // Only status 200 counts as removed; any other becomes an error text built from the operation,
  // the status and the body.
  if (answer->status != 200)
    return std::unexpected(foundation::daemon_status_error(operation, answer->status, answer->body));
  return std::string("null");
}

}  // namespace quelby::computers
