// Window fitting: the controlling viewer resizes and centres one window of the shared desktop to
// its own aspect and has it put back later. The geometry from before the first fit is kept in a
// file while any window is fitted, so that a crash or a restart can put the windows back, and
// windows are restored when their requester loses control, when publishing ends and on the
// interrupt and terminate signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "publisher/options.hpp"

namespace quelby::publisher {

struct FitGeometry {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FitGeometry&) const = default;
};

struct FitRecord {
  std::uint32_t window = 0;
  FitGeometry original;               // before the first fit
  std::vector<std::string> maximized;  // "maximized_vert", "maximized_horz"
  std::string owner;                   // the viewer that asked last; never saved
};

// The saved-geometry file.
struct FitFile {
  std::string display;
  std::vector<FitRecord> windows;
};

// A viewer's "fit" or "fit_restore".
struct FitRequest {
  std::string kind;
  std::uint32_t window = 0;
  double aspect = 0;
};

// The answer, to the requesting viewer alone.
struct FitStatus {
  std::uint32_t window = 0;
  bool ok = false;
  bool fitted = false;
  std::string reason;
  std::string payload() const;
};

struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// The window system under the fitter.
class FitBackend {
 public:
  virtual ~FitBackend() = default;
  virtual std::expected<void, std::string> apply(std::uint32_t window, const FitGeometry& geometry) = 0;
  virtual bool exists(std::uint32_t window) = 0;
  virtual FrameExtents frame_extents(std::uint32_t window) = 0;
  virtual std::optional<FitGeometry> geometry(std::uint32_t window) = 0;
  // The window's maximised states, or none when they could not be read.
  virtual std::optional<std::vector<std::string>> maximized(std::uint32_t window) = 0;
  // Makes the desktop redraw the window (and the capture follow its new size).
  virtual void refresh(std::uint32_t window) = 0;
  virtual std::pair<int, int> screen() = 0;
  virtual std::expected<void, std::string> set_maximized(std::uint32_t window, const std::vector<std::string>& states,
                                                         bool on) = 0;
};

// The largest centred rectangle of ratio `aspect` in width x height, held to at least 420 x 240
// and clipped to the area; none when it cannot be computed.
std::optional<FitGeometry> fit_target(int width, int height, double aspect);

// K2K_DESKTOP_PLACEMENT without surrounding white space.
std::string fit_placement(const EnvironmentReader& env);
// "desktop-fit.json" in ".k2k" of the home folder; empty when the home folder is unknown.
std::filesystem::path default_fit_path();

inline constexpr std::size_t max_fitted_windows = 8;
inline constexpr auto fit_settle = std::chrono::milliseconds(150);

class WindowFitter {
 public:
  struct Settings {
    std::string refusal;  // when set, every request is refused with it and no file is touched
    std::shared_ptr<FitBackend> backend;
    std::string display;
    std::filesystem::path path;  // empty: nothing is saved
    std::chrono::milliseconds settle = fit_settle;
  };
  using Publisher = std::function<void(const std::string& identity, const std::string& payload)>;
  using Predicate = std::function<bool(const FitRecord&)>;

  explicit WindowFitter(Settings settings);

  const std::string& refusal() const { return s_.refusal; }
  void set_publisher(Publisher publish);
  // One viewer request, answered with "fit_status" when a publisher is set.
  void handle(const std::string& identity, const std::string& payload);
  FitStatus fit(const std::string& identity, std::uint32_t window, double aspect);
  FitStatus restore_one(std::uint32_t window);
  void restore_where(const Predicate& predicate);
  void restore_all();
  // Puts back what a previous run left in the file.
  void recover();
  std::vector<FitRecord> records();

 private:
  bool restore_locked(std::uint32_t window);
  void refresh_later(std::uint32_t window);
  void persist_locked();
  bool saved_file_taken_back_locked();
  void take_saved_records_locked(std::vector<FitRecord> saved);

  const Settings s_;
  std::mutex mu_;
  std::map<std::uint32_t, FitRecord> records_;
  // The recovery found a saved file it could not read: what it holds (an earlier run's windows to
  // put back) is never written over or deleted while it stays so.
  bool saved_file_refused_ = false;
  bool saved_file_refusal_said_ = false;
  Publisher publish_;
};

// The fitter's worker, its queue, its termination watch and the restores on controller changes;
// one per publisher run.
class WindowFitting {
 public:
  static constexpr std::size_t queue_limit = 64;
  static constexpr auto termination_limit = std::chrono::seconds(3);

  // Makes the worker (recovery will be its first job) and, unless the fitter refuses, starts the
  // termination watch, which ends the process through `exit_process` after restoring. Requests
  // wait in the queue until `begin`.
  WindowFitting(std::shared_ptr<WindowFitter> fitter, std::function<void(int status)> exit_process,
                std::chrono::milliseconds termination = termination_limit);
  ~WindowFitting();
  WindowFitting(const WindowFitting&) = delete;
  WindowFitting& operator=(const WindowFitting&) = delete;

  // The worker starts on the queue: the run's hooks that a restore's refresh reaches are in place.
  void begin();
  // A "fit" or "fit_restore" after the control lease allowed it; false when the queue is full.
  bool enqueue(const std::string& identity, const std::string& payload);
  // A new viewer took control: windows that other viewers fitted go back.
  void new_controller(const std::string& identity);
  // A viewer's control ended: the windows it fitted go back.
  void control_ended(const std::string& identity);
  // Publishing ends: pending requests are dropped, every window goes back, the worker and the
  // watch end. Later calls do nothing.
  void finish();

  // For the default lease routing: hands fit requests to the queue and notes control changes
  // from what the routing passes to the source; everything else goes on to `to_source`.
  std::function<void(const std::string& data)> source_filter(const std::string& identity,
                                                             const std::string& payload,
                                                             std::function<void(const std::string&)> to_source);

  const std::shared_ptr<WindowFitter>& fitter() const { return fitter_; }
  // Runs at the end of `finish`, after the last restore (the back end lets go of the source).
  std::function<void()> on_finished;

 private:
  bool push(std::function<void()> job);
  void work();

  std::shared_ptr<WindowFitter> fitter_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
  bool closing_ = false;
  bool finished_ = false;
  std::thread worker_;
  std::function<void()> stop_watch_;
};

// Watches SIGINT, SIGTERM and SIGHUP (blocked in every thread, see block_console_signals): on each,
// restores every window in a task of its own, waits for that at most `limit`, then calls
// `exit_process(0)`. The returned function ends the watch without restoring. With a refusing
// fitter nothing is watched.
std::function<void()> watch_fit_termination(std::shared_ptr<WindowFitter> fitter,
                                            std::function<void(int status)> exit_process,
                                            std::chrono::milliseconds limit = WindowFitting::termination_limit);

}  // namespace quelby::publisher
