// The host daemon's pipe: one HTTP/1.0 request per connection, written whole, answered by the
// daemon, which then closes. The server end must belong to the service account; nothing is
// written to a pipe that another account serves. Every call here blocks its thread, and none for
// longer than its limit: callers that must not wait long on a stalled daemon pass a limit of their
// own and get `std::nullopt` ("timed out") back; the others fail once daemon_answer_default_limit
// has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/signal_upload.hpp"
#include "host/records/agent_computers.hpp"
#include "host/records/answers.hpp"
#include "host/records/enrollment.hpp"
#include "host/records/host_controls.hpp"
#include "platform/pipe.hpp"

namespace quelby::clients {

inline constexpr std::string_view daemon_pipe_name = R"(\\.\pipe\quelby-host-daemon)";
inline constexpr std::string_view daemon_pipe_entry = "quelby-host-daemon";
inline constexpr std::chrono::milliseconds daemon_connect_deadline{5000};
inline constexpr std::chrono::milliseconds daemon_busy_pause{50};
// A real answer is a few kilobytes; a peer that sends more than this is not the daemon we know.
inline constexpr std::size_t daemon_answer_cap = 32u << 20;

using foundation::DaemonAnswer;
using DaemonResult = std::expected<DaemonAnswer, std::string>;
// The result of a call bounded by a time limit: none when the limit passed first.
template <typename T>
using WithinLimit = std::optional<T>;

// How long a call that names no limit of its own waits for the daemon's whole exchange. The daemon
// answers at once, or once the work a request asks of it is done (a round with the coordinator, a
// computer's removal, a switch of a computer's Linux image, which its caller gives two hours): a
// bound shorter than the longest such work would take a slow answer for none, and a caller that
// asks again would ask for that work twice while it runs. One that takes a request and then says
// nothing holds its caller no longer than that.
inline constexpr std::chrono::milliseconds daemon_answer_default_limit = std::chrono::hours(2);
// Sets that limit for this process (a test shortens it); zero or less restores the default.
void set_daemon_answer_default_limit(std::chrono::milliseconds limit);

// One exchange with the daemon, abandoned once the default limit has passed. A non-2xx status is an
// answer, not a failure. Connection failures and an answer that did not come in time carry the
// "service_down" or "service_unreachable" tag; write and read failures the system's text.
DaemonResult daemon_request(std::string_view method, std::string_view path,
                            const std::optional<std::string>& body = std::nullopt);
// The same, abandoned once `limit` has passed since the call started.
WithinLimit<DaemonResult> daemon_request_within(std::string_view method, std::string_view path,
                                                const std::optional<std::string>& body,
                                                std::chrono::milliseconds limit);

// The status from an answer's status line (0 when unreadable) and the body after the header block.
DaemonAnswer parse_daemon_answer(std::string_view raw);

// How long one health check waits for its answer. The daemon answers it at once when it runs;
// one that takes the request and then says nothing counts as not healthy rather than holding its
// caller.
inline constexpr std::chrono::milliseconds daemon_health_limit{10'000};

// GET /healthz answered 200 within `daemon_health_limit`.
bool daemon_healthy();
// For plain threads that wait for the daemon (the updater).
bool daemon_healthy_blocking();
// GET /healthz, abandoned once `limit` has passed: none when the daemon did not answer in time.
WithinLimit<DaemonResult> daemon_health_within(std::chrono::milliseconds limit);
// Whether the service account serves the daemon's pipe; nothing connects. Not known when that
// could not be asked.
platform::PipeServed host_daemon_pipe_serving();
// Whether the daemon may be there: served, or not known (asking it is then the way to tell). Only
// a known "not served" reads as not running.
bool host_daemon_pipe_present();

// ---- calls ------------------------------------------------------------------------------------

std::optional<std::string> get_auth_state();
std::optional<records::CompanyEnrollment> get_enrollment();
std::expected<records::HostControls, std::string> post_controls(const records::HostControls& proposed,
                                                                const records::HostControls& expected);
std::expected<records::HostControls, std::string> get_controls();
std::expected<void, std::string> post_unenrollment();
std::expected<void, std::string> post_cell_status(const nlohmann::json& report);
// Registers the owner's graphical desktop session with the daemon (Linux hosts only; a Windows
// host never registers one).
std::expected<void, std::string> post_desktop_session(const records::DesktopSession& session);
std::expected<nlohmann::json, std::string> desktop_permissions(bool request);
std::expected<std::vector<records::Vm>, std::string> list_host_vms();
std::expected<nlohmann::json, std::string> get_host_info();
std::expected<void, std::string> rebind_vm_viewer(std::string_view name);
std::expected<void, std::string> adopt_vm(std::string_view name);
std::expected<nlohmann::json, std::string> list_environments();
std::expected<nlohmann::json, std::string> register_environment(std::string_view id, const nlohmann::json& body);
std::expected<nlohmann::json, std::string> remove_environment(std::string_view id);
std::expected<nlohmann::json, std::string> get_golden_status();
// One request whose only success is status 200 with a JSON body; any other status is the daemon
// error of `label`, carrying the answer body only when `body_in_error`.
std::expected<nlohmann::json, std::string> daemon_json_request(std::string_view method, std::string_view path,
                                                               const std::optional<std::string>& body,
                                                               std::string_view label, bool body_in_error = true);
inline constexpr std::chrono::milliseconds host_agent_limit{30'000};
inline constexpr std::chrono::milliseconds agent_activity_limit{10'000};
inline constexpr std::chrono::milliseconds apprentice_run_limit{2'000};
// Bounded by 30 s from its start.
WithinLimit<std::expected<nlohmann::json, std::string>> get_host_agent();
WithinLimit<std::expected<nlohmann::json, std::string>> get_agent_activity(
    std::chrono::milliseconds limit = agent_activity_limit);
std::expected<void, std::string> drain_host_agent(std::uint64_t until);
WithinLimit<std::expected<nlohmann::json, std::string>> get_apprentice_run(
    std::chrono::milliseconds limit = apprentice_run_limit);
std::expected<void, std::string> post_apprentice_narration(std::string_view action, std::string_view lesson,
                                                           std::string_view text);
std::expected<void, std::string> stop_it_help_session();

// ---- bodies and answers -----------------------------------------------------------------------

// The text shown for a refused POST /controls; the daemon's detail is quoted as its own words
// (foundation::shown_detail), never shown as the Host's.
std::string invalid_controls_reason(std::uint16_t status, std::string_view body);
// The answer of POST /enrollment/again; a detail of the daemon's is quoted as its own words.
std::expected<std::optional<records::CompanyEnrollment>, std::string> enrollment_again_error(std::uint16_t status,
                                                                                            std::string_view body);
// The answer of POST /environments/<id>/replace.
struct EnvironmentBusy {
  std::string detail;  // the daemon's words, quoted as what it reported (empty when it said none)
};
struct EnvironmentReplaced {
  nlohmann::json value;
};
std::expected<std::variant<EnvironmentReplaced, EnvironmentBusy>, std::string> environment_replace_error(
    std::uint16_t status, std::string_view body);
// The computers of a GET /vms answer the caller holds; every element must read.
std::expected<std::vector<records::Vm>, std::string> vms_from_answer(std::string_view body);

}  // namespace quelby::clients
