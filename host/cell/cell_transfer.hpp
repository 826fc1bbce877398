// The large transfers of hosted backups: the Cell's encrypted export streamed into a sink, a file
// uploaded in small chunks, and a download relayed into the Cell's restore endpoint through a
// bounded buffer. None of them holds a backup whole. Every transfer has a connect limit and a stall
// limit but no overall cap: a large backup on a slow line may take long, a dead line may not.
// Everything here blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cell/cell_launch.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::cell {

using TransferHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds kTransferConnectLimit{30};
// A transfer that moves no byte for this long has stalled.
inline constexpr std::chrono::seconds kTransferStallLimit{120};
inline constexpr std::size_t kUploadChunkSize = 4096;
// How much of a relayed download may wait for the restore to take it.
inline constexpr std::size_t kRelayBufferSize = 1u << 20;

// The refusal of the Cell's secrets for 127.0.0.1:`port`, saying what holds the port: a program of
// another account (`holder`), something that could not be told (`holder->not_known`), or no Cell
// of this account (no holder).
foundation::NativeError cell_secrets_refusal(std::uint16_t port, const std::optional<PortHolder>& holder);

// "http://127.0.0.1:<port><path>". The Cell's secrets travel over plain HTTP, so only the
// loopback address that a validated configuration names is accepted; any other bind host, and a
// port on which no listener of this account waits (another account may take it while the Cell is
// down), or whose holder could not be told, is refused before a byte is sent, saying which.
// `owner` tells who holds the port (empty: the system's answer).
std::expected<std::string, foundation::NativeError> cell_management_url(std::string_view bind_host,
                                                                         std::uint16_t bind_port,
                                                                         std::string_view path,
                                                                         const PortOwnerReader& owner = {});

// A libcurl pre-request check (CURLOPT_PREREQFUNCTION) for a Cell's plain-HTTP calls, asked once
// the connection stands and before a byte of the request goes out: the port was checked when the
// Cell's address was made, but the Cell may have gone down since and another account taken its
// port, which must not be sent the Cell's secrets. Lets only a loopback connection whose listener
// is of this account through. `seen`, when given, is a std::optional<NotTheCell> that keeps what
// the server end was when it is refused.
int peer_is_own_cell(void* unused, char* server_ip, char* local_ip, int server_port, int local_port);

// The same judgement of a connection's ends, saying what the server end is when it is not the Cell
// of this account: none when it is; else what held it (another account's program, or not known:
// the machine's list of sockets was not read whole), or no holder when no server end of a
// connection between two 127.0.0.1 ends was found.
struct NotTheCell {
  std::optional<PortHolder> holder;
};
std::optional<NotTheCell> connection_not_the_cell(std::string_view server_ip, std::string_view local_ip, int server_port,
                                                  int local_port);

// How a transfer ended without a usable answer.
struct TransferFailure {
  // No answer head arrived (connection, TLS, redirect, sending).
  std::optional<foundation::HttpClientError> exchange;
  // The answer was accepted but its body broke off (the cause).
  std::optional<std::string> body;
  // The sink refused a chunk.
  std::optional<foundation::NativeError> sink;
  // The connection reached what is not this account's Cell (another account took its port, or what
  // holds it could not be told): nothing was sent, and this says what was found.
  std::optional<foundation::NativeError> refused;
};

// A chunk of an answer body; a failure stops the transfer.
using BodySink = std::function<std::expected<void, foundation::NativeError>(std::string_view chunk)>;

// How an answer's body must show its end: `framed` refuses a body that ends only where the
// connection closes (no length, no chunked framing), since a break there would pass for the end.
enum class BodyEnd { any, framed };

// POST `body` (JSON) to the Cell over plain http and hand the answer's body to `sink` as it
// arrives. Answers the status; the body of an answer outside 200..299 is not read.

std::expected<std::uint16_t, TransferFailure> post_streaming_answer(const std::string& url,
                                                                    const TransferHeaders& headers,
                                                                    const std::string& body, const BodySink& sink,
                                                                    BodyEnd end = BodyEnd::any);

// PUT the first `size` bytes of the open file `fd` (read from its start) to an https address, with
// "Content-Length" announced and the body read in chunks of at most 4096 bytes. Redirects are
// followed only to https. Only the headers given go out (no credential of the host's).
std::expected<std::uint16_t, foundation::HttpClientError> put_file(const std::string& url,
                                                                   const TransferHeaders& headers, int fd,
                                                                   std::uint64_t size);

// Where the relayed body goes: the Cell's restore address (plain http) and its headers.
struct RestoreRequest {
  std::string url;
  TransferHeaders headers;
};

// What a download must be: its size and its digest ("sha256:" and 64 lower-case hexadecimal digits).
struct ExpectedBody {
  std::uint64_t size = 0;
  std::string digest;
};

// The download relayed into the restore request.
struct RelayPlan {
  std::string download_url;  // https only, redirects only to https
  // Runs once the download's answer head has been accepted, before anything reaches the Cell, and
  // names the restore request.
  std::function<std::expected<RestoreRequest, foundation::NativeError>()> before_restore;
  // When given, the download's last byte is held back from the restore until the whole download
  // has been counted and hashed, and a download of another length or digest fails before the
  // restore's body ends, so the Cell never takes it.
  std::optional<ExpectedBody> expected = std::nullopt;
};

struct RelayOutcome {
  std::uint16_t download_status = 0;
  std::uint16_t restore_status = 0;
  std::uint64_t relayed_bytes = 0;
};

// GET the download and POST its body, as it arrives, to the restore address (with the download's
// length when it is known, chunked otherwise). A failed exchange is named by its action label, a
// refused answer by its subject label; the body of a refused answer is not read. A download that
// breaks off, or whose end could not be told from a break (no length, no chunked framing), fails
// before the restore's body is ended, so the Cell never takes a cut backup for a whole one.
std::expected<RelayOutcome, foundation::NativeError> relay_download_to_restore(const RelayPlan& plan,
                                                                              std::string_view download_action,
                                                                              std::string_view download_subject,
                                                                              std::string_view restore_action,
                                                                              std::string_view restore_subject);

}  // namespace quelby::cell
