/*
 * Sends JSON requests to the controller and turns each answer into a record or an error with a
 * kind. create checks the URL and CA before it gives out a client. The public requests then go
 * through call, which sets up a new curl handle, performs the transfer and sorts the outcome into
 * a failure, no value or parsed JSON. During the transfer, check_loopback_owner may stop the
 * request and collect gathers the body; both report through structs on call's stack. Nothing is
 * kept between requests, so they may come in any order.
 */
#include "sorvaned/internal/apiclient.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "platform/curl_transfer.hpp"
#include "platform/local_listener.hpp"
#include "platform/loopback.hpp"

namespace quelby::sorvaned {
using json = nlohmann::json;

namespace {

constexpr long request_limit_seconds = 30;
constexpr size_t max_answer_bytes = 4 * 1024 * 1024;
constexpr size_t max_error_answer_bytes = 64 * 1024;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Stands in when an answer brought no error text. A status outside the list gives an empty string,
// so a 302 reads "Sorvane controller returned 302: " with nothing after the colon.
std::string reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Reads certificates one after another until a read fails, at the end or at a block that does not
// parse, so the count covers those before that point. The BIO reads pem's own bytes without
// copying them. Text without a certificate gives 0, which create refuses.
size_t count_certificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  return count;
}

// Shared by call and collect. The body never grows past cap, and cut tells a transfer that collect
// stopped from any other write failure.
struct Sink {
  std::string body;
  size_t cap = 0;
  bool cut = false;
};

// libcurl takes a return value other than n as CURLE_WRITE_ERROR and ends the transfer. With a cap
// of 4194304 and 4194300 bytes held, a piece of 10 adds 4, sets cut and returns 0; a piece of
// exactly 4 fits and leaves cut false.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t room = sink->cap > sink->body.size() ? sink->cap - sink->body.size() : 0;
  if (n > room) {
    sink->body.append(data, room);
    sink->cut = true;
    return 0;  // stop reading: nothing beyond the cap is taken
  }
  sink->body.append(data, n);
  return n;
}

// A plain-HTTP controller is one on the loopback, where any account may take a port the controller
// left: before a request (with its token or grant) leaves, the server end of the very connection
// must be a socket of this process's account. Where it was refused is kept for the error.
struct LoopbackOwnerCheck {
  bool refused = false;
  std::string where;
};

int check_loopback_owner(void* user, char* primary_ip, char* /*local_ip*/, int primary_port, int local_port) {
  auto* check = static_cast<LoopbackOwnerCheck*>(user);
  const std::string ip = primary_ip == nullptr ? "" : primary_ip;
  const bool own = ip == "127.0.0.1" && primary_port > 0 && primary_port <= 65535 && local_port > 0 && local_port <= 65535 &&
                   platform::loopback_connection_is_own(static_cast<std::uint16_t>(local_port),
                                                        static_cast<std::uint16_t>(primary_port));
  if (own) return CURL_PREREQFUNC_OK;
  check->refused = true;
  check->where = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(primary_port);
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

std::string_view error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_request: return "invalid request";
    case ErrorKind::authentication_failed: return "authentication failed";
    case ErrorKind::revoked: return "node is revoked";
    case ErrorKind::not_found: return "resource not found";
    case ErrorKind::already_exists: return "resource already exists";
    case ErrorKind::credential_used: return "credential already used";
    case ErrorKind::credential_expired: return "credential expired";
    case ErrorKind::resource_busy: return "resource busy";
    case ErrorKind::engine_refused: return "refused by the engine";
    case ErrorKind::engine_unjudged: return "not judged by the engine";
    case ErrorKind::answer_refused: return "the enrollment answer is refused";
    case ErrorKind::torn_file: return "node file does not read";
    case ErrorKind::lost_key: return "the enrollment's key is lost";
    case ErrorKind::none: return "";
  }
  return "";
}

// The status alone decides, except for 410, where the text tells used from expired. A status not
// listed, such as 500, is still an error for the caller, only without a kind to test.
ErrorKind response_error_kind(int status, const std::string& message) {
  switch (status) {
    case 400: return ErrorKind::invalid_request;
    case 401: return ErrorKind::authentication_failed;
    case 403: return ErrorKind::revoked;
    case 404: return ErrorKind::not_found;
    case 409: return ErrorKind::already_exists;
    // "unused" counts as used too: the controller's own wording decides, as it always has.
    case 410: return lower(message).find("used") != std::string::npos ? ErrorKind::credential_used : ErrorKind::credential_expired;
    default: return ErrorKind::none;
  }
}

Result<ControllerClient> ControllerClient::create(std::string url, const std::optional<std::string>& ca_pem,
                                                  bool allow_loopback_http) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The URL is read by the same parser that later connects, so the host checked is the host reached.
  auto parsed = platform::url_host(url);
  if (!parsed) return fail("valid controller URL is required");
  if (parsed->scheme != "https") {
    bool loopback = platform::is_loopback_host(parsed->host);
    // Plain HTTP needs all three: the scheme, the caller's permission and a loopback host. Another
    // scheme, such as ftp, fails with the same text.
    if (!(parsed->scheme == "http" && allow_loopback_http && loopback)) return fail("controller URL must use HTTPS");
  }
  if (ca_pem && count_certificates(*ca_pem) == 0) return fail("controller CA file contains no certificates");
  ControllerClient client;
  client.base_url_ = url;
  client.ca_pem_ = ca_pem;
  // Taken from the URL and not from allow_loopback_http: an https URL leaves the owner check off
  // even when the caller allowed HTTP.
  client.loopback_http_ = parsed->scheme == "http";
  return client;
}

