#include "host/foundation/signal_upload.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <compare>
#include <mutex>
#include <thread>

#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/runtime.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::foundation {

namespace {

constexpr std::chrono::seconds idle_upload_delay{60};
constexpr std::chrono::seconds more_upload_delay{2};
constexpr std::chrono::seconds max_failure_delay{1800};
constexpr std::chrono::seconds default_retry_after{60};
constexpr std::chrono::seconds max_retry_after{3600};
constexpr std::uint64_t max_jitter_seconds = 15;
constexpr std::uint32_t max_backoff_doublings = 6;
constexpr std::chrono::milliseconds pipe_connect_wait{5000};
// Answers of either receiver are small; anything larger is not an answer we can use.
constexpr std::size_t max_answer_bytes = 1u << 20;
constexpr std::size_t max_config_bytes = 1u << 20;

bool is_header_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Digits after an optional "+", as an unsigned 64-bit number; none for anything else.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::chrono::seconds clamp_retry(std::uint64_t seconds) {
  if (seconds == 0) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, max_retry_after.count()));
}

bool is_accepted_status(std::uint64_t status) {
  return (status >= 200 && status <= 299) || status == 400 || status == 413 || status == 422;
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool json_true(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

Signal overflow_signal(SignalComponent component, std::uint64_t count, std::string_view version,
                       std::string_view platform, double now) {
  Signal signal;
  signal.component = component;
  signal.code = std::string(component_code_prefix(component)) + "signals.overflow";
  signal.severity = SignalSeverity::warning;
  if (is_signal_version(version)) signal.version = std::string(version);
  if (is_signal_platform(platform)) signal.platform = std::string(platform);
  signal.count = std::min(count, max_signal_count);
  signal.first_ts = now;
  signal.last_ts = now;
  return signal;
}

}  // namespace

// ---- batches and acknowledgements -----------------------------------------------------------------

UploadBatch build_upload_batch(const SignalStore& store, std::string_view version, std::string_view platform,
                               double now) {
  UploadBatch batch;
  for (const auto& [component, count] : store.overflow) {
    if (batch.signals.size() >= max_upload_batch) break;
    if (count == 0) continue;
    batch.signals.push_back(overflow_signal(component, count, version, platform, now));
    batch.acks.push_back(BatchAck{component, count});
  }
  std::vector<const std::pair<const std::string, Signal>*> groups;
  groups.reserve(store.groups.size());
  for (const auto& entry : store.groups) groups.push_back(&entry);
  // A total order on the floats; equal times keep the order of their keys.
  std::stable_sort(groups.begin(), groups.end(), [](const auto* a, const auto* b) {
    return std::strong_order(a->second.first_ts, b->second.first_ts) < 0;
  });
  for (const auto* entry : groups) {
    if (batch.signals.size() >= max_upload_batch) break;
    batch.signals.push_back(entry->second);
    batch.acks.push_back(BatchAck{entry->first, entry->second.count});
  }
  return batch;
}

bool acknowledge_batch(SignalStore& store, const std::vector<BatchAck>& acks) {
  for (const auto& ack : acks) {
    if (const auto* key = std::get_if<std::string>(&ack.target)) {
      auto it = store.groups.find(*key);
      if (it == store.groups.end()) continue;
      Signal& group = it->second;
      if (group.count > ack.count) {
        // Occurrences that arrived while the batch was on its way stay counted.
        group.count -= ack.count;
        group.first_ts = group.last_ts;
      } else {
        store.groups.erase(it);
      }
      store.dirty = true;
    } else {
      auto component = std::get<SignalComponent>(ack.target);
      auto it = store.overflow.find(component);
      if (it == store.overflow.end()) continue;
      if (it->second > ack.count) it->second -= ack.count;
      else store.overflow.erase(it);
      store.dirty = true;
    }
  }
  return !store.groups.empty() || !store.overflow.empty();
}

std::string upload_body(const UploadBatch& batch) {
  nlohmann::json signals = nlohmann::json::array();
  for (const auto& signal : batch.signals) signals.push_back(signal_upload_object(signal));
  nlohmann::json body = nlohmann::json::object();
  body["signals"] = std::move(signals);
  return body.dump();
}

// ---- answers --------------------------------------------------------------------------------------

std::chrono::seconds retry_after_seconds(const std::optional<std::string>& header) {
  if (!header) return default_retry_after;
  for (unsigned char c : *header)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return default_retry_after;
  auto value = parse_plus_decimal(trim_blanks(*header));
  if (!value) return default_retry_after;  // empty, signed, a date, or beyond 64 bits
  return clamp_retry(*value);
}

RouteResult read_coordinator_answer(const std::expected<CoordinatorAnswer, std::string>& answer) {
  if (!answer) return {RouteVerdict::failed, {}};
  if (answer->status == 429) return {RouteVerdict::retry_after, retry_after_seconds(answer->retry_after)};
  if (is_accepted_status(answer->status)) return {RouteVerdict::accepted, {}};
  return {RouteVerdict::failed, {}};
}

RouteResult read_daemon_signals_answer(std::uint16_t status, const nlohmann::json& body) {
  if (status == 400) return {json_true(body, "rejected") ? RouteVerdict::accepted : RouteVerdict::unhandled, {}};
  if (status != 200 || !json_true(body, "forwarded")) return {RouteVerdict::unhandled, {}};
  auto forwarded = json_unsigned(body, "status");
  if (!forwarded || *forwarded > 0xffff) return {RouteVerdict::failed, {}};
  if (*forwarded == 429) {
    auto seconds = json_unsigned(body, "retry_after");
    return {RouteVerdict::retry_after, seconds ? clamp_retry(*seconds) : default_retry_after};
  }
  if (is_accepted_status(*forwarded)) return {RouteVerdict::accepted, {}};
  return {RouteVerdict::failed, {}};
}

UploadOutcome run_upload_attempt(SignalRoutes& routes, std::string_view version, std::string_view platform) {
  UploadBatch batch;
  {
    std::lock_guard lock(signal_store_mutex());
    batch = build_upload_batch(signal_store(), version, platform, signal_now());
  }
  if (batch.signals.empty()) return {UploadOutcome::Kind::nothing_to_send};
  std::string body = upload_body(batch);
  // The route is chosen anew every time; a failure on one never falls back to the other.
  RouteResult result;
  if (auto key = routes.api_key()) {
    result = read_coordinator_answer(routes.post_coordinator(*key, body));
  } else {
    auto answer = routes.post_daemon(body);
    if (!answer) {
      result = {RouteVerdict::failed, {}};
    } else {
      nlohmann::json parsed = nlohmann::json::parse(answer->body, nullptr, false);
      if (parsed.is_discarded()) parsed = nullptr;
      result = read_daemon_signals_answer(answer->status, parsed);
    }
  }
  switch (result.verdict) {
    case RouteVerdict::accepted: {
      std::lock_guard lock(signal_store_mutex());
      bool more = acknowledge_batch(signal_store(), batch.acks);
      return {UploadOutcome::Kind::sent, more};
    }
    case RouteVerdict::unhandled: return {UploadOutcome::Kind::unhandled};
    case RouteVerdict::retry_after: return {UploadOutcome::Kind::retry_after, false, result.delay};
    case RouteVerdict::failed: break;
  }
  return {UploadOutcome::Kind::failed};
}

// ---- timing ---------------------------------------------------------------------------------------

std::chrono::seconds jittered_delay(std::chrono::seconds base, platform::RandomSource& random) {
  return base + std::chrono::seconds(static_cast<std::int64_t>(random.uniform(0, max_jitter_seconds)));
}

std::chrono::seconds next_upload_delay(const UploadOutcome& outcome, UploadLoopState& state,
                                       platform::RandomSource& random) {
  using Kind = UploadOutcome::Kind;
  switch (outcome.kind) {
    case Kind::nothing_to_send:
    case Kind::unhandled: return jittered_delay(idle_upload_delay, random);
    case Kind::sent:
      state.consecutive_failures = 0;
      return outcome.more ? more_upload_delay : jittered_delay(idle_upload_delay, random);
    case Kind::retry_after: return outcome.delay;
    case Kind::failed: break;
  }
  std::uint32_t doublings = std::min(state.consecutive_failures, max_backoff_doublings);
  if (state.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++state.consecutive_failures;
  return std::min(jittered_delay(idle_upload_delay * (1 << doublings), random), max_failure_delay);
}

void send_signals(std::chrono::seconds first_delay, SignalRoutes& routes, platform::Clock& clock,
                  platform::RandomSource& random, std::stop_token stop) {
  auto due = clock.now_steady() + first_delay;
  UploadLoopState state;
  while (!stop.stop_requested()) {
    auto left = due - clock.now_steady();
    if (!clock.sleep_for(std::min<platform::Clock::Duration>(left, upload_tick), stop)) return;
    const SignalStoreConfig* config = signal_store_config();
    if (config && config->panic_path) import_panic_record(config->component, *config->panic_path);
    flush_signals();
    if (due > clock.now_steady()) continue;
    std::string version = config ? config->version : std::string(built_in_build_id);
    std::string platform = config ? config->platform : signal_platform_text();
    UploadOutcome outcome = run_upload_attempt(routes, version, platform);
    due = clock.now_steady() + next_upload_delay(outcome, state, random);
    flush_signals();
  }
}

void start_signal_upload_thread(std::chrono::seconds first_delay, std::shared_ptr<SignalRoutes> routes) {
  static std::once_flag started;
  std::call_once(started, [&] {
    if (!routes) routes = std::make_shared<DefaultSignalRoutes>();
    try {
      platform::spawn_named_thread("quelby-signals", [first_delay, routes] {
        send_signals(first_delay, *routes, platform::default_clock(), platform::default_random());
      }).detach();
    } catch (const std::system_error&) {
      // Without the thread this process uploads nothing; recording goes on in memory.
    }
  });
}

// ---- the built-in routes --------------------------------------------------------------------------

std::optional<std::string> configured_api_key() {
  auto home = data_home_dir();
  if (!home) return std::nullopt;
  auto text = platform::read_file_capped(*home / "host_daemon.json", max_config_bytes);
  if (!text) return std::nullopt;
  nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  auto it = config.find("api_key");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  std::string key = it->get<std::string>();
  // A key with a line break or a blank could add headers of its own to the request.
  if (key.size() <= 4 || !key.starts_with(host_key_prefix) || key.find('.') == std::string::npos ||
      !is_header_safe(key))
    return std::nullopt;
  return key;
}

DefaultSignalRoutes::DefaultSignalRoutes()
    : DefaultSignalRoutes(std::string(build::coordinator_url), std::string(host_daemon_pipe_name)) {}

DefaultSignalRoutes::DefaultSignalRoutes(std::string coordinator_base, std::string pipe_name)
    : coordinator_base_(std::move(coordinator_base)), pipe_name_(std::move(pipe_name)) {
  while (coordinator_base_.ends_with('/')) coordinator_base_.pop_back();
}

std::optional<std::string> DefaultSignalRoutes::api_key() { return configured_api_key(); }

namespace {
struct CurlHeaders {
  std::optional<std::string> retry_after;
};

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<CurlHeaders*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a redirect or an interim answer) starts a new header block.
  if (line.starts_with("HTTP/")) headers->retry_after.reset();
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    constexpr std::string_view wanted = "retry-after";
    bool match = name.size() == wanted.size() &&
                 std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
                   return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b;
                 });
    if (match) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      headers->retry_after = std::string(value);
    }
  }
  return size * count;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

