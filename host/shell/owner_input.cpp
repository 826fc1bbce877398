#include "host/shell/owner_input.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib's macros come with gdkx.h: this file keeps them away from the shell's own names.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>

#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/x11_connection.hpp"
#include "platform/x11_reply_bound.hpp"

namespace quelby::shell {

namespace {

constexpr const char* test_device_mark = "XTEST Device";

// What the server says of a press's device. A refused connection, and one the server closed before
// it answered (another program killed the shell's client, or the server is going), are told apart:
// the press is no owner's then too, but the owner is told why rather than seeing the choice vanish.
enum class DeviceAnswer { test_device, owners_device, connection_refused, connection_closed };

// Whether the server lists `device` with the mark it gives each device through which XTEST input
// enters; a test device too when it lists no such device (one it no longer has cannot be shown to
// be one of its own).
DeviceAnswer marked_as_test_device(const platform::X11Opening& opening, int device) {
  xcb_connection_t* c = platform::connect_x11(opening, nullptr);
  bool marked = true;
  // Another program may have taken every connection the server allows.
  const bool refused = c == nullptr || xcb_connection_has_error(c) != 0;
  if (!refused) {
    const auto atom_cookie = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(test_device_mark)),
                                             test_device_mark);
    const auto list_cookie = xcb_input_xi_list_properties(c, static_cast<xcb_input_device_id_t>(device));
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, atom_cookie, nullptr);
    xcb_input_xi_list_properties_reply_t* listed = xcb_input_xi_list_properties_reply(c, list_cookie, nullptr);
    if (atom != nullptr && listed != nullptr) {
      const xcb_atom_t* properties = xcb_input_xi_list_properties_properties(listed);
      const int count = xcb_input_xi_list_properties_properties_length(listed);
      // No device was ever marked when the server knows no such name.
      marked = atom->atom != XCB_ATOM_NONE && std::find(properties, properties + count, atom->atom) != properties + count;
    }
    std::free(atom);
    std::free(listed);
  }
  // A connection that broke while it asked answered nothing about the device.
  const bool closed = !refused && xcb_connection_has_error(c) != 0;
  if (c != nullptr) xcb_disconnect(c);
  if (refused) return DeviceAnswer::connection_refused;
  if (closed) return DeviceAnswer::connection_closed;
  return marked ? DeviceAnswer::test_device : DeviceAnswer::owners_device;
}

// Why the display told nothing about a press's device, in the words standard error says; none when
// it told.
const char* why_not_answered(DeviceAnswer answer) {
  switch (answer) {
    case DeviceAnswer::connection_refused:
      return "the X display refused the shell a connection of its own to ask about the press's device (another "
             "program may hold every connection the display allows)";
    case DeviceAnswer::connection_closed:
      return "the X display closed the shell's connection of its own before it said what made the press (another "
             "program may have killed that connection, or the display is ending)";
    case DeviceAnswer::test_device:
    case DeviceAnswer::owners_device:
      break;
  }
  return nullptr;
}

// One question of the display about a device at a time: its connection and its answer are its
// own thread's, and the toolkit's thread waits for the answer for at most the bound. A question the
// server has not answered meanwhile (another program holds the display) is left to its thread,
// which ends once the server answers; no other is asked until then, so that a held display gathers
// no crowd of threads.
struct DeviceQuestion {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<DeviceAnswer> marked;
};
std::mutex standing_mutex;
std::shared_ptr<DeviceQuestion> standing;
std::atomic<std::uint64_t> unanswered{0};
std::function<void(const GdkEvent*)> before_question;

// The latest event counted as no owner's because the display did not answer in time.
struct Voided {
  GdkEventType type;
  std::uint32_t time;
  GdkDevice* device;
  bool operator==(const Voided&) const = default;
};
std::optional<Voided> last_voided;

