#include "publisher/clipboard_controller.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "publisher/e2ee_crypto.hpp"
#include "publisher/publisher_log.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr size_t max_text_bytes = 8192;
constexpr size_t max_request_id = 64;
constexpr size_t max_jobs = 16;
constexpr int max_per_second = 4;
constexpr auto push_quiet = 300ms;
constexpr auto push_spacing = 1s;
constexpr auto echo_window = 3s;

constexpr std::array<std::string_view, 12> reason_codes{"denied",  "secret",      "too_large",    "empty",
                                                        "not_text", "invalid",    "timeout",      "unsupported",
                                                        "busy",    "rate_limited", "unavailable", "from_viewer"};
constexpr std::string_view allowed_help = "macos_paste_access";

std::string text_hash(const std::string& text) {
  auto digest = e2ee::sha256(e2ee::to_bytes(text));
  return std::string(digest.begin(), digest.end());
}

json id_value(const std::optional<std::string>& id) { return id ? json(*id) : json(nullptr); }

}  // namespace

std::string clipboard_reason(const ClipboardFailure& failure) {
  for (auto code : reason_codes) {
    if (failure.reason == code) return failure.reason;
  }
  return "unavailable";
}

std::optional<std::string> check_clipboard_text(const std::string& text) {
  if (text.empty()) return "empty";
  if (text.size() > max_text_bytes) return "too_large";
  if (!valid_clipboard_text(text)) return "invalid";
  return std::nullopt;
}

std::optional<std::string> clipboard_request_id(const json& id) {
  if (!id.is_string()) return std::nullopt;
  const auto& text = id.get_ref<const std::string&>();
  if (text.empty() || text.size() > max_request_id) return std::nullopt;
  return text;
}

bool clipboard_watch_off(const std::string& payload) {
  auto message = json::parse(payload, nullptr, false);
  if (!message.is_object() || message.value("kind", json()) != "clipboard_watch") return false;
  auto on = message.find("on");
  return on == message.end() || (on->is_boolean() && !on->get<bool>());
}

std::shared_ptr<ClipboardController> ClipboardController::create(std::shared_ptr<ClipboardBackend> backend,
                                                                 std::shared_ptr<ControlLease> lease,
                                                                 ClipboardSink sink, Options options) {
  std::shared_ptr<ClipboardController> controller(
      new ClipboardController(std::move(backend), std::move(lease), std::move(sink), std::move(options)));
  controller->worker_ = std::thread([raw = controller.get()] { raw->worker(); });
  return controller;
}

ClipboardController::ClipboardController(std::shared_ptr<ClipboardBackend> backend,
                                         std::shared_ptr<ControlLease> lease, ClipboardSink sink, Options options)
    : backend_(std::move(backend)), lease_(std::move(lease)), sink_(std::move(sink)), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

namespace {
// Set on the worker's own thread when a job let go of the last reference to its controller: the
// worker must then not touch the controller again.
thread_local bool worker_controller_gone = false;
}  // namespace

ClipboardController::~ClipboardController() {
  close();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_controller_gone = true;
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

void ClipboardController::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mu_);
      jobs_cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
      if (done_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    if (worker_controller_gone) return;
  }
}

bool ClipboardController::queue_job(std::function<void()> job) {
  std::lock_guard lock(jobs_mu_);
  if (done_ || jobs_.size() >= max_jobs) return false;
  jobs_.push_back(std::move(job));
  jobs_cv_.notify_one();
  return true;
}

bool ClipboardController::permitted(const std::string& identity) {
  if (identity.empty() || !identity.starts_with("viewer-") || !sink_.attributes) return false;
  auto attributes = sink_.attributes(identity);
  if (!attributes) return false;
  auto is_v1 = [&](const char* key) {
    auto it = attributes->find(key);
    return it != attributes->end() && it->second == "v1";
  };
  return is_v1("quelby.control") && is_v1("quelby.clipboard");
}

