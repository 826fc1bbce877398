/*
 * Ensures, resumes, retries or parks the agent placed on this computer, and relays the local
 * daemon's agent and controls endpoints. Ensuring gathers the session, host id and coordinator
 * record, then takes the first outcome that fits: an agent already here, a remembered one resumed,
 * or a workspace wake followed by a hire. Conditions that may pass by themselves come back as
 * waiting states in a successful result, while the error side carries text for the interface.
 * Setup and controls changes first check a shared app-removal flag; parking does not.
 */
#include "host/agents/host_agent.hpp"
#include "host/agents/agent_support.hpp"

#include <atomic>
#include <iostream>

#include "host/clients/agent_calls.hpp"
#include "host/clients/api_error.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/json_text.hpp"
#include "host/clients/url_text.hpp"
#include "host/common/account_messages.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/vm_list.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/machine_identity.hpp"
#include "platform/bounded_log.hpp"

namespace quelby::agents {
namespace {

using detail::bounded_requests;
using detail::removal_text;
using detail::sign_in_first;

using nlohmann::json;
using nlohmann::ordered_json;
using records::EnsureHostAgentResult;
using records::EnsureState;

// Written into placements by placement_here and compared when placements are read back, so both
// sides must keep using this one constant or an agent placed here would no longer be recognised.
constexpr std::string_view host_native = "host-native";
// Counted in bytes after trimming, not in characters: 128 ASCII letters fit, but so do only 64
// letters that take two UTF-8 bytes each.
constexpr std::size_t command_name_limit = 128;

// Shared by resuming and retrying, so both ask for the same placement. The host id and guest
// profile are the pair later compared to decide whether an agent is on this computer.
json placement_here(std::string_view host_id) {
  return json{{"kind", placement_kind_windows}, {"host_id", host_id}, {"guest_profile", host_native}};
}

// The status alone is not enough, since 409 also reports a taken name during a hire. An absent
// header code compares unequal to both texts and gives false. Callers turn true into
// waiting_for_host instead of an error.
bool refused_as_not_ready(const common::ApiError& error) {
  return error.status == 409 &&
         (error.header_code == std::optional<std::string>("host_agent_not_enabled") ||
          error.header_code == std::optional<std::string>("host_offline"));
}

// Looks at the code in the body, not the one in the header as refused_as_not_ready does. Waking
// and hiring both use it to tell a workspace that is still coming up from a real refusal.
bool workspace_starting(const common::ApiError& error) {
  return (error.status == 503 || error.status == 409) &&
         (error.detail_code == std::optional<std::string>("customer_cell_not_active") ||
          error.detail_code == std::optional<std::string>("cell_starting"));
}

EnsureHostAgentResult result(EnsureState state, std::optional<std::string> agent, std::string computer) {
  return EnsureHostAgentResult{state, std::move(agent), std::move(computer)};
}

// A clock set before 1970 would give a negative number, so that case becomes "0". One second after
// the epoch gives "1000000000".
std::string nanoseconds_since_epoch(platform::Clock& clock) {
  auto since = clock.now_system().time_since_epoch();
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

namespace detail {

std::string removal_text() {
  return foundation::tag_host_error(
      foundation::native_text("native.uninstall.being_removed", "Quelby Host is being removed from this Mac."),
      "removing");
}

std::string sign_in_first() {
  return foundation::tag_host_error_str("sign in first", foundation::host_error_code::signed_out);
}

// Zero means no override. It is atomic because a test may set it while commands run on other
// threads.
std::atomic<std::int64_t>& request_limit_for_testing() {
  static std::atomic<std::int64_t> limit{0};
  return limit;
}

// The returned object applies the limit for as long as it lives, so callers must keep it in a
// named variable; a discarded temporary would end the limit at once. An override of 250 gives 250
// ms, while zero or less falls through to the normal 30 s.
clients::ScopedRequestLimit bounded_requests() {
  if (auto shorter = request_limit_for_testing().load(); shorter > 0) {
    return clients::ScopedRequestLimit(std::chrono::milliseconds(shorter));
  }
  return clients::ScopedRequestLimit(std::chrono::duration_cast<std::chrono::milliseconds>(coordinator_request_limit));
}

std::string coordinator_message(const common::ApiError& error) {
  // Trimming is used only for the test: a localized text made of blanks would show as an empty
  // message, so the plain detail is used instead. The chosen text is returned untrimmed.
  if (error.detail_localized && !clients::trim_text(*error.detail_localized).empty()) return *error.detail_localized;
  return error.detail;
}

}  // namespace detail

void set_coordinator_request_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  // Passing none stores zero, which bounded_requests reads as no override, so this is also how a
  // test restores the normal limit.
  detail::request_limit_for_testing().store(limit ? limit->count() : 0);
}

// ---- shared with the command surface ---------------------------------------------------------

std::expected<std::string, std::string> enrolled_host_id() {
  auto info = clients::get_host_info();
  if (!info) return std::unexpected(info.error());
  // An empty id counts as not enrolled. Without this an empty host id would travel on into
  // placements and query strings. A failure to get the host information keeps its own error text,
  // distinct from the not-enrolled one.
  if (auto id = clients::string_member(*info, "host_id"); id && !id->empty()) return *id;
  return std::unexpected(foundation::native_text("native.host.not_enrolled", "this computer is not enrolled"));
}

std::expected<records::HostControls, std::string> set_host_controls(const records::HostControls& proposed,
                                                                    const records::HostControls& expected) {
  if (common::app_removing().load()) return std::unexpected(removal_text());
  return clients::post_controls(proposed, expected);
}

// ---- wake and hire ---------------------------------------------------------------------------

std::expected<WakeOutcome, std::string> wake_workspace(std::string_view base, std::string_view token,
                                                       platform::Clock& clock) {
  // Sends one wake request and then polls, passing both kinds of answer through the same loop.
  // Responses are read raw here because the outcome depends on the status as well as on the body.
  auto client = clients::coordinator_client();
  clients::HttpRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/v1/cells/wake";
  request.bearer = std::string(token);
  // The key carries the current time, so a later wake is not mistaken for a repeat of this one.
  // The polls do not resend this request.
  request.body = clients::compact_json(
      json{{"idempotency_key", "host-app-wake:" + nanoseconds_since_epoch(clock)}, {"reason", "interactive"}});
  request.json_body = true;
  auto answer = client.send(request);
  // Taken after the first request returns, so the time that request needed does not count towards
  // the 90 s.
  const auto started = clock.now_steady();
  clients::HttpRequest poll;
  poll.url = std::string(base) + "/v1/cells/wake/status";
  poll.bearer = std::string(token);
  for (;;) {
    if (!answer) return std::unexpected(foundation::transport_error("wake", answer.error()));
    const auto status = answer->status;
    // 200 and 202 are treated alike, because the state in the body decides. Any state other than
    // ready or the two failures, and a missing one too, means keep waiting. An unreadable body
    // ends the wait with an error.
    if (status == 200 || status == 202) {
      auto body = read_whole_json(answer->body);
      if (!body) return std::unexpected(body.error());
      auto state = clients::string_member(*body, "state");
      if (state == std::optional<std::string>("ready")) return WakeOutcome::awake;
      if (state == std::optional<std::string>("failed") || state == std::optional<std::string>("lifecycle_error")) {
        return std::unexpected(foundation::native_text("native.workspace.wake_failed",
                                                       "your workspace could not be woken; try again in a minute"));
      }
    } else if (status == 401) {
      return std::unexpected(foundation::tag_host_error_str("session expired \xE2\x80\x94 sign in again",
                                                            foundation::host_error_code::signed_out));
    } else {
      auto error = clients::read_api_error(*answer, "wake");
      // Returned as an outcome and not as an error, so that run_ensure_host_agent can report
      // waiting_for_workspace and the caller can try again later.
      if (workspace_starting(error)) return WakeOutcome::starting;
      return std::unexpected(foundation::fill_placeholders(
          foundation::native_text("native.workspace.wake_refused", "your workspace could not be woken yet ({status})"),
          {{"status", std::to_string(status)}}));
    }
    // Exactly 90 s still counts as within the wait.
    if (clock.now_steady() - started > wake_limit) {
      return std::unexpected(foundation::native_text("native.workspace.still_waking",
                                                     "your workspace is still waking up; try again in a minute"));
    }
    // The limit is tested before the pause, so one more poll may follow the last passed test. If
    // requests took no time, the answers would be judged at 0, 2, up to 90 and then 92 s: 46 polls
    // before giving up.
    clock.sleep_for(wake_poll_interval);
    answer = client.send(poll);
  }
}

// Hires under the first free name. For the purpose "computer" it then checks that the coordinator
// really made an agent without an AI, and parks the agent if that cannot be confirmed. The
// workspace should be awake first; if it is still starting, the result is a waiting state.
std::expected<EnsureHostAgentResult, std::string> hire_host_agent(
    std::string_view base, std::string_view token, std::string_view host_id, std::string_view placement_kind,
    std::string_view display_name, std::string_view slug, const std::optional<std::string>& purpose,
    platform::Clock& clock) {
  // The first suffix is empty, so the plain name is tried first. A slug "den-pc" gives den-pc,
  // den-pc-2 and so on to den-pc-5. The display name stays the same throughout.
  static constexpr std::string_view suffixes[] = {"", "-2", "-3", "-4", "-5"};
  std::optional<std::string> hired;
  for (auto suffix : suffixes) {
    const std::string candidate = std::string(slug) + std::string(suffix);
    auto body = common::host_agent_persona(candidate, display_name, placement_kind, host_id, purpose);
    auto answer = clients::post_cell_proxy(base, token, "/me/agents/hire", body, "hire");
    if (answer) {
      // The identifier in the answer takes precedence over the one proposed, since the later
      // listing and parking must address the agent by the name the coordinator gave it.
      hired = clients::agent_identifier_from_json(*answer).value_or(candidate);
      break;
    }
    const auto& error = answer.error();
    // Only the header code says the name is taken; the same code in the body does not.
    if (error.status == 409 && error.header_code == std::optional<std::string>("agent_id_taken")) continue;
    // Another suffix would not help with either of these conditions, so the loop ends here. No
    // agent name is returned because none was hired.
    if (refused_as_not_ready(error)) return result(EnsureState::waiting_for_host, std::nullopt, std::string(display_name));
    if (workspace_starting(error)) {
      return result(EnsureState::waiting_for_workspace, std::nullopt, std::string(display_name));
    }
    return std::unexpected(common::host_agent_error_message(error, display_name));
  }
  // Reached only when all five names were taken; any other failure has already returned from
  // inside the loop.
  if (!hired) {
    return std::unexpected(foundation::fill_placeholders(
        foundation::native_text("native.host_agent.names_taken",
                                "Every Agent name based on \xE2\x80\x9C{computer}\xE2\x80\x9D is already taken. "
                                "Rename this computer in Quelby Host and try again."),
        {{"computer", std::string(display_name)}}));
  }
  // An absent purpose also differs from "computer", so an ordinary hire ends here without the
  // check below.
  if (purpose != std::optional<std::string>("computer")) {
    return result(EnsureState::created, *hired, std::string(display_name));
  }
  // The workspace may not yet honour an agent without an AI; check what it made.
  std::optional<clients::AgentPurpose> found;
  // At most three listings with 800 ms before the second and third, so 1.6 s of pauses at worst. A
  // failed listing and one without the agent are both tried again. Finding the agent ends the loop
  // even if its purpose is wrong, because that is judged afterwards.
  for (int attempt = 0; attempt < purpose_check_attempts && !found; ++attempt) {
    if (attempt > 0) clock.sleep_for(purpose_check_pause);
    auto listed = clients::list_cell_agents(base, token, *hired);
    if (listed && *listed) found = **listed;
  }
  // Both conditions are needed: the right purpose with an AI chosen is still refused. An agent
  // that never appeared in the listings is handled as unconfirmed, not as a success.
  if (found && found->purpose == "computer" && !found->ai_chosen) {
    return result(EnsureState::created, *hired, std::string(display_name));
  }
  // Parking takes the unconfirmed agent off this computer without deleting it. The hire is
  // reported as an error either way; the text differs so the owner learns whether the agent may
  // still be placed here.
  auto parked = clients::set_agent_placement(base, token, *hired, json{{"kind", "parked"}});
  if (parked) {
    return std::unexpected(foundation::native_text(
        "native.host_agent.reach_needs_update",
        "Quelby needs an update before this computer can be reached without an AI. Try again shortly."));
  }
  std::cerr << "reach without an AI: parking " << platform::outside_text(*hired)
            << " failed: " << platform::outside_text(parked.error().detail) << "\n";
  return std::unexpected(common::reach_park_failed_message(display_name));
}

// ---- ensure ----------------------------------------------------------------------------------

namespace {

// Owns its strings, so callers can bind references to the members for as long as they keep the
// result alive.
struct ThisHost {
  std::string token;
  std::string host_id;
  clients::HostSummary summary;
};

// The session, this computer's host id and the coordinator's record of it, in that order.
std::expected<ThisHost, std::string> this_host(std::string_view base) {
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(sign_in_first());
  auto host_id = enrolled_host_id();
  if (!host_id) return std::unexpected(host_id.error());
  auto detail = clients::fetch_host_detail(base, *token, *host_id);
  if (!detail) return std::unexpected(detail.error());
  // The summary must be made before the return below, which moves the host id out of its variable.
  auto summary = clients::host_summary(*host_id, *detail);
  return ThisHost{std::move(*token), std::move(*host_id), std::move(summary)};
}

}  // namespace

// The checks run from the least to the most invasive: what the coordinator already records, then
// the remembered agent, then waking and hiring. Each returns as soon as it settles the matter, so
// changing their order could hire a second agent where one already exists.
std::expected<EnsureHostAgentResult, std::string> run_ensure_host_agent(
    std::string_view base, const std::optional<std::string>& purpose_given, std::optional<bool> create,
    const std::optional<std::string>& remembered_given, platform::Clock& clock) {
  // Only "computer" has a meaning here. Any other text is dropped, so it is handled exactly like a
  // request without a purpose.
  const std::optional<std::string> purpose =
      purpose_given == std::optional<std::string>("computer") ? purpose_given : std::nullopt;
  if (common::app_removing().load()) return std::unexpected(removal_text());
  // Lives until the function returns, so it also covers the requests made while waking and hiring.
  auto limit = bounded_requests();
  auto host = this_host(base);
  if (!host) return std::unexpected(host.error());
  // These names refer into host, and computer below refers into summary, so host must not be moved
  // from or reassigned while they are in use.
  const auto& [token, host_id, summary] = *host;
  const std::string& computer = summary.label;
  // An agent already recorded for this computer wins over the remembered name, the purpose and the
  // create flag.
  if (summary.host_native_agent) return result(EnsureState::assigned, summary.host_native_agent, computer);
  // Stops before anything is changed: with a host that is not ready, neither a resume nor a hire
  // is attempted.
  if (!summary.host_native_ready) return result(EnsureState::waiting_for_host, std::nullopt, computer);
  const std::string slug = clients::name_slug(computer);

  if (auto remembered = clients::trim_optional_string(remembered_given)) {
    auto placement = clients::agent_placements(base, token, *remembered);
    // A failed lookup ends the command. Going on to hire could leave two agents, as the remembered
    // one may well exist. A lookup that works but finds nothing does go on.
    if (!placement) return std::unexpected(placement.error());
    if (*placement) {
      const auto& found = **placement;
      bool resumable = false;
      if (found.desired_placement_kind == std::optional<std::string>("parked")) {
        // With a purpose, the parked agent is taken up again only if the listing confirms it as
        // "computer"; a failed listing counts as no. Without a purpose, any parked agent will do.
        // An agent that is turned down here is left parked and the flow continues towards a hire.
        if (purpose) {
          auto listed = clients::list_cell_agents(base, token, found.name);
          resumable = listed && *listed && (**listed).purpose == "computer";
        } else {
          resumable = true;
        }
      }
      if (resumable) {
        // Parked is what was asked for, not necessarily what has happened yet. Until the state is
        // settled the agent may still be stopping, so the caller is told to wait. A missing state
        // also counts as not settled.
        if (found.placement_state != std::optional<std::string>("settled")) {
          return result(EnsureState::waiting_for_pause, found.name, computer);
        }
        // The path carries the name as the caller gave it; answers carry the coordinator's spelling.
        auto placed = clients::set_agent_placement(base, token, *remembered, placement_here(host_id));
        if (placed) return result(EnsureState::resumed, found.name, computer);
        if (refused_as_not_ready(placed.error())) return result(EnsureState::waiting_for_host, std::nullopt, computer);
        return std::unexpected(common::host_agent_error_message(placed.error(), computer));
      }
      // Both must match: an agent on this host under another guest profile does not count as this
      // computer's own. If either differs, the remembered agent is left where it is.
      if (found.desired_host_id == std::optional<std::string>(host_id) &&
          found.desired_guest_profile == std::optional<std::string>(host_native)) {
        return result(EnsureState::assigned, found.name, computer);
      }
    }
  }
  // Only an explicit false stops here, reporting that a hire could go ahead. An absent value means
  // the same as true.
  if (create == std::optional<bool>(false)) return result(EnsureState::ready, std::nullopt, computer);
  // Comes after the create check so that merely asking about the state never wakes the workspace.
  auto woken = wake_workspace(base, token, clock);
  if (!woken) return std::unexpected(woken.error());
  if (*woken == WakeOutcome::starting) return result(EnsureState::waiting_for_workspace, std::nullopt, computer);
  return hire_host_agent(base, token, host_id, placement_kind_windows, computer, slug, purpose, clock);
}

Answer ensure_host_agent(std::string_view base, const std::optional<std::string>& purpose, std::optional<bool> create,
                         const std::optional<std::string>& remembered, platform::Clock& clock) {
  auto ensured = run_ensure_host_agent(base, purpose, create, remembered, clock);
  if (!ensured) return std::unexpected(ensured.error());
  return records::ensure_host_agent_result_to_json(*ensured);
}

std::optional<std::string> agent_command_name(std::string_view given) {
  std::string name = clients::trim_text(given);
  if (name.empty() || name.size() > command_name_limit) return std::nullopt;
  return name;
}

// Sends the placement for this computer again without reading the current one first. Success
// carries no data, hence "null".
Answer retry_host_agent_setup(std::string_view base, std::string_view agent_given) {
  if (common::app_removing().load()) return std::unexpected(removal_text());
  const auto named = agent_command_name(agent_given);
  if (!named) {
    return std::unexpected(foundation::native_text("native.host_agent.nothing_to_retry", "No computer to try again."));
  }
  const std::string& agent = *named;
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(std::string("sign in first"));
  auto host_id = enrolled_host_id();
  if (!host_id) return std::unexpected(host_id.error());
  auto limit = bounded_requests();
  auto placed = clients::set_agent_placement(base, *token, agent, placement_here(*host_id));
  // The coordinator's record is not fetched on this path, so the message uses the machine's own
  // name instead of the label used elsewhere.
  if (!placed) return std::unexpected(common::host_agent_error_message(placed.error(), foundation::host_name()));
  return std::string("null");
}

// Asks the coordinator to park the agent and does not wait for it to stop, so the answer says
// "parking". "none" with a null agent means there was nothing on this computer to park. The
// ordered JSON type keeps state ahead of agent in the text.
Answer park_host_agent(std::string_view base, const std::optional<std::string>& remembered) {
  auto answer = [](std::optional<std::string> agent) {
    ordered_json out;
    out["state"] = agent ? "parking" : "none";
    out["agent"] = agent ? json(*agent) : json(nullptr);
    return out.dump();
  };
  auto limit = bounded_requests();
  auto host = this_host(base);
  if (!host) return std::unexpected(host.error());
  const auto& [token, host_id, summary] = *host;
  // The coordinator's record comes first; the remembered name is a fallback, and a blank one is
  // ignored.
  std::optional<std::string> agent = summary.host_native_agent;
  if (!agent && remembered && !clients::trim_text(*remembered).empty()) agent = *remembered;
  if (!agent) return answer(std::nullopt);
  auto placement = clients::agent_placements(base, token, *agent);
  if (!placement) return std::unexpected(placement.error());
  if (!*placement) return answer(std::nullopt);
  const auto& found = **placement;
  // Already asked to park, so a repeated command gives the same answer without sending another
  // change.
  if (found.desired_placement_kind == std::optional<std::string>("parked")) return answer(*agent);
  // A remembered agent may since have been placed elsewhere. Requiring this host and this profile
  // keeps the command from parking an agent that another computer is using; such a case answers
  // "none".
  if (found.desired_host_id == std::optional<std::string>(host_id) &&
      found.desired_guest_profile == std::optional<std::string>(host_native)) {
    auto parked = clients::set_agent_placement(base, token, *agent, json{{"kind", "parked"}});
    if (!parked) return std::unexpected(common::host_agent_error_message(parked.error(), summary.label));
    return answer(*agent);
  }
  return answer(std::nullopt);
}

// ---- the host daemon's agent and controls endpoints ------------------------------------------

namespace {

// The body is parsed and dumped again rather than forwarded as it came, so callers get compact
// JSON or an error, never malformed text. Any status but 200 is an error that names the endpoint
// through the label.
Answer daemon_pass_through(std::string_view method, std::string_view path, std::optional<std::string> body,
                           std::string_view label) {
  auto answer = clients::daemon_request(method, path, body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(foundation::daemon_status_error(label, answer->status, answer->body));
  auto value = read_whole_json(answer->body);
  if (!value) return std::unexpected(value.error());
  return value->dump();
}

// Reads the daemon's answer into the controls record and writes it out again, so turning the agent
// on and setting take-turns answer in the same form as host_controls.
Answer controls_answer(const clients::DaemonResult& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(clients::invalid_controls_reason(answer->status, answer->body));
  auto controls = records::host_controls_from_json(answer->body);
  if (!controls) return std::unexpected(controls.error());
  return records::host_controls_to_json(*controls);
}

}  // namespace

Answer host_agent_status() { return daemon_pass_through("GET", "/host-agent", std::nullopt, "/host-agent"); }

Answer prepare_host_agent() {
  if (common::app_removing().load()) return std::unexpected(removal_text());
  return daemon_pass_through("POST", "/host-agent/prepare", std::string("{}"), "/host-agent/prepare");
}

Answer host_agent_turn_on() {
  if (common::app_removing().load()) return std::unexpected(removal_text());
  return controls_answer(clients::daemon_request("POST", "/host-agent/turn-on", std::string("{}")));
}

Answer host_controls() {
  auto controls = clients::get_controls();
  if (!controls) return std::unexpected(controls.error());
  return records::host_controls_to_json(*controls);
}

Answer set_take_turns(bool enabled, std::optional<std::uint8_t> running_at_once) {
  constexpr std::uint8_t most_at_once = 64;
  if (common::app_removing().load()) return std::unexpected(removal_text());
  // Checked before the daemon is contacted: 0 and 65 are refused, 1 and 64 pass. The type alone
  // would let values up to 255 through. Leaving the number out is allowed.
  if (running_at_once && (*running_at_once == 0 || *running_at_once > most_at_once)) {
    return std::unexpected(foundation::native_text("native.take_turns.running_at_once_range",
                                                   "Running at once must be a whole number from 1 to 64."));
  }
  // The request body is built from the current controls, so they must be read first; if that
  // fails, nothing is posted.
  auto current = clients::get_controls();
  if (!current) return std::unexpected(current.error());
  auto body = records::take_turns_request_body(*current, enabled, running_at_once);
  if (!body) return std::unexpected(body.error());
  return controls_answer(clients::daemon_request("POST", "/controls", *body));
}

Answer host_auth_state() {
  auto state = clients::get_auth_state();
  // A failure to read the state is not reported as an error; it becomes "null".
  return state ? json(*state).dump() : std::string("null");
}

// ---- connect goal ----------------------------------------------------------------------------

Answer take_connect_goal(const std::function<std::optional<std::string>()>& take_pending_goal,
                         const std::function<bool()>& is_linked_to_service) {
  // An enrolment that cannot be read, for instance because the daemon does not answer, counts as
  // not enrolled.
  const bool enrolled = enrolled_host_id().has_value();
  const bool linked = is_linked_to_service();
  // Taken before the test and not inside it, where short-circuiting would leave the goal pending
  // on an enrolled or linked computer and let it surface later.
  auto goal = take_pending_goal();
  if (!enrolled && !linked && goal) return json(*goal).dump();
  return std::string("null");
}

}  // namespace quelby::agents
