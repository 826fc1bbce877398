#include "host/update/app_updater.hpp"

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/clients/curl_support.hpp"
#include "host/foundation/minisign.hpp"
#include "host/packs/pack_http.hpp"
#include "host/update/update.hpp"
#include "platform/curl_transfer.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::update {

namespace {

using Kind = UpdaterError::Kind;

UpdaterError fail(Kind kind, std::string text, std::optional<std::uint16_t> status = std::nullopt) {
  return UpdaterError{kind, std::move(text), status};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool header_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  }
  return true;
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

std::string status_words(long status) { return packs::status_with_reason(static_cast<std::uint16_t>(status)); }

// Filling a release of hundreds of megabytes page by page costs far more in page faults than in
// copying; in large pages the same buffer takes a few hundred faults. Only a hint: the kernel may
// decline, and the buffer works either way.
void ask_for_large_pages(std::string& buffer) {
  constexpr std::uintptr_t large_page = 2u << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(large_page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Makes the pages of a reserved body on a thread of its own, a few steps ahead of the receiver:
// on a virtual machine a page's first touch costs more than the bytes copied into it, and the
// receiving thread is the one the sender waits for. Never more than `ahead_bytes` past what has
// arrived, so a length announced and never sent costs no memory. Only a hint: where the kernel
// cannot populate, or no thread is to be had, the receiver touches its own pages as before.
class PopulateAhead {
 public:
  PopulateAhead() = default;
  ~PopulateAhead() { stop(); }
  PopulateAhead(const PopulateAhead&) = delete;
  PopulateAhead& operator=(const PopulateAhead&) = delete;

  // Once, for the buffer the body fills from its start. A smaller body faults its pages in well
  // under a millisecond: not worth a thread.
  void start(char* base, std::size_t size) {
    if (size < smallest_body || worker_.joinable()) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(base) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(base) + size + page - 1) & ~(page - 1);
    begin_ = reinterpret_cast<char*>(first);
    size_ = end - first;
    lead_ = reinterpret_cast<std::uintptr_t>(base) - first;
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  // The receiver has filled the first `bytes` of the body.
  void arrived(std::size_t bytes) {
    if (!worker_.joinable()) return;
    std::lock_guard lock(mutex_);
    arrived_ = lead_ + bytes;
    if (waiting_ && due()) wake_.notify_one();
  }
  // Before the buffer moves or goes.
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

 private:
  static constexpr std::size_t smallest_body = 4u << 20;
  static constexpr std::size_t step_bytes = 4u << 20;
  static constexpr std::size_t ahead_bytes = 32u << 20;
  static constexpr std::size_t large_page = 2u << 20;

  // The offset of the first large-page boundary past `offset`: steps from there cover whole pages.
  std::size_t large_page_after(std::size_t offset) const {
    const auto at = reinterpret_cast<std::uintptr_t>(begin_) + offset + 1;
    return ((at + large_page - 1) & ~(large_page - 1)) - reinterpret_cast<std::uintptr_t>(begin_);
  }
  bool due() const { return populated_ < size_ && arrived_ + ahead_bytes >= populated_ + step_bytes; }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      waiting_ = true;
      wake_.wait(lock, [&] { return stopping_ || due(); });
      waiting_ = false;
      if (stopping_) return;
      // The large page the receiver is filling is its own; the next ones are made here.
      const std::size_t from = std::max(populated_, large_page_after(arrived_));
      const std::size_t to = std::min(size_, from + step_bytes);
      if (from >= to) return;
      lock.unlock();
      // Faults the pages in writable without writing to them: what the receiver copies into the
      // same pages meanwhile stays.
      const bool made = ::madvise(begin_ + from, to - from, MADV_POPULATE_WRITE) == 0;
      lock.lock();
      if (!made) return;
      populated_ = to;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  char* begin_ = nullptr;  // the body's first page
  std::size_t size_ = 0;   // offsets below are from begin_
  std::size_t lead_ = 0;   // where the body starts in its first page
  std::size_t arrived_ = 0;
  std::size_t populated_ = 0;
  bool waiting_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// Proves the release on a worker thread straight from the buffer it is received into, trailing
// the receiver by at most a piece: no second copy of the bytes. The worker reads only bytes the
// receiver has announced, and the buffer moves (when it must grow) only after the worker has
// caught up, so the worker never reads storage that was given back.
class TrailingProof {
 public:
  explicit TrailingProof(foundation::MinisignStreamVerifier& verifier) : verifier_(verifier) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the receiver proves each piece itself.
    }
  }
  ~TrailingProof() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    work_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  TrailingProof(const TrailingProof&) = delete;
  TrailingProof& operator=(const TrailingProof&) = delete;

  // Waits until every readable byte is proved and none is being read: before the buffer may move,
  // and at the end.
  void settle() {
    std::unique_lock lock(mutex_);
    announced_ = readable_;
    work_.notify_one();
    caught_up_.wait(lock, [&] { return proved_ == readable_; });
  }
  // The first `size` bytes at `base` are final; hands them on once a piece has gathered.
  void readable(const char* base, std::size_t size) {
    std::lock_guard lock(mutex_);
    base_ = base;
    readable_ = size;
    if (!worker_.joinable()) {
      verifier_.update(std::string_view(base_ + proved_, readable_ - proved_));
      proved_ = readable_;
      return;
    }
    if (readable_ - announced_ >= piece_bytes) {
      announced_ = readable_;
      work_.notify_one();
    }
  }
 private:
  static constexpr std::size_t piece_bytes = 1u << 20;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return announced_ > proved_ || ending_; });
      if (ending_) return;
      const std::string_view piece(base_ + proved_, announced_ - proved_);
      lock.unlock();
      verifier_.update(piece);
      lock.lock();
      proved_ += piece.size();
      if (proved_ == readable_) caught_up_.notify_all();
    }
  }

  foundation::MinisignStreamVerifier& verifier_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable caught_up_;
  const char* base_ = nullptr;
  std::size_t readable_ = 0;   // bytes final in the buffer
  std::size_t announced_ = 0;  // bytes handed to the worker
  std::size_t proved_ = 0;     // bytes the verifier has taken
  bool ending_ = false;
  std::thread worker_;
};

