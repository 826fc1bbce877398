// What every coordinator call shares: the HTTP client with the program's identification headers,
// the owner's session kept per base address in the credential store (with a process-wide cache),
// the bodiless bearer POST, and the step-up flag.
//
// The client follows redirects only to https (plain http only where the base itself is plain
// http, as on a loopback test coordinator), and the bearer credential never travels to another
// origin than the one it was given for.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/foundation/error_text.hpp"

namespace quelby::clients {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The two ends of a connection a request is about to go out on, as the library names them.
struct ConnectionEnds {
  std::string server_address;
  int server_port = 0;
  std::string local_address;
  int local_port = 0;
};
// Judges a connection once it stands, before a byte of the request is written on it: false gives it
// up unused.
using ConnectionCheck = std::function<bool(const ConnectionEnds&)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as "Authorization: Bearer <token>" to the request's own origin only; never shown.
  std::optional<std::string> bearer;
  HeaderPairs headers;
  // A body is sent as is; with `json_body` the content type is application/json.
  std::optional<std::string> body;
  bool json_body = false;
  // No limit when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Limits for calls without an overall cap: the connection must be made within `connect_timeout`,
  // and the exchange fails once no byte has moved for `stall_limit`.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::seconds> stall_limit;
  // Asked of every connection the exchange goes out on (a new one, a kept one, one a redirect
  // opens). A local service's port is anyone's to take while the service is down, and who holds it
  // can change between a look and the connect: only the connected socket's other end tells who
  // is sent the request. A connection it refuses fails the exchange (HttpFailureKind::connect)
  // with nothing sent.
  ConnectionCheck admit_connection;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  // Headers of the final answer, names as sent.
  HeaderPairs headers;
  std::string body;
  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Answers larger than this are refused while they arrive; no coordinator answer comes near it.
inline constexpr std::size_t coordinator_answer_cap = 16u << 20;

class CoordinatorClient {
 public:
  CoordinatorClient(std::string user_agent, std::optional<std::string> locale);
  std::expected<HttpAnswer, foundation::HttpClientError> send(const HttpRequest& request) const;
  const std::string& user_agent() const { return user_agent_; }
  const std::optional<std::string>& locale() const { return locale_; }

 private:
  std::string user_agent_;
  std::optional<std::string> locale_;
};

// "QuelbyHost/<version> (windows-x86_64)" and the interface language in "X-K2K-UI-Locale".
CoordinatorClient coordinator_client();

// While one lives, requests this thread sends without a time limit of their own get `limit`, so
// a command whose requests name no limit still ends when the coordinator stalls.
class ScopedRequestLimit {
 public:
  explicit ScopedRequestLimit(std::chrono::milliseconds limit);
  ~ScopedRequestLimit();
  ScopedRequestLimit(const ScopedRequestLimit&) = delete;
  ScopedRequestLimit& operator=(const ScopedRequestLimit&) = delete;

 private:
  std::optional<std::chrono::milliseconds> previous_;
};
// While one lives, requests this thread sends reuse a connection kept open from an earlier request
// sent under such a scope (to the same origin, with the same settings) instead of opening one of
// their own, and leave theirs open for the next. A caller that asks the coordinator again and
// again, as the host status does every few seconds, then opens one connection, not one per
// request. A kept connection the server has closed meanwhile, or one where bytes wait that no
// request asked for, is closed and replaced by a new one.
class ScopedConnectionReuse {
 public:
  ScopedConnectionReuse();
  ~ScopedConnectionReuse();
  ScopedConnectionReuse(const ScopedConnectionReuse&) = delete;
  ScopedConnectionReuse& operator=(const ScopedConnectionReuse&) = delete;

 private:
  bool previous_;
};

// The version registered with the diagnostics store, else the build's own.
std::string client_version();
// A language text that may stand as a header value: tabs and bytes from 0x20 except 0x7F.
bool is_header_value(std::string_view text);

// The built-in coordinator base address.
std::string default_service_url();

// Lets a test trust its own certificate authority (none: the system's again); kept until changed
// (testing/trusted_authority.hpp puts back the earlier one).
void trust_certificate_authority_for_testing(std::optional<std::filesystem::path> ca_file);
// The authority a test put in place, for other HTTP clients of the program to trust as well.
std::optional<std::filesystem::path> trusted_test_certificate_authority();

// ---- session store ----------------------------------------------------------------------------

std::optional<std::string> stored_session_token(std::string_view base);
std::expected<void, std::string> store_session_token(std::string_view base, std::string_view token);
std::expected<void, std::string> clear_stored_credentials(std::string_view base);
// Forgets every cached lookup, so the next one reads the credential store (tests only).
void reset_session_cache_for_testing();

HttpRequest bearer_empty_post(std::string url, std::string token);

// ---- step-up ----------------------------------------------------------------------------------

bool is_step_up_required(std::uint16_t status, std::string_view body);
// Marks the next sign-in as a fresh one, forgets the session and answers the step-up text.
std::string require_step_up(std::string_view base);
bool step_up_pending();
// Clears the flag once a fresh sign-in gave a valid session.
void clear_step_up_pending();

}  // namespace quelby::clients
