// The window-system facilities of the helper, in the vocabulary of the desktop it serves: top-level
// windows with their styles, owners and frames, monitors, the pointer, capture items that deliver
// pictures of one window or monitor, and the screen copy. The helper runs over the X11
// implementation (x11_desktop.cpp); tests can script a desktop of their own (fake_desktop.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::panestream {

// A top-level window handle; the wire id is its low 32 bits, sign-extended back into a handle.
using WindowHandle = std::int64_t;
using MonitorHandle = std::int64_t;

inline WindowHandle handle_from_id(std::uint32_t id) {
  return static_cast<WindowHandle>(static_cast<std::int32_t>(id));
}
inline std::uint32_t id_from_handle(WindowHandle handle) { return static_cast<std::uint32_t>(handle); }

struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const WindowBounds&) const = default;
};

// Window styles the helper tests.
inline constexpr std::uint32_t ws_caption = 0xC00000;
inline constexpr std::uint32_t ws_ex_dlgmodalframe = 0x1;
inline constexpr std::uint32_t ws_ex_topmost = 0x8;
inline constexpr std::uint32_t ws_ex_toolwindow = 0x80;
inline constexpr std::uint32_t ws_ex_appwindow = 0x40000;
inline constexpr std::uint32_t ws_ex_noactivate = 0x8000000;

// Class names with a meaning of their own.
inline constexpr const char* menu_class = "#32768";
inline constexpr const char* dialog_class = "#32770";
inline constexpr const char* combo_list_class = "ComboLBox";
inline constexpr const char* desktop_class = "Progman";
inline constexpr const char* taskbar_class = "Shell_TrayWnd";

struct MonitorInfo {
  WindowBounds rect;
  bool primary = false;
  std::string device_name;               // GDI device name
  std::optional<std::string> device_id;  // the monitor's device interface name, when it can be read
  std::optional<double> dpi;             // effective horizontal DPI, when it can be read
};

struct CursorInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool showing = false;
  std::uint64_t cursor = 0;  // the current cursor's handle (0: none)
};

// One picture: BGRA rows top-down, pitch width × 4.
struct OwnedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A picture lent by the capture item that read it, laid out as an OwnedFrame. Its bytes stay the
// item's and hold until the item's next read; the fourth byte of a pixel means nothing unless the
// item's pictures carry alpha (an encoder has no use for it).
struct FrameView {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A source of pictures of one window or monitor.
class CaptureItem {
 public:
  virtual ~CaptureItem() = default;
  // The item's current size.
  virtual std::expected<std::pair<std::int32_t, std::int32_t>, std::string> size() = 0;
  // The current picture, with the pointer drawn in when asked; none when the window or monitor
  // has gone away; an error text when the picture could not be read.
  virtual std::expected<std::optional<OwnedFrame>, std::string> read_frame(bool with_pointer) = 0;
  // The same picture, lent instead of handed over: a cast reads one picture a frame, and a fresh
  // screen-sized buffer each time costs more in first-touch page faults than the copy into it.
  // Items that can lend from memory of their own do; the others lend the picture they last read.
  virtual std::expected<std::optional<FrameView>, std::string> lend_frame(bool with_pointer) {
    auto read = read_frame(with_pointer);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::optional<FrameView>{};
    lent_ = std::move(**read);
    return std::optional<FrameView>{FrameView{lent_.pixels, lent_.width, lent_.height}};
  }
  // The lent picture handed over in parts from the top as they arrive: `part` is called with the
  // whole picture's view and how many of its rows, from the top, hold their pixels (pointer
  // included), the last call with all of them; a picture that fails or is gone part way has had
  // some calls and must be dropped. Items that cannot read in parts lend the picture at once.
  using FramePart = std::function<void(const FrameView& frame, std::uint32_t rows_ready)>;
  virtual std::expected<std::optional<FrameView>, std::string> lend_frame_in_parts(bool with_pointer,
                                                                                   const FramePart& part) {
    auto lent = lend_frame(with_pointer);
    if (lent && *lent) part(**lent, (*lent)->height);
    return lent;
  }

