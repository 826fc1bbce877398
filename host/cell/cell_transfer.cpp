#include "host/cell/cell_transfer.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "host/clients/coordinator.hpp"
#include "host/clients/curl_support.hpp"
#include "platform/curl_transfer.hpp"
#include "platform/hex.hpp"
#include "platform/local_listener.hpp"

namespace quelby::cell {

using foundation::HttpClientError;
using foundation::HttpFailureKind;
using foundation::NativeError;

namespace {

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = platform::CurlHandle;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The headers given, and nothing libcurl would add on its own (no Accept, no Expect).
std::expected<List, HttpClientError> header_list(const TransferHeaders& headers, const std::string& url) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  add("Accept:");
  add("Expect:");
  for (const auto& [name, value] : headers) {
    if (name.empty() || !header_safe(name) || !header_safe(value) || name.find(':') != std::string::npos) {
      curl_slist_free_all(list);
      return std::unexpected(HttpClientError{HttpFailureKind::builder, "builder error: invalid header for " +
                                                                           clients::url_origin(url)});
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  return List(list);
}

// Connect and stall limits, the test authority, no signals, no proxy from any source; https-only transfers follow redirects to
// https alone, Cell transfers go to the one loopback address and follow none.
// `not_the_cell`, for a Cell transfer, keeps what its connection's server end was when it was not
// the Cell, so the refusal can say so.
// False when the handle could not be aimed at the address.
bool common_options(CURL* h, const std::string& url, bool https_only, std::optional<NotTheCell>* not_the_cell = nullptr) {
  if (!platform::aim_curl_handle(h, url, platform::ProxyUse::none)) return false;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTransferConnectLimit).count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kTransferStallLimit.count()));
  if (https_only) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if (auto ca = clients::trusted_test_certificate_authority()) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, peer_is_own_cell);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, not_the_cell);
  }
  return true;
}

// The refusal of a Cell transfer whose connection reached what is not the Cell, on the port the
// connection was made to.
NativeError refused_transfer(CURL* h, const NotTheCell& found) {
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  return cell_secrets_refusal(static_cast<std::uint16_t>(std::clamp(port, 0L, 65535L)), found.holder);
}

HttpClientError curl_error(CURLcode code, const std::string& url) {
  return HttpClientError{clients::curl_failure_kind(code),
                         std::string(curl_easy_strerror(code)) + " (" + clients::url_origin(url) + ")"};
}

std::uint16_t response_code(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// ---- where an answer's body ends ------------------------------------------------------------------

// HTTP/1 bodies end at a stated length or at chunked framing's last chunk; HTTP/2 and later frame the
// end themselves. Anything else ends where the connection closes, and a connection broken off there
// cannot be told from a whole body: a backup stream must never pass cut short as a smaller whole one.
struct BodyFraming {
  bool chunked = false;
};

bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_prefix[i]) return false;
  return true;
}

size_t note_framing(char* data, size_t size, size_t count, void* user) {
  auto* framing = static_cast<BodyFraming*>(user);
  std::string_view line(data, size * count);
  // Every answer of a redirect chain starts with its status line.
  if (line.starts_with("HTTP/")) framing->chunked = false;
  if (starts_with_lower(line, "transfer-encoding:")) {
    std::string value;
    for (char c : line.substr(18)) value.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (value.find("chunked") != std::string::npos) framing->chunked = true;
  }
  return size * count;
}

void watch_framing(CURL* h, BodyFraming& framing) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_framing);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &framing);
}

bool end_is_framed(CURL* h, const BodyFraming& framing) {
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  if (version >= CURL_HTTP_VERSION_2_0) return true;
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 || framing.chunked;
}

constexpr const char* kUnframedBody = "the answer does not say where its body ends (no length, no chunked framing)";

// ---- streamed answer ----------------------------------------------------------------------------

struct StreamedAnswer {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  bool head_seen = false;
  bool refused = false;
  std::optional<NativeError> sink_failure;
  BodyFraming framing;
  BodyEnd end = BodyEnd::any;
  bool unframed = false;
};

size_t stream_answer(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<StreamedAnswer*>(user);
  const size_t length = size * count;
  s->head_seen = true;
  // A refused answer's body is not read: the transfer stops at its first byte.
  if (!success(response_code(s->handle))) {
    s->refused = true;
    return 0;
  }
  if (s->end == BodyEnd::framed && !end_is_framed(s->handle, s->framing)) {
    s->unframed = true;
    return 0;
  }
  if (auto taken = (*s->sink)(std::string_view(data, length)); !taken) {
    s->sink_failure = taken.error();
    return 0;
  }
  return length;
}