bool ClipboardController::may_receive(const std::string& identity) {
  return !identity.empty() && lease_->current_owner() == identity && permitted(identity);
}

std::optional<json> ClipboardController::capabilities() {
  auto caps = backend_->caps();
  if (!caps.read && !caps.write) return std::nullopt;
  return json{{"protocol", 1},       {"read", caps.read},          {"write", caps.write},
              {"watch", caps.watch}, {"max_bytes", max_text_bytes}, {"selections", caps.selections}};
}

bool ClipboardController::admit(std::map<std::string, std::vector<Clock::time_point>>& book,
                                const std::string& identity) {
  auto now = options_.now();
  std::lock_guard lock(mu_);
  auto& times = book[identity];
  std::erase_if(times, [&](Clock::time_point t) { return now - t >= 1s; });
  if (times.size() >= max_per_second) return false;
  times.push_back(now);
  return true;
}

void ClipboardController::send(const std::string& identity, const json& message) {
  if (!may_receive(identity) || !sink_.send_to) return;
  (void)sink_.send_to(identity, message.dump());
}

void ClipboardController::send_status(const std::string& identity, const std::optional<std::string>& id,
                                      const ClipboardFailure& failure) {
  json message = {{"type", "clipboard_status"}, {"id", id_value(id)}, {"ok", false}, {"reason", clipboard_reason(failure)}};
  if (failure.help == allowed_help) message["help"] = failure.help;
  send(identity, message);
}

void ClipboardController::send_ok(const std::string& identity, const std::optional<std::string>& id) {
  send(identity, {{"type", "clipboard_status"}, {"id", id_value(id)}, {"ok", true}});
}

bool ClipboardController::send_text(const std::string& identity, const std::optional<std::string>& id,
                                    const std::string& text) {
  if (!may_receive(identity)) return false;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = ++seq_;
  }
  std::string bytes = json{{"type", "clipboard"}, {"id", id_value(id)}, {"seq", seq}, {"text", text}}.dump();
  if (bytes.size() > max_clipboard_message) {
    send_status(identity, id, {"too_large", ""});
    return false;
  }
  return sink_.send_to && sink_.send_to(identity, bytes).has_value();
}

void ClipboardController::handle(const std::string& identity, const std::string& payload) {
  auto request = json::parse(payload, nullptr, false);
  if (!request.is_object() || !request.contains("kind") || !request["kind"].is_string()) return;
  const std::string kind = request["kind"];
  auto id = clipboard_request_id(request.value("id", json()));
  auto caps = backend_->caps();

  if (kind == "clipboard_read") {
    std::string selection = "clipboard";
    if (auto it = request.find("selection"); it != request.end() && it->is_string() && !it->get<std::string>().empty()) {
      selection = it->get<std::string>();
    }
    bool listed = std::find(caps.selections.begin(), caps.selections.end(), selection) != caps.selections.end();
    if (!caps.read || !listed) return send_status(identity, id, {"unsupported", ""});
    if (!admit(reads_, identity)) return send_status(identity, id, {"rate_limited", ""});
    if (!read_slots_.try_acquire()) return send_status(identity, id, {"busy", ""});
    {
      std::lock_guard lock(reads_mu_);
      ++reads_running_;
    }
    std::thread([self = shared_from_this(), identity, id, selection] {
      self->read_task(identity, id, selection);
      std::lock_guard lock(self->reads_mu_);
      --self->reads_running_;
      self->reads_cv_.notify_all();
    }).detach();
    return;
  }
  if (kind == "clipboard_watch") {
    auto on = request.find("on");
    if (on == request.end() || !on->is_boolean() || !on->get<bool>()) return stop_watch(identity);
    if (!caps.watch) return send_status(identity, id, {"unsupported", ""});
    return start_watch(identity, id);
  }
  if (kind == "clipboard_set") {
    if (!caps.write) return send_status(identity, id, {"unsupported", ""});
    auto text = request.find("text");
    if (text == request.end() || !text->is_string() || check_clipboard_text(text->get<std::string>())) {
      return send_status(identity, id, {"invalid", ""});
    }
    if (!admit(writes_, identity)) return send_status(identity, id, {"rate_limited", ""});
    bool queued = queue_job([self = weak_from_this(), identity, id, value = text->get<std::string>()] {
      auto me = self.lock();
      if (!me) return;
      auto hash = text_hash(value);
      {
        std::lock_guard lock(me->mu_);
        me->last_write_ = hash;
        me->last_write_at_ = me->options_.now();
        me->pushed_[identity] = hash;
      }
      auto set = me->backend_->set(value, me->options_.call_limit);
      if (!set) {
        me->send_status(identity, id, set.error());
      } else if (id) {
        me->send_ok(identity, id);
      }
    });
    if (!queued) send_status(identity, id, {"busy", ""});
  }
}