Result<std::optional<json>> ControllerClient::call(const char* method, const std::string& path, const std::string& token,
                                                   const std::optional<std::string>& body, bool want_answer) const {
  platform::CurlHandle curl = platform::new_curl_handle();
  if (!curl) return fail("create request: the HTTP client could not be made");
  std::string url = base_url_ + path;
  curl_slist* headers = nullptr;
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string authorization;
  // A token is one header value: a line break in it would add headers of its own. The token is
  // never quoted back.
  if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7f; })) {
    // header_list does not own the list yet, so this early return frees it by hand.
    curl_slist_free_all(headers);
    return fail("call Sorvane controller: the node token holds characters a header cannot carry");
  }
  if (!token.empty()) {
    authorization = "Authorization: Bearer " + token;
    headers = curl_slist_append(headers, authorization.c_str());
  }
  // libcurl keeps only the pointer to this list, so it must live until curl_easy_perform is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  Sink sink;
  // The status is not acted on while the body arrives, so error answers get the large cap too and
  // are shortened later.
  sink.cap = max_answer_bytes;
  CURL* h = curl.get();
  if (!platform::aim_curl_handle(h, url, platform::ProxyUse::environment))
    return fail("create request: the HTTP client could not be made");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (body) {
    // POSTFIELDS is not copied, so body must stay alive through the transfer. The explicit size
    // keeps libcurl from measuring it with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, request_limit_seconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as a plain 3xx answer and ends as an error, so the token is not carried
  // on to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob blob{};
  if (ca_pem_) {
    blob.data = const_cast<char*>(ca_pem_->data());
    blob.len = ca_pem_->size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // CAINFO_BLOB replaces the CA bundle only; without this line a default certificate directory
    // could still vouch for a server outside the given CA.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Plain HTTP is admitted for a loopback host alone (see create); the peer is checked then.
  LoopbackOwnerCheck owner_check;
  if (loopback_http_) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, check_loopback_owner);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &owner_check);
  }
  CURLcode code = curl_easy_perform(h);
  // Read before code, because the callback's abort would otherwise show only as libcurl's general
  // text for it.
  if (owner_check.refused) {
    return fail("call Sorvane controller: refuse to send the node's credentials to " + owner_check.where +
                ": no controller of this account listens there");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  bool success = status >= 200 && status <= 299;
  // A write error that collect caused is let through: the status came before the body, so an
  // oversized 500 is still reported as a 500.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.cut)) {
    return fail(std::string("call Sorvane controller: ") + curl_easy_strerror(code));
  }
  if (success) {
    // Tested before the cut, so an answer that is not wanted may be of any size or form.
    if (!want_answer || status == 204) return std::optional<json>();
    if (sink.cut) return fail("decode controller response: the answer exceeds 4194304 bytes");
    json value = json::parse(sink.body, nullptr, false);
    if (value.is_discarded()) return fail("decode controller response: the answer is not one JSON value");
    return std::optional<json>(std::move(value));
  }
  std::string message;
  std::string error_body = sink.body.substr(0, max_error_answer_bytes);
  json value = json::parse(error_body, nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    if (auto it = value.find("error"); it != value.end() && it->is_string()) message = it->get<std::string>();
  }
  // Filled in before the kind is chosen: a 410 without a text becomes "Gone", which lacks "used"
  // and so counts as expired.
  if (message.empty()) message = reason_phrase(static_cast<int>(status));
  return std::unexpected(Error{"Sorvane controller returned " + std::to_string(status) + ": " + message,
                               response_error_kind(static_cast<int>(status), message)});
}

Result<Bundle> ControllerClient::enroll(const std::string& grant_token, const std::string& public_key_pem) const {
  json body = {{"grant_token", grant_token}, {"public_key_pem", public_key_pem}};
  auto answer = call("POST", "/v1/enroll", "", json_text(body), true);
  if (!answer) return fail(answer.error());
  // A 204 gives a default Bundle as a success, so only its fields tell the caller that nothing
  // came.
  if (!*answer) return Bundle{};
  auto bundle = bundle_from_json(**answer);
  if (!bundle) return fail(wrap("decode controller response", bundle.error()));
  return bundle;
}

Result<Bundle> ControllerClient::renew(const std::string& node_token) const {
  auto answer = call("POST", "/v1/node/renew", node_token, std::string("{}"), true);
  if (!answer) return fail(answer.error());
  if (!*answer) return Bundle{};
  auto bundle = bundle_from_json(**answer);
  if (!bundle) return fail(wrap("decode controller response", bundle.error()));
  return bundle;
}

Result<NodeStatus> ControllerClient::status(const std::string& node_token, bool include_profile) const {
  auto answer = call("GET", include_profile ? "/v1/node/status?include_profile=true" : "/v1/node/status", node_token,
                     std::nullopt, true);
  if (!answer) return fail(answer.error());
  if (!*answer) return NodeStatus{};
  auto status = node_status_from_json(**answer);
  if (!status) return fail(wrap("decode controller response", status.error()));
  return status;
}

Status ControllerClient::report_runtime_status(const std::string& node_token, const RuntimeStatus& status) const {
  auto answer = call("POST", "/v1/node/runtime-status", node_token, json_text(runtime_status_to_json(status)), false);
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace quelby::sorvaned
