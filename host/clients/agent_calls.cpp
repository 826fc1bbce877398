#include "host/clients/agent_calls.hpp"

#include <boost/url/parse.hpp>
#include <mutex>

#include "host/clients/host_calls.hpp"
#include "host/clients/url_text.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::clients {

namespace {

constexpr std::size_t max_slug_chars = 40;

struct CacheSlot {
  std::mutex mutex;
  std::optional<AgentsCache> cache;
};
CacheSlot& cache_slot() {
  static CacheSlot slot;
  return slot;
}

AccountAgent read_account_agent(const nlohmann::json& element) {
  AccountAgent agent;
  agent.name = string_member(element, "name").value_or("");
  agent.url = string_member(element, "url").value_or("");
  agent.display_name = string_member(element, "display_name");
  agent.version = string_member(element, "version");
  const auto* online = json_member(element, "online");
  agent.online = online && online->is_boolean() && online->get<bool>();
  return agent;
}

std::expected<std::vector<AccountAgent>, std::string> request_agents(std::string_view base, std::string_view token) {
  auto answer = bearer_get(std::string(base) + "/me/agents", token, "list agents");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 401) return std::unexpected(signed_out_session_text());
  if (!is_success_status(answer->status)) return std::unexpected(status_text("/me/agents", answer->status));
  auto document = decode_json_body(*answer);
  if (!document) return std::unexpected(document.error());
  std::vector<AccountAgent> agents;
  if (const auto* list = json_member(*document, "agents"); list && list->is_array())
    for (const auto& element : *list) agents.push_back(read_account_agent(element));
  return agents;
}

ApiError no_answer(std::string detail) {
  ApiError error;
  error.detail = std::move(detail);
  return error;
}

}  // namespace

std::optional<AgentsCache> agents_cache() {
  std::lock_guard lock(cache_slot().mutex);
  return cache_slot().cache;
}

void store_agents_cache(AgentsCache cache) {
  std::lock_guard lock(cache_slot().mutex);
  cache_slot().cache = std::move(cache);
}

void reset_agents_cache() {
  std::lock_guard lock(cache_slot().mutex);
  cache_slot().cache.reset();
}

std::expected<std::vector<AccountAgent>, std::string> list_agents(std::string_view base, std::string_view token,
                                                                  const std::vector<std::string>& wanted, MonoTime now) {
  Digest digest = session_digest(base, token);
  {
    std::lock_guard lock(cache_slot().mutex);
    const auto& cache = cache_slot().cache;
    if (cache && cache->session == digest) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(now - cache->fetched_at);
      std::vector<std::string> names;
      for (const auto& agent : cache->agents) names.push_back(agent.name);
      if (age < agents_cache_fresh || (age < agents_cache_covering && cached_agents_cover(names, cache->missing_names, wanted)))
        return cache->agents;
    }
  }
  if (auto allowed = check_agents_poll(digest); !allowed) return std::unexpected(allowed.error());
  auto agents = request_agents(base, token);
  if (!agents) {
    bool signed_out = agents.error().find("[host_error:signed_out]") != std::string::npos;
    record_agents_poll_outcome(digest, signed_out ? PollOutcome::signed_out : PollOutcome::failure);
    return agents;
  }
  record_agents_poll_outcome(digest, PollOutcome::success);
  AgentsCache fresh;
  fresh.agents = *agents;
  for (const auto& name : wanted) {
    bool listed = std::any_of(agents->begin(), agents->end(),
                              [&](const AccountAgent& agent) { return ascii_iequals(agent.name, name); });
    if (!listed) fresh.missing_names.push_back(unicode_lower(name));
  }
  fresh.fetched_at = now;
  fresh.session = digest;
  store_agents_cache(std::move(fresh));
  return agents;
}

std::expected<std::vector<AccountAgent>, std::string> fetch_agents(std::string_view base, std::string_view token) {
  return request_agents(base, token);
}

