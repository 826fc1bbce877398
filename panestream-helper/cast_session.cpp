/*
 * Runs a screen cast from the command that opens it to the one that ends it. open_cast checks the
 * command, settles the target and size, and starts one of two casts: CaptureCast reads pictures
 * from a capture item, ScreenCopyCast copies a rectangle of the screen. Each has its own thread
 * that converts pictures to NV12 and passes them to encode_and_emit, while later commands reach
 * the running cast through state.cast. With the local cursor the pointer is left out of the
 * pictures and a further thread reports its place and shape as output lines. The threads borrow
 * the Desktop, so it must outlive every cast.
 */
#include "panestream-helper/cast_session.hpp"
#include "platform/bounded_log.hpp"
#include "platform/pause.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>

#include "host/foundation/unicode.hpp"
#include "panestream-helper/arguments.hpp"
#include "panestream-helper/commands.hpp"
#include "panestream-helper/encoder.hpp"
#include "panestream-helper/enumerate.hpp"
#include "panestream-helper/output.hpp"
#include "panestream-helper/session_probes.hpp"
#include "panestream-helper/text_units.hpp"

namespace quelby::panestream {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t default_max_px = 1280;
constexpr std::int64_t default_fps = 30;
constexpr std::int64_t default_bitrate = 4'000'000;
// With cursor_slow_rounds this sets two paces: the position is looked at about every 16 ms, shape
// and window bounds about every 15 × 16 = 240 ms.
constexpr auto cursor_round = std::chrono::milliseconds(16);
constexpr std::uint64_t cursor_slow_rounds = 15;
constexpr const char* agent_screen_cause = "window capture is unavailable on the Agent's own screen";

// Ticks of 100 ns on the steady clock, so one second is 10,000,000 ticks and a change of the wall
// clock can't move frame times backwards.
std::int64_t monotonic_ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() / 100;
}

void write_cast_error(const std::string& error) { write_line({{"type", "cast_error"}, {"error", error}}); }

std::string shape_name(Desktop& desktop, std::uint64_t cursor) {
  return desktop.cursor_shape_name(cursor).value_or("default");
}

// Both cast kinds keep their target, encode size, cursor mode and cursor watcher alike.
class CastCommon : public RunningCast {
 public:
  CastCommon(Desktop& desktop, CastTarget target, EncodeSize size) : desktop_(desktop), target_(target), size_(size) {}
  EncodeSize encode_size() const override { return size_; }
  bool local_cursor() const override { return local_cursor_; }

 protected:
  // The old watcher is reset first, which joins its thread, so two watchers never write pointer
  // lines at once. A new watcher starts with no memory of what was reported and therefore sends
  // shape and position afresh.
  void restart_cursor_watcher(bool on) {
    watcher_.reset();
    if (on) watcher_ = std::make_unique<CursorWatcherHandle>(desktop_, target_);
  }

  // Borrowed, also by the capture and watcher threads; the cast must be stopped before the desktop
  // goes.
  Desktop& desktop_;
  CastTarget target_;
  EncodeSize size_;
  bool local_cursor_ = false;
  std::unique_ptr<CursorWatcherHandle> watcher_;
};

// A window or display captured by a thread that stands in for the system's frame delivery: it reads
// the item's picture once per frame interval and encodes it under the frame-state lock. Whether the
// pointer is read into the pictures is settled before the thread starts, so a cast asked for with
// the local cursor never has the pointer in any picture, the first included.
class CaptureCast final : public CastCommon {
 public:
  // The interval is a whole number of 100 ns ticks, turned into nanoseconds by the factor 100; the
  // division drops any fraction of a tick.
  CaptureCast(Desktop& desktop, CastTarget target, EncodeSize size, std::uint32_t fps, H264Encoder encoder,
              std::unique_ptr<CaptureItem> item, bool capture_cursor)
      : CastCommon(desktop, target, size), item_(std::move(item)), encoder_(std::move(encoder)),
        capture_cursor_(capture_cursor),
        interval_(std::chrono::nanoseconds(std::int64_t{100} * (media_ticks_per_second / effective_frame_rate(fps)))) {}

  // The thread uses the members below, so it has to be joined before they are destroyed. A second
  // stop finds nothing left to join or reset and does no harm.
  ~CaptureCast() override { stop(); }

