// The upload of the signal store: the thread `quelby-signals` wakes at least every 5 seconds to
// import a pending panic record and save the store, and when an upload is due sends at most 50
// signals, oldest first, either straight to the coordinator (when the user's own host
// configuration holds a host API key) or through the host daemon's pipe. What the receiver accepts
// or refuses as malformed leaves the store; the rest waits, with back-off after failures and the
// receiver's delay after a rate limit. Nothing is reported or logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/signals.hpp"
#include "platform/clock.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::foundation {

inline constexpr std::size_t max_upload_batch = 50;
inline constexpr std::chrono::seconds upload_request_timeout{20};
inline constexpr std::chrono::seconds upload_tick{5};
// The prefix the coordinator gives every host API key.
inline constexpr std::string_view host_key_prefix = quelby::build::host_key_prefix;

// ---- the two routes -------------------------------------------------------------------------------

struct CoordinatorAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;  // the Retry-After header as sent
};

struct DaemonAnswer {
  std::uint16_t status = 0;  // 0 when the status line could not be read
  std::string body;
};

// The receivers of an upload body. The service clients provide the program's routes
// (clients::DefaultSignalRoutes); tests put fakes behind them.
class SignalRoutes {
 public:
  virtual ~SignalRoutes() = default;
  // The host API key of the user's own host configuration; none sends through the daemon.
  virtual std::optional<std::string> api_key() = 0;
  // POST <coordinator>/v1/signals with X-Host-Key; an error when no answer came.
  virtual std::expected<CoordinatorAnswer, std::string> post_coordinator(const std::string& key,
                                                                         const std::string& body) = 0;
  // POST /signals to the host daemon; an error when the pipe or the exchange failed.
  virtual std::expected<DaemonAnswer, std::string> post_daemon(const std::string& body) = 0;
};

// The "api_key" of host_daemon.json in the data home when it begins with the host-key prefix, is
// longer than 4 bytes and holds a "."; none otherwise.
std::optional<std::string> configured_api_key();

// ---- the steps of one attempt ---------------------------------------------------------------------

struct BatchAck {
  // A group's key, or the component of an overflow signal.
  std::variant<std::string, SignalComponent> target;
  std::uint64_t count = 0;
};

struct UploadBatch {
  std::vector<Signal> signals;
  std::vector<BatchAck> acks;
};

// Up to 50 signals: the overflow signals first, then copies of the oldest groups. The store is
// not changed.
UploadBatch build_upload_batch(const SignalStore& store, std::string_view version, std::string_view platform,
                               double now);
// Takes what was sent out of the store; true when something is still left ("more").
bool acknowledge_batch(SignalStore& store, const std::vector<BatchAck>& acks);
// {"signals": [...]}, each signal in the upload form.
std::string upload_body(const UploadBatch& batch);

struct UploadOutcome {
  enum class Kind { nothing_to_send, unhandled, sent, retry_after, failed };
  Kind kind = Kind::nothing_to_send;
  bool more = false;                 // sent: something is still in the store
  std::chrono::seconds delay{0};     // retry_after: the receiver's delay
  bool operator==(const UploadOutcome&) const = default;
};

// The Retry-After header in seconds: 1 to 3,600, 60 when absent or not a plain number.
std::chrono::seconds retry_after_seconds(const std::optional<std::string>& header);

enum class RouteVerdict { accepted, unhandled, failed, retry_after };
struct RouteResult {
  RouteVerdict verdict = RouteVerdict::failed;
  std::chrono::seconds delay{0};
};
RouteResult read_coordinator_answer(const std::expected<CoordinatorAnswer, std::string>& answer);
// The daemon's status and its body as JSON (null when the body is not JSON).
RouteResult read_daemon_signals_answer(std::uint16_t status, const nlohmann::json& body);

// Builds the batch under the store's lock, sends it on the route of the moment and applies the
// acknowledgements.
UploadOutcome run_upload_attempt(SignalRoutes& routes, std::string_view version, std::string_view platform);

// The given seconds plus 0 to 15 random seconds.
std::chrono::seconds jittered_delay(std::chrono::seconds base, platform::RandomSource& random);

struct UploadLoopState {
  std::uint32_t consecutive_failures = 0;
};
// The delay before the next attempt after `outcome`; updates the failure count.
std::chrono::seconds next_upload_delay(const UploadOutcome& outcome, UploadLoopState& state,
                                       platform::RandomSource& random);

// ---- the loop -------------------------------------------------------------------------------------

// The loop of the upload thread. It runs until `stop` is requested (by the close of the store).
void send_signals(std::chrono::seconds first_delay, SignalRoutes& routes, platform::Clock& clock,
                  platform::RandomSource& random, std::stop_token stop = {});

// Starts the thread `quelby-signals` (once until it is stopped) with the process clock and
// randomness as they are at its start. Without routes nothing is uploaded and no thread starts:
// the routes live in the service clients, above this library, and the program passes them in.
void start_signal_upload_thread(std::chrono::seconds first_delay, std::shared_ptr<SignalRoutes> routes = nullptr);
// Asks the thread to stop and waits for its end: an upload in flight (at most its request's time
// limit) and the save after it, or at most `wait_limit`, after which it is left to end on its own
// (false then; it touches the store only under its lock, and a flush without an open writes
// nothing). The next start starts a thread again.
bool stop_signal_upload_thread(std::optional<std::chrono::milliseconds> wait_limit = std::nullopt);

}  // namespace quelby::foundation