// Nothing when the display answered nothing within the bound. A question of an earlier press still
// unanswered is waited for within the same bound before this one is asked, so that a press is never
// said unanswered for longer than the display was really waited for.
std::optional<DeviceAnswer> ask_whether_test_device(std::string display, int device) {
  const auto deadline = std::chrono::steady_clock::now() + platform::x11_reply_limit;
  std::shared_ptr<DeviceQuestion> question;
  {
    std::lock_guard lock(standing_mutex);
    if (standing != nullptr) {
      std::unique_lock answer_lock(standing->mutex);
      const std::shared_ptr<DeviceQuestion> earlier = standing;
      if (!earlier->answered.wait_until(answer_lock, deadline, [&] { return earlier->marked.has_value(); }))
        return std::nullopt;
    }
    standing = question = std::make_shared<DeviceQuestion>();
  }
  std::thread([question, display = std::move(display), device] {
    // The opening is prepared here, not on the toolkit's thread: it takes the lock every opening
    // of the process shares, which an opening stuck at a held display keeps.
    const DeviceAnswer marked = marked_as_test_device(platform::prepare_x11_opening(display.c_str()), device);
    std::lock_guard lock(question->mutex);
    question->marked = marked;
    question->answered.notify_all();
  }).detach();
  std::unique_lock lock(question->mutex);
  if (!question->answered.wait_until(lock, deadline, [&] { return question->marked.has_value(); }))
    return std::nullopt;
  return question->marked;
}

// The server marks each device through which XTEST input enters with a property (and names it
// "... XTEST pointer" or "... XTEST keyboard"). Nothing when the display did not say in time.
std::optional<DeviceAnswer> is_test_extension_device(GdkDevice* device) {
  const char* name = gdk_device_get_name(device);
  if (name == nullptr || std::strstr(name, "XTEST") != nullptr) return DeviceAnswer::test_device;
  GdkDisplay* display = gdk_device_get_display(device);
  if (!GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_DEVICE_XI2(device)) return DeviceAnswer::test_device;
  const char* display_name = gdk_display_get_name(display);
  return ask_whether_test_device(display_name != nullptr ? display_name : "", gdk_x11_device_get_id(device));
}

}  // namespace

bool is_owner_device_input(const GdkEvent* event) {
  if (event == nullptr || event->any.send_event) return false;
  // The device that made the event; without one the toolkit gives the master device, which
  // stands for every device at once and so proves nothing.
  GdkDevice* source = gdk_event_get_source_device(event);
  if (source == nullptr || gdk_device_get_device_type(source) == GDK_DEVICE_TYPE_MASTER) return false;
  // The toolkit hands one event to several handlers (the popup's window, then its list): one the
  // display did not answer for stays no owner's in each, however the display answers later.
  const Voided key{gdk_event_get_event_type(event), gdk_event_get_time(event), source};
  if (last_voided && *last_voided == key) return false;
  if (before_question) before_question(event);
  const auto test_device = is_test_extension_device(source);
  if (!test_device) {
    last_voided = key;
    ++unanswered;
    std::fprintf(stderr,
                 "quelby_host: a press was not counted as the owner's: another program held the X display (the X "
                 "display answered nothing for %lld s)\n",
                 static_cast<long long>(platform::x11_reply_limit.count() / 1000));
    return false;
  }
  if (const char* why = why_not_answered(*test_device)) {
    last_voided = key;
    std::fprintf(stderr, "quelby_host: a press was not counted as the owner's: %s\n", why);
    return false;
  }
  return *test_device == DeviceAnswer::owners_device;
}

std::uint64_t owner_presses_unanswered() { return unanswered.load(); }

void set_before_device_question(std::function<void(const GdkEvent*)> hook) { before_question = std::move(hook); }

InputHeld input_held_by_another_program(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return {};
  GdkDisplay* display = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  // The whole devices are asked for at a time after this one, so the question neither takes a
  // grab nor changes one the shell holds itself (a button held down over its own window, a menu).
  // Read where no other program hears it when the display can (see server_time_unheard).
  const auto unheard = platform::server_time_unheard(x);
  const std::uint32_t now = unheard ? *unheard : gdk_x11_get_server_time(window);
  gdk_x11_display_error_trap_push(display);
  // A mouse or keyboard of the window system's own grabbed alone (it floats meanwhile) is held too,
  // and so is the button by another program's grab on the dialog's own window, which takes every
  // press made over it.
  InputHeld held = platform::input_held_elsewhere(
      x, DefaultRootWindow(x), now,
      {.pointer = true, .keyboard = true, .set_up_beforehand = true, .also_on = gdk_x11_window_get_xid(window)});
  gdk_x11_display_error_trap_pop_ignored(display);
  return held;
}