void ClipboardController::read_task(const std::string& identity, const std::optional<std::string>& id,
                                    const std::string& selection) {
  auto text = backend_->read(selection, options_.call_limit);
  read_slots_.release();
  if (!text) return send_status(identity, id, text.error());
  if (auto bad = check_clipboard_text(*text)) return send_status(identity, id, {*bad, ""});
  if (send_text(identity, id, *text)) {
    std::lock_guard lock(mu_);
    pushed_[identity] = text_hash(*text);
  }
}

void ClipboardController::start_watch(const std::string& identity, const std::optional<std::string>& id) {
  bool watched_before = false;
  {
    std::lock_guard lock(mu_);
    watched_before = watchers_.count(identity) > 0;
    watchers_[identity] = true;
    watching_ = true;
  }
  bool queued = queue_job([self = weak_from_this()] {
    auto me = self.lock();
    if (!me) return;
    {
      std::lock_guard lock(me->mu_);
      if (me->watchers_.empty()) return;
    }
    auto on = me->backend_->set_watch(
        true, [weak = std::weak_ptr(me)] {
          if (auto controller = weak.lock()) controller->changed();
        },
        me->options_.call_limit);
    if (on) return;
    std::vector<std::string> former;
    {
      std::lock_guard lock(me->mu_);
      for (const auto& [viewer, watching] : me->watchers_) former.push_back(viewer);
      me->watchers_.clear();
      me->watching_ = false;
    }
    for (const auto& viewer : former) me->send_status(viewer, std::nullopt, on.error());
  });
  if (!queued && !watched_before) {
    {
      std::lock_guard lock(mu_);
      watchers_.erase(identity);
      watching_ = !watchers_.empty();
    }
    send_status(identity, id, {"busy", ""});
  }
}

void ClipboardController::stop_watch(const std::string& identity) {
  std::function<void()> cancel;
  bool switch_off = false;
  {
    std::lock_guard lock(mu_);
    if (!watchers_.erase(identity)) return;
    pushed_.erase(identity);
    if (watchers_.empty() && watching_) {
      watching_ = false;
      cancel = std::move(cancel_timer_);
      cancel_timer_ = nullptr;
      first_pending_.reset();
      switch_off = true;
    }
  }
  if (cancel) cancel();
  if (!switch_off) return;
  (void)queue_job([self = weak_from_this()] {
    auto me = self.lock();
    if (!me) return;
    {
      std::lock_guard lock(me->mu_);
      if (me->watching_) return;  // a new watch began meanwhile
    }
    (void)me->backend_->set_watch(false, nullptr, me->options_.call_limit);
  });
}

void ClipboardController::stop_watch_except(const std::string& identity) {
  std::vector<std::string> others;
  {
    std::lock_guard lock(mu_);
    for (const auto& [viewer, watching] : watchers_) {
      if (viewer != identity) others.push_back(viewer);
    }
  }
  for (const auto& viewer : others) stop_watch(viewer);
}

