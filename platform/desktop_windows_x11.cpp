// The desktop facility over an X11 display (Xlib, XInput 2, RandR, Damage, XFixes, SYNC). The
// program that uses it links libX11, libXi, libXrandr, libXdamage, libXfixes and libXext.
#include "platform/deadline.hpp"
#include "platform/desktop_windows.hpp"
#include "platform/environment.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_input_grabs.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/XKBlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/shapeconst.h>
#include <X11/extensions/sync.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quelby::platform {
namespace {

// How much later than its raw event the server may stamp a device's move as the window gets it.
constexpr std::uint32_t device_move_lag_ms = 50;

// Xlib's error handler is one per process. Errors on this facility's own connection are expected
// (a window can vanish between two questions about it) and are dropped; errors on any other
// connection, the toolkit's, go to the handler that was there before.
Display* g_own_display = nullptr;
XErrorHandler g_previous_handler = nullptr;
// The request of the own connection last refused, so that a wait for what a request brings can
// tell that it brings nothing (its window gone).
unsigned long g_own_refused_serial = 0;

int drop_own_errors(Display* display, XErrorEvent* error) {
  if (display == g_own_display) {
    g_own_refused_serial = error->serial;
    return 0;
  }
  return g_previous_handler != nullptr ? g_previous_handler(display, error) : 0;
}

std::int64_t overlap_area(const ScreenRect& a, const ScreenRect& b) {
  std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

// The SYNC extension's request QueryCounter, which the hold watch sends as plain protocol.
constexpr std::uint8_t sync_query_counter = 5;

// Sends the question for the server's millisecond counter on connection; 0 when it could not go.
unsigned int ask_server_clock(xcb_connection_t* connection, std::uint32_t counter) {
  struct {
    std::uint8_t major = 0;
    std::uint8_t minor = sync_query_counter;
    std::uint16_t length = 2;
    std::uint32_t counter = 0;
  } request;
  request.counter = counter;
  iovec parts[3]{};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  // The library keeps the extension's number in it once it has asked for it.
  static xcb_extension_t sync_extension{"SYNC", 0};
  xcb_protocol_request_t protocol{1, &sync_extension, sync_query_counter, 0};
  return xcb_send_request(connection, 0, parts + 2, &protocol);
}

// The SHAPE extension's request GetRectangles, sent as plain protocol as well.
constexpr std::uint8_t shape_get_rectangles = 8;
xcb_extension_t shape_extension{"SHAPE", 0};

// Whether the window's input shape holds any rectangle (an unshaped window's is the window
// itself); true when it cannot be told. The question has an answer, so its error comes with it.
// The rectangles of a window's shape of the given kind (ShapeBounding or ShapeInput), in the
// window's own coordinates; none when the server cannot say.
std::optional<std::vector<xcb_rectangle_t>> shape_rectangles(xcb_connection_t* connection, std::uint32_t window,
                                                             std::uint8_t kind) {
  struct {
    std::uint8_t major = 0;
    std::uint8_t minor = shape_get_rectangles;
    std::uint16_t length = 3;
    std::uint32_t window = 0;
    std::uint8_t kind = ShapeInput;
    std::uint8_t unused[3] = {};
  } request;
  request.window = window;
  request.kind = kind;
  iovec parts[3]{};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  xcb_protocol_request_t protocol{1, &shape_extension, shape_get_rectangles, 0};
  const unsigned int sequence = xcb_send_request(connection, 0, parts + 2, &protocol);
  if (sequence == 0) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  void* reply = xcb_wait_for_reply(connection, sequence, &error);
  std::free(error);
  if (reply == nullptr) return std::nullopt;
  // The number of rectangles, after the reply's header; the rectangles follow the 32 bytes of the
  // reply, each as x, y, width and height, as many as the reply's length holds.
  const auto* bytes = static_cast<const unsigned char*>(reply);
  std::uint32_t count = 0, words = 0;
  std::memcpy(&words, bytes + 4, sizeof words);
  std::memcpy(&count, bytes + 8, sizeof count);
  count = std::min<std::uint32_t>(count, words / 2);
  std::vector<xcb_rectangle_t> rectangles(count);
  if (count > 0) std::memcpy(rectangles.data(), bytes + 32, count * sizeof(xcb_rectangle_t));
  std::free(reply);
  return rectangles;
}

bool has_input_shape(xcb_connection_t* connection, std::uint32_t window) {
  const auto rectangles = shape_rectangles(connection, window, ShapeInput);
  return !rectangles || !rectangles->empty();
}

// The counter's value in the answer to ask_server_clock (its low half), none when none came.
std::optional<std::uint32_t> server_clock_answer(xcb_connection_t* connection, unsigned int sequence) {
  if (sequence == 0) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  void* reply = xcb_wait_for_reply(connection, sequence, &error);
  std::free(error);
  if (reply == nullptr) return std::nullopt;
  // A 64-bit number as its high and low halves, after the reply's header.
  std::uint32_t low = 0;
  std::memcpy(&low, static_cast<const unsigned char*>(reply) + 12, sizeof low);
  std::free(reply);
  return low;
}

// One answer of xcb, freed with it.
template <class Reply>
struct Answer {
  Reply* reply = nullptr;
  Answer() = default;
  explicit Answer(Reply* r) : reply(r) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  Answer(Answer&& other) noexcept : reply(std::exchange(other.reply, nullptr)) {}
  Answer& operator=(Answer&& other) noexcept {
    std::swap(reply, other.reply);
    return *this;
  }
  ~Answer() { std::free(reply); }
  Reply* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

// Takes the answer to a question sent before; an error is dropped (a window can vanish between
// two questions about it) and leaves no answer.
template <class Reply, class Cookie, class Take>
Answer<Reply> take(xcb_connection_t* connection, Take take_reply, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply* reply = take_reply(connection, cookie, &error);
  std::free(error);
  return Answer<Reply>(reply);
}

// This process's steady clock in milliseconds, on a circle as the server's clock is.
std::uint32_t local_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Another program that holds the server (a grab of the whole display) keeps every other program
// from being served, and the screen from being read, for as long as it likes, while the person's
// input goes on. A thread of its own, on a connection of its own, asks the server's clock every
// little while and compares the server's time of the answer with this process's clock when the
// question had gone out: a question the server left unanswered for a while tells a hold, whichever
// request the rest of the program was waiting on meanwhile. The clock read after the question has
// gone out, and the smallest difference ever seen between the server's answer and the clock read
// before a question, make the wait a lower bound: this process stopped or kept from running
// (a loaded machine) makes it smaller, never larger.
class ServerHoldWatch {
 public:
  ServerHoldWatch(xcb_connection_t* connection, std::uint32_t counter, std::uint32_t least_ms)
      : connection_(connection), counter_(counter), least_ms_(least_ms), thread_([this] { run(); }) {}
  ServerHoldWatch(const ServerHoldWatch&) = delete;
  ServerHoldWatch& operator=(const ServerHoldWatch&) = delete;
  ~ServerHoldWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    // A question still unanswered (the server held now) waits no longer once the connection is
    // shut.
    ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(connection_);
  }

  // Waits, at most `limit`, until a question asked after this call has been answered: every hold
  // that ended before the call is known then. False when no answer came in time.
  bool catch_up(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (failed_) return false;
    const std::uint64_t ticket = ++wanted_;
    changed_.notify_all();
    return changed_.wait_until(lock, platform::deadline_after(limit), [&] { return failed_ || answered_ >= ticket; });
  }

  // The holds seen since the last call, each as the server's times between which it served none.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> take_holds() {
    std::lock_guard lock(mutex_);
    return std::exchange(holds_, {});
  }
  bool has_holds() {
    std::lock_guard lock(mutex_);
    return !holds_.empty();
  }
  // True once the watch's connection went away: no hold is told from then on.
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  // Between questions when nobody waits for one.
  static constexpr std::chrono::milliseconds interval{40};

  void run() {
    std::optional<std::int32_t> least_difference;
    for (;;) {
      std::uint64_t asked = 0;
      {
        std::unique_lock lock(mutex_);
        if (stop_) return;
        asked = wanted_;
      }
      const std::uint32_t before = local_ms();
      const auto server = ask_clock();
      {
        std::lock_guard lock(mutex_);
        if (!server) {
          failed_ = true;
          changed_.notify_all();
          return;
        }
        const auto [at, sent] = *server;
        // Never less than the clocks' true offset: the server answered after `before`.
        const auto difference = static_cast<std::int32_t>(at - before);
        if (!least_difference || difference < *least_difference) least_difference = difference;
        const auto waited = static_cast<std::int32_t>(at - sent) - *least_difference;
        if (waited >= static_cast<std::int32_t>(least_ms_)) {
          holds_.push_back({at - static_cast<std::uint32_t>(waited), at});
        }
        answered_ = std::max(answered_, asked);
        changed_.notify_all();
      }
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, interval, [&] { return stop_ || wanted_ > answered_; });
    }
  }

  // The server's time of its answer, and this process's clock once the question had gone out.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ask_clock() {
    const unsigned int sequence = ask_server_clock(connection_, counter_);
    if (sequence == 0 || xcb_flush(connection_) <= 0) return std::nullopt;
    const std::uint32_t sent = local_ms();
    const auto at = server_clock_answer(connection_, sequence);
    if (!at) return std::nullopt;
    return std::pair{*at, sent};
  }

  xcb_connection_t* connection_;
  std::uint32_t counter_;
  std::uint32_t least_ms_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool failed_ = false;
  std::uint64_t wanted_ = 0;
  std::uint64_t answered_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> holds_;
  std::thread thread_;
};

