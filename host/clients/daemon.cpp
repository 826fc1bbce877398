#include "host/clients/daemon.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "host/clients/json_text.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/clients/url_text.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/accounts.hpp"
#include "platform/pipe.hpp"
#include "platform/deadline.hpp"
#include "platform/pause.hpp"

namespace quelby::clients {

namespace {

using Clock = std::chrono::steady_clock;
using platform::win_error::bad_net_name;
using platform::win_error::bad_netpath;
using platform::win_error::file_not_found;
using platform::win_error::invalid_drive;
using platform::win_error::path_not_found;
using platform::win_error::wsa_connection_refused;

constexpr std::string_view foreign_owner_text = "Host service not running: its pipe is not served by the Host service";
constexpr std::string_view starting_text = "; the host daemon is starting: its pipe is bound but takes no connections yet";
// The limit passed: after the whole request was written (the daemon took it and has not answered),
// or before (its connection or the request's write ran out: the daemon did not take it).
constexpr std::string_view timed_out_marker = "\x01timed out";
constexpr std::string_view not_taken_marker = "\x01not taken";

bool ran_out(const std::string& error) { return error == timed_out_marker || error == not_taken_marker; }

std::string connection_failure(std::string_view error, std::string_view code) {
  std::string text = foundation::fill_placeholders(
      foundation::native_text("native.service.unreachable", "host daemon not reachable ({error}) \u2014 is it running?"),
      {{"error", std::string(error)}});
  return foundation::tag_host_error(std::move(text), code);
}

// The limit of a call that names none; one process-wide value, read at each call.
std::atomic<std::chrono::milliseconds::rep> default_answer_limit_ms{daemon_answer_default_limit.count()};

// What a call whose limit passed says: whether the daemon took the request decides the words.
std::string ran_out_failure(std::string_view why, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  const bool taken = why == timed_out_marker;
  std::string text = foundation::fill_placeholders(
      taken ? foundation::native_text("native.service.no_answer",
                                      "Quelby Host\u2019s background service took the request but didn\u2019t answer "
                                      "within {seconds} seconds.")
            : foundation::native_text("native.service.request_not_taken",
                                      "Quelby Host\u2019s background service didn\u2019t take the request within "
                                      "{seconds} seconds."),
      {{"seconds", std::to_string(seconds)}});
  return foundation::tag_host_error(std::move(text), foundation::host_error_code::service_unreachable);
}

bool is_missing_or_refused(std::uint32_t code) {
  switch (code) {
    case file_not_found:
    case path_not_found:
    case invalid_drive:
    case bad_netpath:
    case bad_net_name:
    case wsa_connection_refused:
      return true;
    default:
      return false;
  }
}

// A daemon between the bind of its pipe's socket and its listen refuses a connection as a stopped
// one does, but it is starting, not down: its socket file is still bound (the kernel tells a file
// no socket holds from one a server holds). A socket file that cannot be asked about is not taken
// for a starting daemon.
bool daemon_is_starting() {
  auto path = platform::pipe_socket_path(daemon_pipe_name);
  return path && platform::connection_socket_bound_at(*path) == std::optional<bool>(true);
}

struct DaemonConnection {
  platform::OsResult<platform::PipeConnection> connection;
  // Its connections were refused to the end of the wait while the daemon was starting.
  bool starting = false;
};

// The pipe's connection within `wait`: a busy pipe is tried again every `daemon_busy_pause`, and so
// is one refused while the daemon starts; a refusal for access, a missing pipe or one refused with
// no server holding it is answered at once.
DaemonConnection connect_daemon(std::chrono::milliseconds wait) {
  const auto deadline = platform::deadline_after(wait);
  for (;;) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(0));
    auto connection = platform::connect_pipe(daemon_pipe_name, left, daemon_busy_pause);
    if (connection || connection.error().code != wsa_connection_refused || !daemon_is_starting())
      return {std::move(connection)};
    if (platform::deadline_after(daemon_busy_pause) >= deadline) return {std::move(connection), true};
    platform::pause_for(daemon_busy_pause);
  }
}

bool ends_answer(std::uint32_t code) {
  return code == platform::win_error::broken_pipe || code == platform::win_error::no_data ||
         code == platform::win_error::wsa_shutdown || code == platform::win_error::pipe_not_connected;
}