  void start() {
    // Set before the thread exists, as afterwards this field may only be touched under mutex_.
    last_frame_time_ = Clock::now();
    thread_ = std::thread([this] { run(); });
    keep_on_ = keep_display_on(desktop_);
  }

  void stop() override {
    {
      // Once this block is left no further picture or key frame goes out: the capture loop and
      // request_key_frame both look at running_ under the same lock. The lock must be given up
      // before the join, or a capture thread waiting for it would never end.
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    stop_flag_.store(true);
    if (thread_.joinable()) thread_.join();
    watcher_.reset();
    keep_on_.reset();
  }

  void request_key_frame() override {
    std::lock_guard lock(mutex_);
    // Before the first picture there is nothing to encode again, and after a failure or a stop
    // nothing may be sent; both cases are passed over in silence.
    if (!running_ || !has_frame_) return;
    const auto elapsed = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - last_frame_time_).count() / 100, 1);
    // The last picture is encoded again from emit_.nv12 under a new time. At least one tick is
    // added, so the time moves on even when the request comes less than 100 ns after the frame.
    const std::int64_t time = emit_.last_input_time.value_or(0) + elapsed;
    // A failure here is only logged and leaves the cast running, unlike a failure in run(), which
    // ends it with a cast_error line.
    if (auto encoded = encode_and_emit(emit_, encoder_, time, true); !encoded) {
      std::fprintf(stderr, "panestream-helper: keyframe request failed: %s\n",
                   platform::outside_text(encoded.error()).c_str());
    }
  }

  std::expected<void, std::string> set_local_cursor(bool on) override {
    // The capture thread picks this up at its next read, so a picture already being read may still
    // follow the earlier mode.
    capture_cursor_.store(!on);
    local_cursor_ = on;
    restart_cursor_watcher(on);
    return {};
  }

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_flag_.load()) {
      // The picture is lent by the item and used before its next read. It is converted as it
      // arrives into a picture of its own: the last one stays whole for a key frame asked for
      // meanwhile.
      auto read = lend_converted(*item_, capture_cursor_.load(), size_, scratch_, converted_);
      // Taken only after the read and conversion, so a stop or a key frame request doesn't have to
      // wait for a slow capture. running_ is looked at again because a stop may have come
      // meanwhile; that picture is then dropped.
      std::unique_lock lock(mutex_);
      if (!running_) break;
      if (!read) {
        running_ = false;
        write_cast_error("capture frame failed: " + read.error());
        break;
      }
      // A read that succeeds without a picture means the target is gone. The thread ends, but the
      // cast object stays in state.cast until a command closes or replaces it.
      if (!*read) {
        running_ = false;
        write_cast_error("the captured window or display went away");
        break;
      }
      const FrameView& frame = **read;
      // A picture without pixels was never converted, so converted_ doesn't hold a new one;
      // skipping it keeps the last good picture for key frames.
      if (frame.width > 0 && frame.height > 0) {
        // Swapping hands the new picture over without a copy and gives the old buffer back for the
        // next conversion.
        std::swap(emit_.nv12, converted_);
        has_frame_ = true;
        last_frame_time_ = Clock::now();
        if (auto encoded = encode_and_emit(emit_, encoder_, monotonic_ticks(), false); !encoded) {
          running_ = false;
          write_cast_error("capture frame failed: " + encoded.error());
          break;
        }
      }
      next += interval_;
      const auto now = Clock::now();
      // Deadlines missed by a slow round are dropped, not made up. With a 33 ms interval and a
      // round of 100 ms the next read starts at once, and the one after it is due 33 ms later.
      if (next < now) next = now;
      // Released before the wait, as a key frame request would otherwise be held up for the rest
      // of the interval.
      lock.unlock();
      wait_until(next);
    }
  }

  void wait_until(Clock::time_point deadline) {
    // Short sleeps, so a stop is seen within a few milliseconds even at one frame per second.
    while (!stop_flag_.load()) {
      const auto now = Clock::now();
      if (now >= deadline) return;
      quelby::platform::pause_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
  }

  // Guards emit_, encoder_, last_frame_time_, running_ and has_frame_, which the capture thread
  // shares with the thread that runs commands. item_, converted_ and scratch_ are used by the
  // capture thread alone once it runs.
  std::mutex mutex_;
  std::unique_ptr<CaptureItem> item_;
  H264Encoder encoder_;
  EmitState emit_;
  // Where the capture thread converts a picture before it takes the lock (`emit_.nv12` holds the
  // last one meanwhile), with the scaler's working buffer.
  std::vector<std::uint8_t> converted_;
  std::vector<std::uint8_t> scratch_;
  Clock::time_point last_frame_time_;
  bool running_ = true;
  bool has_frame_ = false;
  std::atomic<bool> capture_cursor_;
  // Atomic and apart from running_, so that wait_until can look at it without the lock.
  std::atomic<bool> stop_flag_{false};
  Clock::duration interval_;
  std::thread thread_;
  std::unique_ptr<DisplayKeepOn> keep_on_;
};

