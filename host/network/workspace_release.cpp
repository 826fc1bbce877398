/*
 * Both entry points refuse while the app is being removed, then make their calls and return JSON
 * text or an error text. The release request goes to the coordinator with this host's own id and
 * key, read through replaceable functions. The enrolment request goes through the local daemon
 * instead. Each raw answer passes through a shared helper that settles the state word, the
 * enrolment or the error.
 */
#include "host/network/workspace_release.hpp"

#include <algorithm>
#include <variant>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/uninstall_request.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/opener_commands.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/answers.hpp"
#include "host/service/host_config.hpp"

namespace quelby::network {

// Trims before cutting, so surrounding white space never uses up the limit. The present text is 77
// characters, well under 500, so it goes out whole.
std::string release_reason() {
  return std::string(
      foundation::first_scalars(foundation::trim_unicode_white_space(release_reason_text), max_release_reason_chars));
}

// Fills only the functions left empty, so a caller can replace one and keep the real ones for the
// rest.
WorkspaceReleaseDeps WorkspaceReleaseDeps::with_defaults(WorkspaceReleaseDeps given) {
  if (!given.base_url) given.base_url = [] { return clients::default_service_url(); };
  if (!given.configured_host_id) given.configured_host_id = [] { return service::configured_host_id(); };
  if (!given.configured_api_key) given.configured_api_key = [] { return service::configured_api_key(); };
  return given;
}

namespace {

// The last branch takes every alternative not named above it, so a new alternative of the answer
// type would compile and count as unsupported.
common::ReleaseRequestOutcome release_outcome(const clients::UninstallRequestAnswer& answer) {
  using Kind = common::ReleaseRequestOutcome::Kind;
  common::ReleaseRequestOutcome outcome;
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, clients::UninstallAnswered>) {
          outcome.kind = Kind::answer;
          outcome.status = value.state;
          outcome.decommission_state = value.decommission_state;
        } else if constexpr (std::is_same_v<T, clients::UninstallHostKeyRevoked>) {
          outcome.kind = Kind::no_host_key;
        } else if constexpr (std::is_same_v<T, clients::UninstallFailed>) {
          outcome.kind = Kind::error;
          outcome.error = value.message;
        } else {
          // Not a company computer, or the coordinator does not offer the release for it.
          outcome.kind = Kind::unsupported;
        }
      },
      answer);
  return outcome;
}

}  // namespace

std::expected<std::string, std::string> ask_other_workspace_to_release(const WorkspaceReleaseDeps& given) {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  const WorkspaceReleaseDeps deps = WorkspaceReleaseDeps::with_defaults(given);
  const auto host_id = deps.configured_host_id();
  const auto api_key = deps.configured_api_key();
  // A missing id or key is a normal answer, not an error, and it is given before any network call.
  if (!host_id || !api_key) return records::string_to_json("no_key");
  const std::string base = deps.base_url();
  // A computer the signed-in account already holds has nothing to ask another workspace.
  if (auto token = clients::stored_session_token(base)) {
    // Only a listing that succeeds and contains this host ends the request here. Without a stored
    // token, or when the listing fails, the workspace is still asked.
    if (auto hosts = clients::list_account_hosts(base, *token);
        hosts && std::find(hosts->begin(), hosts->end(), *host_id) != hosts->end()) {
      return records::string_to_json("no_key");
    }
  }
  auto status = common::release_request_status(
      release_outcome(clients::request_host_uninstall(base, *host_id, *api_key, release_reason())));
  if (!status) return std::unexpected(status.error());
  return records::string_to_json(*status);
}

std::expected<std::string, std::string> company_enrollment_again() {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  auto answer = clients::daemon_request("POST", "/enrollment/again", std::string("{}"));
  // No answer at all means the daemon could not be reached. An answer with an error status gets
  // past this check and is judged from its status and body below.
  if (!answer) {
    return std::unexpected(foundation::native_text("native.service.not_running",
                                                   "Quelby Host’s background service isn’t running. Try again in a moment."));
  }
  auto enrollment = clients::enrollment_again_error(answer->status, answer->body);
  if (!enrollment) return std::unexpected(enrollment.error());
  return records::company_enrollment_answer_to_json(records::CompanyEnrollmentAnswer{*enrollment});
}

}  // namespace quelby::network
