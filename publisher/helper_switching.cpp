// The helper source's capture binding, target and codec switching, and pointer relay: the parts
// of the cast that follow what viewers ask to see and how they draw the pointer.
#include <nlohmann/json.hpp>

#include <thread>

#include "platform/runtime.hpp"
#include "platform/pause.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/pointer_messages.hpp"
#include "publisher/publisher_log.hpp"

namespace quelby::publisher {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto cursor_settle = 3s;
constexpr auto switch_sample_gap = 150ms;

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string CaptureBinding::payload() const {
  if (sid.empty()) return {};
  json message = {{"type", "capture_target"}, {"protocol", 1}, {"window", window}, {"track_sid", sid},
                  {"generation", generation}};
  if (!cursor.empty()) message["cursor"] = cursor;
  return message.dump();
}

CaptureBinding HelperSource::capture_binding() const {
  std::lock_guard lock(mu_);
  return capture_;
}

void HelperSource::activate_capture(std::uint32_t window, const std::string& track_sid) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (track_sid.empty()) return;
    if (capture_.sid != track_sid || capture_.window != window || capture_.cursor != stream_cursor_) {
      capture_.window = window;
      capture_.sid = track_sid;
      capture_.cursor = stream_cursor_;
      capture_.changed_ms = unix_ms();
      ++capture_.generation;
      changed = true;
    }
  }
  if (!changed) return;
  publish_capture();
  if (window == 0) replay_pointer();
}

void HelperSource::publish_capture() {
  std::string payload;
  Callback status;
  {
    std::lock_guard lock(mu_);
    payload = capture_.payload();
    status = on_status;
  }
  if (!payload.empty() && status) status(payload);
}

void HelperSource::set_stream_cursor(const std::string& cursor) {
  std::lock_guard lock(mu_);
  stream_cursor_ = cursor == "local" ? "local" : "";
}

void HelperSource::publish_switch_failed(std::uint32_t window, const std::string& reason) {
  Callback status;
  {
    std::lock_guard lock(mu_);
    status = on_status;
  }
  if (!status) return;
  json message = {{"type", "capture_switch_failed"}, {"window", window}};
  if (!reason.empty()) message["reason"] = reason;
  status(message.dump());
}

FeedbackTarget HelperSource::feedback_target(const std::string& display_id) const {
  std::lock_guard lock(mu_);
  FeedbackTarget target;
  target.sid = capture_.sid;
  target.window = capture_.window;
  target.generation = capture_.generation;
  target.changed_ms = capture_.changed_ms;
  if (auto it = feedback_windows_.find(capture_.window); it != feedback_windows_.end()) {
    target.x = it->second.x;
    target.y = it->second.y;
    target.w = it->second.width;
    target.h = it->second.height;
  }
  for (const auto& [id, window] : feedback_windows_) target.windows.push_back(window);
  target.ready = !capture_.sid.empty() && capture_.window == cur_window_ && !switching_ && !pending_track_ &&
                 !paused_ && (display_id.empty() || display_id == std::to_string(display_id_));
  return target;
}

bool HelperSource::set_feedback_windows(const std::string& windows_message) {
  auto message = json::parse(windows_message, nullptr, false);
  if (!message.is_object() || !message.contains("windows") || !message["windows"].is_array()) return false;
  std::map<std::uint32_t, FeedbackWindow> table;
  try {
    for (const auto& entry : message["windows"]) {
      FeedbackWindow window;
      window.id = entry.at("id").get<std::uint32_t>();
      window.app = entry.value("app", "");
      window.title = entry.value("title", "");
      window.x = entry.value("x", 0.0);
      window.y = entry.value("y", 0.0);
      window.width = entry.value("width", 0.0);
      window.height = entry.value("height", 0.0);
      table[window.id] = window;
    }
  } catch (const json::exception&) {
    return false;
  }
  std::lock_guard lock(mu_);
  feedback_windows_ = std::move(table);
  return true;
}