// What the command side and the copy thread share. Plain atomics are enough, since each flag
// stands alone and the encoder state stays local to the thread.
struct ScreenCopyShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> key_frame_request{false};
  std::atomic<bool> draw_pointer{true};
};

// Body of the copy thread. It must fulfil `started` exactly once, with an error text or with
// nothing, because ScreenCopyCast::start blocks on it.
void run_screen_copy_cast(Desktop& desktop, std::promise<std::optional<std::string>> started,
                          std::shared_ptr<ScreenCopyShared> shared, WindowBounds rect, EncodeSize size,
                          std::uint32_t fps, std::uint32_t bitrate) {
  auto encoder = create_h264_encoder(EncoderParams{size.width, size.height, fps, bitrate});
  if (!encoder) {
    started.set_value(encoder.error());
    return;
  }
  started.set_value(std::nullopt);
  const auto origin = Clock::now();
  // Below 2 frames per second the interval is one second, which also keeps a rate of 0 out of the
  // division. 30 frames per second gives 33,333 µs.
  const auto interval = fps < 2 ? std::chrono::microseconds(1'000'000) : std::chrono::microseconds(1'000'000 / fps);
  EmitState emit;
  std::optional<std::vector<std::uint8_t>> previous;
  std::int64_t last_changed_time = 0;
  while (!shared->stop.load()) {
    const auto round_start = Clock::now();
    if (!session_zero_agent_screen()) {
      write_cast_error("the Agent's screen went away");
      return;
    }
    auto copy = desktop.copy_screen(rect, shared->draw_pointer.load());
    if (!copy) {
      write_cast_error("capture frame failed: " + copy.error());
      return;
    }
    // The first round has no earlier copy and so always counts as changed. Sizes are compared
    // first, which spares the byte comparison when they differ.
    const bool same = previous && previous->size() == copy->pixels.size() && *previous == copy->pixels;
    // Reading and clearing in one step turns several requests since the last round into one key
    // frame and loses none that arrives later.
    const bool requested = shared->key_frame_request.exchange(false);
    const std::int64_t greatest_emitted = emit.last_emitted_ns.value_or(0) / 100;
    // An unchanged picture is still sent while the encoder's output lags behind the last change.
    // If the screen changed at tick 500 and output has only reached tick 170, the same picture is
    // fed again each round until output reaches 500; after that a still screen costs no frames.
    const bool send = !same || requested || greatest_emitted < last_changed_time;
    if (send) {
      // For a repeat, emit.nv12 still holds the converted picture, so the conversion is skipped.
      if (!same) {
        const BgraFrame view{copy->pixels, copy->width, copy->height, std::size_t{copy->width} * 4};
        bgra_to_nv12(view, size.width, size.height, emit.scratch, emit.nv12);
      }
      const std::int64_t time =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count() / 100;
      // Kept above the last input time, so that two changes falling on the same tick still count
      // as separate and the later one isn't taken as already sent.
      if (!same) last_changed_time = std::max(time, emit.last_input_time.value_or(-1) + 1);
      if (auto encoded = encode_and_emit(emit, *encoder, time, requested); !encoded) {
        write_cast_error("capture frame failed: " + encoded.error());
        return;
      }
      // Moved only after the conversion and the encoding, as the pixels are read until then.
      if (!same) previous = std::move(copy->pixels);
    }
    const auto spent = Clock::now() - round_start;
    // Only the rest of the interval is waited: after a round of 10 ms at 30 frames per second,
    // about 23.3 ms. A round longer than the interval runs straight into the next.
    if (spent < interval) quelby::platform::pause_for(interval - spent);
  }
}

