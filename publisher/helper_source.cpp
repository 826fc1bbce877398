#include "publisher/helper_source.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/process_facts.hpp"
#include "platform/runtime.hpp"
#include "platform/sessions.hpp"
#include "publisher/child_environment.hpp"
#include "publisher/flags.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/viewer_input.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

std::string lower_trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  std::string out(text.substr(first, last - first + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

constexpr auto keyframe_interval = std::chrono::seconds(1);

}  // namespace

std::filesystem::path resolve_helper(const std::string& configured, const std::filesystem::path& own_executable) {
  if (!configured.empty()) return configured;
  for (const char* name : {"panestream-helper.exe", "panestream-helper"}) {
    auto candidate = own_executable.parent_path() / name;
    // A helper that could not be looked at is taken all the same: its start then says why it cannot
    // run, where "not found" (or the next name's program) would hide it.
    const auto type = platform::path_type(candidate);
    if (!type) return candidate;
    if (*type != std::filesystem::file_type::not_found && *type != std::filesystem::file_type::directory) return candidate;
  }
  return {};
}

std::string normalize_helper_codec(std::string_view codec) {
  auto c = lower_trimmed(codec);
  if (c == "h265" || c == "hevc" || c == "h.265" || c == "video/h265" || c == "video/hevc") return "h265";
  return "h264";
}

bool is_helper_h264(std::string_view codec) {
  auto c = lower_trimmed(codec);
  return c == "avc" || c == "h264" || c == "h.264" || c == "video/h264";
}

bool session_matches(const std::string& owner_sid, std::uint32_t own_session, const HelperMsg& answer) {
  bool desktop = answer.interactive || (own_session == 0 && answer.agent_screen);
  return desktop && answer.session_id && *answer.session_id == own_session && !owner_sid.empty() &&
         equal_ignoring_case(answer.user_sid, owner_sid);
}

std::expected<std::pair<int, int>, std::string> parse_helper_handles(const std::string& text) {
  auto comma = text.find(',');
  if (comma == std::string::npos) return std::unexpected("want <stdin>,<stdout>, got " + quote_text(text));
  std::string first = text.substr(0, comma), second = text.substr(comma + 1);
  auto parse = [](const std::string& part) -> std::optional<std::uint64_t> {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    auto value = parse_decimal(part);
    if (!value || *value <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
  };
  auto in = parse(first);
  if (!in || *in > INT32_MAX) return std::unexpected("bad stdin handle " + quote_text(first));
  auto out = parse(second);
  if (!out || *out == *in || *out > INT32_MAX) return std::unexpected("bad stdout handle " + quote_text(second));
  return std::pair{static_cast<int>(*in), static_cast<int>(*out)};
}

// --- Stage deadlines ---------------------------------------------------------------------------

struct StageDeadline::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool firing = false;
  bool fired = false;
  std::optional<std::string> error;
  std::thread timer;
};

StageDeadline::StageDeadline(HelperSource& source, std::string stage, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
  auto state = state_;
  state->timer = std::thread([state, &source, stage = std::move(stage), limit] {
    std::unique_lock lock(state->mutex);
    if (state->cv.wait_until(lock, platform::deadline_after(limit), [&] { return state->finished; })) return;
    state->firing = true;
    state->error = "helper " + stage + " timed out";
    lock.unlock();
    source.close();
    lock.lock();
    state->fired = true;
    state->cv.notify_all();
  });
}

StageDeadline::~StageDeadline() {
  (void)finish();
  if (state_->timer.joinable()) state_->timer.join();
}

std::expected<void, std::string> StageDeadline::finish() {
  std::unique_lock lock(state_->mutex);
  if (!state_->finished) {
    state_->finished = true;
    state_->cv.notify_all();
    if (state_->firing) state_->cv.wait(lock, [&] { return state_->fired; });
  }
  if (state_->fired && state_->error) return std::unexpected(*state_->error);
  return {};
}

// --- The helper source -------------------------------------------------------------------------

HelperSource::HelperSource(HelperSourceConfig config)
    : config_(std::move(config)), codec_(config_.codec), display_id_(config_.display_id) {}

HelperSource::~HelperSource() {
  {
    std::lock_guard lock(mu_);
    first_frame_deadline_.reset();
  }
  close();
  if (reader_fd_ >= 0) ::close(reader_fd_);
}

bool HelperSource::closed() const {
  std::lock_guard lock(lifecycle_mu_);
  return closed_;
}

std::int64_t HelperSource::display_id() const {
  std::lock_guard lock(mu_);
  return display_id_;
}

std::uint32_t HelperSource::current_window() const {
  std::lock_guard lock(mu_);
  return cur_window_;
}

std::int64_t HelperSource::clipboard_version() const {
  std::lock_guard lock(mu_);
  return clipboard_version_;
}

std::int64_t HelperSource::files_version() const {
  std::lock_guard lock(mu_);
  return files_version_;
}

std::int64_t HelperSource::pointer_version() const {
  std::lock_guard lock(mu_);
  return pointer_version_;
}

std::string HelperSource::current_codec() const {
  std::lock_guard lock(mu_);
  return codec_;
}

void HelperSource::set_codec(std::string codec) {
  std::lock_guard lock(mu_);
  codec_ = std::move(codec);
}

std::expected<void, std::string> HelperSource::start_process() {
  std::lock_guard lock(lifecycle_mu_);
  if (closed_) return std::unexpected("helper closed before startup");
  int in_fd = -1, out_fd = -1;
  if (!config_.handles.empty()) {
    auto handles = parse_helper_handles(config_.handles);
    if (!handles) return std::unexpected("helper handles: " + handles.error());
    for (int fd : {handles->first, handles->second}) {
      if (::fcntl(fd, F_GETFD) < 0) return std::unexpected("helper handles: descriptor " + std::to_string(fd) + " is not open");
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    in_fd = handles->first;
    out_fd = handles->second;
  } else {
    if (config_.path.empty()) {
      return std::unexpected("panestream-helper not found (set --helper or $K2K_PANESTREAM_HELPER)");
    }
    platform::ProcessOptions options = child_process_options(config_.path);
    options.stdin_target = platform::StdioTarget::pipe();
    options.stdout_target = platform::StdioTarget::pipe();
    options.stderr_target = platform::StdioTarget::inherit();
    auto started = platform::start_process(options);
    if (!started) return std::unexpected("start helper: " + started.error().text());
    process_ = std::move(*started);
    in_fd = process_->take_stdin_pipe();
    out_fd = process_->take_stdout_pipe();
  }
  writer_ = std::make_unique<HelperWriter>(in_fd);
  reader_ = std::make_unique<HelperReader>(out_fd);
  reader_fd_ = out_fd;
  return {};
}

void HelperSource::close() {
  std::function<void()> cancel_cursor;
  {
    std::lock_guard lock(mu_);
    cancel_cursor = std::move(cancel_cursor_timer_);
    cancel_cursor_timer_ = nullptr;
  }
  if (cancel_cursor) cancel_cursor();
  std::lock_guard lock(lifecycle_mu_);
  if (closed_) return;
  closed_ = true;
  if (process_) (void)process_->kill();
  if (writer_) writer_->shut();
  if (reader_) reader_->wake();
  if (process_) (void)process_->wait();
}

std::expected<void, std::string> HelperSource::send(const json& command) {
  HelperWriter* writer = nullptr;
  {
    std::lock_guard lock(lifecycle_mu_);
    writer = writer_.get();
  }
  if (!writer) return std::unexpected("helper not started");
  return writer->send(command);
}

std::expected<HelperRead, std::string> HelperSource::read_until(const std::string& type) {
  for (;;) {
    auto read = reader_->read_msg();
    if (!read) return std::unexpected(read.error());
    if (read->msg.type == type) return read;
  }
}

std::expected<void, std::string> HelperSource::spawn() {
  auto result = start_process();
  if (result) {
    StageDeadline deadline(*this, "permission/display preflight", config_.stage_limit);
    result = preflight();
    if (auto timed = deadline.finish(); !timed) result = std::unexpected(timed.error());
  }
  if (!result) close();
  return result;
}

std::expected<void, std::string> HelperSource::preflight() {
  if (auto session = confirm_session(); !session) return session;
  if (display_id() < 0) {
    if (auto sent = send(json{{"cmd", "list_displays"}}); !sent) return std::unexpected("list_displays: " + sent.error());
    auto answer = read_until("displays");
    if (!answer) return std::unexpected("list_displays: " + answer.error());
    std::lock_guard lock(mu_);
    display_id_ = answer->msg.displays.empty() ? 0 : answer->msg.displays.front().id;
  }
  if (auto permission = refresh_permission_status(); !permission) {
    return std::unexpected("helper permission preflight: " + permission.error());
  }
  return {};
}

std::expected<void, std::string> HelperSource::confirm_session() {
  if (config_.owner_sid.empty()) return {};
  auto own = platform::process_id_to_session_id(platform::this_process_id_as_proc_shows_it());
  if (!own) return std::unexpected("own session: the session of this process is unknown");
  if (auto sent = send(json{{"cmd", "session"}}); !sent) return std::unexpected("session: " + sent.error());
  auto answer = read_until("session");
  if (!answer) return std::unexpected("session: " + answer.error());
  if (!session_matches(config_.owner_sid, *own, answer->msg)) {
    return std::unexpected("the capture helper is not in the desktop owner's session");
  }
  return {};
}

std::expected<void, std::string> HelperSource::refresh_permission_status() {
  bool granted[2] = {false, false};
  int i = 0;
  for (const char* cmd : {"permission", "axpermission"}) {
    if (auto sent = send(json{{"cmd", cmd}, {"request", false}}); !sent) return sent;
    auto answer = read_until("permission");
    if (!answer) return std::unexpected(answer.error());
    granted[i++] = answer->msg.granted;
  }
  std::lock_guard lock(mu_);
  screen_granted_ = granted[0];
  input_granted_ = granted[1];
  return {};
}

void HelperSource::publish_status() {
  if (!on_status) return;
  json status;
  {
    std::lock_guard lock(mu_);
    status = {{"type", "input_status"}, {"platform", "windows"}, {"screen", screen_granted_},
              {"accessibility", input_granted_}};
  }
  on_status(status.dump());
}

std::expected<void, std::string> HelperSource::probe_capabilities() {
  if (auto sent = send(json{{"cmd", "capabilities"}}); !sent) return std::unexpected("capabilities: " + sent.error());
  for (;;) {
    auto read = reader_->read_msg();
    if (!read) return std::unexpected("capabilities: " + read.error());
    const auto& m = read->msg;
    if (m.type == "capabilities") {
      std::lock_guard lock(mu_);
      pointer_version_ = m.pointer;
      files_version_ = m.files;
      clipboard_version_ = m.clipboard;
      return {};
    }
    if (m.type == "error") {
      if (m.error == "unknown cmd: capabilities") return {};
      return std::unexpected("helper: " + m.error);
    }
  }
}

json HelperSource::cast_command(std::uint32_t window) const {
  std::lock_guard lock(mu_);
  json command = {{"cmd", "start_cast"}, {"max_px", config_.max_px}, {"fps", config_.fps},
                  {"bitrate", config_.bitrate_bps}, {"codec", codec_}};
  if (pointer_version_ > 0) command["pointer"] = 1;
  // The display follows the viewers' ability to draw the pointer once the helper relays it.
  bool local = window == 0 && pointer_version_ > 0 ? wanted_local_display_locked() : local_cursor_;
  if (local) command["local_cursor"] = true;
  if (window != 0) {
    command["window"] = window;
  } else {
    command["id"] = display_id_;
  }
  return command;
}

std::expected<std::string, std::string> HelperSource::begin_cast() {
  StageDeadline deadline(*this, "start_cast", config_.stage_limit);
  auto result = [&]() -> std::expected<std::string, std::string> {
    if (auto probed = probe_capabilities(); !probed) return std::unexpected(probed.error());
    if (auto sent = send(cast_command(0)); !sent) return std::unexpected("start_cast: " + sent.error());
    for (;;) {
      auto read = reader_->read_msg();
      if (!read) return std::unexpected("start_cast: " + read.error());
      const auto& m = read->msg;
      if (handle_pointer_line(m.type, read->raw)) continue;
      if (m.type == "error") return std::unexpected("helper: " + m.error);
      if (m.type == "cast_started") {
        auto codec = normalize_helper_codec(m.codec);
        set_stream_cursor(m.cursor);
        record_cast(m);
        log_line("helper cast started: display=" + std::to_string(display_id()) + " source=" +
                 std::to_string(m.source_w) + "x" + std::to_string(m.source_h) + " encoded=" + std::to_string(m.w) +
                 "x" + std::to_string(m.h) + " " + codec + " virtual=" + (m.virtual_ ? "true" : "false"));
        return codec;
      }
    }
  }();
  if (auto timed = deadline.finish(); !timed) result = std::unexpected(timed.error());
  if (!result) close();
  return result;
}

void HelperSource::arm_first_sample_deadline() {
  std::lock_guard lock(mu_);
  first_frame_deadline_ = std::make_unique<StageDeadline>(*this, "first video sample", config_.stage_limit);
}

std::expected<void, std::string> HelperSource::finish_first_frame() {
  std::lock_guard lock(mu_);
  if (!first_frame_deadline_) return {};
  return first_frame_deadline_->finish();
}

std::expected<void, std::string> HelperSource::run(std::shared_ptr<VideoTrack> track, std::int64_t frame_interval_ns) {
  (void)send(json{{"cmd", "capabilities"}});
  {
    std::lock_guard lock(mu_);
    track_ = std::move(track);
  }
  sample_clock_.reset();
  std::uint32_t cast_window = 0;
  bool first_sample_reported = false;
  auto result = [&]() -> std::expected<void, std::string> {
    for (;;) {
      auto read = reader_->read_msg();
      if (!read) {
        if (read.error() == "EOF" || read.error() == "helper closed") return {};
        return std::unexpected(read.error());
      }
      const auto& m = read->msg;
      if (m.type == "nal") {
        if (read->payload.empty() || has_pending_switch()) continue;
        if (auto first = finish_first_frame(); !first) return first;
        auto stamp = sample_clock_.sample(m.pts_ns, m.duration_ns, frame_interval_ns);
        std::shared_ptr<VideoTrack> track;
        {
          std::lock_guard lock(mu_);
          track = track_;
        }
        if (auto written = track->write_sample({read->payload, stamp.duration_ns, stamp.rtp_timestamp}); !written) {
          return written;
        }
        {
          std::lock_guard lock(mu_);
          last_sample_at_ = std::chrono::steady_clock::now();
        }
        activate_capture(cast_window, track->sid());
        if (on_capture_active) on_capture_active(cast_window, track->sid());
        if (!first_sample_reported) {
          first_sample_reported = true;
          if (on_first_sample) on_first_sample(current_codec());
        }
      } else if (m.type == "cast_started") {
        auto codec = normalize_helper_codec(m.codec);
        auto expected = current_codec();
        if (codec != expected) {
          return std::unexpected("helper cast codec mismatch: got " + codec + ", expected " + expected);
        }
        if (auto completed = complete_switch(m, cast_window); !completed) return completed;
      } else if (handle_pointer_line(m.type, read->raw)) {
        continue;
      } else if (m.type == "cast_switch_failed") {
        reject_switch(m);
      } else if (m.type == "cast_cursor") {
        cast_cursor_done(m.cursor, cast_window);
      } else if (m.type == "windows") {
        if (on_windows) on_windows(read->raw);
      } else if (m.type == "screen_state") {
        if (on_status) on_status(read->raw);
      } else if (m.type.size() > 8 && m.type.starts_with("semantic_")) {
        if (on_semantic) on_semantic(read->raw);
      } else if (m.type == "file_drop_result" || m.type == "drag_probe_result") {
        if (on_files) on_files(m);
      } else if (m.type == "clipboard_result" || m.type == "clipboard_changed") {
        if (on_clipboard) on_clipboard(m);
      } else if (m.type == "capabilities") {
        {
          std::lock_guard lock(mu_);
          files_version_ = m.files;
          clipboard_version_ = m.clipboard;
          pointer_version_ = m.pointer;
        }
        apply_display_cursor();
        if (m.files > 0 && on_files_ready) on_files_ready();
        if (m.clipboard >= 1 && on_clipboard_ready) on_clipboard_ready();
      } else if (m.type == "cast_error") {
        return std::unexpected("helper cast died: " + m.error);
      } else if (m.type == "error") {
        if (m.error == "unknown cmd: capabilities") continue;
        drop_pending_switch();
        return std::unexpected("helper command failed: " + m.error);
      }
    }
  }();
  if (auto first = finish_first_frame(); !first) result = first;
  return result;
}

std::expected<void, std::string> HelperSource::set_paused(bool paused) {
  std::uint32_t window = 0;
  {
    std::lock_guard lock(mu_);
    if (paused == paused_) return {};
    paused_ = paused;
    // A parked cast has no first sample to wait for.
    if (paused && first_frame_deadline_) (void)first_frame_deadline_->finish();
    window = cur_window_;
  }
  if (paused) return send(json{{"cmd", "stop_cast"}});
  if (auto sent = send(cast_command(window)); !sent) return sent;
  return send(json{{"cmd", "keyframe"}});
}

void HelperSource::request_keyframe_rate_limited(bool forced) {
  {
    std::lock_guard lock(mu_);
    bool bypass = std::exchange(keyframe_bypass_, false);
    auto now = std::chrono::steady_clock::now();
    if (!forced && !bypass && last_keyframe_request_ && now - *last_keyframe_request_ < keyframe_interval) return;
    last_keyframe_request_ = now;
  }
  if (auto sent = send(json{{"cmd", "keyframe"}}); !sent) log_line("helper keyframe request failed: " + sent.error());
}

void HelperSource::allow_next_keyframe() {
  std::lock_guard lock(mu_);
  keyframe_bypass_ = true;
}

void HelperSource::request_list() {
  publish_capture();
  publish_status();
  (void)send(json{{"cmd", "list"}});
}

void HelperSource::handle_data(const std::string& bytes) {
  json message = json::parse(bytes, nullptr, false);
  std::string kind;
  if (message.is_object() && message.contains("kind") && message["kind"].is_string()) kind = message["kind"];
  if (kind == "list") {
    request_list();
  } else if (kind == "keyframe") {
    request_keyframe_rate_limited(false);
  } else if (kind == "select") {
    std::uint32_t window = 0;
    if (auto it = message.find("window"); it != message.end() && it->is_number_unsigned() &&
                                          it->get<std::uint64_t>() <= UINT32_MAX) {
      window = it->get<std::uint32_t>();
    } else if (it != message.end() && !it->is_null()) {
      return;  // not a window id
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = message.find("local_cursor"); it != message.end() && it->is_boolean()) local_cursor_ = *it;
    }
    select_target(window);
  } else if (kind == "codec") {
    // Only an h265 room moves to h264, and only for a viewer that names h264.
    auto wanted = message.find("codec");
    if (current_codec() == "h265" && wanted != message.end() && wanted->is_string() &&
        is_helper_h264(wanted->get<std::string>()) && h264_fallback) {
      (void)h264_fallback("viewer cannot decode h265");
    }
  } else {
    send_input(bytes);
  }
}

void HelperSource::send_input(const std::string& bytes) {
  auto event = parse_input_event(bytes);
  if (!event) return;
  std::int64_t clipboard_level = 0;
  {
    std::lock_guard lock(mu_);
    clipboard_level = clipboard_version_;
  }
  if (event->kind == "paste" && (event->text.empty() || !valid_clipboard_text(event->text) || clipboard_level < 1)) {
    return;
  }
  if (event->kind == "release_all" && clipboard_level >= 2) (void)send(json{{"cmd", "cancel_paste"}});
  std::uint32_t window = 0;
  std::int64_t display = 0;
  {
    std::lock_guard lock(mu_);
    window = cur_window_;
    display = display_id_;
  }
  for (const auto& out : input_state_.apply(*event)) {
    auto encoded = json::parse(encode_input_event(out));
    if (window != 0) {
      (void)send(json{{"cmd", "input"}, {"id", window}, {"event", encoded}});
    } else {
      (void)send(json{{"cmd", "input_display"}, {"id", display}, {"event", encoded}});
    }
  }
}

// --- Stop signal and termination watch ----------------------------------------------------------

StopSignal& StopSignal::process() {
  static StopSignal signal;
  return signal;
}

bool StopSignal::raise() {
  std::lock_guard lock(mutex_);
  if (raised_) return false;
  raised_ = true;
  cv_.notify_all();
  return true;
}

bool StopSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, platform::deadline_after(timeout), [&] { return raised_; });
}

namespace {

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_console_signals() {
  sigset_t set = console_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool take_console_signal(std::chrono::milliseconds limit) {
  sigset_t set = console_signals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timespec tick{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(limit - seconds).count())};
  return sigtimedwait(&set, nullptr, &tick) > 0;
}

std::function<void()> watch_helper_termination(HelperSource& source, const StopSignal& stop,
                                               std::function<void(int)> exit_process) {
  struct Watch {
    std::atomic<bool> stopped{false};
    std::thread thread;
  };
  auto watch = std::make_shared<Watch>();
  watch->thread = std::thread([watch, &source, &stop, exit_process = std::move(exit_process)] {
    sigset_t set = console_signals();
    timespec tick{0, 50'000'000};
    while (!watch->stopped) {
      int signal = sigtimedwait(&set, nullptr, &tick);
      if (watch->stopped) return;
      if (signal > 0 || stop.raised()) {
        source.close();
        exit_process(0);
        return;
      }
    }
  });
  return [watch] {
    if (watch->stopped.exchange(true)) return;
    if (watch->thread.joinable()) watch->thread.join();
  };
}

}  // namespace quelby::publisher
