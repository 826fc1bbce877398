#include "host/foundation/signal_upload.hpp"
#include "host/foundation/app_log.hpp"

#include <algorithm>
#include <cctype>
#include <compare>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "quelby/build_settings.hpp"
#include "platform/deadline.hpp"

namespace quelby::foundation {

namespace {

constexpr std::chrono::seconds idle_upload_delay{60};
constexpr std::chrono::seconds more_upload_delay{2};
constexpr std::chrono::seconds max_failure_delay{1800};
constexpr std::chrono::seconds default_retry_after{60};
constexpr std::chrono::seconds max_retry_after{3600};
constexpr std::uint64_t max_jitter_seconds = 15;
constexpr std::uint32_t max_backoff_doublings = 6;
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
    batch.acks.emplace_back(component, count);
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
      // Answered after the store was closed (the end of the program waited its limit), what was
      // sent is taken out of the file the close wrote, so the next start does not send it again.
      bool more = false;
      change_signal_store([&](SignalStore& store) { more = acknowledge_batch(store, batch.acks); });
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

namespace {
// The running upload thread, kept so that a close can stop it and wait for its end; leaked, so no
// destructor runs under a thread still in it at the process's end.
struct ThreadEnd {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

struct UploadThreadSlot {
  std::mutex mutex;
  std::thread thread;
  std::stop_source stop;
  std::shared_ptr<ThreadEnd> end;
  bool started = false;  // a start since the last stop (with routes or without)
};

UploadThreadSlot& upload_thread_slot() {
  static UploadThreadSlot* instance = new UploadThreadSlot();
  return *instance;
}
}  // namespace

void start_signal_upload_thread(std::chrono::seconds first_delay, std::shared_ptr<SignalRoutes> routes) {
  UploadThreadSlot& slot = upload_thread_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.started) return;
  slot.started = true;
  if (!routes) return;
  std::stop_source stop;
  auto end = std::make_shared<ThreadEnd>();
  platform::Clock& clock = platform::default_clock();
  platform::RandomSource& random = platform::default_random();
  try {
    slot.thread = platform::spawn_named_thread("quelby-signals", [first_delay, routes, &clock, &random, end,
                                                                  token = stop.get_token()] {
      send_signals(first_delay, *routes, clock, random, token);
      std::lock_guard lock(end->mutex);
      end->ended = true;
      end->ended_cv.notify_all();
    });
    slot.stop = std::move(stop);
    slot.end = std::move(end);
  } catch (const std::system_error&) {
    // Without the thread this process uploads nothing; recording goes on in memory.
  }
}

bool stop_signal_upload_thread(std::optional<std::chrono::milliseconds> wait_limit) {
  UploadThreadSlot& slot = upload_thread_slot();
  std::thread thread;
  std::shared_ptr<ThreadEnd> end;
  {
    std::lock_guard lock(slot.mutex);
    slot.stop.request_stop();
    slot.stop = std::stop_source();
    thread = std::move(slot.thread);
    end = std::move(slot.end);
    slot.started = false;
  }
  if (!thread.joinable()) return true;
  // Called from the thread itself (a close inside a route), it cannot wait for its own end.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return false;
  }
  if (wait_limit && end) {
    std::unique_lock lock(end->mutex);
    if (!end->ended_cv.wait_until(lock, platform::deadline_after(*wait_limit), [&] { return end->ended; })) {
      // Left to end on its own: what it holds (the routes, its end) is shared, and the process's
      // clock and randomness live until the process ends.
      thread.detach();
      return false;
    }
  }
  thread.join();
  return true;
}

// ---- the built-in routes --------------------------------------------------------------------------

std::optional<std::string> configured_api_key() {
  auto home = data_home_dir();
  if (!home) return std::nullopt;
  // The key is sent with every upload: it is taken only from the account's own file.
  auto text = platform::read_file_capped(*home / "host_daemon.json", max_config_bytes, platform::Links::follow,
                                         platform::Owners::account_or_root(platform::current_account_uid()));
  if (!text) {
    log_refused_read(text.error(), *home / "host_daemon.json");
    return std::nullopt;
  }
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

}  // namespace quelby::foundation
