// The room and availability views with their short-lived caches, one agent's placement, and the
// local-AI commands.
#include <mutex>

#include <openssl/sha.h>

#include "host/agents/host_agent.hpp"
#include "host/agents/agent_support.hpp"
#include "host/clients/agent_calls.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/json_text.hpp"
#include "host/clients/url_text.hpp"
#include "host/clients/views.hpp"
#include "host/common/account_messages.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/vm_list.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::agents {
namespace {

using nlohmann::json;
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
using detail::bounded_requests;
using detail::coordinator_message;
using detail::sign_in_first;

// The availability entry is keyed by a digest of the session token, so the token itself is not
// kept a second time in memory.
Digest token_digest(std::string_view token) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

// The host id is the key, so enrolling under another id misses the old entry. An entry whose value
// is empty records a fetch that gave no capacity, and it is served like any other until it goes
// stale; a failing coordinator is therefore not asked again on each refresh.
struct RoomEntry {
  std::string host_id;
  platform::Clock::SteadyTime fetched_at;
  std::optional<clients::HostCapacity> value;
};

// An empty list is a valid entry: it stands both for an account with no agents and for a request
// that failed. The session digest keeps one account's list from being shown after someone else
// signs in.
struct AvailabilityEntry {
  Digest session{};
  platform::Clock::SteadyTime fetched_at;
  std::vector<clients::AgentAvailability> agents;
};

// Holds at most one entry, replaced whole, so a lookup under a different key is a miss and the
// next store drops the old entry. The mutex must be held for any read or write of the entry.
template <typename Entry>
struct CacheSlot {
  std::mutex mutex;
  std::optional<Entry> entry;
};

// The function-local static is built once, on first use, even when several threads arrive
// together, and the later callers share it. It is returned by reference because a slot holding a
// mutex cannot be copied.
CacheSlot<RoomEntry>& room_cache() {
  static CacheSlot<RoomEntry> slot;
  return slot;
}

CacheSlot<AvailabilityEntry>& availability_cache() {
  static CacheSlot<AvailabilityEntry> slot;
  return slot;
}

// Fresh for 0 to 29 whole seconds after the fetch.
bool fresh(platform::Clock& clock, platform::Clock::SteadyTime fetched_at) {
  // The cast drops fractions towards zero: 29.9 s becomes 29 and is fresh, 30.0 s becomes 30 and
  // is stale. A fetch time a second or more ahead of the clock gives a negative count and is
  // treated as stale too.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock.now_steady() - fetched_at);
  return whole >= std::chrono::seconds(0) && whole < view_cache_fresh;
}








// Leaves the body unset; a caller that sends one, such as the PATCH in set_up_local_ai, fills in
// the body and its JSON flag afterwards.
clients::HttpRequest bearer_request(std::string method, std::string url, std::string_view token) {
  clients::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.bearer = std::string(token);
  return request;
}

}  // namespace

// The inner block releases the room lock before the availability lock is taken, so the two are
// never held together and no lock order has to be kept.
void reset_view_caches_for_testing() {
  {
    std::lock_guard lock(room_cache().mutex);
    room_cache().entry.reset();
  }
  std::lock_guard lock(availability_cache().mutex);
  availability_cache().entry.reset();
}

// A missing session or enrolment gives "null" and not an error, since this feeds a view. Both are
// checked before the cache, so signing out hides the room at once even while its entry is fresh.
Answer host_room(std::string_view base, platform::Clock& clock) {
  auto token = clients::stored_session_token(base);
  if (!token) return std::string("null");
  auto host_id = enrolled_host_id();
  if (!host_id) return std::string("null");
  auto& slot = room_cache();
  {
    // The lock covers the lookup alone and is released before the request, so a slow coordinator
    // does not block other callers. Two callers that miss together both fetch, and the later one
    // to finish leaves its entry.
    std::lock_guard lock(slot.mutex);
    if (slot.entry && slot.entry->host_id == *host_id && fresh(clock, slot.entry->fetched_at)) {
      return clients::host_capacity_view(slot.entry->value);
    }
  }
  std::optional<clients::HostCapacity> value;
  {
    auto limit = bounded_requests();
    if (auto detail = clients::fetch_host_detail(base, *token, *host_id)) value = clients::host_capacity(*detail);
  }
  {
    std::lock_guard lock(slot.mutex);
    // The time is read after the fetch, so a slow request does not use up the entry's life: one
    // begun at 0 s and finished at 12 s is served until just before 42 s.
    slot.entry = RoomEntry{*host_id, clock.now_steady(), value};
  }
  return clients::host_capacity_view(value);
}

// Failures are folded into an empty list here, whereas host_agent_ai asks the same address and
// reports them. Signed out gives "[]" without touching the cache.
Answer agents_availability(std::string_view base, platform::Clock& clock) {
  auto token = clients::stored_session_token(base);
  if (!token) return std::string("[]");
  const Digest session = token_digest(*token);
  auto& slot = availability_cache();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.entry && slot.entry->session == session && fresh(clock, slot.entry->fetched_at)) {
      return clients::agents_availability_view(slot.entry->agents);
    }
  }
  std::vector<clients::AgentAvailability> agents;
  {
    auto limit = bounded_requests();
    auto answer = clients::send_agent_request(
        bearer_request("GET", std::string(base) + "/v1/cells/proxy/me/agents", *token), "agents");
    if (answer) {
      // A missing or non-array "agents" member leaves the list empty, and an element that cannot
      // be read as an availability is skipped without losing the others.
      if (const auto* list = clients::json_member(*answer, "agents"); list && list->is_array()) {
        for (const auto& element : *list) {
          if (auto state = clients::agent_availability(element)) agents.push_back(std::move(*state));
        }
      }
    }
  }
  {
    std::lock_guard lock(slot.mutex);
    slot.entry = AvailabilityEntry{session, clock.now_steady(), agents};
  }
  return clients::agents_availability_view(agents);
}