// ---- file upload ----------------------------------------------------------------------------------

struct FileBody {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
};

size_t read_file_chunk(char* buffer, size_t size, size_t count, void* user) {
  auto* f = static_cast<FileBody*>(user);
  const std::uint64_t left = f->size - f->sent;
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>({left, size * count, kUploadChunkSize}));
  if (want == 0) return 0;
  ssize_t got = ::pread(f->fd, buffer, want, static_cast<off_t>(f->sent));
  // A file that shrank under the upload must not end the body early as if it were whole.
  if (got <= 0) return CURL_READFUNC_ABORT;
  f->sent += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

int seek_file(void* user, curl_off_t offset, int origin) {
  auto* f = static_cast<FileBody*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > f->size) return CURL_SEEKFUNC_FAIL;
  f->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// ---- relay ----------------------------------------------------------------------------------------

// A fixed ring between the download's writes and the restore's reads. Both run on the one thread of
// the multi loop, so no lock is needed.
struct Relay {
  std::vector<char> ring = std::vector<char>(kRelayBufferSize);
  size_t head = 0;  // next byte to read
  size_t used = 0;
  bool download_paused = false;
  bool restore_paused = false;
  bool download_done = false;
  bool download_refused = false;
  bool download_unframed = false;
  BodyFraming download_framing;
  CURL* download = nullptr;
  std::uint64_t relayed = 0;
  // Checking the download against what it must be: the count and hash of what arrived, and
  // whether the held-back tail may go.
  const ExpectedBody* expected = nullptr;
  EVP_MD_CTX* hash = nullptr;
  std::uint64_t received = 0;
  bool body_mismatch = false;
  bool body_checked = false;

  // What the restore may take now: all but the last byte until the download has been checked.
  size_t available() const { return expected && !body_checked && used > 0 ? used - 1 : used; }

  size_t put(const char* data, size_t length) {
    size_t n = std::min(length, ring.size() - used);
    size_t tail = (head + used) % ring.size();
    size_t first = std::min(n, ring.size() - tail);
    std::memcpy(ring.data() + tail, data, first);
    std::memcpy(ring.data(), data + first, n - first);
    used += n;
    return n;
  }
  size_t take(char* out, size_t length) {
    size_t n = std::min(length, used);
    size_t first = std::min(n, ring.size() - head);
    std::memcpy(out, ring.data() + head, first);
    std::memcpy(out + first, ring.data(), n - first);
    head = (head + n) % ring.size();
    used -= n;
    relayed += n;
    return n;
  }
};

size_t relay_write(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Relay*>(user);
  const size_t length = size * count;
  if (!success(response_code(r->download))) {
    r->download_refused = true;
    return 0;
  }
  if (!end_is_framed(r->download, r->download_framing)) {
    r->download_unframed = true;
    return 0;
  }
  // libcurl hands a paused write the same bytes again, so a chunk is taken whole or not at all.
  if (r->ring.size() - r->used < length) {
    r->download_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r->expected) {
    if (length > r->expected->size - r->received) {
      r->body_mismatch = true;
      return 0;
    }
    r->received += length;
    EVP_DigestUpdate(r->hash, data, length);
  }
  r->put(data, length);
  return length;
}

// Once the download is in: whether it is what it must be.
bool body_matches(Relay& r) {
  if (r.received != r.expected->size) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(r.hash, digest, &length) != 1) return false;
  return "sha256:" + platform::to_hex(std::span<const std::uint8_t>(digest, length)) == r.expected->digest;
}

