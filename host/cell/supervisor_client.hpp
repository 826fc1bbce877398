// Talking to the account's supervisor over its pipe: one request with the answer's status record,
// a mode change that waits for the supervisor to settle, a status read that falls back to the
// status file, and a presence test that makes no connection.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"
#include "platform/pipe.hpp"

namespace quelby::cell {

// How long a client waits for the supervisor: to take its connection, and to answer a read or a
// change in whole. The supervisor serves its pipe between the steps of its loop, so an answer can
// wait for one probe of its Cell or one start of it.
struct SupervisorClientLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(5);
  std::chrono::milliseconds get = std::chrono::seconds(10);
  std::chrono::milliseconds post = std::chrono::seconds(30);
};
inline constexpr std::chrono::seconds kModeChangeLimit{75};
// An answer is one status record; anything near this size is not one.
inline constexpr std::size_t kSupervisorAnswerLimit = 1u << 20;

// The status record of a 200 answer to METHOD PATH.
std::expected<records::CellSupervisorStatus, foundation::NativeError> supervisor_request(
    std::string_view method, std::string_view path, const SupervisorClientLimits& limits = {});
// A connection whose server runs as this very account; a pipe of another account is refused.
platform::OsResult<platform::PipeConnection> connect_supervisor_pipe(
    const std::string& pipe_name, std::chrono::milliseconds limit = SupervisorClientLimits{}.connect);
// The status of an answer's body with its detail in the interface language.
std::expected<records::CellSupervisorStatus, foundation::NativeError> parse_supervisor_status(std::string_view body);
// Posts /drain, /restart or /activate and waits until the supervisor answers ready with a status at
// least as new as the request.
std::expected<records::CellSupervisorStatus, foundation::NativeError> change_supervisor_mode(
    std::string_view path, platform::Clock& clock = platform::default_clock(), const SupervisorClientLimits& limits = {});
// The pipe's answer, else the status file's content; none when neither gives a status. For display:
// the file can outlive the supervisor that wrote it.
std::optional<records::CellSupervisorStatus> read_supervisor_status(const SupervisorClientLimits& limits = {});
// The supervisor's own answer on its pipe, the only status a wait for convergence accepts.
std::optional<records::CellSupervisorStatus> live_supervisor_status(const SupervisorClientLimits& limits = {});
// Whether this account's supervisor serves the pipe of that name, without connecting to it; not
// known when that could not be asked.
platform::PipeServed supervisor_pipe_serving(std::string_view pipe_path);
// Whether the supervisor may be running: served, or not known. Only a known "not served" reads as
// stopped, so no wait ends, no reset goes ahead and no status says "not running" on a failed look.
bool supervisor_pipe_present(std::string_view pipe_path);

}  // namespace quelby::cell
