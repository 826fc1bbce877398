// The capture source over `panestream-helper`: starts the helper (or takes over the pipes of one
// the agent side started), checks its session and permissions, runs the cast and turns its
// access units into samples on the published track.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "publisher/agent_feedback.hpp"
#include "publisher/helper_wire.hpp"
#include "publisher/video_track.hpp"
#include "publisher/viewer_input.hpp"

namespace quelby::publisher {

struct HelperSourceConfig {
  std::filesystem::path path;  // empty: not found
  std::string handles;         // "<stdin>,<stdout>" inherited descriptors
  std::int64_t max_px = 1280;
  std::int64_t fps = 30;
  std::int64_t bitrate_bps = 4'000'000;
  std::int64_t display_id = -1;
  std::string codec = "h264";
  // The owner of the desktop; empty skips the session check.
  std::string owner_sid;
  // Each guarded start-up stage gets this long.
  std::chrono::milliseconds stage_limit{15'000};
};

// `--helper`, else `panestream-helper.exe` (then `panestream-helper`) beside this program when it
// is a file, else empty.
std::filesystem::path resolve_helper(const std::string& configured, const std::filesystem::path& own_executable);

std::string normalize_helper_codec(std::string_view codec);
bool is_helper_h264(std::string_view codec);

// True when the helper's session answer shows it in the desktop owner's session.
bool session_matches(const std::string& owner_sid, std::uint32_t own_session, const HelperMsg& answer);

// "<stdin>,<stdout>" into two distinct descriptors other than 0.
std::expected<std::pair<int, int>, std::string> parse_helper_handles(const std::string& text);

class HelperSource;

// Which target the published track shows, on which track, and whether viewers draw the pointer.
struct CaptureBinding {
  std::uint32_t window = 0;
  std::string sid;
  std::uint64_t generation = 0;
  std::int64_t changed_ms = 0;
  std::string cursor;  // "local" or empty
  // The "capture_target" message, empty while no track carries the video.
  std::string payload() const;
};

// Starts `fn` after `delay`; the returned function cancels it.
using SourceTimerFactory =
    std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)>;

// A one-shot timer over one start-up stage: when it fires it closes the helper, so that a reader
// blocked on the helper wakes up, and `finish` reports "helper <stage> timed out".
class StageDeadline {
 public:
  StageDeadline(HelperSource& source, std::string stage, std::chrono::milliseconds limit);
  ~StageDeadline();
  std::expected<void, std::string> finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class HelperSource {
 public:
  using Callback = std::function<void(const std::string& line)>;
  using MsgCallback = std::function<void(const HelperMsg& msg)>;

  explicit HelperSource(HelperSourceConfig config);
  ~HelperSource();
  HelperSource(const HelperSource&) = delete;
  HelperSource& operator=(const HelperSource&) = delete;

  // Obtains the helper and runs the start-up checks; closes the source on any error.
  std::expected<void, std::string> spawn();
  // Starts the first cast of the display; returns the codec the helper casts with.
  std::expected<std::string, std::string> begin_cast();
  // Arms the first-sample guard (after begin_cast).
  void arm_first_sample_deadline();
  // Reads the helper until the cast is over; no error when the helper's output simply ended.
  std::expected<void, std::string> run(std::shared_ptr<VideoTrack> track, std::int64_t frame_interval_ns);

  std::expected<void, std::string> send(const nlohmann::json& command);
  std::expected<void, std::string> set_paused(bool paused);
  void request_keyframe_rate_limited(bool forced);
  void allow_next_keyframe();
  void request_list();
  void publish_status();
  // A viewer's message for the source (list, codec, select, keyframe; anything else is input).
  void handle_data(const std::string& bytes);
  void close();

  bool closed() const;
  std::int64_t display_id() const;
  std::uint32_t current_window() const;
  std::string current_codec() const;
  // The helper's clipboard and pointer levels from its capabilities answer (0: none).
  std::int64_t clipboard_version() const;
  std::int64_t pointer_version() const;
  std::int64_t files_version() const;
  void set_codec(std::string codec);

  // The capture binding: changed when a new target's picture is on the track, announced to
  // every viewer through on_status.
  CaptureBinding capture_binding() const;
  void activate_capture(std::uint32_t window, const std::string& track_sid);
  void publish_capture();
  void set_stream_cursor(const std::string& cursor);
  void publish_switch_failed(std::uint32_t window, const std::string& reason);
  // Where the captured picture is, for agent feedback about the display `display_id` (empty:
  // any); the window table comes from the helper's last window list.
  FeedbackTarget feedback_target(const std::string& display_id) const;
  // Replaces the window table from a "windows" message; false (table kept) when it does not decode.
  bool set_feedback_windows(const std::string& windows_message);

  // Target and codec switching.
  void select_target(std::uint32_t window);
  void switch_codec(const std::string& codec, std::shared_ptr<VideoTrack> track);
  bool has_pending_switch() const;
  void drop_pending_switch();

  // The pointer relay.
  bool handle_pointer_line(const std::string& type, const std::string& raw);
  void replay_pointer();
  void resend_pointer_shape();
  void set_display_pointer_embed(bool older);
  void apply_display_cursor();

  // Hooks, set before the cast starts.
  Callback on_windows, on_status, on_semantic;
  MsgCallback on_files, on_clipboard;
  std::function<void()> on_files_ready, on_clipboard_ready;
  std::function<void(const std::string& codec)> on_first_sample;
  // Called with the window and the track of the publication after each written access unit.
  std::function<void(std::uint32_t window, const std::string& track_sid)> on_capture_active;
  // Lossy pointer positions for viewers.
  Callback on_pointer;
  // A track for a new target (a spare or a new publication), and the withdrawal of one.
  std::function<std::expected<std::shared_ptr<VideoTrack>, std::string>()> new_track;
  std::function<void(const std::shared_ptr<VideoTrack>&)> drop_track;
  // Moves an h265 room to h264 (publishing the new track and switching to it) when a viewer cannot
  // decode h265; true when it did. Only set while the room carries h265.
  std::function<bool(const std::string& reason)> h264_fallback;
  // Timers of the cursor negotiation; the process runtime's unless a test gives its own.
  SourceTimerFactory after;

 private:
  friend class StageDeadline;
  std::expected<void, std::string> start_process();
  std::expected<void, std::string> preflight();
  std::expected<void, std::string> confirm_session();
  std::expected<void, std::string> refresh_permission_status();
  std::expected<void, std::string> probe_capabilities();
  std::expected<HelperRead, std::string> read_until(const std::string& type);
  std::expected<void, std::string> finish_first_frame();
  nlohmann::json cast_command(std::uint32_t window) const;
  bool wanted_local_display_locked() const;
  // The completion of a switch by a matching cast_started line; false ends the loop.
  std::expected<void, std::string> complete_switch(const HelperMsg& m, std::uint32_t& cast_window);
  void reject_switch(const HelperMsg& m);
  void cast_cursor_done(const std::string& cursor, std::uint32_t cast_window);
  void record_cast(const HelperMsg& m);
  bool same_canvas(const HelperMsg& m) const;
  void pointer_mode_changed(bool was_local);
  void wait_after_last_sample(std::chrono::milliseconds at_least);
  void send_input(const std::string& bytes);

  HelperSourceConfig config_;

  mutable std::mutex lifecycle_mu_;
  bool closed_ = false;
  std::optional<platform::Process> process_;
  std::unique_ptr<HelperWriter> writer_;
  std::unique_ptr<HelperReader> reader_;
  int reader_fd_ = -1;

  mutable std::mutex mu_;
  std::string codec_;
  std::int64_t display_id_;
  std::uint32_t cur_window_ = 0;
  bool paused_ = false;
  bool screen_granted_ = false, input_granted_ = false;
  std::int64_t pointer_version_ = 0, files_version_ = 0, clipboard_version_ = 0;
  bool local_cursor_ = false;

  // The loop's current track and sample clock (touched by the cast loop alone, the track also
  // read under mu_).
  std::shared_ptr<VideoTrack> track_;
  SampleClock sample_clock_;
  std::optional<std::chrono::steady_clock::time_point> last_sample_at_;

  CaptureBinding capture_;
  std::map<std::uint32_t, FeedbackWindow> feedback_windows_;
  std::string stream_cursor_;
  std::uint32_t desired_window_ = 0, pending_window_ = 0;
  bool switching_ = false, switch_in_place_ = false, stable_canvas_ = false;
  std::int64_t cast_w_ = 0, cast_h_ = 0;
  std::shared_ptr<VideoTrack> pending_track_;

  bool display_pointer_embed_ = false, display_cursor_declined_ = false, cursor_gave_up_ = false;
  bool cursor_pending_ = false, cursor_wanted_ = false;
  std::function<void()> cancel_cursor_timer_;
  std::string pointer_shape_payload_;
  std::optional<std::string> last_pointer_;
  bool keyframe_bypass_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_request_;
  std::unique_ptr<StageDeadline> first_frame_deadline_;
  InputState input_state_;
};

// The process-wide stop asked for through the capture-control pipe; raised at most once.
class StopSignal {
 public:
  static StopSignal& process();
  // True for the first raise only.
  bool raise();
  bool raised() const;
  // Waits at most `timeout`; true when raised.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// Ends the process with status 0 on SIGINT, SIGTERM or SIGHUP, or when the stop signal is raised,
// after closing the helper; the publisher's own clean-up does not run. The returned function
// ends the watch without exiting. The three signals must be blocked in every thread (see
// block_console_signals) so that only the watch receives them.
std::function<void()> watch_helper_termination(HelperSource& source, const StopSignal& stop,
                                               std::function<void(int)> exit_process);
void block_console_signals();
// Waits at most `limit` for one of those signals (blocked, see above) and takes it.
bool take_console_signal(std::chrono::milliseconds limit);

}  // namespace quelby::publisher
