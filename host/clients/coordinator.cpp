#include "host/clients/coordinator.hpp"
#include "host/clients/curl_support.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host/clients/poll_guard.hpp"
#include "host/foundation/credential_store.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/signals.hpp"
#include "host/records/sign_in.hpp"
#include "platform/curl_transfer.hpp"
#include "quelby/build_settings.hpp"
#include "quelby/service_trust.hpp"

namespace quelby::clients {

namespace {

constexpr long max_redirects = 10;

std::mutex& ca_mutex() {
  static std::mutex mutex;
  return mutex;
}
// The authority a test puts in place; the demo build starts with its stand-in's, named in its build
// settings, and every other build with none (the system's trust store).
std::optional<std::filesystem::path>& test_ca_file() {
  static std::optional<std::filesystem::path> file = []() -> std::optional<std::filesystem::path> {
    if (build::service_ca_file.empty()) return std::nullopt;
    return std::filesystem::path(build::service_ca_file);
  }();
  return file;
}

// Header and body text of one exchange, the headers reset at each new status line (redirects).
struct Collected {
  HeaderPairs headers;
  std::string body;
  bool too_large = false;
  // Set when the request carries headers of its own (keys among them) or a body (sign-in codes,
  // reports): curl forwards both to whatever host a redirect names, so such a request follows
  // redirects within its origin only.
  CURL* guard_handle = nullptr;
  std::string origin;
  long status = 0;
  bool cross_origin_redirect = false;
};

// Scheme, host and port of `url`, or of `location` resolved against it; empty when unreadable.
std::string resolved_origin(const char* url, std::optional<std::string_view> location = std::nullopt) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || !url || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  if (location && curl_url_set(parsed.get(), CURLUPART_URL, std::string(*location).c_str(), 0) != CURLUE_OK) return {};
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || !text) return {};
    origin.append(text).push_back('|');
    curl_free(text);
  }
  return origin;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  size_t n = size * count;
  if (collected->body.size() + n > coordinator_answer_cap) {
    collected->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  collected->body.append(data, n);
  return n;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    collected->headers.clear();
    auto blank = line.find(' ');
    collected->status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (collected->guard_handle && collected->status >= 300 && collected->status <= 399 &&
        header_name_equals(line.substr(0, colon), "Location")) {
      char* current = nullptr;
      curl_easy_getinfo(collected->guard_handle, CURLINFO_EFFECTIVE_URL, &current);
      std::string target = resolved_origin(current, value);
      if (target.empty() || target != collected->origin) {
        collected->cross_origin_redirect = true;
        return 0;  // ends the transfer before the redirect is followed
      }
    }
    collected->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

struct SessionCache {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> tokens;
};
SessionCache& session_cache() {
  static SessionCache cache;
  return cache;
}

std::atomic<bool>& step_up_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (header_name_equals(key, name)) return value;
  return std::nullopt;
}

CoordinatorClient::CoordinatorClient(std::string user_agent, std::optional<std::string> locale)
    : user_agent_(std::move(user_agent)), locale_(std::move(locale)) {}

namespace {
thread_local std::optional<std::chrono::milliseconds> scoped_request_limit;
thread_local bool scoped_connection_reuse = false;

// Connections kept open between the requests of connection-reusing scopes, in one cache those
// requests share. Each request still has a handle of its own, freed when it ends: nothing of one
// request (its options, nor what the handle itself holds open, such as its wake-up sockets,
// which close on no exec) is left for the next request or for a program started meanwhile.
// A connection is used by one request at a time; requests running together each take their own,
// and only a few idle ones are kept. Never freed: the process's last requests may end after
// static objects are gone.
constexpr long kept_connections_cap = 4;
std::array<std::mutex, CURL_LOCK_DATA_LAST>& kept_connection_locks() {
  static auto* locks = new std::array<std::mutex, CURL_LOCK_DATA_LAST>();
  return *locks;
}
CURLSH* kept_connections() {
  static CURLSH* const share = [] {
    CURLSH* made = curl_share_init();
    if (!made) return made;
    curl_share_setopt(made, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
      kept_connection_locks()[data].lock();
    });
    curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) {
      kept_connection_locks()[data].unlock();
    });
    if (curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(made);
      return static_cast<CURLSH*>(nullptr);
    }
    return made;
  }();
  return share;
}

