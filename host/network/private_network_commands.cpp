/*
 * Reports the account's private network state from the coordinator, and clears an old private
 * network from this computer through an elevated run. Clearing first establishes which host
 * registration is current, refuses if the network belongs to it, and only then claims a
 * process-wide flag and starts the run. Both operations return text on success and an error
 * message for the owner on failure. A successful clearing, or having nothing to clear, returns the
 * text "null".
 */
#include "host/network/private_network_commands.hpp"

#include <atomic>

#include "host/clients/coordinator.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/views.hpp"
#include "host/common/company_setup.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/service/host_config.hpp"
#include "host/service/network_enrollment_state.hpp"

namespace quelby::network {

namespace code = foundation::host_error_code;

// Needs a stored session for this base and sends nothing without one. The answer's JSON is parsed
// into a record and rendered again as a view, so callers don't receive the coordinator's raw body.
std::expected<std::string, std::string> private_network_state(std::string_view base) {
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(sign_in_first_error());
  clients::HttpRequest request;
  request.url = std::string(base) + "/me/private-network";
  request.bearer = *token;
  auto answer = clients::coordinator_client().send(request);
  if (!answer) return std::unexpected(foundation::transport_error("check the private network", answer.error()));
  // Tested before the general range check, which would otherwise turn an ended session into a
  // plain HTTP status error.
  if (answer->status == 401) {
    return std::unexpected(clients::signed_out_text());
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(foundation::http_status_error("/me/private-network", answer->status, ""));
  }
  auto document = clients::decode_json_body(*answer);
  if (!document) return std::unexpected(document.error());
  return clients::private_network_state_view(clients::parse_private_network_state(*document));
}

// The overlay member is not filled here, because overlay_confirmed_by_coordinator() completes its
// own defaults.
ClearPrivateNetworkDeps ClearPrivateNetworkDeps::with_defaults(ClearPrivateNetworkDeps given) {
  if (!given.base_url) given.base_url = [] { return clients::default_service_url(); };
  if (!given.reported_host_id) given.reported_host_id = [] { return network::reported_host_id(); };
  if (!given.configured_host_id) given.configured_host_id = [] { return service::configured_host_id(); };
  if (!given.run_clear_elevated) given.run_clear_elevated = [] { return service::run_clear_private_network_elevated(); };
  return given;
}

namespace {

// One elevated clearing at a time: a second request while the administrator prompt or the
// clearing runs is refused instead of stacking prompts.
std::atomic<bool>& clearing_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Turns the way the elevated run ended into a message for the owner. Completed gives an empty
// string, but the caller handles that kind before it gets here.
std::string clear_outcome_error(const service::ElevatedRunResult& result) {
  using Kind = service::ElevatedRunResult::Kind;
  switch (result.kind) {
    case Kind::completed: return {};
    case Kind::declined:
      return foundation::native_text(
          "native.private_network.clear_no_approval_windows",
          "Windows didn't get an administrator's approval, so the old private network is still here.");
    // Localized whole, so that a right-to-left sentence isolates the English cause and the log's path.
    case Kind::launch_failed:
      return foundation::localized_text(foundation::NativeError::coded(
          "native.private_network.clear_launch_failed_windows",
          "Couldn't ask Windows for an administrator's approval ({error}).",
          {{"error", foundation::NativeError::plain(result.text)}}));
    case Kind::exited:
      // The exit code is shown as a signed 32-bit number, so 0xFFFFFFFF reads as -1.
      return foundation::localized_text(foundation::NativeError::coded(
          "native.private_network.clear_stopped_windows",
          "Clearing the old private network stopped (exit code {code}). Details: {log}.",
          {{"code", foundation::NativeError::plain(std::to_string(static_cast<std::int32_t>(result.exit_code)))},
           {"log", foundation::NativeError::plain(result.log_path.string())}}));
    case Kind::end_unknown:
      // The run may have cleared the network or not: said as not known, with why, and what the owner
      // can do. Localized whole, so that a right-to-left sentence isolates the English details.
      return foundation::localized_text(foundation::NativeError::coded(
          "native.linux_uninstall.clear_stopped_unknown",
          "Couldn't tell whether clearing the old private network finished. If the old private network is still "
          "here, clear it again. Details: {command}.",
          {{"command", foundation::NativeError::plain(service::elevated_end_details(result))}}));
  }
  // Reached only if kind holds a value outside the listed cases.
  return {};
}

}  // namespace

// The order matters: the refusals that need no approval come first, so the administrator prompt
// appears only when the network is really going to be cleared.
std::expected<std::string, std::string> clear_old_private_network(const ClearPrivateNetworkDeps& given) {
  // Checked before the files are read or the daemon is asked, so nothing new starts while the app
  // is being removed.
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  const ClearPrivateNetworkDeps deps = ClearPrivateNetworkDeps::with_defaults(given);
  const records::PrivateNetworkStatus status = private_network_runtime_status();
  if (!status.configured) return std::string("null");

  // The network is kept when it belongs to the current registration. Clearing removes it for
  // good, so it needs a clear answer: the host daemon's, or, when the daemon cannot be asked, the
  // registration this account configured. With neither, nothing is removed.
  std::optional<std::string> host_id;
  if (auto reported = deps.reported_host_id()) {
    host_id = *reported;
  } else {
    // The configured registration is only a fallback; when the daemon answers, its answer decides
    // even if the configuration says otherwise.
    host_id = deps.configured_host_id();
    if (!host_id) {
      return std::unexpected(foundation::native_text("native.service.not_running",
                                                     "Quelby Host’s background service isn’t running. Try again in a moment."));
    }
  }
  // An empty id can get here only from the daemon's answer, since the fallback above returns when
  // it has none. Clearing then goes ahead without the ownership check.
  if (host_id) {
    const std::string base = deps.base_url();
    // False also covers a missing session, a failed request and an enrollment that isn't pending,
    // so it is passed on as one input to the enrollment check and does not decide alone.
    const bool confirmed =
        overlay_confirmed_by_coordinator(base, *host_id, status, clients::stored_session_token(base), deps.overlay);
    // status.configured is always true at this point, because the unconfigured case returned
    // earlier.
    if (service::network_enrollment_complete(*host_id, status.configured, confirmed)) {
      return std::unexpected(foundation::native_text(
          "native.private_network.belongs_to_this_registration",
          "This private network belongs to this computer’s current registration, so Quelby Host keeps it."));
    }
  }

  bool idle = false;
  // Test and set happen in one step, so of two simultaneous calls only one gets through. The flag
  // is claimed after the refusals above, so none of those returns has to release it.
  if (!clearing_running().compare_exchange_strong(idle, true)) {
    return std::unexpected(foundation::native_text("native.private_network.clear_already_running",
                                                   "The old private network is already being cleared."));
  }
  service::ElevatedRunResult result;
  try {
    result = deps.run_clear_elevated();
  } catch (const std::exception& error) {
    // Without this release, a run that threw would leave later calls refused until the process
    // restarts.
    clearing_running().store(false);
    return std::unexpected(std::string(error.what()));
  }
  // Released before the result is examined, so the owner can try again after a declined prompt or
  // a failed run.
  clearing_running().store(false);
  if (result.kind == service::ElevatedRunResult::Kind::completed) return std::string("null");
  return std::unexpected(clear_outcome_error(result));
}

}  // namespace quelby::network