// The pointer is drawn into the copies from the first one on unless the cast is asked for with the
// local cursor.
class ScreenCopyCast final : public CastCommon {
 public:
  ScreenCopyCast(Desktop& desktop, WindowBounds rect, EncodeSize size, bool draw_pointer)
      : CastCommon(desktop, {false, rect, 0}, size) {
    // Stored before start() creates the thread, so the first copy already follows the chosen mode.
    shared_->draw_pointer.store(draw_pointer);
  }
  ~ScreenCopyCast() override { stop(); }

  std::expected<void, std::string> start(std::uint32_t fps, std::uint32_t bitrate) {
    std::promise<std::optional<std::string>> started;
    auto result = started.get_future();
    // The encoder is created on the new thread, where it is used, and the promise brings its
    // outcome back. So a failed encoder becomes the error of the start command and not a later
    // cast_error line.
    thread_ = std::thread(run_screen_copy_cast, std::ref(desktop_), std::move(started), shared_, target_.rect, size_,
                          fps, bitrate);
    auto outcome = result.get();
    if (outcome) {
      thread_.join();
      return std::unexpected(*outcome);  // already worded "H.264 encoder: ..."
    }
    return {};
  }

  void stop() override {
    shared_->stop.store(true);
    watcher_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void request_key_frame() override { shared_->key_frame_request.store(true); }

  std::expected<void, std::string> set_local_cursor(bool on) override {
    shared_->draw_pointer.store(!on);
    local_cursor_ = on;
    restart_cursor_watcher(on);
    // Asks for a key frame so that a picture goes out in the new mode even when the screen itself
    // hasn't changed.
    shared_->key_frame_request.store(true);
    return {};
  }

 private:
  std::shared_ptr<ScreenCopyShared> shared_ = std::make_shared<ScreenCopyShared>();
  std::thread thread_;
};

// Only the low 32 bits of "fps" count (2^32 is 0, hence 1 frame per second).
std::uint32_t cast_frame_rate(const nlohmann::json& command) {
  return effective_frame_rate(static_cast<std::uint32_t>(read_count(command, "fps", default_fps)));
}

// The line is built first, since it reads the cast that is then moved into the state. Entries of
// `extra` name the target ("id" or "window") and would replace a key of the same name.
void announce_cast_started(HelperState& state, std::unique_ptr<RunningCast> cast, nlohmann::json extra) {
  nlohmann::json line = {{"type", "cast_started"},
                         {"codec", "h264"},
                         {"w", cast->encode_size().width},
                         {"h", cast->encode_size().height},
                         {"cursor", cast->local_cursor() ? "local" : "embedded"}};
  for (auto& [key, value] : extra.items()) line[key] = value;
  // An earlier cast is stopped and its threads joined before its object is replaced.
  if (state.cast) state.cast->stop();
  state.cast = std::move(cast);
  write_line(line);
  if (state.session_watcher) state.session_watcher->stop();
  state.session_watcher = std::make_unique<SessionWatcherThread>();
}

std::expected<std::unique_ptr<RunningCast>, std::string> start_item_capture(
    Desktop& desktop, std::unique_ptr<CaptureItem> item, CastTarget target, EncodeSize size, std::uint32_t fps,
    std::uint32_t bitrate, bool local_cursor) {
  auto encoder = create_h264_encoder(EncoderParams{size.width, size.height, fps, bitrate});
  if (!encoder) return std::unexpected(encoder.error());
  // Only whether the item can tell its size matters here; the value isn't used. A target that has
  // already gone is thus reported as a command error before any thread starts.
  if (auto item_size = item->size(); !item_size) return std::unexpected(item_size.error());
  auto cast = std::make_unique<CaptureCast>(desktop, target, size, fps, std::move(*encoder), std::move(item),
                                            !local_cursor);
  cast->start();
  // The pointer is already out of the pictures through the constructor; this call sets the mode
  // that announce_cast_started reports and starts the watcher.
  if (local_cursor) (void)cast->set_local_cursor(true);
  return cast;
}

// Target order: on the Agent's own screen a rectangle copy, else the window if one is named, else
// a display. The new cast is announced only after it has started, so a failed command writes no
// cast_started line.
CommandResult open_cast(HelperState& state, const nlohmann::json& command) {
  // Comes before any check, so a command that is then refused has still ended the earlier cast.
  close_cast(state);
  const auto max_px = static_cast<std::uint32_t>(read_count(command, "max_px", default_max_px));
  const std::uint32_t fps = cast_frame_rate(command);
  const auto bitrate = static_cast<std::uint32_t>(read_count(command, "bitrate", default_bitrate));
  if (auto codec = check_cast_codec(command); !codec) return codec;
  if (auto session = require_interactive_session(); !session) return session;
  const auto pointer = read_integer(command, "pointer");
  // The local cursor needs both a nonzero "pointer" and the "local_cursor" flag; otherwise the
  // pointer is drawn into the pictures. Only the low 32 bits of "pointer" count.
  const bool local_cursor = pointer && static_cast<std::uint32_t>(*pointer) != 0 && read_flag(command, "local_cursor");
  const auto window = read_integer(command, "window");
  Desktop& desktop = *current_desktop();

  if (session_zero_agent_screen()) {
    if (window) {
      return std::unexpected("window " + std::to_string(static_cast<std::uint32_t>(*window)) + ": " + agent_screen_cause);
    }
    const std::uint32_t id = read_optional_id(command, "id");
    WindowBounds rect;
    // An unknown display isn't an error on this path: the primary screen's size at origin 0,0
    // stands in. The path for ordinary displays below refuses it.
    if (auto display = find_display(desktop, id, false)) {
      rect = display->rect;
    } else {
      auto [width, height] = desktop.primary_screen_size();
      rect = WindowBounds{0, 0, width, height};
    }
    // An edge of zero or less becomes 1 before the cast to unsigned, where a negative number would
    // turn into a huge one.
    const auto size = panestream::encode_size(static_cast<std::uint32_t>(std::max(rect.width, 1)),
                                              static_cast<std::uint32_t>(std::max(rect.height, 1)), max_px);
    auto cast = std::make_unique<ScreenCopyCast>(desktop, rect, size, !local_cursor);
    if (auto started = cast->start(fps, bitrate); !started) return started;
    if (local_cursor) (void)cast->set_local_cursor(true);
    announce_cast_started(state, std::move(cast), {{"id", id}});
    return {};
  }

  if (window) {
    const auto id = static_cast<std::uint32_t>(*window);
    const std::string not_found = "window " + std::to_string(id) + " not found";
    const WindowHandle handle = handle_from_id(id);
    if (!is_listable_window_id(desktop, id)) return std::unexpected(not_found);
    auto bounds = window_bounds(desktop, handle);
    // The window can close between the two lookups, so missing bounds give the same "not found"
    // answer.
    if (!bounds) return std::unexpected(not_found);
    const auto size = panestream::encode_size(static_cast<std::uint32_t>(std::max(bounds->width, 1)),
                                              static_cast<std::uint32_t>(std::max(bounds->height, 1)), max_px);
    auto item = desktop.capture_item_for_window(handle);
    if (!item) return std::unexpected("window " + std::to_string(id) + ": " + item.error());
    auto cast = start_item_capture(desktop, std::move(*item), CastTarget{true, {}, handle}, size, fps, bitrate, local_cursor);
    if (!cast) return std::unexpected(cast.error());
    announce_cast_started(state, std::move(*cast), {{"window", id}});
    return {};
  }

  const std::uint32_t id = read_optional_id(command, "id");
  auto display = find_display(desktop, id, false);
  if (!display) return std::unexpected("no display " + std::to_string(id));
  const auto size = panestream::encode_size(static_cast<std::uint32_t>(std::max(display->rect.width, 1)),
                                            static_cast<std::uint32_t>(std::max(display->rect.height, 1)), max_px);
  auto item = desktop.capture_item_for_monitor(display->monitor);
  if (!item) return std::unexpected("display " + std::to_string(id) + ": " + item.error());
  auto cast = start_item_capture(desktop, std::move(*item), CastTarget{false, display->rect, 0}, size, fps, bitrate,
                                 local_cursor);
  if (!cast) return std::unexpected(cast.error());
  announce_cast_started(state, std::move(*cast), {{"id", id}});
  return {};
}

// Null when there is no cast, and also when the cast in the state isn't a RunningCast; callers
// must test for it.
RunningCast* running_cast(HelperState& state) { return dynamic_cast<RunningCast*>(state.cast.get()); }

}  // namespace

