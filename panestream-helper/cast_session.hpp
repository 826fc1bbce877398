// The cast session: turning "start_cast" into a running cast (a capture cast of a window or a
// display, or a screen-copy cast on the Agent's own screen), key frames on demand, the cursor mode
// and its cursor watcher, and the display keep-on request of a capture cast.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "panestream-helper/cast.hpp"
#include "panestream-helper/desktop.hpp"
#include "panestream-helper/dispatch.hpp"
#include "panestream-helper/pixels.hpp"
#include "platform/power_requests.hpp"

namespace quelby::panestream {

inline constexpr const char* keep_on_reason = "Someone is viewing this screen through Quelby";

struct CastTarget {
  bool is_window = false;
  WindowBounds rect;          // display targets
  WindowHandle window = 0;    // window targets
};

class CursorWatcherHandle {
 public:
  CursorWatcherHandle(Desktop& desktop, CastTarget target);
  ~CursorWatcherHandle();
  CursorWatcherHandle(const CursorWatcherHandle&) = delete;
  CursorWatcherHandle& operator=(const CursorWatcherHandle&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// The body of a cursor watcher thread: `pointer_shape` and `pointer` lines on change.
void run_cursor_watcher(Desktop& desktop, CastTarget target, std::shared_ptr<std::atomic<bool>> stop);
// A pointer position as a fraction of a rectangle's edge, four decimals.
double pointer_fraction(std::int32_t position, std::int32_t origin, std::int32_t length);

class DisplayKeepOn {
 public:
  DisplayKeepOn() = default;
  ~DisplayKeepOn() { release(); }
  DisplayKeepOn(const DisplayKeepOn&) = delete;
  DisplayKeepOn& operator=(const DisplayKeepOn&) = delete;
  bool held() const { return request_ != nullptr; }
  void release();

 private:
  friend std::unique_ptr<DisplayKeepOn> keep_display_on(Desktop& desktop);
  std::unique_ptr<platform::PowerRequest> request_;
  Desktop* desktop_ = nullptr;
};
std::unique_ptr<DisplayKeepOn> keep_display_on(Desktop& desktop);

// What the cast commands use of a running cast, whatever its kind.
class RunningCast : public Cast {
 public:
  virtual EncodeSize encode_size() const = 0;
  virtual bool local_cursor() const = 0;
  virtual void request_key_frame() = 0;
  virtual std::expected<void, std::string> set_local_cursor(bool on) = 0;
};

std::expected<void, std::string> check_cast_codec(const nlohmann::json& command);

// The item's next picture, lent as a capture cast reads it, converted into `nv12` (width × height
// of `size`; `scratch`: the scaler's working buffer) part by part as it arrives. `nv12` holds the
// whole picture only when a picture with pixels was lent.
std::expected<std::optional<FrameView>, std::string> lend_converted(CaptureItem& item, bool with_pointer, EncodeSize size,
                                                                   std::vector<std::uint8_t>& scratch,
                                                                   std::vector<std::uint8_t>& nv12);

}  // namespace quelby::panestream
