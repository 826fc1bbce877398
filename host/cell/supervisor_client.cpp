#include "host/cell/supervisor_client.hpp"

#include <unistd.h>

#include "host/cell/cell_windows.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_status.hpp"

namespace quelby::cell {

using foundation::NativeError;
using records::CellSupervisorStatus;

namespace {

constexpr std::string_view kOtherAccountText = "the Vizavuru Dizo supervisor's pipe belongs to another account";

std::string request_bytes(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

platform::OsResult<platform::PipeConnection> connect_supervisor_pipe(const std::string& pipe_name,
                                                                     std::chrono::milliseconds limit) {
  auto connection = platform::connect_pipe(pipe_name, limit, std::chrono::milliseconds(50));
  if (!connection) return connection;
  auto owner = platform::handle_owner_sid(*connection);
  if (!owner) return std::unexpected(owner.error());
  auto sid = current_account_sid();
  if (!sid || *owner != *sid) {
    connection->close();
    platform::OsError denied = platform::os_error_from_code(platform::win_error::access_denied);
    denied.message = std::string(kOtherAccountText);
    return std::unexpected(denied);
  }
  return connection;
}

std::expected<CellSupervisorStatus, NativeError> parse_supervisor_status(std::string_view body) {
  auto status = records::read_cell_supervisor_status(body);
  if (!status) return std::unexpected(NativeError::plain("parse Vizavuru Dizo supervisor status: " + status.error()));
  // The supervisor answered, so it runs; its words are still only its own coded ones or its report.
  status->detail = foundation::shown_detail(status->detail_code, status->detail_params, status->detail);
  return std::move(*status);
}

namespace {

// Why, as the system said it (plain) or in the Host's own words (coded, so said in the owner's
// language).
NativeError supervisor_unreachable(NativeError why) {
  return NativeError::coded("native.cell_supervisor.unreachable", "Vizavuru Dizo supervisor is not reachable: {error}",
                            {{"error", std::move(why)}});
}

}  // namespace

std::expected<CellSupervisorStatus, NativeError> supervisor_request(std::string_view method, std::string_view path,
                                                                   const SupervisorClientLimits& limits) {
  auto name = supervisor_pipe_name();
  if (!name) return std::unexpected(name.error());
  auto connection = connect_supervisor_pipe(*name, limits.connect);
  if (!connection)
    return std::unexpected(supervisor_unreachable(
        connection.error().message == kOtherAccountText
            ? NativeError::coded("native.cell_supervisor.pipe_of_another_account", std::string(kOtherAccountText))
            : NativeError::plain(connection.error().text())));
  const auto limit = method == "GET" ? limits.get : limits.post;
  if (auto set = connection->set_timeouts(limit, limit); !set)
    return std::unexpected(NativeError::plain("write Vizavuru Dizo supervisor request: " + set.error().text()));
  if (auto written = connection->write_all(request_bytes(method, path)); !written)
    return std::unexpected(NativeError::plain("write Vizavuru Dizo supervisor request: " + written.error().text()));
  // One limit for the whole answer, however it comes: a byte at a time holds the client no longer.
  auto answer = read_bounded(*connection, limit, kSupervisorAnswerLimit, 16384, [](const std::string&) { return false; });
  if (!answer)
    return std::unexpected(NativeError::plain("read Vizavuru Dizo supervisor response: " + answer.error().text()));
  if (!foundation::is_valid_utf8(*answer))
    return std::unexpected(NativeError::coded("native.cell_supervisor.response_not_utf8",
                                              "Vizavuru Dizo supervisor returned invalid UTF-8"));
  auto split = answer->find("\r\n\r\n");
  if (split == std::string::npos)
    return std::unexpected(NativeError::coded("native.cell_supervisor.invalid_response",
                                              "Vizavuru Dizo supervisor returned an invalid response"));
  std::string_view head(answer->data(), split);
  std::string_view first = head.substr(0, head.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first.find(" 200 ") == std::string_view::npos)
    return std::unexpected(NativeError::coded("native.cell_supervisor.rejected",
                                              "Vizavuru Dizo supervisor rejected {method} {path}",
                                              {{"method", NativeError::plain(std::string(method))},
                                               {"path", NativeError::plain(std::string(path))}}));
  return parse_supervisor_status(std::string_view(*answer).substr(split + 4));
}

std::expected<CellSupervisorStatus, NativeError> change_supervisor_mode(std::string_view path, platform::Clock& clock,
                                                                       const SupervisorClientLimits& limits) {
  const std::uint64_t asked_at = records::cell_time_seconds(clock);
  if (auto posted = supervisor_request("POST", path, limits); !posted) return std::unexpected(posted.error());
  const auto deadline = clock.now_steady() + kModeChangeLimit;
  for (;;) {
    clock.sleep_for(std::chrono::milliseconds(250));
    if (clock.now_steady() >= deadline)
      return std::unexpected(NativeError::coded("native.cell_supervisor.mode_timeout",
                                                "Vizavuru Dizo mode change did not converge"));
    auto status = live_supervisor_status(limits);
    if (status && status->ready && status->updated_at >= asked_at) return std::move(*status);
  }
}

std::optional<CellSupervisorStatus> read_supervisor_status(const SupervisorClientLimits& limits) {
  if (auto answer = supervisor_request("GET", "/status", limits)) return std::move(*answer);
  auto stored = records::read_supervisor_status_file();
  if (!stored) return std::nullopt;
  // The file is live only while its writer is: with no supervisor of this account serving its pipe
  // it tells the last state of one that ended (killed, perhaps, with its child), never a serving
  // Cell or a running child.
  auto name = supervisor_pipe_name();
  if (!name || !supervisor_pipe_present(*name)) {
    stored->state = "error";
    stored->ready = false;
    stored->child_pid.reset();
    const NativeError gone = supervisor_unreachable(
        NativeError::coded("native.cell_supervisor.not_running", "no Vizavuru Dizo supervisor is running"));
    stored->detail = foundation::localized_text(gone);
    stored->detail_code = gone.code;
    stored->detail_params = gone.params;
    return stored;
  }
  stored->detail = foundation::shown_detail(stored->detail_code, stored->detail_params, stored->detail);
  return stored;
}

std::optional<CellSupervisorStatus> live_supervisor_status(const SupervisorClientLimits& limits) {
  auto status = supervisor_request("GET", "/status", limits);
  if (!status) return std::nullopt;
  return std::move(*status);
}

platform::PipeServed supervisor_pipe_serving(std::string_view pipe_path) {
  auto slash = pipe_path.find_last_of("\\/");
  std::string_view last = slash == std::string_view::npos ? pipe_path : pipe_path.substr(slash + 1);
  if (last.empty()) return platform::PipeServed::not_served;
  // Only this account's own live server counts: no other account can make a name among its pipes,
  // and a socket file left by a server that died is not a running supervisor.
  return platform::account_serves_pipe(last, ::geteuid());
}

bool supervisor_pipe_present(std::string_view pipe_path) {
  return supervisor_pipe_serving(pipe_path) != platform::PipeServed::not_served;
}

}  // namespace quelby::cell