std::expected<std::optional<FrameView>, std::string> lend_converted(CaptureItem& item, bool with_pointer, EncodeSize size,
                                                                   std::vector<std::uint8_t>& scratch,
                                                                   std::vector<std::uint8_t>& nv12) {
  // Each part's rows are converted while the rest are still being read.
  std::optional<Nv12Conversion> conversion;
  // The conversion is created at the first part with pixels, because the picture's size isn't
  // known earlier, and then lives across all parts. Pictures of zero width or height leave `nv12`
  // untouched.
  return item.lend_frame_in_parts(with_pointer, [&](const FrameView& frame, std::uint32_t rows) {
    if (frame.width == 0 || frame.height == 0) return;
    if (!conversion) {
      conversion.emplace(BgraFrame{frame.pixels, frame.width, frame.height, std::size_t{frame.width} * 4}, size.width,
                         size.height, scratch, nv12);
    }
    conversion->rows_ready(rows);
  });
}

// `length` must not be zero; the watcher checks that first. Position 433 from origin 100 over 1920
// is 0.1734375 and becomes 0.1734. The subtraction is done in double, so distant coordinates can't
// overflow.
double pointer_fraction(std::int32_t position, std::int32_t origin, std::int32_t length) {
  const double fraction = (static_cast<double>(position) - origin) / length;
  return std::round(fraction * 10000.0) / 10000.0;
}