size_t relay_read(char* buffer, size_t size, size_t count, void* user) {
  auto* r = static_cast<Relay*>(user);
  const size_t available = r->available();
  if (available == 0) {
    // The body ends only once the download is whole and, when it must be a given one, checked.
    if (r->download_done && r->used == 0 && (!r->expected || r->body_checked)) return 0;
    r->restore_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  return r->take(buffer, std::min(size * count, available));
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

}  // namespace

std::optional<NotTheCell> connection_not_the_cell(std::string_view server_ip, std::string_view local_ip, int server_port,
                                                  int local_port) {
  const auto is_port = [](int port) { return port > 0 && port <= 65535; };
  if (server_ip != "127.0.0.1" || local_ip != "127.0.0.1" || !is_port(server_port) || !is_port(local_port))
    return NotTheCell{};
  const auto look = platform::loopback_connection_server_look(static_cast<std::uint16_t>(local_port),
                                                              static_cast<std::uint16_t>(server_port));
  if (!look) return NotTheCell{PortHolder{.uid = 0, .this_account = false, .process = {}, .not_known = true}};
  if (!*look) return NotTheCell{};
  if (platform::is_own_local_account(**look)) return std::nullopt;
  return NotTheCell{PortHolder{.uid = **look, .this_account = false, .process = {}, .not_known = false}};
}

int peer_is_own_cell(void* seen, char* server_ip, char* local_ip, int server_port, int local_port) {
  auto verdict = connection_not_the_cell(server_ip, local_ip, server_port, local_port);
  const bool refused = verdict.has_value();
  if (seen != nullptr) *static_cast<std::optional<NotTheCell>*>(seen) = std::move(verdict);
  return refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

NativeError cell_secrets_refusal(std::uint16_t port, const std::optional<PortHolder>& holder) {
  auto number = NativeError::plain(std::to_string(port));
  if (holder && holder->not_known)
    return NativeError::coded("native.cell_secrets.port_holder_not_known",
                              "Vizavuru Dizo secrets not sent: this computer's list of network connections could not "
                              "be read in full, so what holds port {port} is not known.",
                              {{"port", number}});
  if (holder && !holder->this_account)
    return NativeError::coded(
        "native.cell_secrets.port_held",
        "Vizavuru Dizo secrets not sent: port {port} is held by a program of another account (uid {uid}).",
        {{"port", number}, {"uid", NativeError::plain(std::to_string(holder->uid))}});
  return NativeError::coded("native.cell_secrets.no_cell_listens",
                            "Vizavuru Dizo secrets not sent: no Vizavuru Dizo of this account listens on port {port}.",
                            {{"port", number}});
}

std::expected<std::string, NativeError> cell_management_url(std::string_view bind_host, std::uint16_t bind_port,
                                                            std::string_view path, const PortOwnerReader& owner) {
  if (bind_host != "127.0.0.1")
    return std::unexpected(NativeError::plain(
        "refuse to send Vizavuru Dizo secrets over plain HTTP to a bind host other than 127.0.0.1"));
  if (bind_port == 0) return std::unexpected(NativeError::plain("Vizavuru Dizo bind port is 0"));
  // What holds the port is asked first, so that a holder that could not be told is said as such,
  // not as a Cell that is missing; a port held by this account must then also be listened on.
  const auto holder = port_holder(bind_port, owner);
  if (holder && !holder->this_account) return std::unexpected(cell_secrets_refusal(bind_port, holder));
  if (!holder || !platform::loopback_listener_is_own(bind_port))
    return std::unexpected(cell_secrets_refusal(bind_port, std::nullopt));
  return "http://127.0.0.1:" + std::to_string(bind_port) + std::string(path);
}

std::expected<std::uint16_t, TransferFailure> post_streaming_answer(const std::string& url,
                                                                    const TransferHeaders& headers,
                                                                    const std::string& body, const BodySink& sink,
                                                                    BodyEnd end) {
  TransferHeaders all = headers;
  all.emplace_back("Content-Type", "application/json");
  auto list = header_list(all, url);
  if (!list) return std::unexpected(TransferFailure{list.error(), std::nullopt, std::nullopt, std::nullopt});
  Easy h = platform::new_curl_handle();
  std::optional<NotTheCell> not_the_cell;
  if (!h || !common_options(h.get(), url, false, &not_the_cell))
    return std::unexpected(TransferFailure{HttpClientError{HttpFailureKind::builder, "builder error"}, {}, {}, {}});
  StreamedAnswer state{h.get(), &sink, false, false, std::nullopt, {}, end, false};
  watch_framing(h.get(), state.framing);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list->get());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, stream_answer);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &state);
  CURLcode result = curl_easy_perform(h.get());
  if (result != CURLE_OK && not_the_cell)
    return std::unexpected(TransferFailure{std::nullopt, std::nullopt, std::nullopt, refused_transfer(h.get(), *not_the_cell)});
  if (state.refused) return response_code(h.get());
  if (state.sink_failure) return std::unexpected(TransferFailure{std::nullopt, std::nullopt, *state.sink_failure, std::nullopt});
  // An empty body reaches no write: its framing is judged once the answer is in.
  if (state.unframed || (result == CURLE_OK && end == BodyEnd::framed && success(response_code(h.get())) &&
                         !end_is_framed(h.get(), state.framing)))
    return std::unexpected(TransferFailure{std::nullopt, std::string(kUnframedBody), std::nullopt, std::nullopt});
  if (result != CURLE_OK) {
    if (state.head_seen || response_code(h.get()) != 0)
      return std::unexpected(TransferFailure{std::nullopt, std::string(curl_easy_strerror(result)), std::nullopt, std::nullopt});
    return std::unexpected(TransferFailure{curl_error(result, url), std::nullopt, std::nullopt, std::nullopt});
  }
  return response_code(h.get());
}

