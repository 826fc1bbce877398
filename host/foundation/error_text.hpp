// Error texts that reach the interface as one string. A machine-readable code travels at the end in
// a tag, "[host_error:<code>]" or "[host_error:<code>:<status>]", so that the interface can tell a
// signed-out owner, a network problem, a server fault or a full disk apart without reading prose.
// Technical detail may follow after " [host_diagnostics] "; the interface shows only the part
// before that marker, without tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::foundation {

inline constexpr std::string_view host_error_tag_open = "[host_error:";
inline constexpr std::string_view host_diagnostics_marker = "[host_diagnostics]";

// The codes the interface knows. Each is attached by the code that owns the failure.
namespace host_error_code {
// Answers without a code of their own in the body.
inline constexpr std::string_view signed_out = "signed_out";
inline constexpr std::string_view server_error = "server_error";
inline constexpr std::string_view server_refused = "server_refused";
// Exchanges that failed before or while reading an answer, and classified command failures.
inline constexpr std::string_view network = "network";
inline constexpr std::string_view bad_response = "bad_response";
inline constexpr std::string_view disk_full = "disk_full";
// The system is being removed, so state-changing commands refuse.
inline constexpr std::string_view removing = "removing";
// Host service and host daemon.
inline constexpr std::string_view runtime_mismatch = "runtime_mismatch";
inline constexpr std::string_view service_down = "service_down";
inline constexpr std::string_view service_unreachable = "service_unreachable";
// Updates.
inline constexpr std::string_view update_cancelled = "update_cancelled";
inline constexpr std::string_view update_tonight_needs_login = "update_tonight_needs_login";
inline constexpr std::string_view poll_backoff = "poll_backoff";
// Enrolment and account states.
inline constexpr std::string_view foreign_registration = "foreign_registration";
inline constexpr std::string_view managed_by_workspace = "managed_by_workspace";
inline constexpr std::string_view host_gone = "host_gone";
inline constexpr std::string_view enrollment_no_token = "enrollment_no_token";
inline constexpr std::string_view enrollment_already_waiting = "enrollment_already_waiting";
// Private-network enrolment.
inline constexpr std::string_view private_network_down = "private_network_down";
inline constexpr std::string_view private_network_leftover = "private_network_leftover";
inline constexpr std::string_view private_network_incomplete = "private_network_incomplete";
// Take-turns.
inline constexpr std::string_view take_turns_waiting_for_host = "take_turns_waiting_for_host";
}  // namespace host_error_code

// The message, one blank and "[host_error:<code>]". Nothing is escaped and an existing tag is not
// looked for, so a text passed through twice carries two tags.
std::string tag_host_error(std::string message, std::string_view code);
std::string tag_host_error_str(std::string_view message, std::string_view code);
// As tag_host_error, but a text that already holds "[host_error:" anywhere comes back unchanged.
std::string tag_host_error_once(std::string message, std::string_view code);

// The code a JSON answer body names in "error_code", "code", "error" or "detail.code": 1 to 64
// lower-case ASCII letters, digits and "_".
std::optional<std::string> body_error_code(std::string_view body);

// "<label> returned <status>[: <body>] [host_error:<code>:<status>]", or, when the body carries
// a message meant for the owner, that message and the tag first and the rest as diagnostics.
std::string http_status_error(std::string_view label, std::uint16_t status, std::string_view body);

// How an HTTP exchange failed before a usable answer arrived.
enum class HttpFailureKind {
  builder,   // the request could not be built
  request,   // sending it failed
  redirect,  // a redirect could not be followed
  connect,   // the connection failed or timed out
  body,      // reading the answer body failed
  decode,    // the answer body could not be decoded
  upgrade,   // a protocol upgrade failed
};

struct HttpClientError {
  HttpFailureKind kind = HttpFailureKind::request;
  // The client's one-line description, naming the request's address when it is known.
  std::string description;
};

// "<label>: <description> [host_error:network]" (or bad_response for an undecodable body).
std::string transport_error(std::string_view label, const HttpClientError& error);

// The text with every occurrence of the secret replaced by "[redacted]", for an answer that may
// quote the request back before it is put into an error. An empty secret changes nothing.
std::string without_secret(std::string_view text, std::string_view secret);

// "daemon <operation> -> <status>[: <body>] [host_error:<code>:<status>]", the body quoted as the
// daemon's own words (shown_answer_text).
std::string daemon_status_error(std::string_view operation, std::uint16_t status, std::string_view body);

// "disk_full" or "network" when an external command's failure shows one, for the caller to tag.
std::optional<std::string_view> classify_command_failure(std::string_view program,
                                                         std::optional<int> exit_code,
                                                         std::string_view output);

// An HTTP status (100 to 599) that an error text reports after "returned ", "with status: " or
// the HTTP client's status-error wording.
std::optional<std::uint16_t> http_status_in_text(std::string_view text);

// The daemon-update step's failure text when its marker file could not be written.
std::optional<std::string> daemon_update_marker_write_error(const std::optional<std::string>& write_failure);

// Why a signed assignment of the owner's Cell was refused. The text of each is its code alone;
// callers put it into their own sentence.
enum class CellAssignmentRejection {
  invalid_cell_contract,
  unknown_cell_signing_key,
  invalid_cell_signing_key,
  invalid_cell_signature,
  expired_cell_assignment,
  cell_assignment_not_yet_valid,
  cell_identity_mismatch,
  cell_signing_key_changed,
  stale_cell_route_revision,
  stale_cell_generation,
};

std::string_view cell_assignment_rejection_text(CellAssignmentRejection rejection);

}  // namespace quelby::foundation
