// The supervisor's named pipe: its name for this account, the server's listener, reading one
// request and writing one answer. One request per connection; every answer carries the status.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/pipe.hpp"

namespace quelby::cell {

inline constexpr std::string_view kSupervisorPipePrefix = R"(\\.\pipe\quelby-cell-supervisor-)";
// A request's head must arrive whole within this time (by default: the supervisor's options may
// set it), and an answer be taken within it.
inline constexpr std::chrono::milliseconds kDefaultRequestReadLimit = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kResponseWriteLimit{2000};
// Reads stop once the buffer holds more than this many bytes; the request is its first line.
inline constexpr std::size_t kRequestHeadLimit = 16383;

// The SID text of the account this process acts as.
std::expected<std::string, foundation::NativeError> current_account_sid();
// \\.\pipe\quelby-cell-supervisor-<SID>.
std::expected<std::string, foundation::NativeError> supervisor_pipe_name();

// The pipe's listening end: owned by this account, open to it alone.
struct SupervisorListener {
  platform::PipeServer server;
};

// "serve the Vizavuru Dizo supervisor pipe: <error>" when another process already serves it.
std::expected<SupervisorListener, foundation::NativeError> serve_supervisor_pipe(const std::string& pipe_name);

// A waiting client's connection, none when no client waits ("would block"), or the failure.
// A client that runs as another account is dropped unanswered.
std::expected<std::optional<platform::PipeConnection>, std::string> accept_supervisor_connection(
    SupervisorListener& listener);

struct SupervisorRequest {
  std::string method;
  std::string path;
  bool operator==(const SupervisorRequest&) const = default;
};

// The method and path of the request's first line; none when no usable request arrived in time.
std::optional<SupervisorRequest> read_supervisor_request(platform::PipeConnection& connection,
                                                        std::chrono::milliseconds limit = kDefaultRequestReadLimit);
// Parses the bytes of a request head (what read_supervisor_request does after reading).
std::optional<SupervisorRequest> parse_supervisor_request(std::string_view bytes);

// "HTTP/1.0 <code> OK|Bad Request", the three headers and the status as compact JSON.
std::string supervisor_response_bytes(int status_code, const records::CellSupervisorStatus& status);
// Writes the answer within the write limit; failures are dropped.
void write_supervisor_response(platform::PipeConnection& connection, int status_code,
                               const records::CellSupervisorStatus& status);

}  // namespace quelby::cell
