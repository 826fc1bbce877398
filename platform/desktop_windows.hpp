// The desktop's windows as a guarded prompt needs them: monitors and their work areas, the stacking
// order above a window with each window's visibility and rectangle, the top-level window under a
// point, raising, a desktop-wide watch of the left mouse button that tells physical from injected
// input, notices when windows are shown, restacked or moved, and the display server's millisecond
// clock, which is the one clock for every time stamp here. It also tells when anything is drawn
// over a window, which cursor the screen shows, the keys pressed on a device, and whether another
// program holds the pointer or the keyboard.
//
// On this machine the desktop is an X11 display: Xlib for the windows, XInput 2 raw events for the
// button watch (an event whose source device is an XTEST device counts as injected), map and
// configure events of the root window for the notices, RandR for the monitors, Damage for drawing,
// XFixes for the cursor, and the server's own SERVERTIME counter (SYNC) for the clock, which no
// other program can watch being read. X11 has no cloaked
// windows: nothing is reported cloaked and the uncloak watch cannot be installed.
//
// Every call and every callback runs on the thread that owns the object; callbacks arrive only
// from dispatch().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelby::platform {

// Screen rectangle in physical pixels; right and bottom are exclusive.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Whether inner lies wholly inside outer.
inline bool lies_within(const ScreenRect& inner, const ScreenRect& outer) {
  return outer.left <= inner.left && outer.top <= inner.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// A top-level window of the desktop, as the display server names it.
using DesktopWindow = std::uint64_t;

// What the stacking walk needs of one window.
struct WindowFacts {
  bool visible = false;
  std::optional<ScreenRect> rect;  // none when the server could not tell (window gone)
  // Mapped and of input only: it shows nothing, and takes the pointer's input over its input shape.
  bool input_only = false;
};

enum class ButtonEdge { press, release };

// One left-button press or release anywhere on the desktop.
struct ButtonEvent {
  ButtonEdge edge = ButtonEdge::press;
  std::int32_t x = 0;  // screen point
  std::int32_t y = 0;
  std::uint32_t time = 0;  // server milliseconds
  bool injected = false;   // produced by a program, not by a physical device
  // The device drives a pointer other than the one whose place x, y are (another program can make
  // a second pointer and move a mouse onto it): the press is the device's, the place is not.
  bool other_pointer = false;
  // The top-level window the server hands the pointer's input to at the event (0: not told). A
  // window no question of the tree lists (the compositing overlay window, made to take input by
  // another program) is named here too: this is where a press goes, not what the screen shows.
  std::uint64_t input_window = 0;
  // The server names no window there: the point lies outside the input shape of every top-level
  // window, and the input goes to the root window, which lies under them all.
  bool input_at_root = false;
  // The server told of windows mapped, unmapped, moved, restacked, reparented or destroyed after
  // the event and before the question that named input_window: where the input went at the event
  // itself may have been another window, which has gone or moved since.
  bool windows_changed_since = false;
};

enum class WindowNotice { shown, reordered, moved, uncloaked };

// A cursor's picture: premultiplied 0xAARRGGBB pixels, rows top first, and its hot spot.
struct CursorPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::vector<std::uint32_t> pixels;
  friend bool operator==(const CursorPicture&, const CursorPicture&) = default;
};

// The cursor the screen shows now, and the server's number for it (each cursor made has its own).
struct ShownCursor {
  CursorPicture picture;
  std::uint64_t serial = 0;
};

// One look at a window's place on the screen, as a prompt judges what a person sees there: the
// window's place, the work area of its monitor, what the screen shows there (read only when the
// place lies wholly inside that work area), then the server's time, the pointer and the cursor,
// each asked after the read, in that order.
struct ScreenLook {
  std::optional<ScreenRect> rect;  // none when the server could not tell (window gone)
  ScreenRect work_area;
  std::optional<std::vector<std::uint32_t>> seen;
  // The window's place asked again after the read was another: what was read is not its place.
  bool moved = false;
  std::uint32_t time = 0;  // server milliseconds, after the read
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
  std::optional<ShownCursor> cursor;
};

// A key pressed on a device (not a program's made-up input): Escape or another.
struct DeviceKey {
  std::uint32_t time = 0;  // server milliseconds
  bool escape = false;
};

// The pointer moved over a watched window: by a physical device, or by a program (a warp, or
// input a program made up).
struct PointerMove {
  std::uint32_t time = 0;  // server milliseconds
  bool by_device = false;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  // The work area of the monitor that holds the largest part of target; the primary monitor's when
  // no monitor holds any of it.
  virtual ScreenRect work_area_for(const ScreenRect& target) = 0;

