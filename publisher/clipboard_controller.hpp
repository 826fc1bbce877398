// The clipboard service for viewers: the controlling viewer, when its grant allows the
// clipboard, reads the host's clipboard, sets it, and watches it. Reads share two slots with the
// pushes of changes; sets and watch switches run one at a time on a worker; a viewer's own text
// is not echoed back to it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "publisher/viewer_input.hpp"

namespace quelby::publisher {

inline constexpr size_t max_clipboard_message = 15'360;

struct ClipboardCaps {
  bool read = false, write = false, watch = false;
  std::vector<std::string> selections;
};

// A backend failure: one of the reason codes viewers know (anything else reads "unavailable"),
// and a help code that may be passed on.
struct ClipboardFailure {
  std::string reason;
  std::string help;
};

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual ClipboardCaps caps() = 0;
  virtual void close() = 0;
  // Each call gives up after `limit` with the reason "timeout".
  virtual std::expected<std::string, ClipboardFailure> read(const std::string& selection,
                                                            std::chrono::milliseconds limit) = 0;
  virtual std::expected<void, ClipboardFailure> set(const std::string& text, std::chrono::milliseconds limit) = 0;
  virtual std::expected<void, ClipboardFailure> set_watch(bool on, std::function<void()> on_change,
                                                          std::chrono::milliseconds limit) = 0;
};

// Who a viewer is and how one message reaches it alone.
struct ClipboardSink {
  std::function<std::optional<std::map<std::string, std::string>>(const std::string& identity)> attributes;
  std::function<std::expected<void, std::string>(const std::string& identity, const std::string& bytes)> send_to;
};

// Starts `fn` after `delay`; the returned function cancels it.
using TimerFactory = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)>;

// The reason code for a failure: known codes pass, everything else is "unavailable".
std::string clipboard_reason(const ClipboardFailure& failure);
// Empty, too large or invalid text gives the reason; good text none.
std::optional<std::string> check_clipboard_text(const std::string& text);
// A JSON string of 1 to 64 bytes, else none.
std::optional<std::string> clipboard_request_id(const nlohmann::json& id);
// True for a "clipboard_watch" message whose "on" is false or missing.
bool clipboard_watch_off(const std::string& payload);

class ClipboardController : public std::enable_shared_from_this<ClipboardController> {
 public:
  using Clock = ControlLease::Clock;
  struct Options {
    std::function<Clock::time_point()> now;
    TimerFactory after;
    // How long each call of the backend may take, and how long a push of a change waits for a
    // read slot the viewers' reads hold.
    std::chrono::milliseconds call_limit{2'000};
    std::chrono::milliseconds push_slot_wait{2'000};
  };

  static std::shared_ptr<ClipboardController> create(std::shared_ptr<ClipboardBackend> backend,
                                                     std::shared_ptr<ControlLease> lease, ClipboardSink sink,
                                                     Options options);
  ~ClipboardController();

  void handle(const std::string& identity, const std::string& payload);
  void stop_watch(const std::string& identity);
  void stop_watch_except(const std::string& identity);
  void forget(const std::string& identity);
  void close();
  // The backend's change notice.
  void changed();
  // The record for the publisher status, or none when the backend can neither read nor write.
  std::optional<nlohmann::json> capabilities();
  bool permitted(const std::string& identity);
  bool may_receive(const std::string& identity);

 private:
  using Hash = std::string;
  ClipboardController(std::shared_ptr<ClipboardBackend> backend, std::shared_ptr<ControlLease> lease,
                      ClipboardSink sink, Options options);
  bool admit(std::map<std::string, std::vector<Clock::time_point>>& book, const std::string& identity);
  bool queue_job(std::function<void()> job);
  void worker();
  void start_watch(const std::string& identity, const std::optional<std::string>& id);
  void flush_watch();
  bool send_text(const std::string& identity, const std::optional<std::string>& id, const std::string& text);
  void send_status(const std::string& identity, const std::optional<std::string>& id, const ClipboardFailure& failure);
  void send_ok(const std::string& identity, const std::optional<std::string>& id);
  void send(const std::string& identity, const nlohmann::json& message);
  void read_task(const std::string& identity, const std::optional<std::string>& id, const std::string& selection);

  std::shared_ptr<ClipboardBackend> backend_;
  std::shared_ptr<ControlLease> lease_;
  ClipboardSink sink_;
  Options options_;
  std::counting_semaphore<2> read_slots_{2};
  // Reads run on tasks of their own; closing waits for them, so none reaches the sink afterwards.
  std::mutex reads_mu_;
  std::condition_variable reads_cv_;
  int reads_running_ = 0;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread worker_;
  std::once_flag close_once_;

  std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::map<std::string, bool> watchers_;
  bool watching_ = false;
  std::map<std::string, std::vector<Clock::time_point>> reads_, writes_;
  Hash last_write_;
  Clock::time_point last_write_at_{};
  std::map<std::string, Hash> pushed_;
  std::function<void()> cancel_timer_;
  std::optional<Clock::time_point> first_pending_;
  std::optional<Clock::time_point> last_push_;
  bool flushing_ = false;
};

}  // namespace quelby::publisher