// Not cached, and unlike the two views above it reports failure: no session or a failed lookup is
// an error, while "null" means the lookup worked and found no placement.
Answer host_agent_physical(std::string_view base, std::string_view name) {
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(sign_in_first());
  auto limit = bounded_requests();
  auto placement = clients::agent_placements(base, *token, name);
  // The result has two layers. The outer one says whether the request succeeded, the inner one
  // whether a placement exists, so they must be tested in this order.
  if (!placement) return std::unexpected(placement.error());
  if (!*placement) return std::string("null");
  return clients::agent_placement_view(*placement);
}

// ---- local AI --------------------------------------------------------------------------------

Answer trained_models_here() {
  // Needs no session because it asks the local daemon. An unreachable daemon, a status other than
  // 200 and an unreadable body all become "null"; parsing and dumping again keeps malformed text
  // from reaching the interface.
  auto answer = clients::daemon_request("GET", "/trained-models");
  if (!answer || answer->status != 200) return std::string("null");
  auto value = read_whole_json(answer->body);
  return value ? value->dump() : std::string("null");
}

Answer host_agent_ai(std::string_view base, std::string_view agent) {
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(sign_in_first());
  auto limit = bounded_requests();
  auto answer = clients::send_agent_request(
      bearer_request("GET", std::string(base) + "/v1/cells/proxy/me/agents", *token), "agents");
  if (!answer) return std::unexpected(coordinator_message(answer.error()));
  return clients::agent_purpose_view(clients::agent_purpose(*answer, agent));
}

Answer local_ai_offer(std::string_view base, std::string_view agent) {
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(sign_in_first());
  auto host_id = enrolled_host_id();
  if (!host_id) return std::unexpected(host_id.error());
  auto limit = bounded_requests();
  // Both values go into a query string and are form-encoded, or a name such as "a&b" would end its
  // own parameter and start another. Names used in a path go through encode_path_segment instead.
  const std::string url = std::string(base) + "/v1/cells/proxy/me/private-models/agent-options?host_id=" +
                          clients::form_encode(*host_id) + "&agent=" + clients::form_encode(agent);
  auto answer = clients::send_agent_request(bearer_request("GET", url, *token), "local models");
  if (!answer) return std::unexpected(coordinator_message(answer.error()));
  return records::local_model_option_to_json(common::parse_local_model_offer(*answer));
}

// Works in two requests whose order is fixed: the first sets up the model and returns its
// reference, the second points the agent's AI settings at that reference. If the second fails, the
// error is returned and the first is not undone.
Answer set_up_local_ai(std::string_view base, std::string_view agent_given, std::string_view model_given) {
  if (common::app_removing().load()) {
    return std::unexpected(detail::removal_text());
  }
  // The Agent and the model as the owner saw them in the consent dialog.
  const auto agent = agent_command_name(agent_given);
  const auto catalog_model_id = agent_command_name(model_given);
  if (!agent || !catalog_model_id) {
    return std::unexpected(foundation::native_text("native.local_ai.nothing_to_set_up",
                                                   "No Agent or model to set up."));
  }
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(sign_in_first());
  auto host_id = enrolled_host_id();
  if (!host_id) return std::unexpected(host_id.error());
  auto limit = bounded_requests();
  const std::string segment = clients::encode_path_segment(*agent);
  auto model = clients::post_cell_proxy(base, *token, "/me/agents/" + segment + "/local-model",
                                        json{{"catalog_model_id", *catalog_model_id}, {"host_id", *host_id}},
                                        "local model");
  if (!model) return std::unexpected(common::local_ai_error_message(model.error()));
  auto model_ref = clients::string_member(*model, "model_ref");
  // Checked before the settings are touched, so an answer without a usable reference cannot leave
  // the agent pointing at an unnamed model.
  if (!model_ref || model_ref->empty()) {
    return std::unexpected(foundation::native_text("native.local_ai.model_unnamed",
                                                   "Quelby didn\xE2\x80\x99t say which model it set up. Try again."));
  }
  auto request = bearer_request("PATCH", std::string(base) + "/v1/cells/proxy/me/ai-settings/agent/" + segment, *token);
  request.body = clients::compact_json(
      json{{"main", {{"framework", "open"}, {"model_ref", *model_ref}}}, {"approve_material_changes", true}});
  request.json_body = true;
  auto settings = clients::send_agent_request(request, "AI settings");
  if (!settings) return std::unexpected(common::local_ai_error_message(settings.error()));
  // Dumping the name as JSON adds the quotes and escapes, so the answer is a JSON string and not
  // bare text. Without a name a general phrase takes its place, because the setup itself has
  // succeeded by now.
  if (auto name = clients::string_member(*model, "name")) return json(*name).dump();
  return json(foundation::native_text("native.local_ai.the_model", "The model")).dump();
}

}  // namespace quelby::agents