  // The top-level window that contains window (itself when it is one).
  virtual DesktopWindow top_level_of(DesktopWindow window) = 0;
  // The top-level windows stacked above window's top-level window, nearest first, at most
  // max_count of them.
  virtual std::vector<DesktopWindow> windows_above(DesktopWindow window, std::size_t max_count) = 0;
  virtual WindowFacts facts_of(DesktopWindow window) = 0;
  // The facts of each window, in order. A display asks for them together, so that the answer
  // costs one wait for the server rather than one for each window: while another program keeps
  // the server busy each wait can be long.
  virtual std::vector<WindowFacts> facts_of_each(const std::vector<DesktopWindow>& windows) {
    std::vector<WindowFacts> facts;
    facts.reserve(windows.size());
    for (DesktopWindow w : windows) facts.push_back(facts_of(w));
    return facts;
  }
  virtual bool is_cloaked(DesktopWindow window) = 0;
  // Whether a window of input only takes the pointer's input anywhere (its input shape is not cut
  // away to nothing); true when it cannot be told.
  virtual bool takes_input(DesktopWindow) { return true; }
  // Whether a window's shape, both what it shows and where it takes input, is its whole rectangle
  // (no program cut any of it away); true when it cannot be told.
  virtual bool shape_is_whole(DesktopWindow) { return true; }
  // The top-level window that shows at the screen point, if any.
  virtual std::optional<DesktopWindow> top_level_at(std::int32_t x, std::int32_t y) = 0;
  // The windows shown inside window over some part of it (mapped, of any kind, drawing or input
  // only), topmost first, at most max_count of them.
  virtual std::vector<DesktopWindow> windows_inside(DesktopWindow window, std::size_t max_count) {
    (void)window;
    (void)max_count;
    return {};
  }
  // What the screen shows in rect, one 0xRRGGBB value per pixel, rows top first; none when rect is
  // not wholly on the screen or the server cannot tell.
  virtual std::optional<std::vector<std::uint32_t>> read_screen(const ScreenRect& rect) {
    (void)rect;
    return std::nullopt;
  }
  // How many bits of each of red, green and blue the screen keeps (the fewest of the three): a
  // screen of fewer than 8 shows a picture's colours only as the nearest it has, and one of more
  // gives back its own steps turned into 8 bits, one off at most.
  virtual unsigned colour_bits() { return 8; }
  // One look at window's place (see ScreenLook). A display asks for what does not hang on an
  // earlier answer together, so that a look costs two waits for the server, whatever it holds.
  virtual ScreenLook look_at(DesktopWindow window) {
    ScreenLook look;
    look.rect = facts_of(window).rect;
    if (look.rect) {
      look.work_area = work_area_for(*look.rect);
      if (lies_within(*look.rect, look.work_area)) {
        look.seen = read_screen(*look.rect);
        look.moved = facts_of(window).rect != look.rect;
      }
    }
    look.time = now_ms();
    look.pointer = pointer_now();
    look.cursor = shown_cursor();
    return look;
  }
  // Puts window's top-level window on top of the stacking order and shows it.
  virtual void raise(DesktopWindow window) = 0;

  // Calls on_event for every left-button press and release of the desktop until the object goes.
  // Fails when the server cannot deliver them.
  virtual std::expected<void, std::string> watch_left_button(std::function<void(const ButtonEvent&)> on_event) = 0;
  // Calls on_notice for each watched kind of window event, for any window of the desktop.
  virtual std::expected<void, std::string> watch_windows(WindowNotice kind,
                                                         std::function<void(WindowNotice)> on_notice) = 0;

  // Calls on_change whenever window, or the top-level window that holds it, is moved, resized,
  // hidden, shown again or put into another window, by anyone, until the watches end. Fails when
  // the desktop cannot tell.
  virtual std::expected<void, std::string> watch_window_changes(DesktopWindow window,
                                                                std::function<void()> on_change) {
    (void)window;
    (void)on_change;
    return std::unexpected("the desktop cannot watch one window");
  }

  // Calls on_move whenever the pointer moves over window (not over another window inside it),
  // telling a device's move from a program's. Fails when the desktop cannot tell.
  virtual std::expected<void, std::string> watch_pointer_moves(DesktopWindow window,
                                                               std::function<void(const PointerMove&)> on_move) {
    (void)window;
    (void)on_move;
    return std::unexpected("the desktop cannot tell who moved the pointer");
  }

  // Calls on_grab with the server's time and true whenever a grab takes the pointer from window
  // while it lies over window (a grab of a button, set up beforehand on the root window or on any
  // window that holds this one, made active by a press; or a grab of the whole pointer), and with
  // false when such a grab lets it go again. Fails when the desktop cannot tell.
  virtual std::expected<void, std::string> watch_pointer_grabs(DesktopWindow window,
                                                               std::function<void(std::uint32_t, bool)> on_grab) {
    (void)window;
    (void)on_grab;
    return std::unexpected("the desktop cannot tell when the pointer is grabbed");
  }

  // Calls on_change with the server's time whenever anyone changes window's shape, what it shows
  // or where it takes input, and whether the window had a shape set then (false: given back to its
  // whole rectangle). Told in order, as it happened, however late it is handled: what the shape is
  // by then may be another. Fails when the desktop cannot tell.
  virtual std::expected<void, std::string> watch_shape(DesktopWindow window,
                                                       std::function<void(std::uint32_t, bool)> on_change) {
    (void)window;
    (void)on_change;
    return std::unexpected("the desktop cannot tell when a window's shape changes");
  }