struct Transfer {
  std::string body;
  TrailingProof* proof = nullptr;  // proves the body of a successful answer as it grows
  PopulateAhead* ahead = nullptr;  // makes the pages of an announced body ahead of the receiver
  std::uint64_t limit = 0;
  bool over_limit = false;
  // The body could not be given the memory it needed (an announced length too large to hold).
  bool out_of_memory = false;
  std::optional<std::uint64_t> declared;
  long status = 0;
  std::function<bool(std::string_view)> on_chunk;  // false aborts
  CURL* handle = nullptr;
  // What the caller's observer threw: it may not unwind through libcurl's C frames, so it is kept
  // here and thrown again once the transfer has returned.
  std::exception_ptr thrown;
};

// An error answer's body is not the release: it is neither counted nor verified, only bounded.
constexpr std::size_t error_body_limit = 65536;

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a redirect or an interim answer) starts a new header block.
  if (line.starts_with("HTTP/")) transfer->declared.reset();
  constexpr std::string_view name = "content-length:";
  if (line.size() > name.size() && clients::header_name_equals(line.substr(0, name.size() - 1), "content-length") &&
      line[name.size() - 1] == ':') {
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    std::uint64_t number = 0;
    bool ok = !value.empty() && value.size() <= 19;
    for (char c : value) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) transfer->declared = number;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    if (transfer->body.size() + length > error_body_limit) return 0;
    transfer->body.append(data, length);
    return length;
  }
  if (transfer->body.size() + length > transfer->limit ||
      (transfer->declared && *transfer->declared > transfer->limit)) {
    transfer->over_limit = true;
    return 0;  // aborts the transfer
  }
  std::string& body = transfer->body;
  // The announced size is known to be within the limit here: take it once instead of growing.
  const bool reserve = body.empty() && transfer->declared;
  if (reserve || body.size() + length > body.capacity()) {
    if (transfer->ahead) transfer->ahead->stop();
    if (transfer->proof) transfer->proof->settle();
  }
  // No exception may pass through the transfer library's C frames: a failed allocation ends the
  // transfer with an error instead of the process.
  try {
    if (reserve) {
      body.reserve(static_cast<std::size_t>(*transfer->declared));
      ask_for_large_pages(body);
      if (transfer->ahead) transfer->ahead->start(body.data(), body.capacity());
    }
    body.append(data, length);
    if (transfer->ahead) transfer->ahead->arrived(body.size());
  } catch (const std::exception&) {
    transfer->out_of_memory = true;
    return 0;  // aborts the transfer
  }
  try {
    if (transfer->proof) transfer->proof->readable(body.data(), body.size());
    if (transfer->on_chunk && !transfer->on_chunk(std::string_view(data, length))) return 0;
  } catch (...) {
    transfer->thrown = std::current_exception();
    return 0;  // aborts the transfer
  }
  return length;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One GET. The result is the CURLcode; the transfer holds status and body.
