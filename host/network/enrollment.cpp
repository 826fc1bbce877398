/*
 * Enrols this computer with the owner's workspace and then attaches it to the private network.
 * enroll_host_with_coordinator asks the daemon for an existing host id, lets judge_existing_host
 * decide whether to keep it, and otherwise calls register_host. Both ways can lead to
 * enroll_private_network, which ends in completion, a deferral or an error. The stored network
 * enrolment state links separate runs: it is written as incomplete before the risky steps and as
 * complete only after the daemon has accepted the network, so an interrupted run can be taken up
 * again.
 */
#include "host/network/enrollment.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "host/clients/coordinator.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/json_text.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/clients/url_text.hpp"
#include "host/common/company_setup.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/machine_identity.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/network/private_network.hpp"
#include "host/network/reported_host.hpp"
#include "host/records/enrollment.hpp"
#include "host/service/host_config.hpp"
#include "host/service/network_enrollment_state.hpp"
#include "platform/bounded_log.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::network {

namespace {

using nlohmann::json;
namespace code = foundation::host_error_code;

// An error body is shown to the owner; a coordinator that sends more than this is cut.
constexpr std::size_t max_error_body_chars = 2000;

// The daemon's host id goes into a log line; control characters would let it forge lines.
std::string printable(std::string_view text) {
  // The replacement is one for one: "a", a line break and "b" become "a?b". The cast is needed
  // because char may be signed, and bytes from 0x80 up would then be negative and count as control
  // characters, which would spoil UTF-8 text.
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

std::string trimmed_body(std::string_view body) {
  // White space is trimmed before the cut, so padding does not use up the limit.
  return foundation::cut_redacted(foundation::trim_unicode_white_space(body), max_error_body_chars, false);
}

// Stores the network enrolment state of one host, or answers the storing error.
std::expected<void, std::string> store_network_state(std::string_view host_id, bool complete,
                                                     std::optional<std::string_view> deferral) {
  auto state = service::load_network_enrollment_state();
  service::set_network_enrollment(state, host_id, complete, deferral);
  return service::store_network_enrollment_state(state);
}

std::string private_network_enrollment_url(std::string_view base, std::string_view host_id) {
  return std::string(base) + "/me/hosts/" + clients::encode_path_segment(host_id) + "/private-network-enrollment";
}

}  // namespace

// Reads only the number-of-seconds form of the header; a date gives none. " +120 " gives 120,
// while "-1", "1.5", "++5" and an empty value give none.
std::optional<std::uint64_t> retry_after_header_seconds(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // One control or non-ASCII byte anywhere refuses the whole value; a tab is let through because
    // it may surround the number.
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  auto first = value.find_first_not_of(" \t");
  // A value of blanks only must leave here, as the arithmetic below needs a real position. For "
  // 120 " the first is 1 and the last is 3, so three characters are kept.
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  // from_chars does not accept a plus sign, so one is removed first. A second one fails the digit
  // check.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Digits alone can still be too large: 18446744073709551616 is one more than 64 bits hold and
  // gives none instead of a wrapped number.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

// A success has two forms: an empty optional means the network is enrolled, and a filled one means
// the coordinator has put it off. Callers must check for the error first and then look inside.
std::expected<std::optional<common::NetworkDeferral>, std::string> enroll_private_network(
    std::string_view base, std::string_view token, std::string_view host_id, common::AppHandle&) {
  // A deferral recorded earlier stays until the enrolment completes.
  if (!service::network_enrollment_deferral(host_id)) {
    // Written before the request, so a run that breaks off later leaves the host recorded as
    // incomplete.
    if (auto stored = store_network_state(host_id, false, std::nullopt); !stored) return std::unexpected(stored.error());
  }

  auto answer = clients::coordinator_client().send(
      clients::bearer_empty_post(private_network_enrollment_url(base, host_id), std::string(token)));
  if (!answer) return std::unexpected(foundation::transport_error("private-network enrollment", answer.error()));
  const std::uint16_t status = answer->status;

  if (status == 503) {
    std::optional<std::uint64_t> header_seconds;
    if (auto header = answer->header("Retry-After")) header_seconds = retry_after_header_seconds(*header);
    auto deferral = common::private_network_setup_detail(503, answer->body);
    // A 503 counts as a deferral only if its body can be read as one; without that detail it is
    // reported as an outage.
    if (!deferral) {
      return std::unexpected(
          foundation::tag_host_error_str("private-network enrollment returned 503", code::private_network_down));
    }
    // The wait given in the body wins, and the header only fills the gap. With 30 in the body and
    // 120 in the header, 30 stays.
    if (!deferral->retry_after) deferral->retry_after = header_seconds;
    // Checked before the deferral is stored: a network that is still configured here makes this an
    // error for the owner to see, and no deferral is recorded for it.
    if (private_network_runtime_status().configured) {
      return std::unexpected(foundation::tag_host_error_str(
          "This computer still has a private network from an earlier setup, and your workspace’s private network "
          "isn’t ready yet.",
          code::private_network_leftover));
    }
    if (auto stored = store_network_state(host_id, false, deferral->state); !stored) {
      return std::unexpected(stored.error());
    }
    return deferral;
  }
  if (status == 401) return std::unexpected(clients::signed_out_text());
  if (status < 200 || status > 299) {
    // The tag is put together by hand because it carries the status after the code, so the text
    // ends in ":500]" for a 500.
    return std::unexpected("private-network enrollment returned " + std::to_string(status) + ": " +
                           trimmed_body(answer->body) + " [host_error:" + std::string(code::private_network_incomplete) +
                           ":" + std::to_string(status) + "]");
  }

  auto enrollment = records::read_network_enrollment(answer->body);
  if (!enrollment) {
    return std::unexpected(foundation::tag_host_error("private-network enrollment response: " + enrollment.error(),
                                                      code::private_network_incomplete));
  }
  // The backend is checked before the handover, so the daemon never receives an enrolment for a
  // network other than the one used here.
  if (enrollment->backend != private_network_backend) {
    return std::unexpected(foundation::native_text("native.private_network.backend_unsupported",
                                                   "The coordinator selected an unsupported private network."));
  }
  auto handed = clients::daemon_request("POST", "/private-network/enrollment", records::write_network_enrollment(*enrollment));
  if (!handed) return std::unexpected(handed.error());
  if (handed->status != 200) {
    // The daemon's reply may repeat what it was sent, so the credential is taken out before the
    // body becomes error text.
    return std::unexpected(foundation::daemon_status_error("private-network enrollment", handed->status,
                                                           foundation::without_secret(handed->body, enrollment->credential)));
  }
  // Completion is recorded only after the daemon's 200. The earlier failures return with the
  // incomplete state or the recorded deferral still in place.
  if (auto stored = store_network_state(host_id, true, std::nullopt); !stored) return std::unexpected(stored.error());
  return std::optional<common::NetworkDeferral>();
}

// Works on its own copy and fills only the empty functions, so a caller may supply any subset of
// them.
EnrollmentDeps EnrollmentDeps::with_defaults(EnrollmentDeps given) {
  if (!given.base_url) given.base_url = [] { return clients::default_service_url(); };
  if (!given.host_name) given.host_name = [] { return foundation::host_name(); };
  if (!given.machine_identity) given.machine_identity = [] { return foundation::machine_identity(); };
  if (!given.effective_host_profile) given.effective_host_profile = [] { return service::effective_host_profile(); };
  return given;
}

namespace {

// Carries the new id to the network step and the finished answer to the interface.
struct Registration {
  std::string host_id;
  json answer;
};

// Registers this computer as a new host of the account and hands its identity to the host daemon.
std::expected<Registration, std::string> register_host(const std::string& base, const std::string& token,
                                                       common::AppHandle& app, const EnrollmentDeps& deps) {
  // A computer without a fingerprint still registers; the field is then sent as null.
  const std::optional<std::string> fingerprint = deps.machine_identity();
  json body = {{"label", deps.host_name()},
               {"platform", std::string(build::platform_text)},
               {"fingerprint", fingerprint ? json(*fingerprint) : json()},
               {"vm_backend", "hyperv"},
               {"host_profile", deps.effective_host_profile()}};
  clients::HttpRequest request;
  request.method = "POST";
  request.url = base + "/me/hosts";
  request.bearer = token;
  // The computer's name may hold invalid UTF-8. The replace handler keeps dump from throwing on
  // it.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.json_body = true;
  auto answer = clients::coordinator_client().send(request);
  if (!answer) return std::unexpected(foundation::transport_error("enroll", answer.error()));
  const std::uint16_t status = answer->status;
  if (status == 409) return std::unexpected(common::host_registration_error(answer->body));
  if (status == 403) {
    // A 403 has two meanings here: a plain refusal, reported with its body, or a demand that the
    // owner confirm the session again. Only the second prepares the step-up and emits the event.
    if (!clients::is_step_up_required(403, answer->body)) {
      return std::unexpected(foundation::http_status_error("/me/hosts", 403, answer->body));
    }
    std::string text = clients::require_step_up(base);
    (void)app.emit(step_up_event, "null");
    // The run still ends with an error after the event; enrolment has to be started again once the
    // owner has confirmed.
    return std::unexpected(text);
  }
  if (status == 401) return std::unexpected(clients::signed_out_text());
  if (status < 200 || status > 299) return std::unexpected(foundation::http_status_error("/me/hosts", status, answer->body));

  auto document = clients::decode_json_body(*answer);
  if (!document) {
    return std::unexpected(foundation::transport_error(
        "/me/hosts response", foundation::HttpClientError{foundation::HttpFailureKind::decode, document.error()}));
  }
  // An empty identity would be recorded and handed over as if it were one, and one that is not a
  // single word would forge lines wherever it is shown (the diagnostics report's header).
  const json* host_id = clients::json_member(*document, "host_id");
  if (!host_id || !host_id->is_string() || host_id->get_ref<const std::string&>().empty()) {
    return std::unexpected("no host_id in response");
  }
  if (!service::is_host_id(host_id->get_ref<const std::string&>())) return std::unexpected("invalid host_id in response");
  const json* api_key = clients::json_member(*document, "api_key");
  if (!api_key || !api_key->is_string() || api_key->get_ref<const std::string&>().empty()) {
    return std::unexpected("no api_key in response");
  }

  Registration registration;
  registration.host_id = host_id->get<std::string>();
  // The new host is recorded as incomplete before the daemon learns of it. If this cannot be
  // stored, the run stops and the key is not handed over.
  if (auto stored = service::record_network_enrollment(registration.host_id, false); !stored) {
    return std::unexpected(stored.error());
  }
  // The host key travels to the host daemon only; it is never part of an answer or an error.
  json handover = {{"coordinator_url", base}, {"host_id", registration.host_id}, {"api_key", *api_key}};
  auto handed = clients::daemon_request("POST", "/enrollment", handover.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!handed) return std::unexpected(handed.error());
  if (handed->status != 200) {
    // As the request held the host key, it is removed from the daemon's reply before that is
    // shown.
    return std::unexpected(foundation::daemon_status_error(
        "enrollment", handed->status, foundation::without_secret(handed->body, api_key->get_ref<const std::string&>())));
  }

  // A member the coordinator left out becomes null, so the answer has the same keys each time.
  auto copied = [&](std::string_view key) {
    const json* value = clients::json_member(*document, key);
    return value ? *value : json();
  };
  registration.answer = {{"host_id", registration.host_id},
                         {"label", copied("label")},
                         {"platform", copied("platform")},
                         {"created", copied("created")},
                         {"private_network_backend", private_network_backend}};
  return registration;
}

// The two ways a run can go on; the cases that must stop it are returned as errors by
// judge_existing_host.
enum class ExistingHost { register_new, keep };

// Whether the enrolment the host daemon reports can be kept, or the run stops here.
std::expected<ExistingHost, std::string> judge_existing_host(const std::string& base, const std::string& token,
                                                             const std::string& host_id) {
  auto hosts = clients::list_account_hosts(base, token);
  // Without the list it is unknown whether the host belongs to this account, so the run stops
  // instead of registering the computer a second time.
  if (!hosts) {
    return std::unexpected(foundation::fill_placeholders(
        foundation::native_text("native.setup.enrollment_unverified", "could not verify the existing enrollment: {error}"),
        {{"error", hosts.error()}}));
  }
  const bool listed = std::find(hosts->begin(), hosts->end(), host_id) != hosts->end();
  // Stale means that the recorded enrolment is of no more use. A revoked state settles that at
  // once, and the key check below is then skipped.
  bool stale = clients::get_auth_state() == std::optional<std::string>("revoked");
  if (!stale && !listed) {
    // Reached only for a host this account does not list. If the check does not find it stale, it
    // still belongs to another workspace, and replacing it would cut that connection; the run
    // stops instead.
    stale = clients::check_host_key(base, host_id, 1);
    if (!stale) {
      std::cerr << "enroll: this computer is still registered as " << platform::outside_text(printable(host_id))
                << " in another workspace\n";
      return std::unexpected(
          foundation::tag_host_error_str("This computer is connected to another Quelby workspace.", code::foreign_registration));
    }
  }
  // Past this point the host is listed and not stale. A listed host with a revoked state, or an
  // unlisted stale one, is registered anew.
  if (hosts->empty() || !listed || stale) return ExistingHost::register_new;

  auto detail = clients::fetch_host_detail(base, token, host_id);
  if (!detail) return std::unexpected(detail.error());
  // Any non-empty text means a removal has begun, so neither keeping nor registering is right. A
  // missing, null or empty state goes on.
  if (const json* state = clients::json_member(*detail, "decommission_state");
      state && state->is_string() && !state->get_ref<const std::string&>().empty()) {
    return std::unexpected(foundation::tag_host_error(
        foundation::native_text("native.setup.mac_being_removed",
                                "This Mac is being removed from its workspace. Finish removing it before retrying setup."),
        code::removing));
  }
  const json* revoked = clients::json_member(*detail, "revoked");
  // Both false and 0 are accepted as not revoked. A missing, null or otherwise typed value does
  // not prove that the host is valid, so it leads to a new registration.
  const bool not_revoked = revoked && ((revoked->is_boolean() && !revoked->get<bool>()) ||
                                       (revoked->is_number() && revoked->get<double>() == 0.0));
  return not_revoked ? ExistingHost::keep : ExistingHost::register_new;
}

// The private network of a kept enrolment: nothing to do, a recorded deferral to answer, or
// enrolment to run.
std::expected<std::optional<common::NetworkDeferral>, std::string> kept_host_network(
    const std::string& base, const std::string& token, const std::string& host_id, bool attach_network,
    common::AppHandle& app) {
  const auto status = private_network_runtime_status();
  const bool confirmed = overlay_confirmed_by_coordinator(base, host_id, status, token);
  if (service::network_enrollment_complete(host_id, status.configured, confirmed)) {
    // The coordinator confirms the network although the stored state still says pending, as after
    // a run that broke off before its last write. The record is brought up to date here.
    if (confirmed && service::network_enrollment_pending(host_id)) {
      if (auto stored = service::record_network_enrollment(host_id, true); !stored) return std::unexpected(stored.error());
    }
    return std::optional<common::NetworkDeferral>();
  }
  auto deferral = service::network_enrollment_deferral(host_id);
  // Without attach_network, a known deferral is answered from the stored state alone, with the
  // other two fields empty. With it, or with no deferral on record, enrolment is tried again.
  if (deferral && !attach_network) return common::NetworkDeferral{*deferral, std::nullopt, std::nullopt};
  return enroll_private_network(base, token, host_id, app);
}

}  // namespace

// Runs the whole enrolment and can be repeated: a computer already enrolled is kept, and only what
// is left of its network setup is done.
std::expected<json, std::string> enroll_host_with_coordinator(const EnrollHostRequest& request, common::AppHandle& app,
                                                              const EnrollmentDeps& given) {
  // Comes first, so an app that is being removed does not register the computer again.
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  const EnrollmentDeps deps = EnrollmentDeps::with_defaults(given);
  const std::string base = deps.base_url();
  const auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(sign_in_first_error());
  // Follows the session check, so a call without a session leaves the poll state as it was.
  clients::reset_poll_state();

  std::optional<std::string> existing;
  if (auto info = clients::get_host_info(); info) {
    // An id that is missing, empty or not a string counts as no enrolment.
    if (const json* id = clients::json_member(*info, "host_id"); id && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      existing = id->get<std::string>();
    }
  }

  json answer;
  std::optional<common::NetworkDeferral> deferral;
  // This default stands when the daemon reported no host, as there is then nothing to judge.
  ExistingHost decision = ExistingHost::register_new;
  if (existing) {
    auto judged = judge_existing_host(base, *token, *existing);
    if (!judged) return std::unexpected(judged.error());
    decision = *judged;
  }
  if (decision == ExistingHost::keep) {
    auto network = kept_host_network(base, *token, *existing, request.attach_network, app);
    if (!network) return std::unexpected(network.error());
    deferral = *network;
    // "created" is false here because no host was added; a new registration passes on the
    // coordinator's own value.
    answer = {{"host_id", *existing}, {"created", false}, {"private_network_backend", private_network_backend}};
  } else {
    auto registration = register_host(base, *token, app, deps);
    if (!registration) return std::unexpected(registration.error());
    // Needs the id from the registration, so it cannot run earlier. If it fails, the registration
    // is not undone; a later run can find the host through the daemon and go on from there.
    auto network = enroll_private_network(base, *token, registration->host_id, app);
    if (!network) return std::unexpected(network.error());
    deferral = *network;
    answer = std::move(registration->answer);
  }
  // Added after the branches have joined, because each of them assigns the whole answer and would
  // overwrite members set before.
  common::add_deferred_network_status(answer, deferral);
  common::add_home_network_protection_status(answer, {}, {});
  return answer;
}

}  // namespace quelby::network