std::expected<std::uint16_t, HttpClientError> put_file(const std::string& url, const TransferHeaders& headers, int fd,
                                                       std::uint64_t size) {
  auto list = header_list(headers, url);
  if (!list) return std::unexpected(list.error());
  Easy h = platform::new_curl_handle();
  if (!h || !common_options(h.get(), url, true))
    return std::unexpected(HttpClientError{HttpFailureKind::builder, "builder error"});
  FileBody file{fd, size, 0};
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list->get());
  curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, read_file_chunk);
  curl_easy_setopt(h.get(), CURLOPT_READDATA, &file);
  curl_easy_setopt(h.get(), CURLOPT_SEEKFUNCTION, seek_file);
  curl_easy_setopt(h.get(), CURLOPT_SEEKDATA, &file);
  curl_easy_setopt(h.get(), CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(16 * 1024));
  // The answer's body is not read.
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  CURLcode result = curl_easy_perform(h.get());
  if (result != CURLE_OK) return std::unexpected(curl_error(result, url));
  return response_code(h.get());
}

std::expected<RelayOutcome, NativeError> relay_download_to_restore(const RelayPlan& plan,
                                                                   std::string_view download_action,
                                                                   std::string_view download_subject,
                                                                   std::string_view restore_action,
                                                                   std::string_view restore_subject) {
  auto download_failure = [&](const HttpClientError& e) {
    return std::unexpected(NativeError::plain(foundation::transport_error(download_action, e)));
  };
  auto restore_failure = [&](const HttpClientError& e) {
    return std::unexpected(NativeError::plain(foundation::transport_error(restore_action, e)));
  };
  auto no_headers = header_list({}, plan.download_url);
  if (!no_headers) return download_failure(no_headers.error());
  RestoreRequest target;
  List restore_list;
  std::optional<NotTheCell> restore_not_the_cell;

  Relay relay;
  Easy download = platform::new_curl_handle();
  Easy restore = platform::new_curl_handle();
  Multi multi(curl_multi_init());
  if (!download || !restore || !multi)
    return download_failure(HttpClientError{HttpFailureKind::builder, "builder error"});
  // Both leave the multi handle before any of the three is cleaned up.
  struct Detach {
    CURLM* multi;
    CURL* a;
    CURL* b;
    ~Detach() {
      curl_multi_remove_handle(multi, a);
      curl_multi_remove_handle(multi, b);
    }
  } detach{multi.get(), download.get(), restore.get()};
  relay.download = download.get();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(nullptr, EVP_MD_CTX_free);
  if (plan.expected) {
    hash.reset(EVP_MD_CTX_new());
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
      return download_failure(HttpClientError{HttpFailureKind::builder, "builder error"});
    relay.expected = &*plan.expected;
    relay.hash = hash.get();
  }
  const NativeError not_chosen = NativeError::coded(
      "native.cell_setup.backup_download_mismatch",
      "The downloaded backup is not the backup that was chosen: its size or digest differs");
  if (!common_options(download.get(), plan.download_url, true))
    return download_failure(HttpClientError{HttpFailureKind::builder, "builder error"});
  curl_easy_setopt(download.get(), CURLOPT_HTTPHEADER, no_headers->get());
  curl_easy_setopt(download.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(download.get(), CURLOPT_WRITEFUNCTION, relay_write);
  curl_easy_setopt(download.get(), CURLOPT_WRITEDATA, &relay);
  watch_framing(download.get(), relay.download_framing);
  curl_multi_add_handle(multi.get(), download.get());

  bool restore_started = false;
  bool restore_done = false;
  std::optional<CURLcode> download_result;
  std::optional<CURLcode> restore_result;

  auto start_restore = [&]() -> std::expected<void, NativeError> {
    auto named = plan.before_restore();
    if (!named) return std::unexpected(named.error());
    target = std::move(*named);
    auto list = header_list(target.headers, target.url);
    if (!list) return std::unexpected(NativeError::plain(foundation::transport_error(restore_action, list.error())));
    restore_list = std::move(*list);
    curl_off_t length = -1;
    curl_easy_getinfo(download.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A length announced as another than the chosen backup's is refused before the Cell is asked.
    if (plan.expected && length >= 0 && static_cast<std::uint64_t>(length) != plan.expected->size)
      return std::unexpected(not_chosen);
    if (!common_options(restore.get(), target.url, false, &restore_not_the_cell))
      return std::unexpected(
          NativeError::plain(foundation::transport_error(restore_action, HttpClientError{HttpFailureKind::builder, "builder error"})));
    curl_easy_setopt(restore.get(), CURLOPT_HTTPHEADER, restore_list.get());
    curl_easy_setopt(restore.get(), CURLOPT_POST, 1L);
    // A known length is announced; otherwise libcurl sends the body chunked.
    if (length >= 0) curl_easy_setopt(restore.get(), CURLOPT_POSTFIELDSIZE_LARGE, length);
    curl_easy_setopt(restore.get(), CURLOPT_READFUNCTION, relay_read);
    curl_easy_setopt(restore.get(), CURLOPT_READDATA, &relay);
    curl_easy_setopt(restore.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    curl_multi_add_handle(multi.get(), restore.get());
    restore_started = true;
    return {};
  };

  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      if (message->easy_handle == download.get()) {
        download_result = message->data.result;
        relay.download_done = true;
        // An empty body reaches no write: its framing is judged once the answer is in.
        if (*download_result == CURLE_OK && success(response_code(download.get())) &&
            !end_is_framed(download.get(), relay.download_framing))
          relay.download_unframed = true;
      } else if (message->easy_handle == restore.get()) {
        restore_result = message->data.result;
        restore_done = true;
      }
    }
    // The store's status is judged before the bytes: a refusal with an empty body (an expired link,
    // a missing object) reaches no write, and must not read as a backup of another size or digest.
    if (relay.download_refused ||
        (download_result && *download_result == CURLE_OK && !success(response_code(download.get()))))
      return std::unexpected(NativeError::plain(
          foundation::http_status_error(download_subject, response_code(download.get()), "")));
    if (relay.body_mismatch) return std::unexpected(not_chosen);
    if (relay.expected && !relay.body_checked && download_result && *download_result == CURLE_OK &&
        !relay.download_unframed) {
      if (!body_matches(relay)) return std::unexpected(not_chosen);
      relay.body_checked = true;
    }
    if (relay.download_unframed) {
      return download_failure(HttpClientError{HttpFailureKind::body, std::string(kUnframedBody) + " (" +
                                                                         clients::url_origin(plan.download_url) + ")"});
    }
    // The download broke off, or a redirect was refused: the restore must not end as if the body
    // were whole.
    if (download_result && *download_result != CURLE_OK)
      return download_failure(curl_error(*download_result, plan.download_url));
    if (!restore_started) {
      const std::uint16_t status = response_code(download.get());
      const bool head_in = relay.used > 0 || relay.download_paused || relay.download_done;
      if (head_in) {
        if (!success(status))
          return std::unexpected(NativeError::plain(foundation::http_status_error(download_subject, status, "")));
        if (auto started = start_restore(); !started) return std::unexpected(started.error());
        continue;
      }
    }
    if (restore_done) {
      if (*restore_result != CURLE_OK && restore_not_the_cell)
        return std::unexpected(refused_transfer(restore.get(), *restore_not_the_cell));
      if (*restore_result != CURLE_OK) return restore_failure(curl_error(*restore_result, target.url));
      const std::uint16_t status = response_code(restore.get());
      if (!success(status))
        return std::unexpected(NativeError::plain(foundation::http_status_error(restore_subject, status, "")));
      if (!relay.download_done || relay.used > 0)
        return restore_failure(HttpClientError{HttpFailureKind::request,
                                               "the Cell answered before it took the whole backup (" +
                                                   clients::url_origin(target.url) + ")"});
      return RelayOutcome{response_code(download.get()), status, relay.relayed};
    }
    // Wake whichever side the other has made room or data for.
    if (relay.restore_paused && (relay.available() > 0 || (relay.download_done && (relay.used == 0 || relay.body_checked)))) {
      relay.restore_paused = false;
      curl_easy_pause(restore.get(), CURLPAUSE_CONT);
    }
    if (relay.download_paused && relay.used < relay.ring.size()) {
      relay.download_paused = false;
      curl_easy_pause(download.get(), CURLPAUSE_CONT);
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
}

}  // namespace quelby::cell