HostAgentsReport read_host_agents_report(std::string_view host_id, const nlohmann::json& document) {
  HostAgentsReport report;
  report.host_id = std::string(host_id);
  if (const auto* vms = json_member(document, "vms"); vms && vms->is_array()) {
    for (const auto& element : *vms) {
      auto name = trimmed_member(element, "vm_name");
      if (!name) continue;
      HostVmVerdict verdict;
      verdict.vm_name = *name;
      std::string word = trimmed_member(element, "verdict").value_or("");
      static constexpr std::string_view known[] = {"placed", "foreign", "unknown", "leftover", "elsewhere"};
      verdict.verdict = std::find(std::begin(known), std::end(known), word) != std::end(known) ? word : "unknown";
      verdict.agent_name = trimmed_member(element, "agent_name");
      report.vms.push_back(std::move(verdict));
    }
  }
  if (const auto* agents = json_member(document, "agents"); agents && agents->is_array()) {
    for (const auto& element : *agents) {
      auto name = trimmed_member(element, "name");
      if (!name) continue;
      HostAgentEntry entry;
      entry.name = *name;
      entry.display_name = trimmed_member(element, "display_name");
      const auto* native = json_member(element, "host_native");
      entry.host_native = native && native->is_boolean() && native->get<bool>();
      if (const auto* yours = json_member(element, "assigned_to_you"); yours && yours->is_boolean())
        entry.assigned_to_you = yours->get<bool>();
      if (const auto* people = json_member(element, "assigned_people")) {
        if (people->is_array()) {
          std::vector<std::string> names;
          for (const auto& person : *people)
            if (auto person_name = trimmed_member(person, "name")) names.push_back(*person_name);
          entry.assigned_people = AssignedPeople(std::move(names));
        } else if (const auto* everyone = json_member(*people, "everyone"); everyone && *everyone == true) {
          entry.assigned_people = AssignedPeople(AssignedEveryone{});
        }
      }
      report.agents.push_back(std::move(entry));
    }
  }
  if (const auto* others = json_member(document, "other_workspace_agents"); others && others->is_number_unsigned())
    report.other_workspace_agents = others->get<std::uint64_t>();
  return report;
}

HostAgentsResult list_host_agents(std::string_view base, std::string_view token, std::string_view host_id) {
  std::string segment = encode_path_segment(host_id);
  auto answer = bearer_get(std::string(base) + "/me/hosts/" + segment + "/agents", token, "host agents");
  if (!answer) return {std::unexpected(answer.error()), PollOutcome::failure};
  if (answer->status == 401) return {std::unexpected(signed_out_session_text()), PollOutcome::signed_out};
  std::string label = "/me/hosts/" + segment + "/agents";
  if (answer->status == 404 || answer->status == 410)
    return {std::unexpected(status_text(label, answer->status)), PollOutcome::host_gone};
  if (!is_success_status(answer->status)) return {std::unexpected(status_text(label, answer->status)), PollOutcome::failure};
  auto document = decode_json_body(*answer);
  if (!document) return {std::unexpected(document.error()), PollOutcome::failure};
  auto reported = string_member(*document, "host_id");
  if (!reported || *reported != host_id)
    return {std::unexpected(foundation::native_text("native.host_agents.other_computer",
                                                    "the Agents report is for a different computer")),
            PollOutcome::failure};
  return {read_host_agents_report(host_id, *document), PollOutcome::success};
}

std::expected<std::optional<AgentPlacement>, std::string> agent_placements(std::string_view base, std::string_view token,
                                                                           std::string_view agent_name) {
  std::string url = std::string(base) + "/fleet/agent-physical";
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("bad coordinator url: " + parsed.error().message());
  url += (parsed->has_query() ? "&names=" : "?names=") + form_encode(agent_name);
  auto answer = bearer_get(url, token, "agent status");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 401) return std::unexpected(signed_out_session_text());
  if (!is_success_status(answer->status)) return std::unexpected(status_text("/fleet/agent-physical", answer->status));
  auto document = decode_json_body(*answer);
  if (!document) return std::unexpected(document.error());
  const auto* agents = json_member(*document, "agents");
  if (!agents || !agents->is_array()) return std::optional<AgentPlacement>{};
  std::string wanted = unicode_lower(agent_name);
  for (const auto& element : *agents) {
    auto name = string_member(element, "name");
    if (!name || unicode_lower(*name) != wanted) continue;
    AgentPlacement placement;
    placement.name = *name;
    placement.desired_placement_kind = string_member(element, "desired_placement_kind");
    placement.desired_guest_profile = string_member(element, "desired_guest_profile");
    placement.desired_host_id = string_member(element, "desired_host_id");
    placement.placement_state = string_member(element, "placement_state");
    placement.placement_error = string_member(element, "placement_error");
    return std::optional<AgentPlacement>(std::move(placement));
  }
  return std::optional<AgentPlacement>{};
}