class X11Desktop final : public X11DesktopWindows {
  // Another program that keeps the server busy (holds of it back to back, each too short to be
  // told) makes every wait for an answer long: the questions of one look are sent together and
  // their answers read after, so that a look costs a wait or two, not one for each question.
  // The questions for one window's facts.
  struct FactsQuestion {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t place;
  };
  // The questions for the monitors and the desktop's work area: the two names are asked for
  // until the server has them, their values once it has.
  struct WorkAreaQuestion {
    std::optional<xcb_randr_get_monitors_cookie_t> monitors;
    std::optional<xcb_intern_atom_cookie_t> workarea_name;
    std::optional<xcb_intern_atom_cookie_t> current_desktop_name;
    std::optional<xcb_get_property_cookie_t> workarea;
    std::optional<xcb_get_property_cookie_t> current_desktop;
  };
  // At most this many windows are asked about at once.
  static constexpr std::size_t most_asked_at_once = 64;
  // Bounded read: at most 64 desktops of four numbers each.
  static constexpr std::uint32_t most_workarea_values = 256;

 public:
  X11Desktop(Display* display, const X11DesktopLimits& limits)
      : display_(display), xcb_(XGetXCBConnection(display)), root_(DefaultRootWindow(display)), limits_(limits) {
    g_own_display = display_;
    // Questions sent together on the library's own connection, answers read after: one wait for
    // the server for all of them. The extensions asked that way are looked up once, here.
    const auto* randr = xcb_get_extension_data(xcb_, &xcb_randr_id);
    int randr_major = 1, randr_minor = 5;
    randr_present_ = randr != nullptr && randr->present && XRRQueryVersion(display_, &randr_major, &randr_minor);
    const auto* fixes = xcb_get_extension_data(xcb_, &xcb_xfixes_id);
    fixes_present_ = fixes != nullptr && fixes->present;
    g_previous_handler = XSetErrorHandler(drop_own_errors);
    // The server's own millisecond counter, read by a question only this connection sees: a stamp
    // on a window's property would tell every other program the moment of each read.
    int sync_event = 0, sync_error = 0, major = 0, minor = 0;
    if (XSyncQueryExtension(display_, &sync_event, &sync_error) && XSyncInitialize(display_, &major, &minor)) {
      int count = 0;
      if (XSyncSystemCounter* counters = XSyncListSystemCounters(display_, &count)) {
        for (int i = 0; i < count; ++i) {
          if (counters[i].name != nullptr && std::strcmp(counters[i].name, "SERVERTIME") == 0) {
            server_time_ = counters[i].counter;
          }
        }
        XSyncFreeSystemCounterList(counters);
      }
    }
    XFlush(display_);
  }

  ~X11Desktop() override {
    XCloseDisplay(display_);
    if (XErrorHandler current = XSetErrorHandler(g_previous_handler); current != drop_own_errors) {
      XSetErrorHandler(current);  // someone replaced the handler after us; keep theirs
    }
    g_own_display = nullptr;
  }

  int connection_fd() const override { return ConnectionNumber(display_); }
  void set_limits(const X11DesktopLimits& limits) override { limits_ = limits; }
  bool has_queued_events() override {
    // Events that came while answers were awaited wait below the library's own queue, read from
    // the connection already: the connection is not readable for them, so they are asked for.
    return XEventsQueued(display_, QueuedAfterReading) > 0 || (hold_watch_ && hold_watch_->has_holds());
  }

  ScreenRect work_area_for(const ScreenRect& target) override {
    const ClockMark mark(*this);
    return work_area_answer(ask_work_area(), target);
  }

  std::vector<WindowFacts> facts_of_each(const std::vector<DesktopWindow>& windows) override {
    // Nothing to ask, no round trip to ask the clock with.
    if (windows.empty()) return {};
    const ClockMark mark(*this);
    std::vector<WindowFacts> facts;
    facts.reserve(windows.size());
    // A bounded number of questions at a time, so that the answers waiting stay small.
    for (std::size_t first = 0; first < windows.size(); first += most_asked_at_once) {
      const std::size_t end = std::min(windows.size(), first + most_asked_at_once);
      std::vector<FactsQuestion> asked;
      asked.reserve(end - first);
      for (std::size_t i = first; i < end; ++i) asked.push_back(ask_facts(windows[i]));
      for (const auto& question : asked) facts.push_back(facts_answer(question));
    }
    return facts;
  }

  ScreenLook look_at(DesktopWindow window) override {
    ScreenLook look;
    // First the place and the work area, together; then, together again, the read at that place,
    // the clock, the place once more, the pointer and the cursor, which the server answers in
    // that order.
    const FactsQuestion place = ask_facts(window);
    const WorkAreaQuestion area = ask_work_area();
    look.rect = facts_answer(place).rect;
    look.work_area = work_area_answer(area, look.rect.value_or(ScreenRect{}));
    const bool read = look.rect && lies_within(*look.rect, look.work_area) && lies_on_screen(*look.rect);
    std::optional<xcb_get_image_cookie_t> image;
    std::optional<FactsQuestion> place_after;
    if (read) {
      const ScreenRect& r = *look.rect;
      image = xcb_get_image(xcb_, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(root_),
                            static_cast<std::int16_t>(r.left), static_cast<std::int16_t>(r.top),
                            static_cast<std::uint16_t>(r.right - r.left), static_cast<std::uint16_t>(r.bottom - r.top),
                            ~0u);
    }
    const unsigned int clock = ask_own_clock();
    if (read) place_after = ask_facts(window);
    const auto pointer = xcb_query_pointer(xcb_, static_cast<xcb_window_t>(root_));
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursor;
    if (fixes_event_ >= 0 && fixes_present_) cursor = xcb_xfixes_get_cursor_image(xcb_);
    if (image) look.seen = image_answer(*image, *look.rect);
    look.time = own_clock_answer(clock);
    if (place_after) look.moved = facts_answer(*place_after).rect != look.rect;
    if (auto at = take<xcb_query_pointer_reply_t>(xcb_, xcb_query_pointer_reply, pointer); at && at->same_screen) {
      look.pointer = std::pair<std::int32_t, std::int32_t>{at->root_x, at->root_y};
    }
    if (cursor) look.cursor = cursor_answer(*cursor);
    return look;
  }