// The sockets of kept connections, each with whether a request has gone out on it: a request that
// is about to go out on a used one first makes sure nothing is waiting to be read there.
struct KeptSockets {
  std::mutex mutex;
  std::map<curl_socket_t, bool> used;
};
KeptSockets& kept_sockets() {
  static auto* sockets = new KeptSockets;
  return *sockets;
}

// A kept connection outlives the request that opened it, so no program this one starts may
// inherit it.
int prepare_kept_socket(void*, curl_socket_t socket, curlsocktype purpose) {
  int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) return CURL_SOCKOPT_ERROR;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    std::lock_guard lock(kept_sockets().mutex);
    kept_sockets().used[socket] = false;
  }
  return CURL_SOCKOPT_OK;
}

int close_kept_socket(void*, curl_socket_t socket) {
  {
    std::lock_guard lock(kept_sockets().mutex);
    kept_sockets().used.erase(socket);
  }
  return ::close(socket);
}

// Bytes a server sent after its last answer on a kept connection (or its end of the connection)
// would be read as the answer to the next request sent there. The library itself takes a
// connection with bytes waiting for a live one, so before a request goes out on a used
// connection, one that has anything to read is given up: the transfer is stopped before it sends
// anything, which closes that connection, and the request is sent again on a new one.
struct ReuseCheck {
  bool refused = false;
};

// What is asked of a connection before a request goes out on it: whether a kept one has bytes
// waiting (only where connections are kept), and the caller's judgement of its ends.
struct BeforeRequest {
  ReuseCheck* reuse = nullptr;
  const ConnectionCheck* admit = nullptr;
  bool not_admitted = false;
};

// The address and port of a socket's own end or of its peer's, as the library names them; empty
// when it has none.
std::string socket_end(curl_socket_t socket, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* named = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(socket, named, &length) : ::getsockname(socket, named, &length)) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return {};
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text)) return {};
    port = ntohs(in.sin6_port);
  } else {
    return {};
  }
  return std::string(text) + " " + std::to_string(port);
}

int check_kept_connection(ReuseCheck* check, char* peer_address, char* local_address, int peer_port, int local_port) {
  const std::string peer = std::string(peer_address ? peer_address : "") + " " + std::to_string(peer_port);
  const std::string local = std::string(local_address ? local_address : "") + " " + std::to_string(local_port);
  std::lock_guard lock(kept_sockets().mutex);
  for (auto& [socket, used] : kept_sockets().used) {
    if (socket_end(socket, false) != local || socket_end(socket, true) != peer) continue;
    if (used) {
      pollfd waiting{socket, POLLIN | POLLPRI | POLLRDHUP, 0};
      if (::poll(&waiting, 1, 0) != 0) {
        check->refused = true;
        return CURL_PREREQFUNC_ABORT;
      }
    }
    used = true;
    break;
  }
  return CURL_PREREQFUNC_OK;
}

