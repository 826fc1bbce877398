#include "host/update/update_hold.hpp"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "host/clients/daemon.hpp"
#include "host/foundation/signals.hpp"

namespace quelby::update {

using nlohmann::json;
using update_hold::Activity;

namespace {

// The wake-up notifier: every waiter registered at the moment of a signal is woken; a signal that
// finds no waiter is not remembered.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  std::stop_source stop;
  bool woken = false;
};

std::mutex& waiters_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::list<std::shared_ptr<Waiter>>& waiters() {
  static std::list<std::shared_ptr<Waiter>> list;
  return list;
}

// Registered for its lifetime.
class Registration {
 public:
  Registration() : waiter_(std::make_shared<Waiter>()) {
    std::lock_guard lock(waiters_mutex());
    waiters().push_back(waiter_);
  }
  ~Registration() {
    std::lock_guard lock(waiters_mutex());
    waiters().remove(waiter_);
  }
  Waiter& waiter() { return *waiter_; }
  std::shared_ptr<Waiter> shared() { return waiter_; }

 private:
  std::shared_ptr<Waiter> waiter_;
};

void signal_wakeup() {
  std::lock_guard lock(waiters_mutex());
  for (auto& waiter : waiters()) {
    {
      std::lock_guard inner(waiter->mutex);
      waiter->woken = true;
    }
    waiter->stop.request_stop();
    waiter->changed.notify_all();
  }
}

// Races the cancel against the activity read: none with `cancelled` set when the cancel came
// first (the read is dropped and ends on its own within its limit).
std::optional<Activity> read_unless_cancelled(const HoldActivityReader& read, bool& cancelled) {
  struct Shared {
    std::optional<Activity> activity;
    bool done = false;
  };
  Registration registration;
  auto waiter = registration.shared();
  if (update_wait_cancelled().load()) {
    cancelled = true;
    return std::nullopt;
  }
  auto shared = std::make_shared<Shared>();
  // The reader reports under the waiter's lock and wakes it; the waiter may have left already.
  std::thread([read, shared, waiter] {
    auto activity = read();
    std::lock_guard lock(waiter->mutex);
    shared->activity = std::move(activity);
    shared->done = true;
    waiter->changed.notify_all();
  }).detach();
  std::unique_lock lock(waiter->mutex);
  waiter->changed.wait(lock, [&] { return shared->done || waiter->woken; });
  if (shared->done) return shared->activity;
  cancelled = update_wait_cancelled().load();
  if (!cancelled) {
    // A wake-up without the flag (a cancel of an earlier moment): keep waiting for the read.
    waiter->changed.wait(lock, [&] { return shared->done; });
    return shared->activity;
  }
  return std::nullopt;
}

// Races the cancel against a pause; true when the cancel came first.
bool pause_unless_cancelled(platform::Clock& clock, std::chrono::seconds pause) {
  Registration registration;
  if (update_wait_cancelled().load()) return true;
  clock.sleep_for(pause, registration.waiter().stop.get_token());
  return update_wait_cancelled().load();
}

template <typename T>
bool read_member(const json& object, const char* key, T& out, bool null_allowed, bool& present) {
  auto it = object.find(key);
  present = false;
  if (it == object.end()) return true;
  if (it->is_null()) return null_allowed;
  present = true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
  } else {
    if (!it->is_number()) return false;
    out = it->get<double>();
  }
  return true;
}

}  // namespace

std::optional<Activity> parse_hold_activity(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Activity activity;
  bool present = false;
  std::uint64_t turns = 0;
  double last = 0;
  if (!read_member(value, "agent_name", activity.agent_name, false, present)) return std::nullopt;
  if (!read_member(value, "running", activity.running, false, present)) return std::nullopt;
  if (!read_member(value, "active_turns", turns, true, present)) return std::nullopt;
  if (present) activity.active_turns = turns;
  if (!read_member(value, "last_active_at", last, true, present)) return std::nullopt;
  if (present) activity.last_active_at = last;
  if (!read_member(value, "agent_commit", activity.agent_commit, false, present)) return std::nullopt;
  if (!read_member(value, "call_live", activity.call_live, false, present)) return std::nullopt;
  return activity;
}

std::optional<Activity> parse_hold_activity_text(std::string_view text) {
  // A member given twice makes the answer unusable: the top level's keys are watched as they come.
  std::set<std::string> seen;
  bool repeated = false;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  json value = json::parse(text, watch, false);
  if (repeated || value.is_discarded()) return std::nullopt;
  return parse_hold_activity(value);
}

std::optional<Activity> read_activity_for_hold() {
  auto answer = clients::daemon_request_within("GET", "/host-agent/activity", std::nullopt, activity_hold_limit);
  if (!answer || !*answer || (*answer)->status != 200) return std::nullopt;
  return parse_hold_activity_text((*answer)->body);
}

bool activity_holds_update(const std::optional<Activity>& activity) {
  return activity && activity->running && activity->active_turns &&
         (*activity->active_turns > 0 || activity->call_live);
}

std::atomic<bool>& update_wait_cancelled() {
  static std::atomic<bool> cancelled{false};
  return cancelled;
}

void cancel_update_wait() {
  // The flag first: a woken waiter must find it set.
  update_wait_cancelled().store(true);
  signal_wakeup();
}

TurnOutcome wait_for_update_turn(common::AppHandle& app, platform::Clock& clock, const HoldActivityReader& read) {
  update_wait_cancelled().store(false);
  const auto start = clock.now_steady();
  bool announced = false;
  for (;;) {
    if (clock.now_steady() - start >= update_turn_limit) break;
    bool cancelled = false;
    auto activity = read_unless_cancelled(read, cancelled);
    if (cancelled) break;
    if (!activity_holds_update(activity)) break;
    if (!announced) {
      foundation::record_signal(foundation::SignalComponent::host_app, "host_app.update.waiting_for_turn",
                                foundation::SignalSeverity::info);
      announced = true;
    }
    (void)app.emit(update_waiting_event, json(activity->agent_name).dump());
    if (pause_unless_cancelled(clock, update_turn_cycle)) break;
  }
  if (update_wait_cancelled().load()) return TurnOutcome::cancelled;
  if (announced) (void)app.emit(update_waiting_event, "\"\"");
  return TurnOutcome::proceed;
}

}  // namespace quelby::update