  ScreenRect work_area_answer(const WorkAreaQuestion& asked, const ScreenRect& target) {
    std::vector<std::pair<ScreenRect, bool>> monitors;
    if (asked.monitors) {
      if (auto info = take<xcb_randr_get_monitors_reply_t>(xcb_, xcb_randr_get_monitors_reply, *asked.monitors)) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(info.reply); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t& m = *it.data;
          monitors.push_back({{m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0});
        }
      }
    }
    const std::optional<ScreenRect> desktop = desktop_work_area(asked);
    ScreenRect screen{0, 0, DisplayWidth(display_, DefaultScreen(display_)),
                      DisplayHeight(display_, DefaultScreen(display_))};
    if (monitors.empty()) monitors.push_back({screen, true});
    const ScreenRect* chosen = nullptr;
    std::int64_t best = 0;
    for (const auto& [rect, primary] : monitors) {
      if (std::int64_t area = overlap_area(rect, target); area > best) {
        best = area;
        chosen = &rect;
      }
    }
    if (chosen == nullptr) {
      chosen = &monitors.front().first;
      for (const auto& [rect, primary] : monitors)
        if (primary) chosen = &rect;
    }
    ScreenRect area = *chosen;
    if (desktop && overlap_area(*desktop, area) > 0) {
      area = intersect(*desktop, area);
    }
    return area;
  }

  DesktopWindow top_level_of(DesktopWindow window) override {
    const ClockMark mark(*this);
    Window current = static_cast<Window>(window);
    // A window tree is shallow; the bound only guards against a server that answers nonsense.
    for (int depth = 0; depth < 64; ++depth) {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      if (parent == 0 || parent == root_) break;
      current = parent;
    }
    return current;
  }

  std::vector<DesktopWindow> windows_above(DesktopWindow window, std::size_t max_count) override {
    // The windows above the window inside each window that holds it, nearest first, then the
    // top-level windows above its top-level window: another program can put a window inside its
    // own and cover it there. The parent's answer, which lists the siblings, names the next parent
    // too: one question a level.
    const ClockMark mark(*this);
    std::vector<DesktopWindow> above;
    Window current = static_cast<Window>(window);
    auto tree = query_tree(current);
    for (int depth = 0; depth < 64 && current != 0 && current != root_ && above.size() < max_count; ++depth) {
      if (!tree || tree->parent == 0) break;
      const Window parent = tree->parent;
      auto parents = query_tree(parent);
      if (!parents) break;
      siblings_above(parents, current, max_count, above);
      current = parent;
      tree = std::move(parents);
    }
    return above;
  }

  WindowFacts facts_of(DesktopWindow window) override {
    const ClockMark mark(*this);
    return facts_answer(ask_facts(window));
  }

  bool is_cloaked(DesktopWindow) override { return false; }

  bool takes_input(DesktopWindow window) override {
    const ClockMark mark(*this);
    // A request of an extension the server lacks would close the connection: asked once whether
    // it has it.
    if (!shape_present_) {
      const auto* shape = xcb_get_extension_data(xcb_, &shape_extension);
      shape_present_ = shape != nullptr && shape->present;
    }
    return !*shape_present_ || has_input_shape(xcb_, static_cast<std::uint32_t>(window));
  }

  bool shape_is_whole(DesktopWindow window) override {
    const ClockMark mark(*this);
    if (!shape_present_) {
      const auto* shape = xcb_get_extension_data(xcb_, &shape_extension);
      shape_present_ = shape != nullptr && shape->present;
    }
    if (!*shape_present_) return true;
    const auto id = static_cast<xcb_window_t>(window);
    auto own = take<xcb_get_geometry_reply_t>(xcb_, xcb_get_geometry_reply, xcb_get_geometry(xcb_, id));
    if (!own) return true;
    // Whole: one rectangle of each kind holds the window's own (an unshaped window's also holds
    // its border).
    for (const std::uint8_t kind : {std::uint8_t{ShapeBounding}, std::uint8_t{ShapeInput}}) {
      const auto rectangles = shape_rectangles(xcb_, id, kind);
      if (!rectangles) continue;
      const bool whole = rectangles->size() == 1 && (*rectangles)[0].x <= 0 && (*rectangles)[0].y <= 0 &&
                         (*rectangles)[0].x + (*rectangles)[0].width >= own.reply->width &&
                         (*rectangles)[0].y + (*rectangles)[0].height >= own.reply->height;
      if (!whole) return false;
    }
    return true;
  }

  std::vector<DesktopWindow> windows_inside(DesktopWindow window, std::size_t max_count) override {
    const ClockMark mark(*this);
    std::vector<DesktopWindow> inside;
    const auto id = static_cast<xcb_window_t>(window);
    const auto own_asked = xcb_get_geometry(xcb_, id);
    const auto tree_asked = xcb_query_tree(xcb_, id);
    auto own = take<xcb_get_geometry_reply_t>(xcb_, xcb_get_geometry_reply, own_asked);
    auto tree = take<xcb_query_tree_reply_t>(xcb_, xcb_query_tree_reply, tree_asked);
    if (!own || !tree) return inside;
    const xcb_window_t* children = xcb_query_tree_children(tree.reply);
    const int count = xcb_query_tree_children_length(tree.reply);
    // Topmost first; an input-only window counts too, as it can take the pointer's events. A
    // window that lies wholly outside its parent covers nothing of it (the toolkit keeps such a
    // one-pixel window for the keyboard focus). The children are asked about a bounded number at
    // a time, together.
    const ScreenRect area{0, 0, own->width, own->height};
    for (int top = count; top > 0 && inside.size() < max_count;) {
      const int bottom = std::max(0, top - static_cast<int>(most_asked_at_once));
      std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> asked;
      for (int i = top; i-- > bottom;) {
        asked.push_back({xcb_get_window_attributes(xcb_, children[i]), xcb_get_geometry(xcb_, children[i])});
      }
      for (std::size_t k = 0; k < asked.size(); ++k) {
        auto a = take<xcb_get_window_attributes_reply_t>(xcb_, xcb_get_window_attributes_reply, asked[k].first);
        auto g = take<xcb_get_geometry_reply_t>(xcb_, xcb_get_geometry_reply, asked[k].second);
        if (!a || !g || a->map_state == XCB_MAP_STATE_UNMAPPED || inside.size() >= max_count) continue;
        const int border = g->border_width;
        const ScreenRect rect{g->x, g->y, g->x + g->width + 2 * border, g->y + g->height + 2 * border};
        if (overlap_area(rect, area) > 0) inside.push_back(children[top - 1 - static_cast<int>(k)]);
      }
      top = bottom;
    }
    return inside;
  }

  std::optional<std::vector<std::uint32_t>> read_screen(const ScreenRect& rect) override {
    if (!lies_on_screen(rect)) return std::nullopt;
    const auto w = static_cast<unsigned>(rect.right - rect.left);
    const auto h = static_cast<unsigned>(rect.bottom - rect.top);
    // The root window with everything shown inside it: what the screen shows there.
    XImage* image = XGetImage(display_, root_, rect.left, rect.top, w, h, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    auto pixels = pixels_of(*image);
    XDestroyImage(image);
    return pixels;
  }

  // Whether rect lies wholly on the screen, with something in it.
  bool lies_on_screen(const ScreenRect& rect) {
    const int width = DisplayWidth(display_, DefaultScreen(display_));
    const int height = DisplayHeight(display_, DefaultScreen(display_));
    return rect.left >= 0 && rect.top >= 0 && rect.right <= width && rect.bottom <= height && rect.right > rect.left &&
           rect.bottom > rect.top;
  }

  // An image of the screen in 0xRRGGBB values, rows top first.
  static std::vector<std::uint32_t> pixels_of(XImage& image) {
    const auto w = static_cast<unsigned>(image.width);
    const auto h = static_cast<unsigned>(image.height);
    // Each channel's place in a pixel, found once an image: the prompt reads its whole area at
    // every look, and a loaded machine (or the sanitizers) made the search at every pixel most of
    // the time a look took.
    struct Channel {
      unsigned long mask = 0;
      unsigned shift = 0;
      unsigned long top = 0;
      std::uint32_t of(unsigned long pixel) const {
        return top == 0 ? 0 : static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / top);
      }
    };
    auto channel_of = [](unsigned long mask) {
      Channel c{mask, 0, 0};
      if (mask == 0) return c;
      while (((mask >> c.shift) & 1u) == 0) ++c.shift;
      c.top = mask >> c.shift;
      return c;
    };
    const Channel red = channel_of(image.red_mask), green = channel_of(image.green_mask),
                  blue = channel_of(image.blue_mask);
    std::vector<std::uint32_t> pixels;
    pixels.reserve(std::size_t{w} * h);
    for (unsigned y = 0; y < h; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(&image, static_cast<int>(x), static_cast<int>(y));
        pixels.push_back(red.of(p) << 16 | green.of(p) << 8 | blue.of(p));
      }
    }
    return pixels;
  }

  void show_inside_cover(DesktopWindow cover, const ScreenRect& rect, const std::vector<std::uint32_t>& picture) override {
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (cover == 0 || width <= 0 || height <= 0 || picture.size() != std::size_t(width) * std::size_t(height)) return;
    const int screen = DefaultScreen(display_);
    if (cover_copy_ == 0) {
      XSetWindowAttributes attributes{};
      attributes.override_redirect = True;
      attributes.background_pixel = BlackPixel(display_, screen);
      cover_copy_ = XCreateWindow(display_, static_cast<Window>(cover), rect.left, rect.top,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
      // Clicks pass through the copy to whatever takes them there: it shows, it does not answer.
      XserverRegion none = XFixesCreateRegion(display_, nullptr, 0);
      XFixesSetWindowShapeRegion(display_, cover_copy_, ShapeInput, 0, 0, none);
      XFixesDestroyRegion(display_, none);
      XMapRaised(display_, cover_copy_);
    } else {
      XMoveWindow(display_, cover_copy_, rect.left, rect.top);
      XRaiseWindow(display_, cover_copy_);
    }
    Visual* visual = DefaultVisual(display_, screen);
    const int depth = DefaultDepth(display_, screen);
    XImage* image = XCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (image == nullptr) return;
    image->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(image->bytes_per_line) * height, 1));
    if (image->data == nullptr) {
      XDestroyImage(image);
      return;
    }
    auto part = [](std::uint32_t value, unsigned long mask) -> unsigned long {
      if (mask == 0) return 0;
      const int shift = std::countr_zero(mask);
      const unsigned long top = mask >> shift;
      return ((static_cast<unsigned long>(value) * top + 127) / 255) << shift;
    };
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t c = picture[std::size_t(y) * std::size_t(width) + std::size_t(x)];
        XPutPixel(image, x, y,
                  part((c >> 16) & 0xFF, visual->red_mask) | part((c >> 8) & 0xFF, visual->green_mask) |
                      part(c & 0xFF, visual->blue_mask));
      }
    }
    XPutImage(display_, cover_copy_, DefaultGC(display_, screen), image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XDestroyImage(image);
    XFlush(display_);
  }

  unsigned colour_bits() override {
    const Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
    return static_cast<unsigned>(std::min({std::popcount(visual->red_mask), std::popcount(visual->green_mask),
                                           std::popcount(visual->blue_mask)}));
  }

  std::optional<DesktopWindow> top_level_at(std::int32_t x, std::int32_t y) override {
    const ClockMark mark(*this);
    auto tree = query_tree(root_);
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.reply);
    // Topmost first, a bounded number asked about together at a time.
    for (int top = xcb_query_tree_children_length(tree.reply); top > 0;) {
      const int bottom = std::max(0, top - static_cast<int>(most_asked_at_once));
      std::vector<DesktopWindow> windows;
      for (int i = top; i-- > bottom;) windows.push_back(children[i]);
      const auto facts = facts_of_each(windows);
      for (std::size_t k = 0; k < facts.size(); ++k) {
        const auto& f = facts[k];
        if (f.visible && f.rect && f.rect->left <= x && x < f.rect->right && f.rect->top <= y && y < f.rect->bottom) {
          return windows[k];
        }
      }
      top = bottom;
    }
    return std::nullopt;
  }

  void raise(DesktopWindow window) override {
    // On top inside every window that holds it, then its top-level window on top of the desktop.
    const ClockMark mark(*this);
    Window current = static_cast<Window>(window);
    Window top = static_cast<Window>(top_level_of(window));
    for (int depth = 0; depth < 64 && current != 0 && current != top; ++depth) {
      XRaiseWindow(display_, current);
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      current = parent;
    }
    XMapRaised(display_, top);
    XFlush(display_);
  }

  std::expected<void, std::string> watch_left_button(std::function<void(const ButtonEvent&)> on_event) override {
    if (auto ready = open_input_extension(); !ready) return ready;
    raw_buttons_ = true;
    if (!select_raw_events()) {
      raw_buttons_ = false;
      return std::unexpected("the display refused the button watch");
    }
    load_injecting_devices();
    on_button_ = std::move(on_event);
    XSync(display_, False);  // the watch is in place when this returns
    return {};
  }

  std::expected<void, std::string> watch_windows(WindowNotice kind,
                                                 std::function<void(WindowNotice)> on_notice) override {
    if (kind == WindowNotice::uncloaked) return std::unexpected("the display has no cloaked windows");
    if (!root_selected_) {
      XSelectInput(display_, root_, SubstructureNotifyMask);
      XSync(display_, False);  // the watch is in place when this returns
      root_selected_ = true;
    }
    notices_[kind] = std::move(on_notice);
    return {};
  }

  std::expected<void, std::string> watch_window_changes(DesktopWindow window,
                                                        std::function<void()> on_change) override {
    const Window own = static_cast<Window>(window);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, own, &attributes) == 0) return std::unexpected("the window is gone");
    // The window's own changes come to this connection too; those of the frame a window manager
    // puts it in come through the root window.
    watched_ = own;
    select_watched_input();
    if (!root_selected_) {
      XSelectInput(display_, root_, SubstructureNotifyMask);
      root_selected_ = true;
    }
    on_window_change_ = std::move(on_change);
    remember_watched_places();
    XSync(display_, False);  // the watch is in place when this returns
    return {};
  }

  std::expected<void, std::string> watch_pointer_grabs(DesktopWindow window,
                                                       std::function<void(std::uint32_t, bool)> on_grab) override {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, static_cast<Window>(window), &attributes) == 0) {
      return std::unexpected("the window is gone");
    }
    // A grab that takes the pointer away from the window it lies over sends that window a leave
    // event of the grab's mode, and an enter event when it lets go; any client may ask for them.
    // A grab set on the window itself sends none: the prompt keeps that one for itself.
    grabs_window_ = static_cast<Window>(window);
    on_grab_ = std::move(on_grab);
    select_watched_input();
    XSync(display_, False);  // the watch is in place when this returns
    return {};
  }

  std::expected<void, std::string> watch_pointer_moves(DesktopWindow window,
                                                       std::function<void(const PointerMove&)> on_move) override {
    if (auto ready = open_input_extension(); !ready) return ready;
    // A device's move comes with a raw event of the same device and time; a warp moves the
    // pointer without one, and input a program made up comes from a device the server marks.
    raw_motion_ = true;
    if (!select_raw_events()) {
      raw_motion_ = false;
      return std::unexpected("the display refused the pointer watch");
    }
    // Each device's own moves over the window, and its pointer's: a device taken from its pointer
    // by another program's grab of it still tells its moves, and its pointer's event of a move is
    // vouched for by the device's own.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_Motion);
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    if (XISelectEvents(display_, static_cast<Window>(window), &mask, 1) != Success) {
      return std::unexpected("the display refused the pointer watch");
    }
    load_injecting_devices();
    moves_window_ = static_cast<Window>(window);
    on_move_ = std::move(on_move);
    XSync(display_, False);  // the watch is in place when this returns
    return {};
  }

  std::expected<void, std::string> watch_server_holds(
      std::uint32_t least_ms, std::function<void(std::uint32_t, std::uint32_t)> on_hold) override {
    if (server_time_ == 0) return std::unexpected("the display has no server clock to compare");
    xcb_connection_t* connection = connect_x11(nullptr, nullptr);
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
      if (connection != nullptr) xcb_disconnect(connection);
      return std::unexpected("cannot open a second connection to the X display");
    }
    hold_watch_ = std::make_unique<ServerHoldWatch>(connection, static_cast<std::uint32_t>(server_time_), least_ms);
    on_hold_ = std::move(on_hold);
    return {};
  }

  std::optional<std::string> hold_watch_lost() override {
    if (hold_watch_ && hold_watch_->failed()) return "its connection to the X display was closed";
    return std::nullopt;
  }

  void stop_watches() override {
    hold_watch_.reset();
    on_hold_ = nullptr;
    on_button_ = nullptr;
    on_move_ = nullptr;
    on_key_ = nullptr;
    on_drawn_ = nullptr;
    on_cursor_ = nullptr;
    on_shape_ = nullptr;
    if (shaped_window_ != 0 && shape_event_ >= 0) XShapeSelectInput(display_, shaped_window_, 0);
    shaped_window_ = 0;
    for (Damage* damage : {&root_damage_, &window_damage_}) {
      if (*damage != 0) XDamageDestroy(display_, *damage);
      *damage = 0;
    }
    if (fixes_event_ >= 0) XFixesSelectCursorInput(display_, root_, 0);
    if (moves_window_ != 0 && xi_opcode_ >= 0) {
      unsigned char none[XIMaskLen(XI_LASTEVENT)] = {};
      XIEventMask masks[2] = {{XIAllMasterDevices, sizeof none, none}, {XIAllDevices, sizeof none, none}};
      XISelectEvents(display_, moves_window_, masks, 2);
    }
    moves_window_ = 0;
    raw_buttons_ = raw_motion_ = raw_keys_ = false;
    on_window_change_ = nullptr;
    on_grab_ = nullptr;
    for (Window w : {watched_, grabs_window_}) {
      if (w != 0) XSelectInput(display_, w, NoEventMask);
    }
    watched_ = grabs_window_ = 0;
    if (cover_copy_ != 0) XDestroyWindow(display_, cover_copy_);
    cover_copy_ = 0;
    places_.clear();
    notices_.clear();
    if (xi_opcode_ >= 0) {
      unsigned char none[XIMaskLen(XI_LASTEVENT)] = {};
      XIEventMask masks[2] = {{XIAllMasterDevices, sizeof none, none}, {XIAllDevices, sizeof none, none}};
      XISelectEvents(display_, root_, masks, 2);
    }
    if (root_selected_) XSelectInput(display_, root_, NoEventMask);
    root_selected_ = false;
    XFlush(display_);
  }

  std::uint32_t now_ms() override {
    XSyncValue value{};
    if (server_time_ != 0 && XSyncQueryCounter(display_, server_time_, &value)) {
      return static_cast<std::uint32_t>(XSyncValueLow32(value));
    }
    // A server without the counter: the stamp of a property change on a window of this
    // program's own, which other programs can watch, but which is the server's time all the same.
    // Any program may destroy that window, and a change on a window gone brings no stamp: the
    // window is made anew, and the wait has a limit.
    const auto deadline = deadline_after(limits_.clock_stamp);
    for (int made = 0; made < most_clock_windows_a_read; ++made) {
      if (auto stamp = clock_stamp(deadline)) {
        last_stamp_ = {*stamp, std::chrono::steady_clock::now()};
        return *stamp;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      forget_clock_window();
    }
    return estimated_server_time();
  }

  std::expected<void, std::string> watch_drawing(DesktopWindow window,
                                                 std::function<void(std::uint32_t)> on_drawn) override {
    if (auto ready = open_fixes(); !ready) return ready;
    int error = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &error)) return std::unexpected("the display has no Damage");
    int major = 1, minor = 1;
    if (!XDamageQueryVersion(display_, &major, &minor)) return std::unexpected("the display has no Damage");
    // Drawing that reaches the screen damages the root window wherever it lands (also through a
    // compositing manager's window); drawing into the watched window damages its own object too,
    // also while a compositing manager keeps it off the screen.
    // Each drawing is reported with its own rectangle, in order with this connection's answers, so
    // that its place and its time are those of the drawing itself.
    root_damage_ = XDamageCreate(display_, root_, XDamageReportRawRectangles);
    window_damage_ = XDamageCreate(display_, static_cast<Window>(window), XDamageReportRawRectangles);
    drawn_window_ = static_cast<Window>(window);
    on_drawn_ = std::move(on_drawn);
    XSync(display_, False);  // the watch is in place when this returns
    return {};
  }

  std::expected<void, std::string> watch_shape(DesktopWindow window,
                                               std::function<void(std::uint32_t, bool)> on_change) override {
    // Through Xlib's own look-up, which also teaches this connection the extension's event.
    int error = 0;
    if (!XShapeQueryExtension(display_, &shape_event_, &error)) {
      shape_event_ = -1;
      return std::unexpected("the display has no SHAPE extension");
    }
    // Any client may ask to be told of another's window's shape; the server tells each change, with
    // its time, of the bounding and the input shape alike.
    shaped_window_ = static_cast<Window>(window);
    XShapeSelectInput(display_, shaped_window_, ShapeNotifyMask);
    on_shape_ = std::move(on_change);
    XSync(display_, False);  // the watch is in place when this returns
    return {};
  }

  std::expected<void, std::string> watch_cursor(std::function<void(std::uint32_t, std::uint64_t)> on_change) override {
    if (auto ready = open_fixes(); !ready) return ready;
    XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
    on_cursor_ = std::move(on_change);
    XSync(display_, False);
    return {};
  }

  std::optional<ShownCursor> shown_cursor() override {
    if (fixes_event_ < 0 || !fixes_present_) return std::nullopt;
    const ClockMark mark(*this);
    return cursor_answer(xcb_xfixes_get_cursor_image(xcb_));
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_now() override {
    const ClockMark mark(*this);
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root_, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) return std::nullopt;
    return std::pair{root_x, root_y};
  }

  std::expected<void, std::string> watch_device_keys(std::function<void(const DeviceKey&)> on_key) override {
    if (auto ready = open_input_extension(); !ready) return ready;
    raw_keys_ = true;
    if (!select_raw_events()) {
      raw_keys_ = false;
      return std::unexpected("the display refused the keyboard watch");
    }
    load_injecting_devices();
    on_key_ = std::move(on_key);
    XSync(display_, False);
    return {};
  }

  // The whole devices only: a grab of one button or key is told by the grab watch and the device
  // watch. Asked with the buttons up.
  bool pointer_held_elsewhere() override {
    return input_held_elsewhere(display_, root_, now_ms(), {.pointer = true}).pointer;
  }

  bool mouse_held_elsewhere(DesktopWindow own) override {
    const auto held = input_held_elsewhere(display_, root_, now_ms(),
                                           {.pointer = true, .set_up_beforehand = true, .also_on = own});
    // A question whose own window another program moved cannot vouch that nothing holds the mouse.
    return held.pointer || held.button || held.question_window_changed;
  }

  bool keyboard_held_elsewhere() override {
    return input_held_elsewhere(display_, root_, now_ms(), {.keyboard = true}).keyboard;
  }

  void dispatch() override {
    // The events here now, and no more: handling one asks the server questions, and while another
    // program draws without pause each answer brings the next report of its drawing with it. A
    // drain until none is left would not end for as long as it drew (seconds a report while the
    // server is kept busy), and the prompt's drawing and the person's click would wait behind it;
    // what comes meanwhile is served at the loop's next turn, after drawing.
    drawn_window_place_.reset();
    told_drawn_this_turn_.reset();
    for (int left = XEventsQueued(display_, QueuedAfterReading); left > 0 && XEventsQueued(display_, QueuedAlready) > 0;
         --left) {
      XEvent event{};
      XNextEvent(display_, &event);
      handle(event);
    }
    if (hold_watch_) {
      for (const auto& [from, until] : hold_watch_->take_holds()) {
        if (on_hold_) on_hold_(from, until);
      }
    }
  }

  void catch_up() override {
    // The server answers in order: once it has answered, everything it sent this connection
    // before is in the queue.
    {
      const ClockMark mark(*this);
      XSync(display_, False);
    }
    // A hold that ended before now is known once the hold watch has had an answer to a question
    // asked after now; one that does not come in time is a hold still going on.
    // A watch whose connection went away answers nothing: it is told as lost, not as a hold.
    if (hold_watch_ && !hold_watch_->catch_up(limits_.hold_catch_up) && !hold_watch_->failed()) {
      const std::uint32_t now = now_ms();
      if (on_hold_) on_hold_(now - static_cast<std::uint32_t>(limits_.hold_catch_up.count()), now);
    }
    dispatch();
  }

 private:
  // This connection's core events of the watched windows: one mask a window, so set together.
  void select_watched_input() {
    std::map<Window, long> masks;
    if (watched_ != 0) masks[watched_] |= StructureNotifyMask;
    if (grabs_window_ != 0) masks[grabs_window_] |= EnterWindowMask | LeaveWindowMask;
    for (const auto& [w, mask] : masks) XSelectInput(display_, w, mask);
  }

  FactsQuestion ask_facts(DesktopWindow window) {
    const auto id = static_cast<xcb_window_t>(window);
    return {xcb_get_window_attributes(xcb_, id), xcb_get_geometry(xcb_, id),
            xcb_translate_coordinates(xcb_, id, static_cast<xcb_window_t>(root_), 0, 0)};
  }

  WindowFacts facts_answer(const FactsQuestion& asked) {
    auto a = take<xcb_get_window_attributes_reply_t>(xcb_, xcb_get_window_attributes_reply, asked.attributes);
    auto g = take<xcb_get_geometry_reply_t>(xcb_, xcb_get_geometry_reply, asked.geometry);
    auto on_screen = take<xcb_translate_coordinates_reply_t>(xcb_, xcb_translate_coordinates_reply, asked.place);
    if (!a || !g) return {};
    WindowFacts facts;
    facts.visible = a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    facts.input_only = a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    // The geometry gives the place in the parent; a window inside a window manager's frame needs
    // its place on the screen.
    const int border = g->border_width;
    int x = g->x, y = g->y;
    if (on_screen && on_screen->same_screen) {
      x = on_screen->dst_x - border;
      y = on_screen->dst_y - border;
    }
    facts.rect = ScreenRect{x, y, x + g->width + 2 * border, y + g->height + 2 * border};
    return facts;
  }

  Answer<xcb_query_tree_reply_t> query_tree(Window window) {
    return take<xcb_query_tree_reply_t>(xcb_, xcb_query_tree_reply,
                                        xcb_query_tree(xcb_, static_cast<xcb_window_t>(window)));
  }

  xcb_get_property_cookie_t ask_cardinals(xcb_atom_t property, std::uint32_t max_count) {
    return xcb_get_property(xcb_, 0, static_cast<xcb_window_t>(root_), property, XCB_ATOM_CARDINAL, 0, max_count);
  }

  WorkAreaQuestion ask_work_area() {
    WorkAreaQuestion asked;
    if (randr_present_) asked.monitors = xcb_randr_get_monitors(xcb_, static_cast<xcb_window_t>(root_), 1);
    // Names that do not exist yet (no window manager has made them) are asked for again each time.
    if (workarea_atom_ == 0) asked.workarea_name = xcb_intern_atom(xcb_, 1, 12, "_NET_WORKAREA");
    if (current_desktop_atom_ == 0) asked.current_desktop_name = xcb_intern_atom(xcb_, 1, 20, "_NET_CURRENT_DESKTOP");
    if (workarea_atom_ != 0) asked.workarea = ask_cardinals(workarea_atom_, most_workarea_values);
    if (current_desktop_atom_ != 0) asked.current_desktop = ask_cardinals(current_desktop_atom_, 1);
    return asked;
  }

  // The values of a property of 32-bit cardinals, as signed numbers (a value past half the range
  // is refused as a negative one below).
  std::vector<long> cardinals_answer(const std::optional<xcb_get_property_cookie_t>& asked) {
    std::vector<long> out;
    if (!asked) return out;
    auto reply = take<xcb_get_property_reply_t>(xcb_, xcb_get_property_reply, *asked);
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32) return out;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
    const int count = xcb_get_property_value_length(reply.reply) / 4;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<std::int32_t>(values[i]));
    return out;
  }

  xcb_atom_t atom_answer(const std::optional<xcb_intern_atom_cookie_t>& asked, xcb_atom_t known) {
    if (!asked) return known;
    auto reply = take<xcb_intern_atom_reply_t>(xcb_, xcb_intern_atom_reply, *asked);
    return reply ? reply->atom : 0;
  }

  std::optional<ScreenRect> desktop_work_area(const WorkAreaQuestion& asked) {
    std::vector<long> current = cardinals_answer(asked.current_desktop);
    std::vector<long> values = cardinals_answer(asked.workarea);
    workarea_atom_ = atom_answer(asked.workarea_name, workarea_atom_);
    current_desktop_atom_ = atom_answer(asked.current_desktop_name, current_desktop_atom_);
    // A name the server has only now: its value is asked for at once, this time after the name.
    std::optional<xcb_get_property_cookie_t> areas, desk;
    if (workarea_atom_ != 0 && !asked.workarea) areas = ask_cardinals(workarea_atom_, most_workarea_values);
    if (current_desktop_atom_ != 0 && !asked.current_desktop) desk = ask_cardinals(current_desktop_atom_, 1);
    if (areas) values = cardinals_answer(areas);
    if (desk) current = cardinals_answer(desk);
    if (workarea_atom_ == 0) return std::nullopt;
    long desktop = 0;
    if (current.size() == 1) desktop = current[0];
    if (desktop < 0 || values.size() < static_cast<std::size_t>(desktop + 1) * 4) return std::nullopt;
    const long* v = values.data() + desktop * 4;
    if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
    return ScreenRect{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                      static_cast<std::int32_t>(v[0] + v[2]), static_cast<std::int32_t>(v[1] + v[3])};
  }

  // What the screen shows in rect, from the answer to a read of it.
  std::optional<std::vector<std::uint32_t>> image_answer(xcb_get_image_cookie_t asked, const ScreenRect& rect) {
    auto reply = take<xcb_get_image_reply_t>(xcb_, xcb_get_image_reply, asked);
    if (!reply) return std::nullopt;
    const auto w = static_cast<unsigned>(rect.right - rect.left);
    const auto h = static_cast<unsigned>(rect.bottom - rect.top);
    // The rows as the server lays them out for the image's depth.
    unsigned bits = 0, pad = 0;
    const xcb_setup_t* setup = xcb_get_setup(xcb_);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == reply->depth) {
        bits = it.data->bits_per_pixel;
        pad = it.data->scanline_pad;
      }
    }
    if (bits == 0 || pad == 0) return std::nullopt;
    const unsigned row_bytes = (w * bits + pad - 1) / pad * pad / 8;
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.reply)) < std::size_t{row_bytes} * h) {
      return std::nullopt;
    }
    XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), reply->depth, ZPixmap, 0,
                                 reinterpret_cast<char*>(xcb_get_image_data(reply.reply)), w, h,
                                 static_cast<int>(pad), static_cast<int>(row_bytes));
    if (image == nullptr) return std::nullopt;
    auto pixels = pixels_of(*image);
    image->data = nullptr;  // the answer's, freed with it
    XDestroyImage(image);
    return pixels;
  }

  std::optional<ShownCursor> cursor_answer(xcb_xfixes_get_cursor_image_cookie_t asked) {
    auto image = take<xcb_xfixes_get_cursor_image_reply_t>(xcb_, xcb_xfixes_get_cursor_image_reply, asked);
    if (!image) return std::nullopt;
    ShownCursor shown;
    shown.serial = image->cursor_serial;
    shown.picture.width = image->width;
    shown.picture.height = image->height;
    shown.picture.hot_x = image->xhot;
    shown.picture.hot_y = image->yhot;
    const std::size_t count = std::size_t{image->width} * image->height;
    if (static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(image.reply)) < count) {
      return std::nullopt;
    }
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.reply);
    shown.picture.pixels.assign(pixels, pixels + count);
    return shown;
  }

  // One stamp of the clock window, made first when there is none; nothing when the window was
  // found gone or the deadline passed.
  std::optional<std::uint32_t> clock_stamp(std::chrono::steady_clock::time_point deadline) {
    if (clock_window_ == 0) {
      XSetWindowAttributes attributes{};
      attributes.event_mask = PropertyChangeMask | StructureNotifyMask;
      clock_window_ = XCreateWindow(display_, root_, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                    CWEventMask, &attributes);
      if (clock_atom_ == 0) clock_atom_ = XInternAtom(display_, "_QUELBY_CLOCK", False);
    }
    const unsigned long asked = NextRequest(display_);
    XChangeProperty(display_, clock_window_, clock_atom_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XFlush(display_);
    struct Wanted {
      Window window;
      Atom atom;
      unsigned long asked;
    } wanted{clock_window_, clock_atom_, asked};
    // The change this read asked for, not an older one another program made: the server numbers
    // an event with the last request of this connection it had read.
    const auto is_stamp = [](Display*, XEvent* event, XPointer arg) -> Bool {
      const auto* w = reinterpret_cast<const Wanted*>(arg);
      // Another program may send a change of the property, stamped as it likes: the server's own only.
      return event->type == PropertyNotify && !event->xany.send_event && event->xproperty.window == w->window &&
             event->xproperty.atom == w->atom && event->xproperty.serial >= w->asked;
    };
    const auto is_gone = [](Display*, XEvent* event, XPointer arg) -> Bool {
      const auto* w = reinterpret_cast<const Wanted*>(arg);
      return event->type == DestroyNotify && !event->xany.send_event && event->xdestroywindow.window == w->window;
    };
    for (;;) {
      XEventsQueued(display_, QueuedAfterReading);
      XEvent event{};
      if (XCheckIfEvent(display_, &event, is_stamp, reinterpret_cast<XPointer>(&wanted))) {
        return static_cast<std::uint32_t>(event.xproperty.time);
      }
      if (XCheckIfEvent(display_, &event, is_gone, reinterpret_cast<XPointer>(&wanted))) return std::nullopt;
      if (g_own_refused_serial == asked) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
    }
  }

  // Leaves the clock window to be made anew; destroyed too, in case it is still there.
  void forget_clock_window() {
    XSelectInput(display_, clock_window_, NoEventMask);
    XDestroyWindow(display_, clock_window_);
    clock_window_ = 0;
  }

  // When no stamp came in time: the last stamp read, moved on by the time this machine counted
  // since. The two clocks count milliseconds alike, so this is the server's time but for their
  // drift since that read; before any stamp it is this machine's own monotonic count, which is
  // the server's clock where the server runs on this machine.
  std::uint32_t estimated_server_time() const {
    const auto now = std::chrono::steady_clock::now();
    if (!last_stamp_) {
      return static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    }
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_stamp_->second).count();
    return last_stamp_->first + static_cast<std::uint32_t>(since);
  }

  // The server's clock asked among other questions; the answer, or the clock asked alone when
  // the server has no counter.
  unsigned int ask_own_clock() {
    return server_time_ != 0 ? ask_server_clock(xcb_, static_cast<std::uint32_t>(server_time_)) : 0;
  }
  std::uint32_t own_clock_answer(unsigned int asked) {
    if (auto at = server_clock_answer(xcb_, asked)) {
      // Kept with its question's number: drawing reported before the server handled the question
      // was drawn no later than this.
      keep_clock_answer(asked, *at);
      return *at;
    }
    return now_ms();
  }

  // A question of the clock sent with the questions of a round trip made anyway (one more request,
  // no more waiting), its answer kept for the drawing reports. A prompt behind with its events
  // (a loaded machine, another program's hundreds of windows to look at) thereby stamps drawing
  // with the first of its round trips the server handled after it, rather than with the clock it
  // would ask only once it got to the report, as late as it is behind.
  class ClockMark {
   public:
    explicit ClockMark(X11Desktop& desktop) : desktop_(desktop), asked_(desktop.ask_own_clock()) {}
    ClockMark(const ClockMark&) = delete;
    ClockMark& operator=(const ClockMark&) = delete;
    // Its answer came before those of the questions sent after it, so taking it waits for nothing.
    ~ClockMark() {
      if (asked_ != 0) (void)desktop_.own_clock_answer(asked_);
    }

   private:
    X11Desktop& desktop_;
    unsigned int asked_;
  };

  // Appends the children of parent (its answer) stacked above child, nearest first, up to
  // max_count in all.
  static void siblings_above(const Answer<xcb_query_tree_reply_t>& parent, Window child, std::size_t max_count,
                             std::vector<DesktopWindow>& above) {
    // Children come bottom first.
    const xcb_window_t* children = xcb_query_tree_children(parent.reply);
    const xcb_window_t* end = children + xcb_query_tree_children_length(parent.reply);
    const xcb_window_t* own = std::find(children, end, static_cast<xcb_window_t>(child));
    if (own != end) {
      for (const auto* it = own + 1; it != end && above.size() < max_count; ++it) above.push_back(*it);
    }
  }

  std::expected<void, std::string> open_input_extension() {
    int event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) {
      xi_opcode_ = -1;
      return std::unexpected("the display has no input extension");
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(display_, &major, &minor) != Success || major < 2) {
      return std::unexpected("the display's input extension is older than version 2");
    }
    return {};
  }

  std::expected<void, std::string> open_fixes() {
    if (fixes_event_ >= 0) return {};
    int event = 0, error = 0;
    if (!XFixesQueryExtension(display_, &event, &error)) return std::unexpected("the display has no XFixes");
    int major = 4, minor = 0;
    if (!XFixesQueryVersion(display_, &major, &minor) || major < 2) {
      return std::unexpected("the display's XFixes is older than version 2");
    }
    fixes_event_ = event;
    return {};
  }

  // Drawing reported on one of the two damage objects, a report a rectangle drawn: told when it
  // lay over the watched window, with the answer of the first question of the clock that the
  // server handled after it (a report names the last question of this connection the server had
  // handled when it made it). Neither the report's own stamp (the server's clock as last read,
  // from before a hold of the server, say) nor the time it is handled at is such a time: a
  // program behind with its events would take drawing done long before a press for drawing just
  // before it.
  void handle_damage(const XDamageNotifyEvent& notice) {
    const bool of_window = notice.damage == window_damage_;
    if (!of_window && notice.damage != root_damage_) return;
    // Each drawing is reported by itself; the area the object gathers is emptied now and then
    // only so that it does not grow.
    if (!notice.more) XDamageSubtract(display_, notice.damage, 0, 0);
    if (!of_window) {
      // The window's place, asked once for the reports handled in one turn.
      if (!drawn_window_place_) drawn_window_place_ = facts_of(drawn_window_).rect;
      const ScreenRect drawn{notice.area.x, notice.area.y, notice.area.x + notice.area.width,
                             notice.area.y + notice.area.height};
      // A window whose place cannot be told is drawn over by any drawing.
      if (*drawn_window_place_ && overlap_area(drawn, **drawn_window_place_) == 0) return;
    }
    // Reports bounded by the same answer are one burst of drawing (a compositing manager showing
    // a frame, say), told once, as one report of it was before each drawing was reported alone.
    const std::uint32_t time = clock_after(notice.serial);
    if (told_drawn_this_turn_ == time) return;
    told_drawn_this_turn_ = time;
    if (on_drawn_) on_drawn_(time);
  }

  // The earliest answer of the clock to a question the server handled after the request numbered
  // serial; the clock asked now when none is kept (its answer then kept for the reports after).
  std::uint32_t clock_after(unsigned long serial) {
    // Reports come in the order the server made them, so a later one names this question or a
    // later one: answers to questions handled before it serve none of them.
    const auto asked = static_cast<std::uint32_t>(serial);
    while (!clock_answers_.empty() && !sequence_before(asked, clock_answers_.front().first)) clock_answers_.pop_front();
    // The server handles questions in order and its clock does not go back: the first question
    // after the report has the earliest answer.
    return !clock_answers_.empty() ? clock_answers_.front().second : own_clock_answer(ask_own_clock());
  }

  // Sequence numbers compared by their difference on their circle.
  static bool sequence_before(std::uint32_t a, std::uint32_t b) { return b - a - 1u < 0x80000000u; }

  // Kept in the order of the questions (one asked around another's round trip is answered in
  // between); past the bound the oldest go, whose reports a prompt that far behind then stamps
  // with a later answer, never an earlier one.
  void keep_clock_answer(std::uint32_t asked, std::uint32_t time) {
    auto at = clock_answers_.end();
    while (at != clock_answers_.begin() && sequence_before(asked, std::prev(at)->first)) --at;
    clock_answers_.insert(at, {asked, time});
    if (clock_answers_.size() > most_clock_answers_kept) clock_answers_.pop_front();
  }

  // The raw events of the root window: the buttons, keys and moves of every device, as watched.
  // They come from the devices themselves, not from the pointer and keyboard they drive: a grab of
  // one device, or of every device, takes that device from its pointer for as long as it lasts,
  // and the pointer then tells nothing of its presses or moves.
  bool select_raw_events() {
    unsigned char device_bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (raw_motion_) XISetMask(device_bits, XI_RawMotion);
    if (raw_buttons_) {
      XISetMask(device_bits, XI_RawButtonPress);
      XISetMask(device_bits, XI_RawButtonRelease);
    }
    if (raw_keys_) XISetMask(device_bits, XI_RawKeyPress);
    XISetMask(device_bits, XI_HierarchyChanged);
    XIEventMask mask{XIAllDevices, sizeof device_bits, device_bits};
    return XISelectEvents(display_, root_, &mask, 1) == Success;
  }

  // Whether the device is attached to a pointer other than the one this connection's pointer
  // queries follow. Any client may make a second pointer and move a mouse onto it; the place read
  // for that mouse's press would then be another pointer's. A device floating free (a grab of the
  // device itself takes it from its pointer for the grab's length) drives none.
  // The two questions are sent with others and answered after them.
  struct PointerOfDeviceQuestion {
    xcb_input_xi_get_client_pointer_cookie_t followed;
    xcb_input_xi_query_device_cookie_t device;
  };
  PointerOfDeviceQuestion ask_pointer_of_device(int device) {
    return {xcb_input_xi_get_client_pointer(xcb_, XCB_NONE),
            xcb_input_xi_query_device(xcb_, static_cast<xcb_input_device_id_t>(device))};
  }
  bool drives_other_pointer(const PointerOfDeviceQuestion& asked) {
    auto followed = take<xcb_input_xi_get_client_pointer_reply_t>(xcb_, xcb_input_xi_get_client_pointer_reply,
                                                                  asked.followed);
    auto info = take<xcb_input_xi_query_device_reply_t>(xcb_, xcb_input_xi_query_device_reply, asked.device);
    if (!followed || !followed->set || !info || info->num_infos != 1) return false;
    const auto devices = xcb_input_xi_query_device_infos_iterator(info.reply);
    if (devices.rem < 1) return false;
    return devices.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && devices.data->attachment != followed->deviceid;
  }

  // A device's own raw event, not the copy its pointer or keyboard passes on after it (which
  // would tell the same press twice).
  static bool from_device_itself(const XIRawEvent& raw) { return raw.deviceid == raw.sourceid; }

  // The server marks the devices through which XTEST input enters; input from them is injected.
  void load_injecting_devices() {
    injecting_.clear();
    masters_.clear();
    Atom xtest_property = XInternAtom(display_, "XTEST Device", True);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices != nullptr && i < count; ++i) {
      bool injecting = devices[i].name != nullptr && std::strstr(devices[i].name, "XTEST") != nullptr;
      if (!injecting && xtest_property != 0) {
        int property_count = 0;
        if (Atom* properties = XIListProperties(display_, devices[i].deviceid, &property_count)) {
          injecting = std::find(properties, properties + property_count, xtest_property) != properties + property_count;
          XFree(properties);
        }
      }
      injecting_[devices[i].deviceid] = injecting;
      masters_[devices[i].deviceid] = devices[i].use == XIMasterPointer || devices[i].use == XIMasterKeyboard;
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
  }

  // A pointer or keyboard that devices drive, as opposed to a device. One the server no longer
  // lists counts as a pointer: its event is never taken for a device's own.
  bool is_master(int device) {
    if (!masters_.contains(device)) load_injecting_devices();
    auto it = masters_.find(device);
    return it == masters_.end() || it->second;
  }

  bool is_injected(int device) {
    if (!injecting_.contains(device)) load_injecting_devices();
    auto it = injecting_.find(device);
    // A source the server no longer lists cannot be shown to be physical.
    return it == injecting_.end() || it->second;
  }

  void handle(XEvent& event) {
    // Any client may send any event but the input extension's to a window of another's (XSendEvent),
    // an extension's notice too; the server marks each so sent. A notice tells what the server did
    // (drew, reshaped, changed the cursor, mapped or moved a window) only when the server sent it:
    // one another program sent tells nothing, and acting on it would void a person's click for that
    // program's word, or have the prompt look at the screen again for every one it sends.
    if (event.xany.send_event) return;
    if (damage_event_ >= 0 && event.type == damage_event_ + XDamageNotify) {
      return handle_damage(*reinterpret_cast<const XDamageNotifyEvent*>(&event));
    }
    if (shape_event_ >= 0 && event.type == shape_event_ + ShapeNotify) {
      const auto& notice = *reinterpret_cast<const XShapeEvent*>(&event);
      if (notice.window == shaped_window_ && on_shape_) {
        on_shape_(static_cast<std::uint32_t>(notice.time), notice.shaped != 0);
      }
      return;
    }
    if (fixes_event_ >= 0 && event.type == fixes_event_ + XFixesCursorNotify) {
      const auto& notice = *reinterpret_cast<const XFixesCursorNotifyEvent*>(&event);
      if (on_cursor_) on_cursor_(static_cast<std::uint32_t>(notice.timestamp), notice.cursor_serial);
      return;
    }
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
      if (!XGetEventData(display_, &event.xcookie)) return;
      int type = event.xcookie.evtype;
      std::optional<ButtonEvent> button;
      std::optional<PointerMove> move;
      std::optional<DeviceKey> key;
      std::optional<xcb_query_pointer_cookie_t> pointer;
      if (type == XI_RawKeyPress) {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        if (from_device_itself(*raw) && !is_injected(raw->sourceid)) {
          const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), 0, 0);
          key = DeviceKey{static_cast<std::uint32_t>(raw->time), sym == XK_Escape};
        }
      } else if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        if (raw->detail == Button1 && from_device_itself(*raw)) {
          // Raw events carry no position; the pointer is read as soon as the event is handled, asked
          // together with which pointer the device drives.
          const auto device = ask_pointer_of_device(raw->sourceid);
          pointer = xcb_query_pointer(xcb_, static_cast<xcb_window_t>(root_));
          button = ButtonEvent{type == XI_RawButtonPress ? ButtonEdge::press : ButtonEdge::release, 0, 0,
                               static_cast<std::uint32_t>(raw->time), is_injected(raw->sourceid),
                               drives_other_pointer(device)};
        }
      } else if (type == XI_RawMotion) {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        if (from_device_itself(*raw) && !is_injected(raw->sourceid)) {
          latest_device_move_[raw->sourceid] = static_cast<std::uint32_t>(raw->time);
        }
      } else if (type == XI_Motion) {
        const auto* motion = static_cast<const XIDeviceEvent*>(event.xcookie.data);
        if (motion->event == moves_window_ && on_move_ && !is_master(motion->deviceid)) {
          // A device's own move over the window: it vouches, as its raw event does, for its
          // pointer's event of the move, which the server sends after it. A warp is the pointer's
          // alone, with no device's event.
          if (!motion->send_event && motion->deviceid == motion->sourceid && !is_injected(motion->sourceid)) {
            latest_device_move_[motion->sourceid] = static_cast<std::uint32_t>(motion->time);
          }
        } else if (motion->event == moves_window_ && on_move_) {
          // The server stamps a move's raw event and its event for the window apart now and then:
          // a tick on an idle machine, several milliseconds on a loaded one. The raw event vouches
          // for the next window event of its source within device_move_lag_ms, once. A warp has
          // no raw event; one made that soon after a device's move elsewhere would pass.
          const auto time = static_cast<std::uint32_t>(motion->time);
          bool by_device = false;
          if (auto raw = latest_device_move_.find(motion->sourceid);
              raw != latest_device_move_.end() && !motion->send_event && !is_injected(motion->sourceid)) {
            by_device = time - raw->second <= device_move_lag_ms;
            latest_device_move_.erase(raw);
          }
          move = PointerMove{time, by_device};
        }
      } else if (type == XI_HierarchyChanged) {
        injecting_.clear();
        masters_.clear();
      }
      XFreeEventData(display_, &event.xcookie);
      if (key && on_key_) on_key_(*key);
      if (move && on_move_) on_move_(*move);
      if (pointer) {
        auto at = take<xcb_query_pointer_reply_t>(xcb_, xcb_query_pointer_reply, *pointer);
        if (at && at->same_screen && button && on_button_) {
          button->x = at->root_x;
          button->y = at->root_y;
          button->input_window = at->child;
          button->input_at_root = at->child == XCB_WINDOW_NONE;
          button->windows_changed_since = windows_changed_in_queue();
          on_button_(*button);
        }
      }
      return;
    }
    if ((event.type == LeaveNotify || event.type == EnterNotify) && event.xcrossing.window == grabs_window_ &&
        !event.xany.send_event) {
      const XCrossingEvent& crossing = event.xcrossing;
      const bool began = crossing.type == LeaveNotify && crossing.mode == NotifyGrab;
      const bool ended = crossing.type == EnterNotify && crossing.mode == NotifyUngrab;
      if ((began || ended) && on_grab_) on_grab_(static_cast<std::uint32_t>(crossing.time), began);
      return;
    }
    if (is_watched_change(event)) {
      if (on_window_change_) on_window_change_();
    }
    // The watched window's own events come to this connection as well; the notices are about the
    // top-level windows, told through the root window.
    if (event_window(event) != root_) return;
    switch (event.type) {
      case MapNotify: notify(WindowNotice::shown); break;
      case CirculateNotify: notify(WindowNotice::reordered); break;
      case ConfigureNotify: {
        // A change of the sibling below a window is a restack; the first sight of a window is not.
        auto known = above_.find(event.xconfigure.window);
        bool restacked = known != above_.end() && known->second != event.xconfigure.above;
        above_[event.xconfigure.window] = event.xconfigure.above;
        notify(restacked ? WindowNotice::reordered : WindowNotice::moved);
        break;
      }
      case DestroyNotify: above_.erase(event.xdestroywindow.window); break;
      default: break;
    }
  }

  struct Place {
    int x = 0, y = 0, width = 0, height = 0, border = 0;
    bool mapped = false;
    friend bool operator==(const Place&, const Place&) = default;
  };

  // Whether the events queued behind the one being handled (everything the server sent before
  // the answer just taken, and perhaps a little after it) tell of a top-level window mapped,
  // unmapped, moved, restacked, reparented or destroyed. The queue is read, not taken from: each
  // event is still handled in its turn.
  bool windows_changed_in_queue() {
    XEventsQueued(display_, QueuedAfterReading);
    struct Seen {
      Window root;
      bool changed = false;
    } seen{root_};
    XEvent unused{};
    XCheckIfEvent(
        display_, &unused,
        [](Display*, XEvent* event, XPointer arg) -> Bool {
          auto* s = reinterpret_cast<Seen*>(arg);
          switch (event->type) {
            case MapNotify:
            case UnmapNotify:
            case ConfigureNotify:
            case CirculateNotify:
            case DestroyNotify:
            case ReparentNotify:
              if (!event->xany.send_event && event_window(*event) == s->root) s->changed = true;
              break;
            default: break;
          }
          return False;
        },
        reinterpret_cast<XPointer>(&seen));
    return seen.changed;
  }

  // The window an event was reported to (the root for a child's structure events).
  static Window event_window(const XEvent& event) {
    switch (event.type) {
      case MapNotify: return event.xmap.event;
      case UnmapNotify: return event.xunmap.event;
      case ConfigureNotify: return event.xconfigure.event;
      case CirculateNotify: return event.xcirculate.event;
      case DestroyNotify: return event.xdestroywindow.event;
      case ReparentNotify: return event.xreparent.event;
      default: return event.xany.window;
    }
  }

  // The watched window and the top-level window that holds it, with their places now.
  void remember_watched_places() {
    places_.clear();
    if (watched_ == 0) return;
    watched_top_ = static_cast<Window>(top_level_of(watched_));
    for (Window w : {watched_, watched_top_}) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(display_, w, &a) != 0) {
        places_[w] = Place{a.x, a.y, a.width, a.height, a.border_width, a.map_state != IsUnmapped};
      }
    }
  }

  // True when the event tells of a change of the watched window's place or visibility. Each change
  // can arrive twice (to the window and to its parent); the second one finds the place known.
  bool is_watched_change(const XEvent& event) {
    // A sent event tells nothing about the server's windows (window managers send configure
    // events in other coordinates).
    if (watched_ == 0 || event.xany.send_event) return false;
    Window about = 0;
    std::optional<Place> place;
    switch (event.type) {
      case ConfigureNotify: {
        const auto& c = event.xconfigure;
        about = c.window;
        Place known = places_.contains(about) ? places_[about] : Place{};
        place = Place{c.x, c.y, c.width, c.height, c.border_width, known.mapped};
        break;
      }
      case MapNotify:
      case UnmapNotify: {
        about = event.type == MapNotify ? event.xmap.window : event.xunmap.window;
        Place known = places_.contains(about) ? places_[about] : Place{};
        known.mapped = event.type == MapNotify;
        place = known;
        break;
      }
      case ReparentNotify:
        if (event.xreparent.window != watched_) return false;
        // Into a frame or out of one: the window's top level is another one now.
        remember_watched_places();
        return true;
      default: return false;
    }
    if (about != watched_ && about != watched_top_) return false;
    auto known = places_.find(about);
    if (known != places_.end() && known->second == *place) return false;
    places_[about] = *place;
    return true;
  }

  void notify(WindowNotice kind) {
    if (auto it = notices_.find(kind); it != notices_.end() && it->second) it->second(kind);
  }

  Display* display_;
  xcb_connection_t* xcb_;  // the library's own connection, for questions sent together
  Window root_;
  X11DesktopLimits limits_;
  bool randr_present_ = false;
  bool fixes_present_ = false;
  std::optional<bool> shape_present_;  // the server has the SHAPE extension; none: not asked yet
  xcb_atom_t workarea_atom_ = 0;
  xcb_atom_t current_desktop_atom_ = 0;
  XSyncCounter server_time_ = 0;
  std::unique_ptr<ServerHoldWatch> hold_watch_;
  std::function<void(std::uint32_t, std::uint32_t)> on_hold_;
  Window clock_window_ = 0;  // made only on a server without the counter
  Atom clock_atom_ = 0;
  // The clock window's last stamp and when this machine read it.
  std::optional<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> last_stamp_;
  // A read of the clock waits limits_.clock_stamp at most for the server's stamp; a window found
  // gone is made anew, this many windows a read at most.
  static constexpr int most_clock_windows_a_read = 2;
  int xi_opcode_ = -1;
  int damage_event_ = -1;
  int fixes_event_ = -1;
  int shape_event_ = -1;
  Window shaped_window_ = 0;
  std::function<void(std::uint32_t, bool)> on_shape_;
  Damage root_damage_ = 0;
  Damage window_damage_ = 0;
  Window drawn_window_ = 0;
  // The watched window's place for the drawing reports of one turn of dispatch (none inside: its
  // place could not be told).
  std::optional<std::optional<ScreenRect>> drawn_window_place_;
  // The time last told of drawing in this turn of dispatch.
  std::optional<std::uint32_t> told_drawn_this_turn_;
  // The clock's latest answers, each with its question's sequence number.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> clock_answers_;
  // Enough for the round trips a prompt far behind makes before it gets to a report (thousands
  // while another program maps hundreds of windows at once), at 8 bytes each.
  static constexpr std::size_t most_clock_answers_kept = 65536;
  std::function<void(std::uint32_t)> on_drawn_;
  std::function<void(std::uint32_t, std::uint64_t)> on_cursor_;
  std::function<void(const DeviceKey&)> on_key_;
  bool raw_keys_ = false;
  bool root_selected_ = false;
  std::function<void(const ButtonEvent&)> on_button_;
  std::function<void(const PointerMove&)> on_move_;
  Window moves_window_ = 0;
  bool raw_buttons_ = false;
  bool raw_motion_ = false;
  // The server time of each physical device's latest raw move not yet matched with the window's
  // own event of it.
  std::map<int, std::uint32_t> latest_device_move_;
  std::function<void()> on_window_change_;
  Window watched_ = 0;
  Window cover_copy_ = 0;  // the copy of the prompt's face shown inside another program's cover
  // The window whose pointer grabs are watched, and the watch.
  Window grabs_window_ = 0;
  std::function<void(std::uint32_t, bool)> on_grab_;
  Window watched_top_ = 0;
  std::unordered_map<Window, Place> places_;
  std::map<WindowNotice, std::function<void(WindowNotice)>> notices_;
  std::unordered_map<int, bool> injecting_;
  std::unordered_map<int, bool> masters_;
  std::unordered_map<Window, Window> above_;
};

}  // namespace

