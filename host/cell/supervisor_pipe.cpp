/*
 * Serves the supervisor's named pipe for the account this process acts as and speaks a small
 * HTTP/1.0 exchange over it. The pipe name is built from the account's SID, a listener is created
 * on it, and the caller polls that listener for connections. A connection then takes one bounded
 * read, whose bytes go to the parser, and one bounded write of a status answer. Nothing is kept
 * here between calls: the listener and the connections belong to the caller.
 */
#include "host/cell/supervisor_pipe.hpp"

#include <unistd.h>

#include "host/cell/cell_windows.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/accounts.hpp"

namespace quelby::cell {

using foundation::NativeError;

std::expected<std::string, NativeError> current_account_sid() {
  std::string sid = platform::current_account_sid();
  // An empty SID becomes an error here, so supervisor_pipe_name can never hand out the bare
  // prefix, which would be the same for every account.
  if (sid.empty()) return std::unexpected(NativeError::plain("read this account's SID: no account"));
  return sid;
}

std::expected<std::string, NativeError> supervisor_pipe_name() {
  auto sid = current_account_sid();
  if (!sid) return std::unexpected(sid.error());
  return std::string(kSupervisorPipePrefix) + *sid;
}

std::expected<SupervisorListener, NativeError> serve_supervisor_pipe(const std::string& pipe_name) {
  platform::PipeServerOptions options;
  // Owner-only: the account alone may connect (the protected list of one entry).
  options.socket_mode = 0600;
  auto server = platform::PipeServer::create(pipe_name, options);
  if (!server)
    return std::unexpected(NativeError::plain("serve the Vizavuru Dizo supervisor pipe: " + server.error().text()));
  return SupervisorListener{std::move(*server)};
}

std::expected<std::optional<platform::PipeConnection>, std::string> accept_supervisor_connection(
    SupervisorListener& listener) {
  // Each turn takes one waiting client. A dropped one is destroyed at the end of its turn and the
  // next is looked at, so an empty optional means that nobody is left waiting.
  for (;;) {
    auto connection = listener.server.accept(std::chrono::milliseconds(0));
    if (!connection) {
      if (connection.error().code == platform::win_error::timeout) return std::nullopt;
      return std::unexpected(connection.error().text());
    }
    // The socket file's mode keeps other accounts out; the peer check makes sure of it.
    auto peer = connection->peer_uid();
    // A peer whose uid cannot be read is dropped like a foreign one.
    if (peer && *peer == ::geteuid()) return std::optional<platform::PipeConnection>(std::move(*connection));
  }
}

std::optional<SupervisorRequest> parse_supervisor_request(std::string_view bytes) {
  // The check covers all the bytes, so a bad byte in a later header refuses the request too.
  if (!foundation::is_valid_utf8(bytes)) return std::nullopt;
  // Without a line feed, find gives npos and the whole input is the line: "GET /status" alone
  // parses.
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Stops at two words, so the HTTP version is neither required nor checked.
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing blanks leave i equal to start, and no empty word is stored.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  return SupervisorRequest{std::string(words[0]), std::string(words[1])};
}

std::optional<SupervisorRequest> read_supervisor_request(platform::PipeConnection& connection,
                                                        std::chrono::milliseconds limit) {
  // The whole head within one limit, so a client that dribbles bytes cannot hold the loop longer.
  auto bytes = read_bounded(connection, limit, kRequestHeadLimit + 1, 2048,
                            [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  if (!bytes) return std::nullopt;
  return parse_supervisor_request(*bytes);
}

std::string supervisor_response_bytes(int status_code, const records::CellSupervisorStatus& status) {
  std::string body = records::serialize_cell_supervisor_status(status);
  // Must come before the head is built, as Content-Length counts this body: 2 for "{}".
  if (body.empty()) body = "{}";
  // Any code but 200 gets the words "Bad Request", 503 included.
  std::string head = "HTTP/1.0 " + std::to_string(status_code) + (status_code == 200 ? " OK" : " Bad Request") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  return head + body;
}

void write_supervisor_response(platform::PipeConnection& connection, int status_code,
                               const records::CellSupervisorStatus& status) {
  (void)write_bounded(connection, supervisor_response_bytes(status_code, status), kResponseWriteLimit);
}

}  // namespace quelby::cell