 private:
  OwnedFrame lent_;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // EnumWindows: the top-level windows, topmost first.
  virtual std::vector<WindowHandle> enum_windows() = 0;
  virtual bool is_window(WindowHandle window) = 0;
  virtual bool is_window_visible(WindowHandle window) = 0;
  virtual bool is_iconic(WindowHandle window) = 0;
  virtual bool is_window_enabled(WindowHandle window) = 0;
  // The cloaked attribute; none when it cannot be read.
  virtual std::optional<bool> is_cloaked(WindowHandle window) = 0;
  virtual std::uint32_t window_style(WindowHandle window) = 0;
  virtual std::uint32_t window_ex_style(WindowHandle window) = 0;
  // At most `limit` bytes of the class name.
  virtual std::string class_name(WindowHandle window) = 0;
  // GW_OWNER; 0 when none.
  virtual WindowHandle owner(WindowHandle window) = 0;
  // The visible frame (extended frame bounds), or the window rectangle.
  virtual std::optional<WindowBounds> extended_frame_bounds(WindowHandle window) = 0;
  virtual std::optional<WindowBounds> window_rect(WindowHandle window) = 0;
  // GetWindowThreadProcessId; 0 when unknown.
  virtual std::uint32_t window_process_id(WindowHandle window) = 0;
  // The window text as UTF-8, at most `max_units` UTF-16 units.
  virtual std::string window_text(WindowHandle window, std::size_t max_units) = 0;
  virtual WindowHandle foreground_window() = 0;
  // GetAncestor(GA_ROOT); 0 when none.
  virtual WindowHandle root_ancestor(WindowHandle window) = 0;
  // The window that owns the open menu of the thread of a menu, or the focus window of the thread
  // of a combo list; 0 when unknown.
  virtual WindowHandle menu_owner_or_focus(WindowHandle popup) = 0;

  // EnumDisplayMonitors, in the system's order.
  virtual std::vector<MonitorHandle> enum_display_monitors() = 0;
  virtual std::optional<MonitorInfo> monitor_info(MonitorHandle monitor) = 0;
  // SM_CXSCREEN × SM_CYSCREEN.
  virtual std::pair<std::int32_t, std::int32_t> primary_screen_size() = 0;
  // SM_XVIRTUALSCREEN .. SM_CYVIRTUALSCREEN.
  virtual WindowBounds virtual_screen() = 0;

  // GetCursorInfo; none when the read fails.
  virtual std::optional<CursorInfo> cursor_info() = 0;
  // The standard shape name of a cursor handle ("default", "text" ...), none when it is not one.
  virtual std::optional<std::string> cursor_shape_name(std::uint64_t cursor) = 0;

  virtual std::expected<std::unique_ptr<CaptureItem>, std::string> capture_item_for_window(WindowHandle window) = 0;
  virtual std::expected<std::unique_ptr<CaptureItem>, std::string> capture_item_for_monitor(MonitorHandle monitor) = 0;
  // Copies a rectangle of the screen, the pointer drawn in when asked.
  virtual std::expected<OwnedFrame, std::string> copy_screen(const WindowBounds& rect, bool draw_pointer) = 0;

  // Keeps the screen saver from blanking the display while a cast holds the display on.
  virtual void suspend_screen_saver(bool suspend) = 0;
};

// The helper's desktop: the X11 desktop of DISPLAY, opened on first use (none when it cannot be
// opened), or the one a test installed.
Desktop* current_desktop();
void install_desktop(std::shared_ptr<Desktop> desktop);

// The standard shape ("default", "text", "pointer" ...) of an X cursor name (font cursor names and
// the names of cursor themes); none for any other name.
std::optional<std::string> shape_for_cursor_name(std::string_view name);

// How the X11 desktop's captures share their pictures with the server: an anonymous memory file
// where the server takes descriptors, else a System V segment; `system_segments`: a System V
// segment always, as for a server that takes no descriptors.
enum class X11SharedMemory { best, system_segments };

// The X11 desktop; an error text when the display cannot be opened.
std::expected<std::shared_ptr<Desktop>, std::string> open_x11_desktop(X11SharedMemory sharing = X11SharedMemory::best);

}  // namespace quelby::panestream