CURLcode run_get(const std::string& url, const UpdaterSettings& settings, bool download, Transfer& transfer) {
  platform::CurlHandle curl = platform::new_curl_handle();
  if (!curl) return CURLE_FAILED_INIT;
  std::unique_ptr<curl_slist, SlistFree> headers;
  bool has_accept = false;
  for (const auto& [name, value] : settings.headers) {
    has_accept = has_accept || clients::header_name_equals(name, "accept");
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  if (download && !has_accept) headers.reset(curl_slist_append(headers.release(), "Accept: application/octet-stream"));
  if (!download && !has_accept) headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
  CURL* c = curl.get();
  transfer.handle = c;
  if (!platform::aim_curl_handle(c, url, platform::ProxyUse::environment)) return CURLE_FAILED_INIT;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "k2k-host-updater");
  const auto connect = download ? settings.download_connect_limit : settings.manifest_connect_limit;
  const auto total = download ? settings.download_total_limit : settings.manifest_total_limit;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (settings.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  CURLcode code = curl_easy_perform(c);
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.status);
  return code;
}

UpdaterError transfer_error(CURLcode code, const Transfer& transfer, const std::string& url, bool download) {
  if (transfer.over_limit) {
    return fail(Kind::http_other, std::string(download ? "the download" : "the manifest") + " is larger than " +
                                      std::to_string(transfer.limit) + " bytes");
  }
  if (transfer.out_of_memory) {
    return fail(Kind::http_other, std::string(download ? "the download" : "the manifest") +
                                      ": not enough memory to hold " +
                                      (transfer.declared ? std::to_string(*transfer.declared) + " bytes" : "it"));
  }
  std::string address = clients::url_origin(url);
  std::string text = "error sending request for url (" + address + "): " + curl_easy_strerror(code);
  UpdaterError error = fail(code == CURLE_BAD_CONTENT_ENCODING ? Kind::http_decode : Kind::http_other, std::move(text));
  error.address = std::move(address);
  return error;
}

std::expected<foundation::MinisignPublicKey, UpdaterError> load_key(std::string_view pubkey) {
  std::string text(pubkey);
  // The setting is the base64 of the key file; a bare key line is taken as it is.
  if (auto decoded = foundation::decode_base64_standard(pubkey); decoded && decoded->find("minisign") != std::string::npos) {
    text = *decoded;
  }
  auto key = foundation::parse_minisign_public_key(text);
  if (!key) return std::unexpected(fail(Kind::signature_encoding, "load updater public key: " + key.error()));
  return *key;
}

}  // namespace

