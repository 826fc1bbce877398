/*
 * Asks for this computer's removal, or for the state of such a request, and sorts whatever comes
 * back into one of a fixed set of answer types. The request goes either straight to the
 * coordinator with the host's key or through the daemon, which wraps the coordinator's status and
 * body in an answer of its own. Both ways meet in uninstall_request_answer, the daemon's after
 * unwrapping. The route is handed along because it decides how far the coordinator's wording may
 * be shown. In both, a given reason makes the request a POST.
 */
#include "host/clients/uninstall_request.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "host/clients/api_error.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/url_text.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::clients {

namespace {

constexpr std::size_t max_detail_chars = 300;

std::string unavailable_text() {
  return foundation::native_text("native.uninstall_request.unavailable",
                                 "Quelby couldn't take a request to remove this computer. Try again later, or ask an "
                                 "Admin to remove it in Quelby Console.");
}

// "detail" when a string, else the "message" of an object "detail".
std::optional<std::string> detail_text(const nlohmann::json& document) {
  const auto* detail = json_member(document, "detail");
  if (!detail) return std::nullopt;
  if (detail->is_string()) return detail->get<std::string>();
  if (const auto* message = json_member(*detail, "message"); message && message->is_string())
    return message->get<std::string>();
  return std::nullopt;
}

// Checks the form of the saved registration, not whether the coordinator knows it. The id is
// "host_" plus at least one character, hence the minimum of 6.
bool is_registration_usable(std::string_view host_id, std::string_view key) {
  if (host_id.size() < 6 || !host_id.starts_with("host_")) return false;
  bool id_chars = std::all_of(host_id.begin(), host_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!id_chars) return false;
  // The key has to be the id, a dot and at least one more character: for "host_a", "host_a.x"
  // passes and "host_a." with its 7 characters does not. The size test comes first and keeps the
  // index of the dot in range.
  if (key.size() <= host_id.size() + 1 || !key.starts_with(host_id) || key[host_id.size()] != '.') return false;
  // The key goes into a header line.
  return std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string reason_body(const std::string& reason) { return compact_json(nlohmann::json{{"reason", reason}}); }

// The coordinator's message for the owner in its refusal, bounded; none when it has none. Passed on
// by the daemon, it is quoted as such.
std::optional<std::string> coordinator_detail_message(std::string_view body, UninstallAnswerRoute route) {
  // The detail text serves as a gate here: when it is absent or blank there is no message, even if
  // api_error_message could find one. What is returned comes from api_error_message, not from the
  // detail itself.
  auto document = json_or_null(body);
  auto detail = detail_text(document);
  if (!detail || trim_text(*detail).empty()) return std::nullopt;
  auto message = api_error_message(document);
  if (!message) return std::nullopt;
  if (route == UninstallAnswerRoute::through_daemon) return foundation::shown_relayed_answer_text(*message);
  return foundation::cut_redacted(*message, max_detail_chars, false);
}

// An error here means the daemon gave no answer at all; any answer, whatever its status, goes on
// to be unwrapped.
UninstallRequestAnswer from_daemon(const DaemonResult& answer) {
  if (!answer) return UninstallFailed{answer.error()};
  return uninstall_request_unavailable(answer->status, answer->body);
}

}  // namespace

// The order of the branches matters: 409 is first tried as the special company case and otherwise
// falls through to the general refusals. Statuses that no branch takes end in the last return.
UninstallRequestAnswer uninstall_request_answer(std::uint16_t status, std::string_view body,
                                                UninstallAnswerRoute route) {
  auto document = json_or_null(body);
  if (status >= 200 && status <= 299) {
    const auto* state = json_member(document, "state");
    if (state && state->is_string()) {
      const auto& word = state->get_ref<const std::string&>();
      // The comparison is exact, so a new or differently cased word counts as unreadable, as does
      // a success whose body has no state.
      if (word == "approved" || word == "declined" || word == "pending" || word == "none") {
        UninstallAnswered answered{word, std::nullopt};
        // An empty or non-string value is treated like a missing one, so a decommission_state that
        // is set is never empty.
        if (const auto* decommission = json_member(document, "decommission_state");
            decommission && decommission->is_string() && !decommission->get_ref<const std::string&>().empty())
          answered.decommission_state = decommission->get<std::string>();
        return answered;
      }
    }
    return UninstallFailed{foundation::native_text("native.uninstall_request.unreadable",
                                                   "Quelby sent an answer this app doesn't understand")};
  }
  if (status == 401) {
    // A 401 alone doesn't prove that the key was revoked; the body has to bear it out too.
    // Otherwise the owner is told that Quelby couldn't be reached, and the registration isn't
    // reported as revoked.
    if (host_key_status(status, body) == HostKeyAnswer::revoked) return UninstallHostKeyRevoked{};
    return UninstallFailed{foundation::native_text("native.uninstall_request.unreachable", "Quelby couldn't be reached")};
  }
  if (status == 409) {
    const auto* detail = json_member(document, "detail");
    const auto* code = detail ? json_member(*detail, "code") : nullptr;
    if (code && code->is_string() && *code == "not_a_company_computer") {
      // Passed on by the daemon, the code is what is taken: the Host says it in its own words.
      auto message = route == UninstallAnswerRoute::coordinator ? coordinator_detail_message(body, route) : std::nullopt;
      return UninstallNotCompanyComputer{
          message ? *message
                  : foundation::native_text("native.uninstall_request.not_company_computer",
                                            "This computer isn't a company computer. Remove it from Quelby Host while "
                                            "signed in.")};
    }
  }
  // A 409 gets here when its code is missing or is another one than not_a_company_computer.
  if (status == 403 || status == 404 || status == 409 || status == 422) {
    auto detail = detail_text(document);
    std::string trimmed = detail ? trim_text(*detail) : std::string();
    std::string cut = foundation::cut_redacted(trimmed, max_detail_chars, false);
    // The coordinator's generic texts are never shown to the owner.
    if (trimmed.empty() || cut == "unknown host" || cut == "Not Found") return UninstallUnavailable{unavailable_text()};
    // The coordinator's own message is preferred; the general text steps in when there is none to
    // quote.
    return UninstallUnavailable{coordinator_detail_message(body, route).value_or(unavailable_text())};
  }
  // Server errors and other unlisted statuses end here: 500 gives "Quelby answered 500" with the
  // text above. The body isn't quoted.
  return UninstallFailed{foundation::fill_placeholders(
      foundation::native_text("native.uninstall_request.answered", "Quelby answered {status}"),
      {{"status", std::to_string(status)}})};
}

// Takes every answer of the daemon, not just refusals. With 200 the daemon has passed something
// on, and the coordinator's real status is inside; any other status is the daemon's own.
UninstallRequestAnswer uninstall_request_unavailable(std::uint16_t status, std::string_view body) {
  auto document = json_or_null(body);
  if (status == 200) {
    const auto* upstream_status = json_member(document, "upstream_status");
    const auto* upstream_body = json_member(document, "upstream_body");
    // The bound is checked before the cast to 16 bits, where 65936 would otherwise wrap round to
    // 400. Negative and fractional numbers are turned away by the unsigned test. The body is a
    // string holding the coordinator's text, which is parsed again as a document of its own.
    if (upstream_status && upstream_status->is_number_unsigned() && upstream_status->get<std::uint64_t>() <= 65535 &&
        upstream_body && upstream_body->is_string())
      return uninstall_request_answer(static_cast<std::uint16_t>(upstream_status->get<std::uint64_t>()),
                                      upstream_body->get_ref<const std::string&>(), UninstallAnswerRoute::through_daemon);
    return UninstallFailed{foundation::daemon_status_error("uninstall-request", status, body)};
  }
  // These come from the daemon itself, so the general text is used and the body is not quoted.
  if (status == 403 || status == 409) return UninstallUnavailable{unavailable_text()};
  return UninstallFailed{foundation::daemon_status_error("uninstall-request", status, body)};
}

UninstallRequestAnswer request_host_uninstall(std::string_view base, std::string_view host_id,
                                              std::string_view api_key, const std::optional<std::string>& reason) {
  // Checked before anything is sent, so an incomplete registration causes no request and is
  // reported as unavailable, not as a failure.
  if (!is_registration_usable(host_id, api_key))
    return UninstallUnavailable{foundation::native_text(
        "native.uninstall_request.registration_incomplete",
        "This Mac's saved registration is incomplete, so it can't ask to be removed.")};
  HttpRequest request;
  // A slash is added after base, so base should come without one at its end.
  request.url = std::string(base) + "/fleet/hosts/" + encode_path_segment(host_id) + "/uninstall-request";
  request.bearer = std::string(api_key);
  request.timeout = direct_uninstall_request_limit;
  // An empty string still counts as a reason and is sent; just an absent one leaves method and
  // body at their defaults.
  if (reason) {
    request.method = "POST";
    request.body = reason_body(*reason);
    request.json_body = true;
  }
  auto answer = coordinator_client().send(request);
  if (!answer) return UninstallFailed{"uninstall request: " + answer.error().description};
  return uninstall_request_answer(answer->status, foundation::utf8_lossy(answer->body));
}

UninstallRequestAnswer request_uninstall_via_service(const std::optional<std::string>& reason) {
  if (reason) return from_daemon(daemon_request("POST", "/uninstall-request", reason_body(*reason)));
  return from_daemon(daemon_request("GET", "/uninstall-request"));
}

// The outer optional is empty when daemon_request_within yields nothing. A daemon error is still
// an answer and comes back as UninstallFailed, so callers have two cases to tell apart.
std::optional<UninstallRequestAnswer> request_uninstall_via_service_within(const std::optional<std::string>& reason,
                                                                           std::chrono::milliseconds limit) {
  auto answer = reason ? daemon_request_within("POST", "/uninstall-request", reason_body(*reason), limit)
                       : daemon_request_within("GET", "/uninstall-request", std::nullopt, limit);
  if (!answer) return std::nullopt;
  return from_daemon(*answer);
}

}  // namespace quelby::clients
