// The window fitter's back end on an X11 desktop: the X11 source's window list and capture size,
// and the tools xwininfo, xprop, wmctrl and xdotool on the source's display.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "publisher/window_fitter.hpp"

namespace quelby::publisher {

class X11Source;

// `_NET_FRAME_EXTENTS` as xprop prints it: four integers of 0 to 200, else no frame.
FrameExtents parse_frame_extents(const std::string& xprop_output);
// The maximised states named in xprop's `_NET_WM_STATE`, vertical first.
std::vector<std::string> parse_maximized(const std::string& xprop_output);

class X11FitBackend : public FitBackend {
 public:
  // How long one run of xdotool or wmctrl that changes a window may take (a window manager that
  // never answers must not hold the worker), and how long a change whose run ran out of time, or the
  // window's place after it, is looked for.
  explicit X11FitBackend(std::shared_ptr<X11Source> source,
                         std::chrono::milliseconds change_limit = std::chrono::seconds(2));

  // The run that owns the source is ending: later refreshes do nothing. Waits for one under way.
  void detach();

  std::expected<void, std::string> apply(std::uint32_t window, const FitGeometry& geometry) override;
  bool exists(std::uint32_t window) override;
  FrameExtents frame_extents(std::uint32_t window) override;
  std::optional<FitGeometry> geometry(std::uint32_t window) override;
  std::optional<std::vector<std::string>> maximized(std::uint32_t window) override;
  void refresh(std::uint32_t window) override;
  std::pair<int, int> screen() override;
  std::expected<void, std::string> set_maximized(std::uint32_t window, const std::vector<std::string>& states,
                                                 bool on) override;

 private:
  std::shared_ptr<X11Source> source();
  std::expected<void, std::string> xdotool(std::vector<std::string> args);

  const std::string display_;
  const int width_, height_;
  const std::chrono::milliseconds look_limit_;  // the source's, for each tool that only looks
  const std::chrono::milliseconds change_limit_;
  std::mutex mu_;  // held while a refresh reaches the source
  std::shared_ptr<X11Source> source_;
};

// The fitter of a run: the X11 back end over `source` when there is one, and the fixed refusal
// otherwise or when the desktop is not agent-placed.
std::shared_ptr<WindowFitter> make_window_fitter(const EnvironmentReader& env, std::shared_ptr<X11FitBackend> backend,
                                                 const std::string& display);

// The fitting of one X11 run: answers through `send` (reliable, to one viewer) and lets go of the
// source when it finishes. `source` may be null (then every request gets the fixed refusal).
std::shared_ptr<WindowFitting> start_window_fitting(
    const EnvironmentReader& env, std::shared_ptr<X11Source> source, const std::string& display,
    std::function<void(const std::string& identity, const std::string& payload)> send,
    std::function<void(int status)> exit_process,
    std::chrono::milliseconds termination = WindowFitting::termination_limit);

}  // namespace quelby::publisher
