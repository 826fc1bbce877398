/*
 * Starts the removal of this computer at the coordinator and reports how far it has come. Both
 * commands first gather the service address, the session token and the daemon's host id through
 * session_and_host. The status command also finishes the work: once the coordinator says "done" or
 * no longer knows the host, it tells the daemon to drop the enrolment before it answers "done".
 */
#include "host/network/decommission.hpp"

#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/json_text.hpp"
#include "host/clients/url_text.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/records/answers.hpp"

namespace quelby::network {

namespace {

using nlohmann::json;
namespace code = foundation::host_error_code;

// Both commands need the owner's session and what the host daemon says of this computer.
struct SessionAndHost {
  std::string base;
  std::string token;
  // None: the host daemon answered that this computer has no host.
  std::optional<std::string> host_id;
};

// The session is checked before the daemon is asked, so a signed-out owner gets the sign-in error
// even when the daemon cannot be reached. A failed daemon call is an error here, while an answer
// without a host is a success with an empty host_id; the callers depend on that difference.
std::expected<SessionAndHost, std::string> session_and_host(const DecommissionDeps& deps) {
  SessionAndHost out;
  out.base = deps.base_url();
  auto token = clients::stored_session_token(out.base);
  if (!token) return std::unexpected(sign_in_first_error());
  out.token = std::move(*token);
  auto host_id = deps.reported_host_id();
  if (!host_id) return std::unexpected(host_id.error());
  out.host_id = std::move(*host_id);
  return out;
}

}  // namespace

// Fills only the functions left unset, so a caller can replace one and keep the other.
DecommissionDeps DecommissionDeps::with_defaults(DecommissionDeps given) {
  if (!given.base_url) given.base_url = [] { return clients::default_service_url(); };
  if (!given.reported_host_id) given.reported_host_id = [] { return network::reported_host_id(); };
  return given;
}

std::expected<std::string, std::string> decommission_start(bool delete_vms, const DecommissionDeps& given) {
  auto context = session_and_host(DecommissionDeps::with_defaults(given));
  if (!context) return std::unexpected(context.error());
  const auto& [base, token, host_id] = *context;
  if (!host_id) {
    return std::unexpected(foundation::native_text("native.host.not_enrolled", "this computer is not enrolled"));
  }

  clients::HttpRequest request;
  request.method = "POST";
  request.url = base + "/me/hosts/" + clients::encode_path_segment(*host_id) + "/decommission";
  request.bearer = token;
  request.body = json{{"delete_vms", delete_vms}}.dump();
  request.json_body = true;
  auto answer = clients::coordinator_client().send(request);
  if (!answer) return std::unexpected(foundation::transport_error("decommission", answer.error()));
  // Handled apart from the general status error below, because here it means that the host id is
  // not known to this account.
  if (answer->status == 404) return std::unexpected("This Mac's registration isn't part of the signed-in account.");
  if (answer->status == 401) {
    return std::unexpected(clients::signed_out_text());
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(foundation::http_status_error("decommission", answer->status, ""));
  }
  auto document = clients::decode_json_body(*answer);
  if (!document) return std::unexpected(document.error());
  // With the replace handler, invalid UTF-8 in the document becomes a replacement character; the
  // default handler would throw out of a function that reports errors by value.
  return document->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::string, std::string> decommission_status(const DecommissionDeps& given) {
  // "done" is only said on a clear answer: a host daemon that reports no host. One that cannot be
  // asked leaves the decommissioning unchecked, and the interface must not take it as finished.
  auto context = session_and_host(DecommissionDeps::with_defaults(given));
  if (!context) return std::unexpected(context.error());
  const auto& [base, token, host_id] = *context;
  if (!host_id) return records::string_to_json("done");

  std::string state;
  if (auto detail = clients::fetch_host_detail(base, token, *host_id); detail) {
    const json* value = clients::json_member(*detail, "decommission_state");
    // A missing, null or non-string state reads as "none", so the interface always gets a string.
    state = value && value->is_string() ? value->get<std::string>() : "none";
  } else if (detail.error() == clients::host_gone_text) {
    // A host the coordinator no longer has is taken as fully removed. Other failures are passed
    // on, since they say nothing about the progress.
    state = "done";
  } else {
    return std::unexpected(detail.error());
  }
  if (state == "done") {
    // This must succeed before "done" is returned. If the daemon refuses, the caller gets an error
    // instead and can ask again, which repeats the request.
    auto answer = clients::daemon_request("POST", "/unenrollment", std::string());
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) return std::unexpected(foundation::daemon_status_error("unenrollment", answer->status, answer->body));
  }
  return records::string_to_json(state);
}

}  // namespace quelby::network