std::string installer_file_name(std::string_view version) {
  std::string product(build::product_name);
  std::replace(product.begin(), product.end(), ' ', '-');
  return product + "_" + std::string(version) + "_" + std::string(updater_installer_architecture) + "-setup.exe";
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  std::size_t at = 0;
  while (at <= comment.size()) {
    std::size_t end = comment.find_first_of("\t ", at);
    std::string_view field = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::expected<AppUpdater, UpdaterError> AppUpdater::build(UpdaterSettings settings) {
  if (settings.endpoint.empty()) return std::unexpected(fail(Kind::empty_endpoints, "Updater does not have any endpoints set."));
  // The placeholders are filled before every request; the address they make must be sound.
  const std::string filled = AppUpdater(settings).request_url();
  auto url = boost::urls::parse_absolute_uri(filled);
  if (!url) return std::unexpected(fail(Kind::url_parse, "bad update endpoint " + settings.endpoint + ": " + url.error().message()));
  if (url->scheme() != "https") {
    return std::unexpected(fail(Kind::insecure_transport, "The configured updater endpoint must use a secure protocol like `https`."));
  }
  for (const auto& [name, value] : settings.headers) {
    if (!header_token(name) || !header_value_ok(value)) {
      return std::unexpected(fail(Kind::invalid_header, "invalid HTTP header name or value: " + name));
    }
  }
  if (auto key = load_key(settings.pubkey); !key) return std::unexpected(key.error());
  return AppUpdater(std::move(settings));
}

std::string AppUpdater::request_url() const {
  std::string url = replace_all(settings_.endpoint, "{{target}}", updater_target);
  return replace_all(std::move(url), "{{current_version}}", settings_.current_version);
}

std::expected<std::optional<OfferedRelease>, UpdaterError> AppUpdater::check() const {
  const std::string url = request_url();
  Transfer transfer;
  transfer.limit = manifest_size_limit;
  CURLcode code = run_get(url, settings_, false, transfer);
  // An error answer is judged by its status, also when its body was cut off at the bound.
  const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && !transfer.over_limit && !transfer.out_of_memory);
  if (!answered) return std::unexpected(transfer_error(code, transfer, url, false));
  if (transfer.status == 204) return std::nullopt;
  if (transfer.status < 200 || transfer.status > 299) {
    auto status = static_cast<std::uint16_t>(transfer.status);
    std::string kind = transfer.status < 500 ? "client" : "server";
    std::string address = clients::url_origin(url);
    UpdaterError error = fail(Kind::http_status,
                              "HTTP status " + kind + " error (" + status_words(transfer.status) + ") for url (" +
                                  address + ")",
                              status);
    error.address = std::move(address);
    return std::unexpected(std::move(error));
  }
  nlohmann::json manifest = nlohmann::json::parse(transfer.body, nullptr, false);
  if (!manifest.is_object()) return std::unexpected(fail(Kind::invalid_manifest, "the release manifest is not valid JSON"));
  auto version = manifest.find("version");
  auto platforms = manifest.find("platforms");
  if (version == manifest.end() || !version->is_string() || platforms == manifest.end() || !platforms->is_object()) {
    return std::unexpected(fail(Kind::invalid_manifest, "the release manifest lacks `version` or `platforms`"));
  }
  std::string offered = version->get<std::string>();
  if (!offered.empty() && offered.front() == 'v') offered.erase(0, 1);
  if (!parse_version_triple(offered)) {
    return std::unexpected(fail(Kind::invalid_version, "invalid version in the release manifest: " + offered));
  }
  if (!is_newer_version(offered, settings_.current_version)) return std::nullopt;
  auto entry = platforms->find(updater_platform_key);
  if (entry == platforms->end()) {
    return std::unexpected(fail(Kind::target_not_found, "the platform `" + std::string(updater_platform_key) +
                                                            "` was not found in the response `platforms` object"));
  }
  auto entry_url = entry->is_object() ? entry->find("url") : entry->end();
  auto signature = entry->is_object() ? entry->find("signature") : entry->end();
  if (entry_url == entry->end() || !entry_url->is_string() || signature == entry->end() || !signature->is_string()) {
    return std::unexpected(fail(Kind::invalid_manifest, "the platform entry lacks `url` or `signature`"));
  }
  OfferedRelease release{offered, std::nullopt, std::nullopt, entry_url->get<std::string>(), signature->get<std::string>()};
  if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string()) release.notes = notes->get<std::string>();
  if (auto date = manifest.find("pub_date"); date != manifest.end() && date->is_string()) release.pub_date = date->get<std::string>();
  auto address = boost::urls::parse_absolute_uri(release.url);
  if (!address) return std::unexpected(fail(Kind::url_parse, "bad download address: " + address.error().message()));
  if (address->scheme() != "https") {
    return std::unexpected(fail(Kind::insecure_transport, "The download address must use a secure protocol like `https`."));
  }
  return release;
}