bool covered_by_another_window(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display);
  bool covered = false;
  // The dialog as the root window holds it: inside a window manager's frame, the frame.
  Window top = gdk_x11_window_get_xid(window);
  Window its_root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  while (XQueryTree(x, top, &its_root, &parent, &children, &count) != 0) {
    if (children != nullptr) XFree(children);
    children = nullptr;
    if (parent == root || parent == 0) break;
    top = parent;
  }
  XWindowAttributes own{};
  if (parent == root && XGetWindowAttributes(x, top, &own) != 0 &&
      XQueryTree(x, root, &its_root, &parent, &children, &count) != 0) {
    const int left = own.x, top_edge = own.y;
    const int right = own.x + own.width + 2 * own.border_width, bottom = own.y + own.height + 2 * own.border_width;
    bool above = false;
    for (unsigned int i = 0; i < count && !covered; ++i) {
      if (children[i] == top) {
        above = true;
        continue;
      }
      XWindowAttributes other{};
      if (!above || XGetWindowAttributes(x, children[i], &other) == 0) continue;
      if (other.map_state != IsViewable || other.c_class != InputOutput) continue;
      const int other_right = other.x + other.width + 2 * other.border_width;
      const int other_bottom = other.y + other.height + 2 * other.border_width;
      covered = other.x < right && left < other_right && other.y < bottom && top_edge < other_bottom;
    }
    if (children != nullptr) XFree(children);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return covered;
}

namespace {

GdkFilterReturn drawing_over_filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  return static_cast<DrawingOverWatch*>(data)->take(native) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

DrawingOverWatch::DrawingOverWatch(GdkWindow* window, void (*on_drawn)(void*), void* data)
    : on_drawn_(on_drawn), data_(data) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  display_ = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(display_);
  int error = 0;
  int major = 1, minor = 1;
  if (!XDamageQueryExtension(x, &damage_event_, &error) || !XDamageQueryVersion(x, &major, &minor)) return;
  // Every drawing that reaches the screen damages the root window where it lands, each box of it
  // told as it comes: another program's drawing through the root over every window too.
  gdk_x11_display_error_trap_push(display_);
  const Damage damage = XDamageCreate(x, DefaultRootWindow(x), XDamageReportRawRectangles);
  XSync(x, False);
  if (gdk_x11_display_error_trap_pop(display_) != 0) return;
  damage_ = damage;
  gdk_window_add_filter(nullptr, drawing_over_filter, this);
}

DrawingOverWatch::~DrawingOverWatch() {
  if (damage_ == 0) return;
  gdk_window_remove_filter(nullptr, drawing_over_filter, this);
  gdk_x11_display_error_trap_push(display_);
  XDamageDestroy(gdk_x11_display_get_xdisplay(display_), static_cast<Damage>(damage_));
  gdk_x11_display_error_trap_pop_ignored(display_);
}

void DrawingOverWatch::set_place(int x, int y, int width, int height) {
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
}

void DrawingOverWatch::begin_own_paint() {
  if (damage_ == 0) return;
  spans_[next_span_] = Span{NextRequest(gdk_x11_display_get_xdisplay(display_)), 0};
  painting_ = true;
}

void DrawingOverWatch::end_own_paint() {
  if (damage_ == 0 || !painting_) return;
  spans_[next_span_].last = NextRequest(gdk_x11_display_get_xdisplay(display_)) - 1;
  painting_ = false;
  next_span_ = (next_span_ + 1) % std::size(spans_);
}

// The server stamps each report with the number of the shell's latest request it had carried out:
// drawing reported while it carried out a frame's requests is the shell's own.
bool DrawingOverWatch::is_own(unsigned long serial) const {
  if (painting_ && serial >= spans_[next_span_].first) return true;
  return std::any_of(std::begin(spans_), std::end(spans_), [serial](const Span& span) {
    return span.last >= span.first && span.first != 0 && serial >= span.first && serial <= span.last;
  });
}

bool DrawingOverWatch::take(const void* native) {
  const auto& event = *static_cast<const XEvent*>(native);
  // Any client may send the shell a drawing notice of its own making (XSendEvent), naming the
  // watch's damage object, whose id follows the shell's others: it is not the server's word, and
  // taken for it would disarm the confirmation whenever that client liked.
  if (damage_ == 0 || event.xany.send_event || event.type != damage_event_ + XDamageNotify) return false;
  const auto& notice = *reinterpret_cast<const XDamageNotifyEvent*>(&event);
  if (notice.damage != static_cast<Damage>(damage_)) return false;
  const XRectangle& box = notice.area;
  const bool over = width_ > 0 && height_ > 0 && box.x < x_ + width_ && x_ < box.x + box.width &&
                    box.y < y_ + height_ && y_ < box.y + box.height;
  if (over && !is_own(notice.serial) && on_drawn_ != nullptr) on_drawn_(data_);
  return true;
}

}  // namespace quelby::shell