std::expected<CoordinatorAnswer, std::string> DefaultSignalRoutes::post_coordinator(const std::string& key,
                                                                                    const std::string& body) {
  // A key is put into a header line: one that could end the line is never sent.
  if (!is_header_safe(key)) return std::unexpected("the host API key cannot be sent");
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("could not create an HTTP client");
  std::string url = coordinator_base_ + "/v1/signals";
  std::string key_header = "X-Host-Key: " + key;
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, key_header.c_str());
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
  CurlHeaders headers;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(upload_request_timeout).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) return std::unexpected(std::string("signal upload failed: ") + curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return CoordinatorAnswer{static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)), headers.retry_after};
}

std::expected<DaemonAnswer, std::string> DefaultSignalRoutes::post_daemon(const std::string& body) {
  return pipe_http_request(pipe_name_, "POST", "/signals", body, upload_request_timeout);
}

std::expected<DaemonAnswer, std::string> pipe_http_request(std::string_view pipe_name, std::string_view method,
                                                           std::string_view path, std::string_view body,
                                                           std::chrono::milliseconds deadline) {
  using std::chrono::steady_clock;
  const auto end = steady_clock::now() + deadline;
  auto connection = platform::connect_pipe(pipe_name, std::min(deadline, pipe_connect_wait));
  if (!connection) return std::unexpected("host daemon not reachable: " + connection.error().message);
  auto owner = platform::handle_owner_sid(*connection);
  if (!owner) return std::unexpected("host daemon pipe owner unreadable: " + owner.error().message);
  if (*owner != system_account_sid) return std::unexpected("the pipe is not served by the Host service");

  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(1));
  };
  (void)connection->set_timeouts(left(), left());
  if (auto written = connection->write_all(request); !written) return std::unexpected(written.error().message);

  std::string answer;
  char buffer[8192];
  for (;;) {
    if (steady_clock::now() >= end) return std::unexpected("the host daemon did not answer in time");
    (void)connection->set_timeouts(left(), left());
    auto n = connection->read_some(std::span<char>(buffer, sizeof buffer));
    if (!n) {
      if (n.error().code == 109) break;  // the daemon closed: the answer is complete
      return std::unexpected(n.error().message);
    }
    if (*n == 0) break;
    answer.append(buffer, *n);
    if (answer.size() > max_answer_bytes) return std::unexpected("the host daemon's answer is too large");
  }

  DaemonAnswer result;
  auto separator = answer.find("\r\n\r\n");
  std::string_view head = separator == std::string::npos ? std::string_view{} : std::string_view(answer).substr(0, separator);
  result.body = separator == std::string::npos ? answer : answer.substr(separator + 4);
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  auto space = status_line.find_first_of(" \t");
  if (space != std::string_view::npos) {
    std::string_view rest = status_line.substr(status_line.find_first_not_of(" \t", space) == std::string_view::npos
                                                   ? status_line.size()
                                                   : status_line.find_first_not_of(" \t", space));
    std::string_view status_word = rest.substr(0, rest.find_first_of(" \t"));
    if (auto code = parse_plus_decimal(status_word); code && *code <= 0xffff) result.status = static_cast<std::uint16_t>(*code);
  }
  return result;
}

}  // namespace quelby::foundation
