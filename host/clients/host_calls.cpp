/*
 * Sends GET requests with a bearer token to the coordinator and turns each answer into a value or
 * an error text. The request functions share one path: bearer_get sends, the caller maps the
 * statuses it treats specially and then every other one outside 200-299, and decode_json_body
 * parses what is left. The readers below them take JSON that is already parsed, send nothing, and
 * treat a member of the wrong type as absent, so an odd answer loses a detail instead of failing
 * whole. No state is kept here between calls.
 */
#include "host/clients/host_calls.hpp"

#include <boost/url/parse.hpp>
#include <cmath>
#include <limits>

#include "host/clients/api_error.hpp"
#include "host/clients/json_text.hpp"
#include "host/clients/url_text.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::clients {

namespace {

// Largest place count taken as real: 1024 is kept, while 1025 makes the member absent rather than
// being lowered to the limit.
constexpr std::uint64_t max_place_count = 1024;
constexpr std::size_t max_reason_chars = 300;

// True only for a JSON true: a missing member, null, 1 or "true" all read as false, so a
// permission is never granted by a loosely typed answer.
bool flag(const nlohmann::json& object, std::string_view key) {
  const auto* value = json_member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Matches by exact bytes, with no trimming or case folding: "ON" does not match "on". A word
// outside the list comes back as absent, so callers only ever hold words they listed.
std::optional<std::string> exact_word(const nlohmann::json& object, std::string_view key,
                                      std::initializer_list<std::string_view> words) {
  const auto* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  for (auto word : words)
    if (text == word) return text;
  return std::nullopt;
}

std::optional<std::uint64_t> count_at_most(const nlohmann::json& object, std::string_view key, std::uint64_t max) {
  const auto* value = json_member(object, key);
  // The parser stores a whole number without a sign as unsigned, so this check turns away -1, 3.5
  // and "3" before get could convert them.
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  auto n = value->get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

// Only a failure to send is an error here. A 401 or 500 comes back as an ordinary answer, so each
// caller must check the status before it reads the body.
std::expected<HttpAnswer, std::string> bearer_get(const std::string& url, std::string_view token, std::string_view label) {
  HttpRequest request;
  request.url = url;
  request.bearer = std::string(token);
  auto answer = coordinator_client().send(request);
  if (!answer) return std::unexpected(foundation::transport_error(label, answer.error()));
  return std::move(*answer);
}

std::expected<nlohmann::json, std::string> decode_json_body(const HttpAnswer& answer) {
  auto value = read_whole_json(answer.body);
  // The reader's message gives the kind and place of the error, not the body, so this text can be
  // shown without exposing what the answer held.
  if (!value) return std::unexpected("error decoding response body: " + value.error());
  return value;
}

std::string status_text(std::string_view label, std::uint16_t status) {
  return foundation::http_status_error(label, status, "");
}

std::string signed_out_session_text() { return signed_out_text(); }

std::expected<nlohmann::json, std::string> get_me(std::string_view base, std::string_view token) {
  auto answer = bearer_get(std::string(base) + "/me", token, "reach coordinator");
  if (!answer) return std::unexpected(answer.error());
  // Must stay exactly this text, without a tag: verified_session_token compares against it to tell
  // a refused session from any other failure.
  if (answer->status == 401) return std::unexpected(std::string(session_not_accepted_text));
  if (answer->status < 200 || answer->status > 299) return std::unexpected(status_text("/me", answer->status));
  return decode_json_body(*answer);
}

// Only a missing or non-string host_id drops the element; any other bad member just leaves its own
// field empty or false.
std::optional<AccountHost> read_account_host(const nlohmann::json& element) {
  const auto* id = json_member(element, "host_id");
  if (!id || !id->is_string()) return std::nullopt;
  AccountHost host;
  host.host_id = id->get<std::string>();
  host.sharing_scope = exact_word(element, "sharing_scope", {"workspace", "me"});
  // The permission counts only next to a recognised scope: "everyone" with can_change_sharing true
  // gives no scope and false.
  host.can_change_sharing = host.sharing_scope && flag(element, "can_change_sharing");
  host.ownership = exact_word(element, "ownership", {"person", "workspace"});
  // The state word decides whether the record exists at all. Without "on", "off" or "paused" the
  // other take-turns members are not read, even when they are present and valid.
  if (auto state = exact_word(element, "take_turns_state", {"on", "off", "paused"})) {
    HostTakeTurns turns;
    turns.state = *state;
    turns.available = flag(element, "take_turns_available");
    turns.can_change = flag(element, "can_change_take_turns");
    turns.waiting_for_host = flag(element, "take_turns_waiting_for_host");
    // A reason of nothing but white space is absent. The cut is made by Unicode scalars, not
    // bytes, so a multi-byte character is never split.
    if (auto reason = trimmed_member(element, "take_turns_unavailable_reason"))
      turns.unavailable_reason = std::string(foundation::first_scalars(*reason, max_reason_chars));
    turns.free_places = count_at_most(element, "free_places", max_place_count);
    turns.running_places = count_at_most(element, "running_places", max_place_count);
    turns.placed_agents = count_at_most(element, "placed_agents", max_place_count);
    host.take_turns = std::move(turns);
  }
  return host;
}

std::expected<std::vector<AccountHost>, std::string> list_hosts(std::string_view base, std::string_view token) {
  auto answer = bearer_get(std::string(base) + "/me/hosts", token, "list hosts");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 401) return std::unexpected(signed_out_session_text());
  if (answer->status < 200 || answer->status > 299) return std::unexpected(status_text("/me/hosts", answer->status));
  auto document = decode_json_body(*answer);
  if (!document) return std::unexpected(document.error());
  std::vector<AccountHost> hosts;
  // A missing "hosts" member, or one that is not an array, gives an empty list and no error.
  // Callers therefore cannot tell it from an account without hosts.
  if (const auto* list = json_member(*document, "hosts"); list && list->is_array())
    for (const auto& element : *list)
      if (auto host = read_account_host(element)) hosts.push_back(std::move(*host));
  return hosts;
}

// Keeps the order of list_hosts and passes its errors on unchanged. Duplicates are not removed.
std::expected<std::vector<std::string>, std::string> list_account_hosts(std::string_view base, std::string_view token) {
  auto hosts = list_hosts(base, token);
  if (!hosts) return std::unexpected(hosts.error());
  std::vector<std::string> ids;
  for (auto& host : *hosts) ids.push_back(std::move(host.host_id));
  return ids;
}

std::expected<nlohmann::json, std::string> fetch_host_detail(std::string_view base, std::string_view token,
                                                             std::string_view host_id) {
  // Encoding keeps the identifier inside one path step: "../me" becomes "..%2Fme" and cannot reach
  // another route. The error text below carries the encoded form too.
  std::string segment = encode_path_segment(host_id);
  auto answer = bearer_get(std::string(base) + "/fleet/hosts/" + segment, token, "host detail");
  if (!answer) return std::unexpected(answer.error());
  // Tested before the general range check, which would otherwise turn a missing host into a tagged
  // status text that callers could not match as "gone".
  if (answer->status == 404) return std::unexpected(std::string(host_gone_text));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(status_text("/fleet/hosts/" + segment, answer->status));
  return decode_json_body(*answer);
}

std::expected<nlohmann::json, std::string> cell_hosting_eligibility(std::string_view base, std::string_view token,
                                                                    std::string_view host_id) {
  std::string url = std::string(base) + "/me/cell-hosting/eligibility";
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("bad coordinator url: " + parsed.error().message());
  // A URL that already has a query is extended with "&", a plain one with "?". The parsed value is
  // a view into url, so it must not be used after this append, which may move the buffer.
  url += (parsed->has_query() ? "&host_id=" : "?host_id=") + form_encode(host_id);
  auto answer = bearer_get(url, token, "check Vizavuru Dizo eligibility");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 401) return std::unexpected(signed_out_session_text());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(status_text("/me/cell-hosting/eligibility", answer->status));
  auto document = decode_json_body(*answer);
  if (!document) return std::unexpected(document.error());
  // Valid JSON such as [] or null is refused here, so a caller that gets a value may rely on it
  // being an object.
  if (!document->is_object()) return std::unexpected("error decoding response body: the eligibility answer is not an object");
  return document;
}

std::optional<std::string> verified_session_token(std::string_view base) {
  auto token = stored_session_token(base);
  if (!token) return std::nullopt;
  auto me = get_me(base, *token);
  // Only a 401 withholds the token. A network failure, a 500 or an undecodable body still returns
  // it, so a coordinator outage does not look like a sign-out.
  if (!me && me.error() == session_not_accepted_text) return std::nullopt;
  return token;
}

bool check_host_key(std::string_view, std::string_view, std::uint32_t) { return false; }

// Revoked needs the strongest evidence: a 401 whose "detail" is exactly the expected sentence. Any
// other 401, including one whose body is not JSON, is unknown, as is a 500. A 403 counts as
// accepted.
HostKeyAnswer host_key_status(std::uint16_t status, std::string_view body) {
  if (status != 401) {
    if (status == 403 || (status >= 200 && status <= 299)) return HostKeyAnswer::accepted;
    return HostKeyAnswer::unknown;
  }
  auto document = json_or_null(body);
  const auto* detail = json_member(document, "detail");
  if (detail && detail->is_string() && *detail == "invalid or missing credentials") return HostKeyAnswer::revoked;
  return HostKeyAnswer::unknown;
}

HostSummary host_summary(std::string_view host_id, const nlohmann::json& detail) {
  HostSummary summary;
  summary.host_id = std::string(host_id);
  // A missing or blank label falls back to the identifier, so the label is empty only if the
  // identifier is.
  summary.label = trimmed_member(detail, "label").value_or(std::string(host_id));
  summary.host_native_agent = trimmed_member(detail, "host_native_agent");
  // The lookup by JSON pointer throws on a value that is not an object, hence this guard. When the
  // path is missing it gives null, which the array check then skips.
  if (detail.is_object()) {
    auto profiles = detail.value(nlohmann::json::json_pointer("/capabilities/guest_profiles"), nlohmann::json());
    if (profiles.is_array())
      for (const auto& profile : profiles) {
        const auto* kind = json_member(profile, "guest_profile");
        const auto* installed = json_member(profile, "installed");
        const auto* qualified = json_member(profile, "qualified");
        // Comparing with JSON true is strict, so a "qualified" of 1 does not count. One matching
        // profile is enough.
        if (kind && kind->is_string() && *kind == "host-native" && installed && *installed == true && qualified &&
            *qualified == true) {
          summary.host_native_ready = true;
          break;
        }
      }
  }
  return summary;
}

// Without an unsigned capacity and an object of taken slots there is no result. Example: capacity
// 4, slots "1" and "255", memory_room 2 gives in_use 1, three seats left, free 2 and memory_short
// true.
std::optional<HostCapacity> host_capacity(const nlohmann::json& detail) {
  const auto* uses_seats = json_member(detail, "placement_uses_seats");
  bool seats = uses_seats && *uses_seats == true;
  // The seats flag picks the one member that is read. If that member is missing, the other is not
  // tried.
  const auto* capacity = json_member(detail, seats ? "placement_capacity" : "slot_capacity");
  if (!capacity || !capacity->is_number_unsigned()) return std::nullopt;
  const auto* taken = json_member(detail, "slots_taken");
  if (!taken || !taken->is_object()) return std::nullopt;
  HostCapacity view;
  view.capacity = capacity->get<std::uint64_t>();
  for (const auto& [name, value] : taken->items()) {
    (void)value;
    // Slots are counted by key alone, whatever their value; key "255" is left out.
    if (name != "255") ++view.in_use;
  }
  std::optional<std::uint64_t> memory_room;
  if (const auto* room = json_member(detail, "memory_room"); room && room->is_number()) {
    double value = room->get<double>();
    // Converting a double outside the target's range is undefined, so both ends are clamped before
    // the cast: -3.5 becomes 0 and a huge value the maximum. In between the fraction is dropped,
    // so 2.9 gives 2.
    if (std::isnan(value) || value <= 0)
      memory_room = 0;
    else if (value >= 18446744073709551615.0)
      memory_room = std::numeric_limits<std::uint64_t>::max();
    else
      memory_room = static_cast<std::uint64_t>(value);
  }
  // Guards the unsigned subtraction: with capacity 2 and 3 in use it gives 0 instead of wrapping
  // to a huge number.
  std::uint64_t seats_left = view.capacity > view.in_use ? view.capacity - view.in_use : 0;
  view.free = memory_room ? std::min(seats_left, *memory_room) : seats_left;
  view.memory_short = memory_room && *memory_room < seats_left;
  // The host-native agent adds to the agents but not to in_use, so it takes no seat from free.
  view.agents = view.in_use + (trimmed_member(detail, "host_native_agent") ? 1 : 0);
  const auto* turns_state = json_member(detail, "take_turns_state");
  // Any non-empty state other than "off" passes, "paused" included, but only with seats in use and
  // the availability flag true.
  view.turns = turns_state && turns_state->is_string() && !turns_state->get_ref<const std::string&>().empty() &&
               *turns_state != "off" && flag(detail, "take_turns_available") && seats;
  return view;
}

PrivateNetworkState parse_private_network_state(const nlohmann::json& answer) {
  PrivateNetworkState state;
  state.state = exact_word(answer, "state", {"provisioning", "unavailable", "ready"}).value_or("unknown");
  // Kept as sent, so an empty backend stays distinct from a missing one.
  if (const auto* backend = json_member(answer, "backend"); backend && backend->is_string())
    state.backend = backend->get<std::string>();
  if (const auto* retry = json_member(answer, "retry_after_s"); retry && retry->is_number_unsigned())
    state.retry_after_s = retry->get<std::uint64_t>();
  return state;
}

}  // namespace quelby::clients