int check_before_request(void* user, char* peer_address, char* local_address, int peer_port, int local_port) {
  auto* check = static_cast<BeforeRequest*>(user);
  if (check->reuse &&
      check_kept_connection(check->reuse, peer_address, local_address, peer_port, local_port) != CURL_PREREQFUNC_OK)
    return CURL_PREREQFUNC_ABORT;
  if (check->admit && *check->admit) {
    const ConnectionEnds ends{peer_address ? peer_address : "", peer_port, local_address ? local_address : "",
                              local_port};
    if (!(*check->admit)(ends)) {
      check->not_admitted = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}
}  // namespace

ScopedRequestLimit::ScopedRequestLimit(std::chrono::milliseconds limit) : previous_(scoped_request_limit) {
  scoped_request_limit = limit;
}

ScopedRequestLimit::~ScopedRequestLimit() { scoped_request_limit = previous_; }

ScopedConnectionReuse::ScopedConnectionReuse() : previous_(scoped_connection_reuse) { scoped_connection_reuse = true; }

ScopedConnectionReuse::~ScopedConnectionReuse() { scoped_connection_reuse = previous_; }

std::expected<HttpAnswer, foundation::HttpClientError> CoordinatorClient::send(const HttpRequest& request) const {
  using foundation::HttpClientError;
  using foundation::HttpFailureKind;
  platform::CurlHandle curl = platform::new_curl_handle();
  if (!curl) return std::unexpected(HttpClientError{HttpFailureKind::builder, "could not create an HTTP client"});
  CURL* h = curl.get();
  ReuseCheck reuse_check;
  BeforeRequest before_request{nullptr, request.admit_connection ? &request.admit_connection : nullptr, false};
  if (CURLSH* kept = scoped_connection_reuse ? kept_connections() : nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, kept);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kept_connections_cap);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, prepare_kept_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_kept_socket);
    before_request.reuse = &reuse_check;
  }
  if (before_request.reuse || before_request.admit) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, check_before_request);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &before_request);
  }
  // Header lines built from outside text would let it add lines of its own.
  auto header_safe = [](std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  };
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(nullptr, curl_slist_free_all);
  if (locale_ && header_safe(*locale_)) add("X-K2K-UI-Locale: " + *locale_);
  for (const auto& [name, value] : request.headers) {
    if (!header_safe(name) || !header_safe(value))
      return std::unexpected(HttpClientError{HttpFailureKind::builder, "invalid header value for " + request.url});
    add(name + ": " + value);
  }
  if (request.json_body) add("Content-Type: application/json");
  add("Expect:");
  add("Accept: */*");
  guard.reset(list);
  if (request.bearer && !header_safe(*request.bearer))
    return std::unexpected(HttpClientError{HttpFailureKind::builder, "invalid credential for " + url_origin(request.url)});

  bool https = request.url.starts_with("https://");
  if (!https && !request.url.starts_with("http://"))
    return std::unexpected(HttpClientError{HttpFailureKind::builder, "builder error: unsupported address " + url_origin(request.url)});

  Collected collected;
  if (!request.headers.empty() || request.body) {
    collected.guard_handle = h;
    collected.origin = resolved_origin(request.url.c_str());
  }
  if (!platform::aim_curl_handle(h, request.url, platform::ProxyUse::environment_except_loopback))
    return std::unexpected(HttpClientError{HttpFailureKind::builder, "could not create an HTTP client"});
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  // Never hand the credential to a host the redirect points at.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  if (request.bearer) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, request.bearer->c_str());
  }
  {
    std::lock_guard lock(ca_mutex());
    if (test_ca_file()) curl_easy_setopt(h, CURLOPT_CAINFO, test_ca_file()->c_str());
  }
  if (auto limit = request.timeout ? request.timeout : scoped_request_limit) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  }
  if (request.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  if (request.stall_limit) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST" || request.method == "PUT") {
      // The body must outlive the transfer: point at the request's own text.
      static const std::string no_body;
      const std::string* body = request.body ? &*request.body : &no_body;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
      // POSTFIELDS turns the request into a POST; keep the method the caller chose.
      curl_easy_setopt(h, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
    }
  }
  CURLcode result = curl_easy_perform(h);
  if (result == CURLE_ABORTED_BY_CALLBACK && reuse_check.refused) {
    // Nothing was sent on the connection given up; every connection of the second try is new.
    reuse_check.refused = false;
    collected.headers.clear();
    collected.body.clear();
    collected.status = 0;
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    result = curl_easy_perform(h);
  }
  if (result != CURLE_OK && before_request.not_admitted) {
    return std::unexpected(HttpClientError{HttpFailureKind::connect, "the other end of the connection was refused (" +
                                                                         url_origin(request.url) + ")"});
  }
  if (result != CURLE_OK && reuse_check.refused) {
    return std::unexpected(HttpClientError{HttpFailureKind::connect,
                                           "the server sent bytes nobody asked for (" + url_origin(request.url) + ")"});
  }
  if (result != CURLE_OK && collected.cross_origin_redirect) {
    return std::unexpected(HttpClientError{HttpFailureKind::redirect,
                                           "redirect to another origin refused (" + url_origin(request.url) + ")"});
  }
  if (result != CURLE_OK) {
    std::string description = collected.too_large ? "error reading a response body from " + url_origin(request.url) +
                                                         ": the answer exceeded 16 MiB"
                                                   : std::string(curl_easy_strerror(result)) + " (" +
                                                         url_origin(request.url) + ")";
    return std::unexpected(HttpClientError{collected.too_large ? HttpFailureKind::body : curl_failure_kind(result),
                                           std::move(description)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpAnswer answer;
  answer.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  answer.headers = std::move(collected.headers);
  answer.body = std::move(collected.body);
  return answer;
}

bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string client_version() {
  if (const auto* config = foundation::signal_store_config()) return config->version;
  return std::string(foundation::built_in_build_id);
}

CoordinatorClient coordinator_client() {
  std::string language = foundation::read_ui_language().value_or(foundation::current_ui_language());
  std::optional<std::string> locale;
  if (is_header_value(language)) locale = language;
  return CoordinatorClient("QuelbyHost/" + client_version() + " (" + std::string(build::platform_text) + ")",
                           std::move(locale));
}

std::string default_service_url() {
  std::string base(build::coordinator_url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

void trust_certificate_authority_for_testing(std::optional<std::filesystem::path> ca_file) {
  std::lock_guard lock(ca_mutex());
  test_ca_file() = std::move(ca_file);
}

std::optional<std::filesystem::path> trusted_test_certificate_authority() {
  std::lock_guard lock(ca_mutex());
  return test_ca_file();
}

// ---- session store ----------------------------------------------------------------------------

std::optional<std::string> stored_session_token(std::string_view base) {
  std::string key = foundation::coordinator_session_key(base);
  auto& cache = session_cache();
  // Held across the store's read, so one key is read at most once until it is remembered.
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.tokens.find(key); it != cache.tokens.end()) return it->second;
  auto stored = foundation::credential_get<records::StoredCreds>(key);
  if (!stored) return std::nullopt;  // read again next time
  std::optional<std::string> token = *stored ? (*stored)->bearer_token : std::nullopt;
  cache.tokens[key] = token;
  return token;
}

std::expected<void, std::string> store_session_token(std::string_view base, std::string_view token) {
  std::string key = foundation::coordinator_session_key(base);
  records::StoredCreds creds;
  creds.bearer_token = std::string(token);
  if (auto written = foundation::credential_set(key, creds); !written) return std::unexpected(written.error());
  {
    std::lock_guard lock(session_cache().mutex);
    session_cache().tokens[key] = std::string(token);
  }
  reset_poll_state();
  return {};
}

std::expected<void, std::string> clear_stored_credentials(std::string_view base) {
  std::string key = foundation::coordinator_session_key(base);
  if (auto deleted = foundation::credential_delete(key); !deleted) return std::unexpected(deleted.error());
  {
    std::lock_guard lock(session_cache().mutex);
    session_cache().tokens[key] = std::nullopt;
  }
  reset_poll_state();
  return {};
}

void reset_session_cache_for_testing() {
  std::lock_guard lock(session_cache().mutex);
  session_cache().tokens.clear();
}

HttpRequest bearer_empty_post(std::string url, std::string token) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.bearer = std::move(token);
  request.body = std::string();
  return request;
}

// ---- step-up ----------------------------------------------------------------------------------

bool is_step_up_required(std::uint16_t status, std::string_view body) {
  if (status != 403) return false;
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  auto detail = value.find("detail");
  if (detail == value.end() || !detail->is_object()) return false;
  auto code = detail->find("code");
  return code != detail->end() && code->is_string() && *code == "step_up_required";
}

std::string require_step_up(std::string_view base) {
  step_up_flag().exchange(true);
  (void)clear_stored_credentials(base);
  return "step_up_required: Quelby needs you to confirm it's you. Sign in again, then try once more.";
}

bool step_up_pending() { return step_up_flag().load(std::memory_order_acquire); }

void clear_step_up_pending() { step_up_flag().exchange(false); }

}  // namespace quelby::clients