// Each round compares what it would report with the last report and writes only a difference. The
// serial links the two kinds of line: a pointer line carries the serial of the newest shape line,
// so a new shape also renews the line of a visible pointer.
void run_cursor_watcher(Desktop& desktop, CastTarget target, std::shared_ptr<std::atomic<bool>> stop) {
  std::uint64_t round = 0;
  std::uint32_t serial = 0;
  std::optional<std::uint64_t> reported_cursor;
  std::optional<WindowBounds> window_rect;
  struct Reported {
    double x, y;
    bool visible;
    std::uint32_t serial;
    bool operator==(const Reported&) const = default;
  };
  std::optional<Reported> last;
  while (!stop->load()) {
    const auto info = desktop.cursor_info();
    ++round;
    // True in rounds 1, 16, 31 and so on. As round 1 counts, the shape normally goes out before
    // the first pointer line that refers to it.
    if (info && round % cursor_slow_rounds == 1 && (!reported_cursor || *reported_cursor != info->cursor)) {
      ++serial;
      write_line({{"type", "pointer_shape"}, {"serial", serial}, {"shape", shape_name(desktop, info->cursor)}});
      reported_cursor = info->cursor;
    }
    std::optional<WindowBounds> rect;
    if (target.is_window) {
      // Bounds are refreshed in rounds 15, 30 and so on, and in every round while none are known,
      // so a window that moves is followed with a short delay.
      if (!window_rect || round % cursor_slow_rounds == 0) window_rect = window_bounds(desktop, target.window);
      rect = window_rect;
    } else {
      rect = target.rect;
    }
    // One fixed value for every hidden case (no cursor info, not showing, outside the target), so
    // a pointer moving outside is reported once and not at each step.
    Reported now{0, 0, false, 0};
    // Left and top edges belong to the target, right and bottom don't: with x 100 and width 200,
    // 299 is inside and 300 outside. The sums are 64-bit, so a rectangle near the 32-bit limit
    // doesn't overflow.
    if (info && info->showing && rect && rect->width > 0 && rect->height > 0 && rect->x <= info->x &&
        info->x < std::int64_t{rect->x} + rect->width && rect->y <= info->y &&
        info->y < std::int64_t{rect->y} + rect->height) {
      now = Reported{pointer_fraction(info->x, rect->x, rect->width), pointer_fraction(info->y, rect->y, rect->height),
                     true, serial};
    }
    if (!last || !(*last == now)) {
      write_line({{"type", "pointer"},
                  {"x", std::isfinite(now.x) ? nlohmann::json(now.x) : nlohmann::json()},
                  {"y", std::isfinite(now.y) ? nlohmann::json(now.y) : nlohmann::json()},
                  {"visible", now.visible},
                  {"serial", now.serial}});
      last = now;
    }
    quelby::platform::pause_for(cursor_round);
  }
}