// --- Target and codec switching -----------------------------------------------------------------

bool HelperSource::has_pending_switch() const {
  std::lock_guard lock(mu_);
  return switching_ || pending_track_ != nullptr;
}

void HelperSource::select_target(std::uint32_t window) {
  bool in_place = false;
  {
    std::unique_lock lock(mu_);
    desired_window_ = window;
    if (paused_ || switching_ || pending_track_ || window == cur_window_) {
      lock.unlock();
      publish_capture();
      return;
    }
    switching_ = true;
    pending_window_ = window;
    switch_in_place_ = stable_canvas_;
    in_place = switch_in_place_;
  }
  if (!in_place && new_track) {
    auto track = new_track();
    if (!track) {
      log_line("pre-publish for switch failed (staying on current track): " + track.error());
      drop_pending_switch();
      return;
    }
    std::lock_guard lock(mu_);
    pending_track_ = *track;
  }
  if (auto sent = send(cast_command(window)); !sent) {
    log_line("helper target switch failed: " + sent.error());
    drop_pending_switch();
  }
}

void HelperSource::drop_pending_switch() {
  std::shared_ptr<VideoTrack> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(pending_track_);
    pending_track_ = nullptr;
    switching_ = false;
    switch_in_place_ = false;
  }
  if (taken && drop_track) drop_track(taken);
}

void HelperSource::switch_codec(const std::string& codec, std::shared_ptr<VideoTrack> track) {
  std::shared_ptr<VideoTrack> old;
  json command;
  {
    std::lock_guard lock(mu_);
    codec_ = normalize_helper_codec(codec);
    old = std::move(pending_track_);
    pending_track_ = std::move(track);
    command = {{"cmd", "switch_codec"}, {"codec", codec_}, {"fps", config_.fps}, {"bitrate", config_.bitrate_bps}};
  }
  if (old && drop_track) drop_track(old);
  if (auto sent = send(command); !sent) log_line("helper codec switch failed: " + sent.error());
}

void HelperSource::record_cast(const HelperMsg& m) {
  std::lock_guard lock(mu_);
  if (m.w > 0 && m.h > 0) {
    cast_w_ = m.w;
    cast_h_ = m.h;
  }
  stable_canvas_ = m.canvas == "stable";
}

bool HelperSource::same_canvas(const HelperMsg& m) const {
  std::lock_guard lock(mu_);
  return m.canvas == "stable" && m.w == cast_w_ && m.h == cast_h_ && m.w > 0 && m.h > 0;
}

void HelperSource::wait_after_last_sample(std::chrono::milliseconds at_least) {
  std::optional<std::chrono::steady_clock::time_point> last;
  {
    std::lock_guard lock(mu_);
    last = last_sample_at_;
  }
  if (!last) return;
  auto due = *last + at_least;
  if (due > std::chrono::steady_clock::now()) quelby::platform::pause_until(due);
  auto gap = std::chrono::steady_clock::now() - *last;
  if (gap.count() > 0) sample_clock_.set_pending_gap(std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count());
}

