/*
 * Runs blocking GET requests on one libcurl handle and streams each answer to handlers supplied by
 * the caller. `get` sets up the handle under a lock; libcurl then calls back into free functions
 * that share one Exchange on the stack. Header lines build up the head there, and the first body
 * bytes release it to the head handler before the chunk handler sees anything. A callback can only
 * tell libcurl to go on or end, so the reason for ending is left in the Exchange and `get` sorts
 * the outcomes afterwards. `get_text` sits on top of `get` and collects a capped body in memory.
 */
#include "host/packs/pack_http.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include <curl/curl.h>

#include "host/clients/coordinator.hpp"
#include "host/clients/curl_support.hpp"
#include "platform/curl_transfer.hpp"

namespace quelby::packs {

namespace {

// One redirect more than this makes libcurl fail the transfer; the head of that last redirect is
// not handed on, because is_final_head rejects it.
constexpr long kMaxRedirects = 10;
// Large reads: a pack of a gigabyte taken in libcurl's default 16 KiB pieces spends its time in
// system calls and in handing on small chunks.
constexpr long kReceiveBufferBytes = 512L * 1024;

// One exchange: the head as it builds up (reset at each status line, since redirects and interim
// answers come first), whether it was handed on, and why the transfer was ended early.
struct Exchange {
  PackHttpHead head;
  // Set by the empty line that ends a header block and cleared by the next status line, so it
  // speaks of the latest block only.
  bool head_complete = false;
  bool head_delivered = false;
  // A handler answered false. `get` reports this as success, although libcurl itself sees a failed
  // write.
  bool stopped = false;
  // Ended because its owner asked it to stop.
  bool abandoned = false;
  std::stop_token stop;
  // Both handlers are borrowed from the caller of `get`; that holds because the transfer ends
  // before `get` returns.
  const PackHttpClient::HeadHandler* on_head = nullptr;
  const PackHttpClient::ChunkHandler* on_chunk = nullptr;
  // What a handler threw: it may not unwind through libcurl's C frames, so it is kept here and
  // thrown again once the transfer has returned.
  std::exception_ptr thrown;

  // A complete head that libcurl will follow (a redirect with a target) is not the answer.
  bool is_final_head() const {
    // A 302 with Location is passed over and so is an interim 100, while a 304 without Location or
    // a 404 counts as the answer.
    if (!head_complete) return false;
    if (head.status >= 300 && head.status < 400 && head.header("Location")) return false;
    return head.status >= 200;
  }
  bool deliver_head() {
    // Marked before the call, so the handler runs at most once per exchange, even if it throws.
    head_delivered = true;
    if (!(*on_head)(head)) stopped = true;
    return !stopped;
  }
};

size_t take_header(Exchange* ex, char* data, size_t size, size_t count) {
  // libcurl passes one whole header line per call, with its line ending and without a terminating
  // null, hence the view with an explicit length.
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->head = {};
    ex->head_complete = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned status = 0;
      // Reads at most three digits after the first space: "HTTP/1.1 206 Partial Content" gives 2,
      // 20, 206. A line without digits there leaves the status at 0.
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
      }
      ex->head.status = static_cast<std::uint16_t>(status);
    }
  } else if (line.empty()) {
    ex->head_complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated headers stay separate entries in order of arrival.
    ex->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // The full raw size must be returned, not the trimmed length, since libcurl takes a differing
  // count as an error.
  return size * count;
}

size_t take_body(Exchange* ex, char* data, size_t size, size_t count) {
  // The head goes out with the first body bytes. libcurl does not pass on the body of a redirect
  // it follows, so these bytes belong to the final answer.
  if (!ex->head_delivered && !ex->deliver_head()) return 0;
  if (!(*ex->on_chunk)(std::string_view(data, size * count))) {
    ex->stopped = true;
    return 0;
  }
  return size * count;
}

// Answering 0 ends the transfer with a write error.
template <typename Take>
size_t guarded(void* user, Take take, char* data, size_t size, size_t count) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  try {
    return take(ex, data, size, count);
  } catch (...) {
    ex->thrown = std::current_exception();
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  return guarded(user, take_header, data, size, count);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  return guarded(user, take_body, data, size, count);
}

// Called as bytes move and about once a second while none do: a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->stop.stop_requested()) return 0;
  ex->abandoned = true;
  return 1;
}

}  // namespace

// An absent header gives nullopt, while one present without a value gives an empty string.
std::optional<std::string> PackHttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (clients::header_name_equals(key, name)) return value;
  return std::nullopt;
}

PackHttpClient::PackHttpClient(PackHttpSettings settings, void* handle) : settings_(settings), handle_(handle) {}

// Closes the pooled connections along with the handle.
PackHttpClient::~PackHttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

std::expected<std::shared_ptr<PackHttpClient>, std::string> PackHttpClient::build(PackHttpSettings settings) {
  // Ownership leaves the smart holder here and passes to the new client, whose destructor frees
  // the handle.
  CURL* handle = platform::new_curl_handle().release();
  if (!handle) return std::unexpected(std::string("builder error: could not create an HTTP client"));
  return std::shared_ptr<PackHttpClient>(new PackHttpClient(settings, handle));
}