void ClipboardController::forget(const std::string& identity) {
  stop_watch(identity);
  std::lock_guard lock(mu_);
  reads_.erase(identity);
  writes_.erase(identity);
  pushed_.erase(identity);
}

void ClipboardController::changed() {
  std::function<void()> cancel;
  std::chrono::milliseconds delay{};
  {
    std::lock_guard lock(mu_);
    if (watchers_.empty() || !options_.after) return;
    auto now = options_.now();
    if (!first_pending_) first_pending_ = now;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*first_pending_ + push_spacing - now);
    delay = std::clamp<std::chrono::milliseconds>(left, 0ms, push_quiet);
    if (last_push_) {
      auto spacing = std::chrono::duration_cast<std::chrono::milliseconds>(*last_push_ + push_spacing - now);
      if (spacing > delay) delay = spacing;
    }
    cancel = std::move(cancel_timer_);
    cancel_timer_ = nullptr;
  }
  if (cancel) cancel();
  auto timer = options_.after(delay, [self = weak_from_this()] {
    if (auto me = self.lock()) me->flush_watch();
  });
  std::lock_guard lock(mu_);
  cancel_timer_ = std::move(timer);
}

void ClipboardController::flush_watch() {
  std::vector<std::string> watchers;
  {
    std::unique_lock lock(mu_);
    if (flushing_) {
      first_pending_.reset();
      lock.unlock();
      changed();
      return;
    }
    cancel_timer_ = nullptr;
    first_pending_.reset();
    for (const auto& [viewer, watching] : watchers_) watchers.push_back(viewer);
    flushing_ = true;
    last_push_ = options_.now();
  }
  struct ClearFlushing {
    ClipboardController* self;
    ~ClearFlushing() {
      std::lock_guard lock(self->mu_);
      self->flushing_ = false;
    }
  } clear_flushing{this};

  std::erase_if(watchers, [&](const std::string& viewer) { return !may_receive(viewer); });
  if (watchers.empty()) return;
  if (!read_slots_.try_acquire_until(platform::deadline_after(options_.push_slot_wait))) return;
  auto text = backend_->read("clipboard", options_.call_limit);
  read_slots_.release();
  std::optional<std::string> bad;
  if (!text) {
    bad = clipboard_reason(text.error());
  } else {
    bad = check_clipboard_text(*text);
  }
  if (bad) {
    if (*bad == "secret" || *bad == "too_large") {
      for (const auto& viewer : watchers) send_status(viewer, std::nullopt, {*bad, ""});
    }
    return;
  }
  auto hash = text_hash(*text);
  std::vector<std::string> targets;
  {
    std::lock_guard lock(mu_);
    bool echo = hash == last_write_ && options_.now() - last_write_at_ < echo_window;
    if (echo) return;
    for (const auto& viewer : watchers) {
      auto pushed = pushed_.find(viewer);
      if (watchers_.count(viewer) && (pushed == pushed_.end() || pushed->second != hash)) targets.push_back(viewer);
    }
  }
  for (const auto& viewer : targets) {
    if (send_text(viewer, std::nullopt, *text)) {
      std::lock_guard lock(mu_);
      pushed_[viewer] = hash;
    }
  }
}

void ClipboardController::close() {
  std::call_once(close_once_, [this] {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(cancel_timer_);
      cancel_timer_ = nullptr;
      watchers_.clear();
    }
    if (cancel) cancel();
    {
      std::lock_guard lock(jobs_mu_);
      done_ = true;
      jobs_.clear();
    }
    jobs_cv_.notify_all();
    backend_->close();
    // A read in progress ends within its own limit; its answer must not reach a sink the caller
    // is about to take down.
    std::unique_lock lock(reads_mu_);
    reads_cv_.wait_until(lock,
                         platform::deadline_after(options_.call_limit, platform::deadline_after(std::chrono::seconds(5))),
                         [&] { return reads_running_ == 0; });
  });
}

}  // namespace quelby::publisher