// stop_ is declared before thread_ and is thus ready when the thread gets its copy.
CursorWatcherHandle::CursorWatcherHandle(Desktop& desktop, CastTarget target)
    : thread_(run_cursor_watcher, std::ref(desktop), target, stop_) {}

CursorWatcherHandle::~CursorWatcherHandle() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

// The returned pointer is never null. If no power request can be created it is an empty object
// whose release does nothing, and the cast goes on without it.
std::unique_ptr<DisplayKeepOn> keep_display_on(Desktop& desktop) {
  auto keep_on = std::make_unique<DisplayKeepOn>();
  keep_on->request_ = platform::power_create_request(keep_on_reason);
  if (!keep_on->request_) return keep_on;
  keep_on->desktop_ = &desktop;
  const bool display = keep_on->request_->set(platform::PowerRequestType::display_required);
  desktop.suspend_screen_saver(true);
  (void)keep_on->request_->set(platform::PowerRequestType::system_required);
  if (!display) std::fputs("panestream-helper: could not keep the display on while casting\n", stderr);
  return keep_on;
}

void DisplayKeepOn::release() {
  // Makes a second release harmless, so the screen saver is let go once for each time it was
  // suspended.
  if (!request_) return;
  (void)request_->clear(platform::PowerRequestType::display_required);
  (void)request_->clear(platform::PowerRequestType::system_required);
  request_.reset();
  if (desktop_ != nullptr) desktop_->suspend_screen_saver(false);
}

std::expected<void, std::string> check_cast_codec(const nlohmann::json& command) {
  auto it = command.find("codec");
  // A missing or null codec is accepted, as H.264 is the one codec on offer.
  if (it == command.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected("cast codec must be a string");
  // Lowered first, so "H.264" and "h.264" both pass; an error names the lowered form.
  const std::string lower = foundation::unicode_lower(it->get<std::string>());
  if (lower == "avc" || lower == "h264" || lower == "h.264" || lower == "video/h264") return {};
  return std::unexpected("unsupported cast codec " + lower);
}

CommandResult handle_start_cast(HelperState& state, const nlohmann::json& command) { return open_cast(state, command); }

CommandResult handle_stop_cast(HelperState& state, const nlohmann::json&) {
  close_cast(state);
  // Written even when no cast was running, so every stop gets its line.
  write_line({{"type", "cast_stopped"}});
  return {};
}

CommandResult handle_keyframe(HelperState& state, const nlohmann::json&) {
  // Without a cast the command still succeeds and does nothing.
  if (auto* cast = running_cast(state)) cast->request_key_frame();
  return {};
}

CommandResult handle_switch_codec(HelperState& state, const nlohmann::json& command) {
  auto* cast = running_cast(state);
  if (cast == nullptr) return std::unexpected("switch_codec: no active cast");
  // Checked before the key frame request, so a refused codec leaves the running cast as it was.
  if (auto codec = check_cast_codec(command); !codec) return codec;
  cast->request_key_frame();
  write_line({{"type", "cast_started"},
              {"codec", "h264"},
              {"encoder_only", true},
              {"w", cast->encode_size().width},
              {"h", cast->encode_size().height}});
  return {};
}

CommandResult handle_cast_cursor(HelperState& state, const nlohmann::json& command) {
  auto* cast = running_cast(state);
  if (cast != nullptr) (void)cast->set_local_cursor(read_flag(command, "local"));
  // Reports the mode the cast really has after the call. Without a cast the answer is "embedded"
  // and not an error.
  write_line({{"type", "cast_cursor"}, {"cursor", cast != nullptr && cast->local_cursor() ? "local" : "embedded"}});
  return {};
}

}  // namespace quelby::panestream