std::expected<void, std::string> HelperSource::complete_switch(const HelperMsg& m, std::uint32_t& cast_window) {
  std::shared_ptr<VideoTrack> next;
  bool was_switching = false, kept_track = false, reselect = false;
  std::uint32_t desired = 0;
  {
    std::lock_guard lock(mu_);
    next = std::move(pending_track_);
    pending_track_ = nullptr;
    was_switching = switching_;
    kept_track = switching_ && switch_in_place_ && !next;
    switch_in_place_ = false;
    if (switching_) {
      cur_window_ = pending_window_;
      switching_ = false;
    }
    reselect = (was_switching || next) && !paused_ && desired_window_ != cur_window_;
    desired = desired_window_;
    cast_window = cur_window_;
  }
  if (was_switching || !m.cursor.empty()) set_stream_cursor(m.cursor);
  if (kept_track && !same_canvas(m)) {
    if (!new_track) return std::unexpected("publish track for resized cast: no track publisher");
    auto fresh = new_track();
    if (!fresh) return std::unexpected("publish track for resized cast: " + fresh.error());
    next = *fresh;
    kept_track = false;
  }
  record_cast(m);
  if (kept_track && track_) {
    wait_after_last_sample(switch_sample_gap);
    activate_capture(cast_window, track_->sid());
    request_keyframe_rate_limited(true);
    allow_next_keyframe();
  }
  if (next) {
    sample_clock_.reset();
    if (drop_track && track_) drop_track(track_);
    request_keyframe_rate_limited(true);
    allow_next_keyframe();
    std::lock_guard lock(mu_);
    track_ = next;
  }
  if (was_switching) {
    log_line("helper cast switched: window=" + std::to_string(cast_window) + " source=" + std::to_string(m.source_w) +
             "x" + std::to_string(m.source_h) + " encoded=" + std::to_string(m.w) + "x" + std::to_string(m.h) +
             " virtual=" + bool_text(m.virtual_) + " same_track=" + bool_text(kept_track));
  }
  if (reselect) select_target(desired);
  return {};
}

void HelperSource::reject_switch(const HelperMsg& m) {
  std::shared_ptr<VideoTrack> taken;
  bool reselect = false;
  std::uint32_t next = 0;
  {
    std::lock_guard lock(mu_);
    taken = std::move(pending_track_);
    pending_track_ = nullptr;
    std::uint32_t refused = pending_window_;
    switching_ = false;
    switch_in_place_ = false;
    if (desired_window_ == refused) desired_window_ = cur_window_;
    next = desired_window_;
    reselect = !paused_ && next != cur_window_;
  }
  if (taken && drop_track) drop_track(taken);
  publish_switch_failed(m.window, m.reason);
  publish_capture();
  log_line("helper target switch rejected: window=" + std::to_string(m.window) + ": " + m.error);
  if (reselect) select_target(next);
}

// --- Pointer relay ------------------------------------------------------------------------------

