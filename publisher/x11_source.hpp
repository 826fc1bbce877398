// The X11 capture source: the whole X display or one top-level window, encoded by one ffmpeg
// child per capture target and written, one encoded frame at a time, into the published track.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "publisher/agent_feedback.hpp"
#include "publisher/video_track.hpp"
#include "publisher/x11_input.hpp"
#include "publisher/x11_pointer.hpp"
#include "publisher/x11_tools.hpp"

namespace quelby::publisher {

// One window as listed to viewers.
struct X11Window {
  std::uint32_t id = 0;
  std::string app, title;
  int x = 0, y = 0, width = 0, height = 0;
};

struct X11SourceConfig {
  std::string display;
  int width = 1280, height = 800;
  int fps = 30;
  int kbps = 4000;
  std::string codec = "h264";  // "h264" or "av1"
  // How long each run of a tool that looks at the display (wmctrl, xwininfo, xprop, xdotool) may
  // take; the looks of one list pass share twice this.
  std::chrono::milliseconds tool_limit = tool_time_limit;
};

// Whether the installed ffmpeg lists the SVT-AV1 encoder, asked within `limit`.
bool ffmpeg_has_av1(std::chrono::milliseconds limit = tool_time_limit);

// The parts of tool output the source reads, kept apart for their own tests.
struct WindowDetails {
  X11Window window;
  bool viewable = false;
};
WindowDetails parse_window_info(std::uint32_t id, const std::string& xwininfo_output);
// What xwininfo says once the display answered that it has no window of the id asked for.
inline constexpr std::string_view no_such_window_error = "xwininfo: error: No such window";
// One look at a window: its details, the display's word that it is gone, or no answer (the tool
// could not run, ran out of time or could not reach the display), which says nothing of the window.
struct WindowLook {
  enum class Answer { shown, gone, unanswered } answer = Answer::unanswered;
  WindowDetails details;
  // Unanswered because the tool was still running at its limit (a hung tool or a stalled display),
  // not because it failed sooner.
  bool ran_out_of_time = false;
};
WindowLook look_at_window(std::uint32_t window, const std::string& display,
                          std::chrono::milliseconds limit = tool_time_limit);
std::uint32_t parse_active_window(const std::string& xprop_output);
// The window's rectangle clamped to the display, width and height made even.
X11Window clamp_region(X11Window window, int display_width, int display_height);

class X11Source {
 public:
  using TrackResult = std::expected<std::shared_ptr<VideoTrack>, std::string>;

  explicit X11Source(X11SourceConfig config);
  ~X11Source();
  X11Source(const X11Source&) = delete;
  X11Source& operator=(const X11Source&) = delete;

  // Hooks, set before `run`.
  std::function<TrackResult()> new_track;
  std::function<void(const std::shared_ptr<VideoTrack>&)> drop_track;
  std::function<void(const std::string&)> publish_data;
  std::function<void(const std::string&)> on_first_sample;
  // The capture binding: the publication now carries this target (window 0 = the display).
  // `cursor_local`: viewers draw the pointer themselves, the video does not carry it.
  std::function<void(std::uint32_t window, const std::string& track_sid, std::uint64_t generation, bool cursor_local)>
      activate_capture;
  // A viewer asked for the list: the binding is announced again before it.
  std::function<void()> announce_capture;

  void set_published(const std::string& codec, std::shared_ptr<VideoTrack> track);
  void set_fallback_hook(std::function<void(const std::string& reason)> hook);
  std::string current_codec();

  // The encoder loop; returns only with an error, or when `stop` was called.
  std::expected<void, std::string> run(std::int64_t interval_ns);
  // Ends `run` (clean-up).
  void stop();
  // Ends `run` and the input and pointer tasks, and waits for those tasks: no hook is called
  // after it returns (except by `run` itself until it has returned).
  void shutdown();

  // Starts the task that injects viewer input (once).
  void start_input();
  // Admits one viewer input payload: stamped with the current target and queued.
  void send_input(const std::string& payload);

  void set_paused(bool paused);
  void request_fallback(const std::string& reason);
  void switch_to_h264(std::shared_ptr<VideoTrack> track);
  void handle_data(const std::string& payload);
  void request_list();
  void select_target(std::uint32_t window);
  WindowDetails win_info(std::uint32_t window);
  std::uint32_t active_window();
  std::string target_desc();
  void set_pointer_viewers(bool all_draw);
  // Sends the last pointer shape again (a viewer newly draws the pointer itself).
  void resend_pointer_shape();
  // Starts the pointer task (once); it runs until the source is destroyed.
  void start_pointer(PointerFormats formats);
  // Lossy broadcast for pointer positions.
  std::function<void(const std::string&)> publish_lossy;
  void set_display_pointer_embed(bool on);

  std::uint64_t generation();
  // Whether the capture has stopped for a pause: its encoder ended and its last picture handed on,
  // so nothing more is written until it resumes.
  bool parked();
  std::uint32_t current_window();
  // The selected window with its region, or the display, read together.
  InputTarget current_target();
  X11Window region();
  std::vector<X11Window> windows();
  // Where the capture binding stands, for agent feedback.
  FeedbackTarget feedback_target(const std::string& display_id);
  const X11SourceConfig& config() const { return config_; }

 private:
  void signal_restart();
  InputTarget target_locked();  // under mu_
  // Records that the publication carries this target now, and announces it.
  void bind_capture(std::uint32_t window, const std::string& sid);
  void pointer_loop(PointerFormats formats);
  void inject_loop();
  void inject(const InputEvent& event, const InputTarget& target);
  void scroll_notches(int x, int y, int button, int count);
  void xdotool(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(5));
  void apply_display_cursor();

  const X11SourceConfig config_;
  std::mutex input_mu_;  // always taken before mu_
  std::mutex mu_;
  std::condition_variable wake_;
  bool restart_ = false;
  bool stopped_ = false;
  std::string codec_;
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<VideoTrack> pending_track_;
  std::function<void(const std::string&)> on_fallback_;
  std::uint32_t cur_window_ = 0;
  X11Window region_;
  std::map<std::uint32_t, X11Window> wins_;
  std::uint32_t bound_window_ = 0;
  std::string bound_sid_;
  std::uint64_t bound_generation_ = 0;
  bool bound_cursor_local_ = false;
  bool paused_ = false;
  bool parked_ = false;
  bool display_running_ = false;
  bool display_cursor_local_ = false;
  std::uint64_t generation_ = 0;
  std::int64_t feedback_changed_ms_ = 0;
  std::atomic<bool> pointer_viewers_{false};
  std::atomic<bool> display_pointer_embed_{false};
  std::condition_variable cursor_wake_;
  std::optional<std::chrono::steady_clock::time_point> cursor_deadline_;
  bool closing_ = false;
  std::thread cursor_thread_;
  // Input: only the input task touches the injector, the scroll remainders and the typed keys.
  InputQueue input_queue_;
  InputState input_state_;
  std::unique_ptr<XInjector> injector_;
  ScrollAccumulator scroll_;
  std::set<std::string> typed_downs_;
  std::thread input_thread_;
  std::string pointer_shape_payload_;
  std::atomic<bool> pointer_stop_{false};
  std::thread pointer_thread_;
};

}  // namespace quelby::publisher