namespace {

std::expected<nlohmann::json, ApiError> send_agent_request_with(const CoordinatorClient& client,
                                                                const HttpRequest& request, std::string_view label) {
  auto answer = client.send(request);
  if (!answer) return std::unexpected(no_answer(std::string(label) + ": " + answer.error().description));
  if (!is_success_status(answer->status)) {
    ApiError error = read_api_error(*answer, label);
    if ((error.status == 503 || error.status == 409) &&
        (error.detail_code == "customer_cell_not_active" || error.detail_code == "cell_starting"))
      error.detail_code = "cell_starting";
    return std::unexpected(std::move(error));
  }
  auto document = decode_json_body(*answer);
  if (!document) return std::unexpected(no_answer(document.error()));
  return std::move(*document);
}

}  // namespace

std::expected<nlohmann::json, ApiError> send_agent_request(const HttpRequest& request, std::string_view label) {
  return send_agent_request_with(coordinator_client(), request, label);
}

std::expected<nlohmann::json, ApiError> post_cell_proxy(std::string_view base, std::string_view token,
                                                        std::string_view path, const nlohmann::json& body,
                                                        std::string_view label) {
  return post_cell_proxy(coordinator_client(), std::nullopt, base, token, path, body, label);
}

std::expected<nlohmann::json, ApiError> post_cell_proxy(const CoordinatorClient& client,
                                                        std::optional<std::chrono::milliseconds> timeout,
                                                        std::string_view base, std::string_view token,
                                                        std::string_view path, const nlohmann::json& body,
                                                        std::string_view label) {
  // The proxy path is the program's own; outside text never shapes it.
  if (!path.starts_with('/') || path.find_first_of(" \t\r\n?#") != std::string_view::npos ||
      path.find("..") != std::string_view::npos)
    return std::unexpected(no_answer(std::string(label) + ": invalid proxy path"));
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/v1/cells/proxy" + std::string(path);
  request.bearer = std::string(token);
  request.body = compact_json(body);
  request.json_body = true;
  request.timeout = timeout;
  return send_agent_request_with(client, request, label);
}

std::expected<std::optional<AgentPurpose>, ApiError> list_cell_agents(std::string_view base, std::string_view token,
                                                                      std::string_view agent_name) {
  HttpRequest request;
  request.url = std::string(base) + "/v1/cells/proxy/me/agents";
  request.bearer = std::string(token);
  auto document = send_agent_request(request, "agents");
  if (!document) return std::unexpected(document.error());
  return agent_purpose(*document, agent_name);
}

std::expected<nlohmann::json, ApiError> set_agent_placement(std::string_view base, std::string_view token,
                                                            std::string_view agent_name, const nlohmann::json& body) {
  HttpRequest request;
  request.method = "PUT";
  request.url = std::string(base) + "/fleet/agents/" + encode_path_segment(agent_name) + "/placement";
  request.bearer = std::string(token);
  request.body = compact_json(body);
  request.json_body = true;
  auto answer = coordinator_client().send(request);
  if (!answer) return std::unexpected(no_answer("placement: " + answer.error().description));
  if (!is_success_status(answer->status)) return std::unexpected(read_api_error(*answer, "placement"));
  auto document = decode_json_body(*answer);
  if (!document) return std::unexpected(no_answer(document.error()));
  return std::move(*document);
}

std::optional<AgentPurpose> agent_purpose(const nlohmann::json& document, std::string_view agent_name) {
  const auto* agents = json_member(document, "agents");
  if (!agents || !agents->is_array()) return std::nullopt;
  for (const auto& element : *agents) {
    auto name = string_member(element, "name");
    if (!name || !ascii_iequals(*name, agent_name)) continue;
    auto purpose = string_member(element, "purpose");
    if (purpose != "agent" && purpose != "computer") return std::nullopt;
    const auto* chosen = json_member(element, "ai_chosen");
    return AgentPurpose{*purpose, !(chosen && chosen->is_boolean()) || chosen->get<bool>()};
  }
  return std::nullopt;
}