bool HelperSource::handle_pointer_line(const std::string& type, const std::string& raw) {
  if (type != "pointer" && type != "pointer_shape") return false;
  auto line = json::parse(raw, nullptr, false);
  if (!line.is_object()) return true;
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = line.find(key);
    if (it == line.end()) return 0.0;
    if (!it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = line.find(key);
    if (it == line.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto serial = number("serial");
  if (!serial || *serial < 0 || *serial > 4294967295.0) return true;

  bool local = false;
  std::string sid;
  std::uint64_t generation = 0;
  Callback pointer, status;
  {
    std::lock_guard lock(mu_);
    if (type == "pointer") last_pointer_ = raw;
    local = capture_.cursor == "local";
    sid = capture_.sid;
    generation = capture_.generation;
    pointer = on_pointer;
    status = on_status;
  }
  if (type == "pointer_shape") {
    auto shape = text("shape"), image = text("image");
    auto w = number("w"), h = number("h"), hot_x = number("hot_x"), hot_y = number("hot_y");
    if (!shape || !image || !w || !h || !hot_x || !hot_y) return true;
    HelperPointerShapeLine shape_line{static_cast<std::uint32_t>(*serial), *shape, *image,
                                      static_cast<std::int64_t>(*w), static_cast<std::int64_t>(*h),
                                      static_cast<std::int64_t>(*hot_x), static_cast<std::int64_t>(*hot_y)};
    auto payload = helper_pointer_shape(shape_line).payload();
    {
      std::lock_guard lock(mu_);
      pointer_shape_payload_ = payload;
    }
    if (local && status) status(payload);
    return true;
  }
  auto x = number("x"), y = number("y");
  auto visible_it = line.find("visible");
  if (!x || !y || (visible_it != line.end() && !visible_it->is_boolean())) return true;
  bool visible = visible_it != line.end() && visible_it->get<bool>();
  if (!local || sid.empty() || !pointer) return true;
  PointerPosition position{sid, generation, false, 0, 0, 0};
  if (visible && *x >= 0 && *x <= 1 && *y >= 0 && *y <= 1) {
    position.visible = true;
    position.serial = static_cast<std::uint32_t>(*serial);
    position.x = *x;
    position.y = *y;
  }
  pointer(position.payload());
  return true;
}

void HelperSource::replay_pointer() {
  std::optional<std::string> last;
  {
    std::lock_guard lock(mu_);
    last = last_pointer_;
  }
  if (last) handle_pointer_line("pointer", *last);
}

void HelperSource::resend_pointer_shape() {
  std::string payload;
  bool local = false;
  Callback status;
  {
    std::lock_guard lock(mu_);
    payload = pointer_shape_payload_;
    local = capture_.cursor == "local";
    status = on_status;
  }
  if (!payload.empty() && local && status) status(payload);
}

void HelperSource::pointer_mode_changed(bool was_local) {
  bool local = false;
  std::string sid;
  std::uint64_t generation = 0;
  Callback pointer;
  {
    std::lock_guard lock(mu_);
    local = capture_.cursor == "local";
    sid = capture_.sid;
    generation = capture_.generation;
    pointer = on_pointer;
  }
  if (was_local && !local) {
    if (pointer && !sid.empty()) pointer(PointerPosition{sid, generation, false, 0, 0, 0}.payload());
  } else if (!was_local && local) {
    resend_pointer_shape();
  }
}

bool HelperSource::wanted_local_display_locked() const {
  return pointer_version_ > 0 && !display_pointer_embed_ && !display_cursor_declined_;
}

void HelperSource::apply_display_cursor() {
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    if (pointer_version_ <= 0 || paused_ || switching_ || pending_track_ || cur_window_ != 0 || cursor_pending_ ||
        cursor_gave_up_ || capture_.sid.empty()) {
      return;
    }
    wanted = wanted_local_display_locked();
    if (wanted == (stream_cursor_ == "local")) return;
    cursor_pending_ = true;
    cursor_wanted_ = wanted;
  }
  if (auto sent = send(json{{"cmd", "cast_cursor"}, {"local", wanted}}); !sent) {
    log_line("helper cast_cursor failed: " + sent.error());
    std::lock_guard lock(mu_);
    cursor_pending_ = false;
  }
}

void HelperSource::set_display_pointer_embed(bool older) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    display_pointer_embed_ = older;
    cancel = std::move(cancel_cursor_timer_);
    cancel_cursor_timer_ = nullptr;
  }
  if (cancel) cancel();
  SourceTimerFactory timers = after;
  if (!timers) {
    timers = [](std::chrono::milliseconds delay, std::function<void()> fn) {
      auto handle =
          std::make_shared<platform::TimerHandle>(platform::Runtime::global().run_after(delay, std::move(fn)));
      return std::function<void()>([handle] { handle->cancel(); });
    };
  }
  auto timer = timers(cursor_settle, [this] { apply_display_cursor(); });
  std::lock_guard lock(mu_);
  cancel_cursor_timer_ = std::move(timer);
}

void HelperSource::cast_cursor_done(const std::string& cursor, std::uint32_t cast_window) {
  bool was_local = false;
  {
    std::lock_guard lock(mu_);
    was_local = capture_.cursor == "local";
  }
  set_stream_cursor(cursor);
  std::shared_ptr<VideoTrack> track;
  {
    std::lock_guard lock(mu_);
    bool reported_local = cursor == "local";
    if (cursor_pending_ && reported_local != cursor_wanted_) {
      display_cursor_declined_ = true;
      cursor_gave_up_ = true;
    }
    cursor_pending_ = false;
    track = track_;
  }
  if (track) {
    wait_after_last_sample(switch_sample_gap);
    activate_capture(cast_window, track->sid());
    pointer_mode_changed(was_local);
    request_keyframe_rate_limited(true);
  }
  apply_display_cursor();
}

}  // namespace quelby::publisher