// Method and path go into the request line; a blank, CR, LF or NUL there would change the request.
bool is_safe_request_line(std::string_view method, std::string_view path) {
  if (method.empty() || path.empty() || path.front() != '/') return false;
  if (!std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string request_text(std::string_view method, std::string_view path, std::string_view body) {
  std::string text;
  text.reserve(160 + path.size() + body.size());
  text.append(method).append(" ").append(path).append(" HTTP/1.0\r\nHost: localhost\r\n");
  text.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
  text.append("\r\nConnection: close\r\n\r\n").append(body);
  return text;
}

std::optional<std::uint16_t> parse_status_word(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// One exchange; `deadline` bounds everything, and passing it yields the marker text.
DaemonResult exchange(std::string_view method, std::string_view path, std::string_view body,
                      Clock::time_point deadline) {
  if (!is_safe_request_line(method, path)) return std::unexpected("invalid host daemon request");
  const auto start = Clock::now();
  auto connect_wait = daemon_connect_deadline;
  bool limited_connect = false;
  if (auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start); left < connect_wait) {
    connect_wait = std::max(left, std::chrono::milliseconds(0));
    limited_connect = true;
  }
  auto [connection, starting] = connect_daemon(connect_wait);
  if (!connection) {
    const auto& error = connection.error();
    const bool held_off = error.code == platform::win_error::pipe_busy || starting;
    if (held_off && limited_connect) return std::unexpected(std::string(not_taken_marker));
    // A daemon still starting at the end of the wait is out of reach, not down.
    if (starting)
      return std::unexpected(
          connection_failure(error.text() + std::string(starting_text), foundation::host_error_code::service_unreachable));
    return std::unexpected(connection_failure(error.text(), is_missing_or_refused(error.code)
                                                                ? foundation::host_error_code::service_down
                                                                : foundation::host_error_code::service_unreachable));
  }
  // Who serves the pipe is checked before a single byte of the request leaves.
  auto owner = platform::handle_owner_sid(*connection);
  if (!owner) {
    connection->close();
    return std::unexpected(connection_failure(owner.error().text(), foundation::host_error_code::service_unreachable));
  }
  if (*owner != platform::system_sid) {
    connection->close();
    return std::unexpected(connection_failure(foreign_owner_text, foundation::host_error_code::service_down));
  }

  auto remaining = [&]() -> std::chrono::milliseconds {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
  };
  auto expired = [&] { return Clock::now() >= deadline; };
  auto timed_out = [&](std::uint32_t code) { return code == platform::win_error::timeout || expired(); };

  (void)connection->set_timeouts(remaining(), remaining());
  if (auto written = connection->write_all(request_text(method, path, body)); !written) {
    // A daemon that does not read holds the write until the limit: it never took the request.
    if (timed_out(written.error().code)) return std::unexpected(std::string(not_taken_marker));
    return std::unexpected(written.error().text());
  }

  // A request written whole may still lie in the socket's buffer, never read by a daemon that hangs:
  // only one it read was taken.
  auto ran_out_marker = [&]() -> std::string_view {
    const auto unread = connection->unread_by_peer();
    return unread && *unread > 0 ? not_taken_marker : timed_out_marker;
  };
  std::string raw;
  std::array<char, 16384> buffer{};
  for (;;) {
    if (expired()) return std::unexpected(std::string(ran_out_marker()));
    (void)connection->set_timeouts(remaining(), std::chrono::milliseconds(0));
    auto n = connection->read_some(std::span<char>(buffer));
    if (!n) {
      if (ends_answer(n.error().code)) break;
      if (timed_out(n.error().code)) return std::unexpected(std::string(ran_out_marker()));
      return std::unexpected(n.error().text());
    }
    if (*n == 0) break;
    raw.append(buffer.data(), *n);
    if (raw.size() > daemon_answer_cap) return std::unexpected("the host daemon's answer exceeded 32 MiB");
  }
  return parse_daemon_answer(raw);
}

// An answer may carry a secret (the golden image's credential, say), so a reading error names its
// place only.
std::expected<nlohmann::json, std::string> parse_json_body(std::string_view body) { return read_whole_json(body); }

std::string body_text(const DaemonAnswer& answer) { return answer.body; }

// A call whose only success is status 200 and whose refusal is the daemon error of `label`.
std::expected<DaemonAnswer, std::string> call_200(std::string_view method, std::string_view path,
                                                  const std::optional<std::string>& body, std::string_view label) {
  auto answer = daemon_request(method, path, body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(foundation::daemon_status_error(label, answer->status, body_text(*answer)));
  return answer;
}

std::expected<nlohmann::json, std::string> json_call(std::string_view method, std::string_view path,
                                                     const std::optional<std::string>& body, std::string_view label) {
  auto answer = call_200(method, path, body, label);
  if (!answer) return std::unexpected(answer.error());
  return parse_json_body(answer->body);
}

std::expected<void, std::string> done_call(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body, std::string_view label) {
  auto answer = call_200(method, path, body, label);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

template <typename T>
WithinLimit<std::expected<T, std::string>> from_limited(std::expected<T, std::string> result) {
  if (!result && ran_out(result.error())) return std::nullopt;
  return result;
}

WithinLimit<std::expected<nlohmann::json, std::string>> limited_json_call(std::string_view path, std::string_view label,
                                                                          std::chrono::milliseconds limit) {
  auto answer = exchange("GET", path, {}, platform::deadline_after(limit));
  if (!answer) return from_limited<nlohmann::json>(std::unexpected(answer.error()));
  if (answer->status != 200) return std::expected<nlohmann::json, std::string>(std::unexpected(foundation::daemon_status_error(label, answer->status, answer->body)));
  return std::expected<nlohmann::json, std::string>(parse_json_body(answer->body));
}

}  // namespace

DaemonAnswer parse_daemon_answer(std::string_view raw) {
  std::string text = foundation::utf8_lossy(raw);
  DaemonAnswer answer;
  auto separator = text.find("\r\n\r\n");
  std::string_view head;
  if (separator == std::string::npos) {
    answer.body = std::move(text);
    return answer;
  }
  head = std::string_view(text).substr(0, separator);
  answer.body = text.substr(separator + 4);
  answer.status = parse_status_word(first_line_second_word(head)).value_or(0);
  return answer;
}

void set_daemon_answer_default_limit(std::chrono::milliseconds limit) {
  default_answer_limit_ms.store(limit.count() > 0 ? limit.count() : daemon_answer_default_limit.count());
}

DaemonResult daemon_request(std::string_view method, std::string_view path, const std::optional<std::string>& body) {
  const std::chrono::milliseconds limit(default_answer_limit_ms.load());
  auto result = exchange(method, path, body.value_or(""), platform::deadline_after(limit));
  if (!result && ran_out(result.error())) return std::unexpected(ran_out_failure(result.error(), limit));
  return result;
}

WithinLimit<DaemonResult> daemon_request_within(std::string_view method, std::string_view path,
                                                const std::optional<std::string>& body,
                                                std::chrono::milliseconds limit) {
  auto result = exchange(method, path, body.value_or(""), platform::deadline_after(limit));
  if (!result && ran_out(result.error())) return std::nullopt;
  return result;
}

WithinLimit<DaemonResult> daemon_health_within(std::chrono::milliseconds limit) {
  return daemon_request_within("GET", "/healthz", std::nullopt, limit);
}

bool daemon_healthy() {
  auto answer = daemon_health_within(daemon_health_limit);
  return answer && *answer && (*answer)->status == 200;
}

bool daemon_healthy_blocking() { return daemon_healthy(); }

platform::PipeServed host_daemon_pipe_serving() {
  // Only a pipe the service account serves counts; a name another account made does not.
  return platform::account_serves_pipe(daemon_pipe_entry, platform::service_account_uid());
}

bool host_daemon_pipe_present() { return host_daemon_pipe_serving() != platform::PipeServed::not_served; }

// ---- calls ------------------------------------------------------------------------------------

std::optional<std::string> get_auth_state() {
  auto answer = daemon_request("GET", "/healthz");
  if (!answer || answer->status != 200) return std::nullopt;
  auto value = json_or_null(answer->body);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("auth_state");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<records::CompanyEnrollment> get_enrollment() {
  if (!host_daemon_pipe_present()) return std::nullopt;
  auto answer = daemon_request("GET", "/enrollment");
  if (!answer || answer->status != 200) return std::nullopt;
  return records::parse_company_enrollment(json_or_null(answer->body));
}

std::expected<records::HostControls, std::string> post_controls(const records::HostControls& proposed,
                                                                const records::HostControls& expected) {
  auto body = records::controls_request_body(proposed, expected);
  if (!body) return std::unexpected(body.error());
  auto answer = daemon_request("POST", "/controls", *body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(invalid_controls_reason(answer->status, answer->body));
  return records::host_controls_from_json(answer->body);
}

std::expected<records::HostControls, std::string> get_controls() {
  auto answer = call_200("GET", "/controls", std::nullopt, "controls");
  if (!answer) return std::unexpected(answer.error());
  return records::host_controls_from_json(answer->body);
}

std::expected<void, std::string> post_unenrollment() {
  return done_call("POST", "/unenrollment", std::string(), "unenrollment");
}

std::expected<void, std::string> post_cell_status(const nlohmann::json& report) {
  return done_call("POST", "/cell/status", compact_json(report), "Cell status report");
}

std::expected<void, std::string> post_desktop_session(const records::DesktopSession& session) {
  return done_call("POST", "/desktop/session", records::desktop_session_to_json(session), "desktop-session registration");
}

std::expected<nlohmann::json, std::string> desktop_permissions(bool request) {
  if (request) return json_call("POST", "/desktop/permissions/request", std::string(), "/desktop/permissions/request");
  return json_call("GET", "/desktop/permissions", std::nullopt, "/desktop/permissions");
}

std::expected<std::vector<records::Vm>, std::string> list_host_vms() {
  auto answer = daemon_request("GET", "/vms");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected("daemon /vms returned " + std::to_string(answer->status));
  return records::parse_vm_list(json_or_null(answer->body));
}

std::expected<nlohmann::json, std::string> get_host_info() {
  auto answer = daemon_request("GET", "/info");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected("daemon /info returned " + std::to_string(answer->status));
  return parse_json_body(answer->body);
}

std::expected<void, std::string> rebind_vm_viewer(std::string_view name) {
  return done_call("POST", "/vms/" + encode_path_segment(name) + "/rebind-vnc", std::string(),
                   "rebind-vnc " + std::string(name));
}

std::expected<void, std::string> adopt_vm(std::string_view name) {
  return done_call("POST", "/vms/" + encode_path_segment(name) + "/adopt", std::string(), "adopt " + std::string(name));
}

std::expected<nlohmann::json, std::string> list_environments() {
  return json_call("GET", "/environments", std::nullopt, "environments");
}

std::expected<nlohmann::json, std::string> register_environment(std::string_view id, const nlohmann::json& body) {
  return json_call("POST", "/environments/" + encode_path_segment(id) + "/register", compact_json(body),
                   "environment registration");
}

std::expected<nlohmann::json, std::string> remove_environment(std::string_view id) {
  return json_call("POST", "/environments/" + encode_path_segment(id) + "/remove", std::string("{}"),
                   "environment removal");
}

std::expected<nlohmann::json, std::string> daemon_json_request(std::string_view method, std::string_view path,
                                                               const std::optional<std::string>& body,
                                                               std::string_view label, bool body_in_error) {
  if (body_in_error) return json_call(method, path, body, label);
  auto answer = daemon_request(method, path, body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(foundation::daemon_status_error(label, answer->status, ""));
  return parse_json_body(answer->body);
}

std::expected<nlohmann::json, std::string> get_golden_status() {
  // The refusal follows the status alone: the body is neither shown nor read for a code.
  return daemon_json_request("GET", "/golden/status", std::nullopt, "/golden/status", false);
}

WithinLimit<std::expected<nlohmann::json, std::string>> get_host_agent() {
  return limited_json_call("/host-agent", "/host-agent", host_agent_limit);
}

WithinLimit<std::expected<nlohmann::json, std::string>> get_agent_activity(std::chrono::milliseconds limit) {
  return limited_json_call("/host-agent/activity", "/host-agent/activity", limit);
}

std::expected<void, std::string> drain_host_agent(std::uint64_t until) {
  return done_call("POST", "/host-agent/drain", compact_json(nlohmann::json{{"until", until}}), "/host-agent/drain");
}

WithinLimit<std::expected<nlohmann::json, std::string>> get_apprentice_run(std::chrono::milliseconds limit) {
  auto answer = exchange("GET", "/apprentice/run", {}, platform::deadline_after(limit));
  using Result = std::expected<nlohmann::json, std::string>;
  if (!answer) return from_limited<nlohmann::json>(std::unexpected(answer.error()));
  if (answer->status != 200)
    return Result(std::unexpected(foundation::native_text("native.procedure.controls_unavailable", "Procedure controls unavailable")));
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded())
    return Result(std::unexpected(foundation::native_text("native.procedure.invalid_status", "Invalid procedure status")));
  return Result(std::move(value));
}

std::expected<void, std::string> post_apprentice_narration(std::string_view action, std::string_view lesson,
                                                           std::string_view text) {
  nlohmann::json body = {{"action", action}, {"lesson", lesson}, {"text", text}};
  auto answer = daemon_request("POST", "/apprentice/narration", compact_json(body));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200)
    return std::unexpected(foundation::native_text("native.procedure.narration_unavailable",
                                                   "Narration consent or active lesson unavailable"));
  return {};
}

std::expected<void, std::string> stop_it_help_session() {
  auto answer = daemon_request("POST", "/it-help/stop", std::string("{}"));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected("The help session couldn't be stopped. Try again.");
  return {};
}

// ---- bodies and answers -----------------------------------------------------------------------

std::string invalid_controls_reason(std::uint16_t status, std::string_view body) {
  if (status == 400) {
    auto value = json_or_null(body);
    if (value.is_object()) {
      auto error = value.find("error");
      auto detail = value.find("detail");
      if (error != value.end() && error->is_string() && *error == "invalid_controls" && detail != value.end() &&
          detail->is_string() && !trim_text(detail->get<std::string>()).empty())
        return foundation::shown_answer_text(detail->get<std::string>());
    }
  }
  return foundation::daemon_status_error("controls", status, body);
}

std::expected<std::optional<records::CompanyEnrollment>, std::string> enrollment_again_error(std::uint16_t status,
                                                                                            std::string_view body) {
  auto document = json_or_null(body);
  std::optional<std::string> error;
  std::optional<std::string> detail;
  if (document.is_object()) {
    if (auto it = document.find("error"); it != document.end() && it->is_string()) error = it->get<std::string>();
    if (auto it = document.find("detail"); it != document.end() && it->is_string()) {
      std::string text = foundation::shown_answer_text(it->get<std::string>());
      if (!text.empty()) detail = std::move(text);
    }
  }
  if (status == 200) return records::parse_company_enrollment(document);
  if (status == 409 && error == "already_enrolled")
    return std::unexpected(foundation::native_text("native.enrollment.already_joined",
                                                   "This computer already joined a workspace. Check again to see it."));
  std::string message = detail ? *detail
                               : foundation::native_text("native.enrollment.request_failed",
                                                         "Quelby Host couldn't send a new request. Try again in a moment.");
  if (error == "no_enrollment_token")
    return std::unexpected(foundation::tag_host_error(std::move(message), foundation::host_error_code::enrollment_no_token));
  if (error == "not_needed")
    return std::unexpected(
        foundation::tag_host_error(std::move(message), foundation::host_error_code::enrollment_already_waiting));
  return std::unexpected(std::move(message));
}

std::expected<std::variant<EnvironmentReplaced, EnvironmentBusy>, std::string> environment_replace_error(
    std::uint16_t status, std::string_view body) {
  using Result = std::variant<EnvironmentReplaced, EnvironmentBusy>;
  if (status == 200) {
    auto value = parse_json_body(body);
    if (!value) return std::unexpected(value.error());
    return Result(EnvironmentReplaced{std::move(*value)});
  }
  auto document = json_or_null(body);
  std::string detail;
  std::optional<std::string> error;
  if (document.is_object()) {
    if (auto it = document.find("detail"); it != document.end() && it->is_string()) detail = it->get<std::string>();
    if (auto it = document.find("error"); it != document.end() && it->is_string()) error = it->get<std::string>();
  }
  if (status == 409 && error == "environment_busy") return Result(EnvironmentBusy{foundation::shown_answer_text(detail)});
  std::string failure = "daemon environment replacement -> " + std::to_string(status);
  const std::string_view said = trim_text(detail).empty() ? body : std::string_view(detail);
  if (std::string shown = foundation::shown_answer_text(said); !shown.empty()) failure.append(": ").append(shown);
  return std::unexpected(std::move(failure));
}

std::expected<std::vector<records::Vm>, std::string> vms_from_answer(std::string_view body) {
  auto document = parse_json_body(body);
  if (!document) return std::unexpected(document.error());
  return records::strict_vm_list(*document);
}

}  // namespace quelby::clients