bool holds_runtime_auth_failure(const nlohmann::json& values) {
  if (!values.is_array()) return false;
  return std::any_of(values.begin(), values.end(),
                     [](const nlohmann::json& value) { return value.is_string() && value == "runtime_auth_ready_failed"; });
}

std::optional<AgentAvailability> agent_availability(const nlohmann::json& agent) {
  auto name = string_member(agent, "name");
  if (!name || name->empty()) return std::nullopt;
  const auto* lifecycle = json_member(agent, "lifecycle");
  if (!lifecycle) return std::nullopt;
  auto phase = string_member(*lifecycle, "phase");
  if (!phase) return std::nullopt;
  const auto* placement = json_member(*lifecycle, "placement");
  auto answer = [&](std::string state) { return AgentAvailability{*name, std::move(state)}; };

  if (*phase == "parked") return answer("resting");
  bool skip_transition = *phase == "failed" || *phase == "working" || *phase == "transport_ready";
  if (!skip_transition && placement) {
    if (const auto* transition = json_member(*placement, "transition")) {
      auto kind = string_member(*transition, "kind");
      std::optional<std::string> word;
      if (kind == "move") word = "moving";
      else if (kind == "recovery") word = "restarting";
      else if (kind == "runtime_update") word = "updating";
      if (word) {
        const auto* stuck = json_member(*transition, "stuck");
        return answer(stuck && *stuck == true ? "taking_longer" : *word);
      }
    }
  }
  if (const auto* readiness = json_member(*lifecycle, "readiness")) {
    if (auto allowance = string_member(*readiness, "ai_allowance"))
      return answer(*allowance == "workspace_daily" ? "workspace_allowance" : "allowance");
    if (string_member(*readiness, "ai_funding") == "blocked") return answer("out_of_credit");
    if (const auto* model = json_member(*readiness, "ai_model"); model && !model->is_null())
      return answer(string_member(*model, "state") == "starting" ? "model_starting" : "model");
  }
  if (*phase == "failed" || *phase == "degraded") {
    const auto* evidence = json_member(*lifecycle, "evidence");
    const auto* codes = evidence ? json_member(*evidence, "runtime_admission_reason_codes") : nullptr;
    return answer(codes && holds_runtime_auth_failure(*codes) ? "ai_not_connected" : "cannot_answer");
  }
  if (*phase == "working") return answer("working");
  if (*phase == "restoring") return answer("restoring");
  if (*phase == "provisioning") return answer("setting_up");
  if (*phase == "transport_ready") return answer("active");
  if (*phase == "checkpointing") {
    bool moving = false;
    if (placement) {
      auto desired = string_member(*placement, "desired_kind");
      const auto* removing = json_member(*placement, "removing");
      moving = (desired && *desired != "parked") || (removing && *removing == true);
    }
    return answer(moving ? "moving" : "saving");
  }
  return std::nullopt;
}

std::optional<std::string> agent_identifier_from_json(const nlohmann::json& object) {
  const nlohmann::json* chosen = json_member(object, "agent_id");
  if (!chosen) {
    const auto* agent = json_member(object, "agent");
    chosen = agent ? json_member(*agent, "name") : nullptr;
  }
  if (!chosen || !chosen->is_string()) return std::nullopt;
  std::string text = trim_text(chosen->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string name_slug(std::string_view text) {
  std::string slug;
  bool in_run = false;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      slug += letter ? static_cast<char>(c | 0x20) : c;
      in_run = false;
    } else if (!in_run) {
      if (!slug.empty()) slug += '-';
      in_run = true;
    }
  }
  auto trim_dashes = [](std::string& s) {
    auto first = s.find_first_not_of('-');
    if (first == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(first, s.find_last_not_of('-') - first + 1);
  };
  trim_dashes(slug);
  auto first_letter = slug.find_first_of("abcdefghijklmnopqrstuvwxyz");
  slug = first_letter == std::string::npos ? std::string() : slug.substr(first_letter);
  trim_dashes(slug);
  if (slug.empty()) return "computer";
  slug.resize(std::min(slug.size(), max_slug_chars));
  trim_dashes(slug);
  return slug;
}

std::optional<std::string> trim_optional_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trim_text(*text);
}

}  // namespace quelby::clients