  // Calls on_drawn with the server's time whenever something is drawn on the screen over window's
  // area, by any program, this one included (the display cannot tell who drew). Fails when the
  // desktop cannot tell.
  virtual std::expected<void, std::string> watch_drawing(DesktopWindow window,
                                                         std::function<void(std::uint32_t)> on_drawn) {
    (void)window;
    (void)on_drawn;
    return std::unexpected("the desktop cannot tell when the screen is drawn on");
  }
  // Calls on_change with the server's time and the cursor's number whenever the screen shows
  // another cursor. Fails when the desktop cannot tell.
  virtual std::expected<void, std::string> watch_cursor(std::function<void(std::uint32_t, std::uint64_t)> on_change) {
    (void)on_change;
    return std::unexpected("the desktop cannot tell which cursor it shows");
  }
  // The cursor the screen shows now; none when the desktop cannot tell.
  virtual std::optional<ShownCursor> shown_cursor() { return std::nullopt; }
  // The screen point of the pointer now; none when the desktop cannot tell.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> pointer_now() { return std::nullopt; }
  // Calls on_key for each key pressed on a device anywhere on the desktop, wherever the keyboard's
  // input goes. Fails when the desktop cannot tell.
  virtual std::expected<void, std::string> watch_device_keys(std::function<void(const DeviceKey&)> on_key) {
    (void)on_key;
    return std::unexpected("the desktop cannot watch the keyboard");
  }
  // Calls on_hold with two server times between which the server served this program nothing for
  // least_ms or longer (another program held the server, or the server could not run), once it
  // serves it again; a wait of this program's own making (it was stopped or kept from running)
  // is never told. Fails when the desktop cannot tell.
  virtual std::expected<void, std::string> watch_server_holds(
      std::uint32_t least_ms, std::function<void(std::uint32_t, std::uint32_t)> on_hold) {
    (void)least_ms;
    (void)on_hold;
    return std::unexpected("the desktop cannot tell when the server is held");
  }
  // Why the watch of holds, once started, no longer watches (its connection went away); none while
  // it watches or was never started. Holds from then on would go untold.
  virtual std::optional<std::string> hold_watch_lost() { return std::nullopt; }
  // True when another program holds the pointer (or the keyboard) for itself, so that no press
  // (no key) reaches any other window: found by asking for it at a time still to come, which the
  // server refuses without ever handing the device over, so that two prompts asking at once never
  // see each other's question as a hold.
  virtual bool pointer_held_elsewhere() { return false; }
  // True when another program holds the pointer for itself, or has set up a grab of the left button
  // on the root window that takes the person's press wherever the pointer lies, or on `own` (this
  // program's window) that takes every press made over it (asked by setting up the same grabs and
  // letting go of them at once, with the buttons up); true when it cannot be told: a program's grab
  // set up beforehand stays after the click it took, and nothing else the server tells shows when
  // it is let go.
  virtual bool mouse_held_elsewhere(DesktopWindow own) {
    (void)own;
    return true;
  }
  // Shows the picture (0xRRGGBB, rows top first, the rect's size) at rect inside cover, a window
  // of another program that lies over every window and takes their input (the compositing overlay
  // window): whatever the program's own window draws there is under it, out of the person's sight.
  // The copy takes no input itself. Shown again, it is moved and drawn afresh.
  virtual void show_inside_cover(DesktopWindow, const ScreenRect&, const std::vector<std::uint32_t>&) {}
  virtual bool keyboard_held_elsewhere() { return false; }

  // Ends every watch; no callback comes after this.
  virtual void stop_watches() = 0;

  // The server's millisecond clock (32 bits, wraps after about 49.7 days).
  virtual std::uint32_t now_ms() = 0;

  // Delivers what has arrived to the watches; never blocks.
  virtual void dispatch() = 0;
  // Delivers every event the desktop produced before this call, also what is still on its way:
  // what another program's connection has already been told is then known to the watches too.
  virtual void catch_up() { dispatch(); }
};

// How long the X11 desktop waits for the server where an answer that comes late reads as another:
// a read of the clock on a server without its counter waits this long for the server's stamp
// (then the time is worked out from the last stamp), and a catch-up this long for the hold watch's
// answer (then a hold still going on is told).
struct X11DesktopLimits {
  std::chrono::milliseconds clock_stamp{1000};
  std::chrono::milliseconds hold_catch_up{2000};
};

// The X11 desktop of the display named by DISPLAY, on a connection of its own. connection_fd()
// becomes readable when events wait; has_queued_events() tells whether some were already read.
class X11DesktopWindows : public DesktopWindows {
 public:
  virtual int connection_fd() const = 0;
  virtual bool has_queued_events() = 0;
  // The limits from the next wait on.
  virtual void set_limits(const X11DesktopLimits& limits) = 0;
};

std::expected<std::unique_ptr<X11DesktopWindows>, std::string> open_x11_desktop(X11DesktopLimits limits = {});

}  // namespace quelby::platform