std::expected<void, PackHttpFailure> PackHttpClient::get(const std::string& url,
                                                         const std::vector<std::string>& headers,
                                                         const std::optional<std::string>& bearer,
                                                         const HeadHandler& on_head, const ChunkHandler& on_chunk,
                                                         std::stop_token stop) {
  // Held for the whole transfer, handlers included: other callers wait, and a handler must not
  // call `get` or `get_text` on the same client.
  std::lock_guard lock(mutex_);
  auto* h = static_cast<CURL*>(handle_);
  // A reset keeps the connection pool, so a retry reuses an open connection.
  platform::reset_curl_handle(h);
  Exchange ex;
  ex.on_head = &on_head;
  ex.on_chunk = &on_chunk;
  ex.stop = std::move(stop);
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  // libcurl does not copy the header list, so it must outlive the transfer; the guard then frees
  // it on every way out, a rethrow included.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, curl_slist_free_all);
  if (!platform::aim_curl_handle(h, url, platform::ProxyUse::environment_except_loopback))
    return std::unexpected(PackHttpFailure{false, {foundation::HttpFailureKind::builder, "builder error: could not aim the HTTP client (" + clients::url_origin(url) + ")"}});
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request begun on https cannot be redirected down to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // libcurl leaves the progress callback uncalled until NOPROGRESS is switched off, so all three
  // options belong together. A token that can never be stopped skips them.
  if (ex.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (bearer) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, bearer->c_str());
  }
  if (auto ca = clients::trusted_test_certificate_authority()) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  if (settings_.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
  // A stall means less than one byte per second over this time. libcurl counts it in whole
  // seconds: 30000 ms gives 30, and 400 ms would give 0, which turns the check off, so it is
  // raised to 1.
  if (settings_.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(settings_.stall_timeout->count() / 1000)));
  }
  if (settings_.overall_timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.overall_timeout->count()));
  CURLcode result = curl_easy_perform(h);
  // The bearer must not stay on the shared handle.
  curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, nullptr);
  // These three cases come before the check of `result`, because each of them also makes libcurl
  // return an error code that would hide the real cause.
  if (ex.thrown) std::rethrow_exception(ex.thrown);
  if (ex.stopped) return {};
  if (ex.abandoned)
    return std::unexpected(PackHttpFailure{
        ex.head_delivered, {foundation::HttpFailureKind::request, "the transfer was abandoned (" + clients::url_origin(url) + ")"}});
  if (result != CURLE_OK) {
    foundation::HttpClientError error{clients::curl_failure_kind(result),
                                      std::string(curl_easy_strerror(result)) + " (" + clients::url_origin(url) + ")"};
    // The final head had arrived but no body byte followed, so it is handed on now and the failure
    // counts as one in the body. A handler that declines here turns the failure into success.
    if (!ex.head_delivered && ex.is_final_head()) {
      if (!ex.deliver_head()) return {};
    }
    if (ex.head_delivered) {
      // Once the head is out, even a timeout is reported as a body failure; only a decode failure
      // keeps its own kind.
      if (error.kind != foundation::HttpFailureKind::decode) error.kind = foundation::HttpFailureKind::body;
      return std::unexpected(PackHttpFailure{true, std::move(error)});
    }
    return std::unexpected(PackHttpFailure{false, std::move(error)});
  }
  // An answer without a body, such as a 204, never reaches take_body, so its head is delivered
  // here. The handler's reply no longer matters.
  if (!ex.head_delivered) ex.deliver_head();
  return {};
}

std::expected<PackHttpClient::Answer, PackHttpFailure> PackHttpClient::get_text(
    const std::string& url, const std::optional<std::string>& bearer, std::size_t cap, std::stop_token stop) {
  Answer answer;
  bool too_large = false;
  auto done = get(
      url, {}, bearer,
      [&](const PackHttpHead& head) {
        answer.head = head;
        return true;
      },
      [&](std::string_view chunk) {
        // Checked before appending, so the body never exceeds the cap: with a cap of 10 and 8
        // bytes held, a chunk of 2 fits and one of 3 ends the transfer.
        if (answer.body.size() + chunk.size() > cap) {
          too_large = true;
          return false;
        }
        answer.body.append(chunk);
        return true;
      },
      std::move(stop));
  if (!done) return std::unexpected(done.error());
  // `get` reports a transfer ended by a handler as success, so only this flag tells a cut body
  // from a whole one.
  if (too_large)
    return std::unexpected(PackHttpFailure{
        true, {foundation::HttpFailureKind::body, "the answer from " + clients::url_origin(url) + " is too large"}});
  return answer;
}

std::string status_with_reason(std::uint16_t status) {
  static const std::pair<std::uint16_t, std::string_view> phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  std::string code = std::to_string(status);
  // A status left at 0 by an unreadable status line matches no entry and gives "0 <unknown status
  // code>".
  for (const auto& [number, phrase] : phrases)
    if (number == status) return code + " " + std::string(phrase);
  return code + " <unknown status code>";
}

}  // namespace quelby::packs