std::expected<std::unique_ptr<X11DesktopWindows>, std::string> open_x11_desktop(X11DesktopLimits limits) {
  if (g_own_display != nullptr) return std::unexpected("the desktop is already open in this process");
  // The display's name is read once, under the environment's lock, and that name is both checked
  // and opened: Xlib left to read DISPLAY itself reads the table unlocked, and could open another
  // display than the one whose server was checked.
  const auto named = environment_value("DISPLAY");
  if (!named || named->empty()) return std::unexpected("cannot open the X display: no display is named");
  Display* display = nullptr;
  {
    auto lock = x11_opening_lock();
    // Xlib sends its handshake, with this account's cookie, to whoever holds the display's name.
    if (!x11_display_is_own(named->c_str())) return std::unexpected("the X display's server belongs to another account");
    // Xlib reads variables of its own as it opens a display (the authority file's, its buffer size,
    // its keyboard extension's), with getenv, so the environment is held unchanged meanwhile. The
    // connect is bounded by the check above; the handshake's wait is bounded by the program's own
    // bound on its display (a prompt ends once the display leaves a question unanswered).
    with_environment_unchanged([&] { display = XOpenDisplay(named->c_str()); });
  }
  if (display == nullptr) return std::unexpected("cannot open the X display");
  return std::make_unique<X11Desktop>(display, limits);
}

}  // namespace quelby::platform