std::expected<std::string, UpdaterError> AppUpdater::download(const OfferedRelease& release,
                                                              const ChunkObserver& on_chunk) const {
  auto key = load_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = foundation::decode_minisign_signature_text(release.signature);
  if (!signature) return std::unexpected(fail(Kind::signature_encoding, signature.error()));
  // The signer's word on the version, checked before a byte is fetched.
  auto signed_version = trusted_comment_field(signature->trusted_comment, "version");
  if (signed_version && *signed_version != release.version) {
    return std::unexpected(fail(Kind::version_mismatch, "the signature is for version " + *signed_version +
                                                            ", not the announced " + release.version));
  }
  if (!signed_version && settings_.require_signed_version) {
    return std::unexpected(fail(Kind::missing_signed_version, "the signature names no version"));
  }
  // And on the file: a file signed as another platform's installer (same version, valid key) is no
  // installer of this one, whatever the manifest's entry or the address calls it.
  if (auto signed_file = trusted_comment_field(signature->trusted_comment, "file")) {
    const std::string expected = installer_file_name(release.version);
    if (*signed_file != expected) {
      return std::unexpected(fail(Kind::version_mismatch,
                                  "the signature is for the file " + *signed_file + ", not " + expected));
    }
  }
  auto verifier = foundation::MinisignStreamVerifier::start(*signature, *key);
  if (!verifier) return std::unexpected(fail(Kind::signature, verifier.error()));

  // The signature's digest is taken on a worker thread while the next bytes come in.
  Transfer transfer;
  TrailingProof proof(*verifier);  // ends (and stops reading the body) before the body goes
  PopulateAhead ahead;             // stops before the body moves or goes
  transfer.limit = settings_.download_limit;
  transfer.proof = &proof;
  transfer.ahead = &ahead;
  transfer.on_chunk = [&](std::string_view) {
    if (on_chunk) on_chunk(transfer.body.size(), transfer.declared);
    return true;
  };
  CURLcode code = run_get(release.url, settings_, true, transfer);
  ahead.stop();
  if (transfer.status != 0 && (transfer.status < 200 || transfer.status > 299) &&
      (code == CURLE_OK || (code == CURLE_WRITE_ERROR && !transfer.over_limit && !transfer.out_of_memory))) {
    return std::unexpected(fail(Kind::download_text,
                                "Download request failed with status: " + status_words(transfer.status),
                                static_cast<std::uint16_t>(transfer.status)));
  }
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, transfer, release.url, true));
  if (transfer.declared && *transfer.declared != transfer.body.size()) {
    return std::unexpected(fail(Kind::http_other, "the download ended after " + std::to_string(transfer.body.size()) +
                                                      " of " + std::to_string(*transfer.declared) + " bytes"));
  }
  proof.settle();
  if (auto verified = verifier->finish(); !verified) return std::unexpected(fail(Kind::signature, verified.error()));
  return std::move(transfer.body);
}

}  // namespace quelby::update
