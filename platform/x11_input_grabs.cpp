#include "platform/x11_input_grabs.hpp"
#include "platform/pause.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/sync.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace quelby::platform {

namespace {

// A grab of a button or key set up for one set of modifiers takes the press only with exactly those
// down: the person's press comes with Caps Lock or Num Lock on or off, so each of those is asked.
constexpr std::array<std::uint16_t, 4> lock_modifiers = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                         XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// The keys a question answers to: Enter and space press the focused button, Escape cancels, Tab
// moves between the buttons.
constexpr std::array<KeySym, 5> question_keys = {XK_Return, XK_KP_Enter, XK_space, XK_Escape, XK_Tab};

// One grab set up beforehand that is asked for: the left button, or a key, with one set of
// modifiers through the core requests, or with every set of `lock_modifiers` at once through the
// input extension's. The server keeps the two kinds apart: a grab of one kind is never refused for
// one of the other, so each is asked in both.
struct SetUpGrab {
  bool button;
  std::uint16_t modifiers;
  xcb_keycode_t key;
  bool extension = false;
  // Through the extension for every device, the mice and keyboards themselves among them, with a
  // set of modifiers no press comes with meanwhile (see ask_for_every_device); else on each master
  // device.
  bool every_device = false;
  // Its place among the grabs one question asks, the same at each question of a connection.
  std::size_t place = 0;
  // The window it is asked on: none for the root window.
  xcb_window_t on = XCB_NONE;
};

// How each grab was asked: a core grab's refusal comes as an error, the extension's in its answers,
// one for each pointer (for the button) or keyboard (for a key) it was asked on.
struct AskedGrab {
  xcb_void_cookie_t core{};
  std::vector<xcb_input_xi_passive_grab_device_cookie_t> extension;
};

// The pointers and keyboards the cursors and the keyboard focus follow, as the server lists them
// at one asking, and the set of modifiers down then on each keyboard.
struct MasterDevices {
  std::vector<xcb_input_device_id_t> pointers;
  std::vector<xcb_input_device_id_t> keyboards;
  std::vector<std::uint32_t> down;
};

// Another program asking the same question sets up the same grabs for as long as the server takes
// to read its requests between a grab and its let-go, and is refused the same: a grab refused once
// is asked for again after these pauses, and is another program's only when refused every time.
// A grab another program holds for the person's presses stays; another question's is gone within
// the first pause unless the server stopped reading that program midway, which a busy server does
// for a few milliseconds at most.
constexpr std::array<std::chrono::milliseconds, 3> pauses_before_asking_again = {
    std::chrono::milliseconds(2), std::chrono::milliseconds(8), std::chrono::milliseconds(32)};

template <typename Reply>
struct Freed {
  Reply* reply;
  ~Freed() { std::free(reply); }
};

// Every request of the question without an answer is sent checked and its error, if any, dropped
// as it comes: an unchecked request's error would reach the caller's Xlib error handler, whose
// default ends the program, and the question's requests can fail without any fault of the caller
// (a device removed between the read of the devices and its grab, a root window gone).
void errors_dropped(xcb_connection_t* c, xcb_void_cookie_t sent) { xcb_discard_reply(c, sent.sequence); }

// The set of modifiers with the most of the eight the other way from the nearest of `down` (the
// sets down on each keyboard): with one keyboard, each of the eight the other way (all eight when
// none is down, none when all are).
std::uint32_t farthest_from(const std::vector<std::uint32_t>& down) {
  std::uint32_t farthest = 0xff;
  int most = -1;
  for (std::uint32_t set = 0x100; set-- > 0;) {
    int nearest = 8;
    for (const std::uint32_t d : down) nearest = std::min(nearest, std::popcount((set ^ d) & 0xffu));
    if (nearest > most) {
      most = nearest;
      farthest = set;
    }
  }
  return farthest;
}

// The master pointers and keyboards there are now, read at each asking: a grab through the
// extension is asked on each of them by its own id, never for "every pointer", so a device made
// after this read is never held by it, and each device it may freeze is one this asking knows to
// allow on again. None when the display has no input extension or the read fails. The modifiers
// down are read in the same turn from the pointer of this program's (for the keyboard paired with
// it); with more than one pointer, from each of them in a turn more, as each keyboard has its own.
MasterDevices master_devices_now(xcb_connection_t* c, xcb_window_t root) {
  MasterDevices devices;
  const auto listed = xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER);
  std::vector<std::uint32_t> down;
  const Freed<xcb_query_pointer_reply_t> pointer{xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)};
  if (pointer.reply != nullptr) down.push_back(pointer.reply->mask & 0xffu);
  Freed<xcb_input_xi_query_device_reply_t> answer{xcb_input_xi_query_device_reply(c, listed, nullptr)};
  if (answer.reply != nullptr) {
    for (auto device = xcb_input_xi_query_device_infos_iterator(answer.reply); device.rem > 0;
         xcb_input_xi_device_info_next(&device)) {
      if (device.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) devices.pointers.push_back(device.data->deviceid);
      if (device.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) devices.keyboards.push_back(device.data->deviceid);
    }
  }
  if (devices.pointers.size() > 1) {
    std::vector<xcb_input_xi_query_pointer_cookie_t> asked;
    for (const auto id : devices.pointers) asked.push_back(xcb_input_xi_query_pointer(c, root, id));
    // A pointer removed since the list answers with an error, which is dropped here.
    for (const auto cookie : asked) {
      const Freed<xcb_input_xi_query_pointer_reply_t> each{xcb_input_xi_query_pointer_reply(c, cookie, nullptr)};
      // From the modifiers held, latched and locked: the server answers 0 for the effective ones.
      const xcb_input_modifier_info_t* mods = each.reply == nullptr ? nullptr : &each.reply->mods;
      if (mods != nullptr) down.push_back((mods->base | mods->latched | mods->locked) & 0xffu);
    }
  }
  devices.down = std::move(down);
  return devices;
}

// Asks for `grab` through the extension on each master pointer (the button) or keyboard (a key)
// of `devices`, with every set of lock modifiers in one request, lets go of it and allows that
// device on in the two requests right after (see ask_for_grabs). Both devices' modes freeze, so
// that whichever of the pair a press starts the grab on is held until the allowing ends the grab,
// which lets both go on. A device gone since the read makes the let-go and the allowing errors,
// which the question drops (see errors_dropped).
std::vector<xcb_input_xi_passive_grab_device_cookie_t> ask_through_extension(xcb_connection_t* c, xcb_window_t root,
                                                                             const SetUpGrab& grab,
                                                                             const MasterDevices& devices) {
  const std::array<std::uint32_t, lock_modifiers.size()> modifiers = {lock_modifiers[0], lock_modifiers[1],
                                                                      lock_modifiers[2], lock_modifiers[3]};
  const std::uint32_t detail = grab.button ? std::uint32_t{XCB_BUTTON_INDEX_1} : grab.key;
  const std::uint8_t kind = grab.button ? XCB_INPUT_GRAB_TYPE_BUTTON : XCB_INPUT_GRAB_TYPE_KEYCODE;
  const std::uint32_t events = grab.button ? XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS : XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
  const auto count = static_cast<std::uint16_t>(modifiers.size());
  const xcb_window_t on = grab.on != XCB_NONE ? grab.on : root;
  std::vector<xcb_input_xi_passive_grab_device_cookie_t> asked;
  for (const xcb_input_device_id_t device : grab.button ? devices.pointers : devices.keyboards) {
    asked.push_back(xcb_input_xi_passive_grab_device(c, XCB_CURRENT_TIME, on, XCB_NONE, detail, device, count, 1,
                                                     kind, XCB_INPUT_GRAB_MODE_22_SYNC, XCB_INPUT_GRAB_MODE_22_SYNC,
                                                     0, &events, modifiers.data()));
    errors_dropped(c, xcb_input_xi_passive_ungrab_device_checked(c, on, detail, device, count, kind,
                                                                 modifiers.data()));
    errors_dropped(c, xcb_input_xi_allow_events_checked(c, XCB_CURRENT_TIME, device,
                                                        XCB_INPUT_EVENT_MODE_REPLAY_DEVICE, 0, on));
  }
  return asked;
}

// Asks for `grab` through the extension for every device, with the set of modifiers farthest from
// those down at the read of `devices` only, and lets go of it in the request right after. Another
// program's grab of the same button or key on the root window for any modifiers (as a program set
// on taking every such press asks for it), made for one mouse or keyboard alone, for a master
// device or for every device, is refused then. Asked for every device, not for each by its id: the
// server refuses a grab for one device only for a grab naming that device (or a group it is in),
// and a mouse or keyboard can be made at any moment. The grab's modes do not freeze, and it starts
// on no press the person makes meanwhile: the server takes no set but of the eight modifiers, each
// a set a press can come with, so the set asked is the one a press comes with only after each of
// the eight (the locks among them) was changed since the read, within one turn of the question
// (with several keyboards, the most of them the keyboard nearest to it would have to change).
// Were it started so, it would take that one press from every window (the server takes the device
// off its pointer or keyboard for the grab, and the pointer's windows never hear the press, even
// one handed on again), which is why the grabs that can start (for the question's modifiers) are
// asked on the master devices only.
// A grab for one mouse or keyboard alone made for each set of Caps Lock and Num Lock instead (as a
// program set on taking every press of that device asks for it too, by the sets a press comes with)
// is refused by the same grab asked for the set of `lock_modifiers` with both locks the other way
// from each keyboard's at the read. A press comes with the locks of a keyboard's set down whatever
// else of it is held (a Shift let go meanwhile leaves them as they were), or with some of them left
// out, as the server matches grabs when the keyboard's controls say so (any program may set them);
// and one lock changed since the read (a person's Num Lock pressed just before a click, another
// program's lock) is no more than a turn needs. So a press comes with the set asked only once both
// locks were changed within one turn of the question. None is asked when the keyboards stand apart,
// or with both locks on (the set then, none, is one a press comes with when locks are left out):
// a holder of the four sets is not told then.
xcb_input_xi_passive_grab_device_cookie_t ask_for_every_device(xcb_connection_t* c, xcb_window_t root,
                                                               const SetUpGrab& grab, const MasterDevices& devices) {
  const std::vector<std::uint32_t> sets_no_press_comes_with = modifiers_no_press_comes_with(devices.down);
  const auto count = static_cast<std::uint16_t>(sets_no_press_comes_with.size());
  const std::uint32_t detail = grab.button ? std::uint32_t{XCB_BUTTON_INDEX_1} : grab.key;
  const std::uint8_t kind = grab.button ? XCB_INPUT_GRAB_TYPE_BUTTON : XCB_INPUT_GRAB_TYPE_KEYCODE;
  const std::uint32_t events = grab.button ? XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS : XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
  const xcb_window_t on = grab.on != XCB_NONE ? grab.on : root;
  const auto asked = xcb_input_xi_passive_grab_device(c, XCB_CURRENT_TIME, on, XCB_NONE, detail,
                                                      XCB_INPUT_DEVICE_ALL, count, 1, kind, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                                      XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &events,
                                                      sets_no_press_comes_with.data());
  errors_dropped(c, xcb_input_xi_passive_ungrab_device_checked(c, on, detail, XCB_INPUT_DEVICE_ALL, count, kind,
                                                               sets_no_press_comes_with.data()));
  return asked;
}

// Asks for each grab and lets go of it at once, the requests sent, not waited for; what a grab
// would take meanwhile is kept from it:
// - the core button's grab is confined to a window of this program that is never shown:
//   the server starts such a grab only while that window is viewable, so it never starts, and a
//   press made meanwhile goes where it would have gone (to another program's grab set on a window
//   below, too). The refusal does not look at where a grab is confined.
// - a core key's grab cannot be confined. It freezes the keyboard when a press starts it, and the
//   server hands that press on again, as if no grab on the root window had been there, once this
//   program allows the keyboard to go on: the press reaches the focused window (or another
//   program's grab below the root), with the keys pressed meanwhile after it in order. The press is
//   told to this program too, on the root window, where nothing of it listens, and the keyboard
//   focus is told it went to the grab and came back, as with any grab a press starts. Only this
//   program can let the keyboard go on; were it ended while a press is frozen, the server would end
//   the grab without handing the press on. So each key's grab is let go, and the keyboard allowed
//   on, in the two requests right after it: a press can be frozen only while the server reads those.
// - a grab through the extension cannot be confined either: it freezes the pointer or keyboard
//   whose press starts it, the same way, and is let go and that device allowed on right after it.
//   It is asked on each master pointer or keyboard of `devices` (another program's grab for that
//   device, for every master device or for every device is refused then), not for every device: a
//   grab for every device starts on the mouse or keyboard itself, and a press it froze there did
//   not reach the pointer's windows once allowed on (lost in trials). Another program's grab for
//   one mouse or keyboard alone is asked for through a grab that no press made meanwhile starts (see
//   ask_for_every_device).
// Letting go of a grab this program does not hold changes nothing: a refused one is let go too,
// and allowing a device on when nothing froze it changes nothing either.
// `never_shown` is the window the core button's grabs are confined to (see never_shown_window),
// made here, right before the first of them, when it is none.
std::vector<AskedGrab> ask_for_grabs(xcb_connection_t* c, xcb_window_t root, const std::vector<SetUpGrab>& grabs,
                                     const MasterDevices& devices, xcb_window_t& never_shown) {
  std::vector<AskedGrab> asked;
  asked.reserve(grabs.size());
  for (const SetUpGrab& grab : grabs) {
    if (grab.extension && grab.every_device) {
      asked.push_back({.extension = {ask_for_every_device(c, root, grab, devices)}});
      continue;
    }
    if (grab.extension) {
      asked.push_back({.extension = ask_through_extension(c, root, grab, devices)});
      continue;
    }
    if (grab.button && never_shown == XCB_NONE) {
      never_shown = xcb_generate_id(c);
      errors_dropped(c, xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, never_shown, root, -1, -1, 1, 1, 0,
                                                  XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr));
    }
    if (grab.button) {
      const xcb_window_t on = grab.on != XCB_NONE ? grab.on : root;
      asked.push_back({.core = xcb_grab_button_checked(c, 0, on, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                       never_shown, XCB_NONE, XCB_BUTTON_INDEX_1, grab.modifiers),
                       .extension = {}});
      errors_dropped(c, xcb_ungrab_button_checked(c, XCB_BUTTON_INDEX_1, on, grab.modifiers));
    } else {
      const xcb_window_t on = grab.on != XCB_NONE ? grab.on : root;
      asked.push_back({.core = xcb_grab_key_checked(c, 0, on, grab.modifiers, grab.key, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_SYNC),
                       .extension = {}});
      errors_dropped(c, xcb_ungrab_key_checked(c, grab.key, on, grab.modifiers));
      errors_dropped(c, xcb_allow_events_checked(c, XCB_ALLOW_REPLAY_KEYBOARD, XCB_CURRENT_TIME));
    }
  }
  return asked;
}

// Whether the server refused a core grab as set up by another client. A button's grab whose
// window another program destroyed after the look at it is refused for that window before the
// server compares it with any other grab: it answers nothing, so it counts as refused (asked again,
// with a window made anew, and told as held when met so each time) and `window_gone` is set (the
// window's loss is told too, see never_shown_window_mark). A window holding the caller's that is
// gone since the path was read (a window manager's frame ends as the window leaves it) takes no
// press: the server names it in its answer, which is no refusal.
bool refused_as_core(xcb_connection_t* c, xcb_void_cookie_t asked, const SetUpGrab& grab, bool& window_gone) {
  xcb_generic_error_t* error = xcb_request_check(c, asked);
  if (error != nullptr && error->error_code == XCB_WINDOW && grab.on != XCB_NONE && error->resource_id == grab.on) {
    std::free(error);
    return false;
  }
  const bool gone = error != nullptr && grab.button && error->error_code == XCB_WINDOW;
  const bool refused = error != nullptr && (error->error_code == XCB_ACCESS || gone);
  std::free(error);
  window_gone = window_gone || gone;
  return refused;
}

// Whether the server refused a grab asked through the extension on some device as set up by
// another client: each answer lists the sets of modifiers it did not set up, with why. A device
// gone since the read answers with an error, which is no refusal.
bool refused_through_extension(xcb_connection_t* c,
                               const std::vector<xcb_input_xi_passive_grab_device_cookie_t>& asked) {
  bool refused = false;
  for (const auto cookie : asked) {
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_input_xi_passive_grab_device_reply_t> reply{xcb_input_xi_passive_grab_device_reply(c, cookie, &error)};
    std::free(error);
    if (reply.reply == nullptr) continue;
    const xcb_input_grab_modifier_info_t* failed = xcb_input_xi_passive_grab_device_modifiers(reply.reply);
    for (int n = 0; n < xcb_input_xi_passive_grab_device_modifiers_length(reply.reply); ++n) {
      refused = refused || failed[n].status == XCB_ACCESS;
    }
  }
  return refused;
}

// The grabs of `grabs` the server refused as set up by another client, by the answers to `asked`.
// A window the button's grabs were confined to that was gone by then is forgotten (`never_shown`
// none), so that the next asking makes another.
std::vector<SetUpGrab> refused_grabs(xcb_connection_t* c, const std::vector<SetUpGrab>& grabs,
                                     const std::vector<AskedGrab>& asked, xcb_window_t& never_shown) {
  std::vector<SetUpGrab> refused;
  bool window_gone = false;
  for (std::size_t n = 0; n < grabs.size(); ++n) {
    if (grabs[n].extension ? refused_through_extension(c, asked[n].extension)
                           : refused_as_core(c, asked[n].core, grabs[n], window_gone)) {
      refused.push_back(grabs[n]);
    }
  }
  if (window_gone) never_shown = XCB_NONE;
  return refused;
}

// But a program holding a grab can watch for the window the question makes (any client may hear
// what is made on the root window) and let go until the question is over, as another question
// would. It cannot know beforehand when a question comes, so its grab is there at a question's
// first asking, and the same grabs each time (of the keys at least, which are asked before the
// question makes its window). When a grab refused at this first asking was refused at the first
// asking of this connection's last question too, every grab refused now is told at once, not asked
// again (the holder may have let go of some meanwhile): the connection keeps, for each root
// window, which grabs its last question's first asking found refused (by their place in the
// question, a bit each). Another question colliding with this one is refused one grab or two,
// wherever the server happened to turn from one to the other, and is taken for a holder only if it
// collides on the same grab at two first askings running.
using RefusedMarks = std::uintptr_t;
constexpr std::size_t marked_places = sizeof(RefusedMarks) * 8;

XContext refused_at_first_asking_mark() {
  static const XContext mark = XUniqueContext();
  return mark;
}

RefusedMarks refused_at_last_first_asking(Display* display, xcb_window_t root) {
  XPointer kept = nullptr;
  if (XFindContext(display, root, refused_at_first_asking_mark(), &kept) != 0) return 0;
  return reinterpret_cast<RefusedMarks>(kept);
}

void keep_refused_at_first_asking(Display* display, xcb_window_t root, RefusedMarks refused) {
  if (refused != 0) {
    XSaveContext(display, root, refused_at_first_asking_mark(), reinterpret_cast<XPointer>(refused));
  } else {
    XDeleteContext(display, root, refused_at_first_asking_mark());
  }
}

RefusedMarks marks_of(const std::vector<SetUpGrab>& grabs) {
  RefusedMarks marks = 0;
  for (const SetUpGrab& grab : grabs) {
    if (grab.place < marked_places) marks |= RefusedMarks{1} << grab.place;
  }
  return marks;
}

bool marked(RefusedMarks marks, const SetUpGrab& grab) {
  return grab.place < marked_places && (marks & (RefusedMarks{1} << grab.place)) != 0;
}

// The window the core button's grabs are confined to, kept for the connection from its first
// question on, one for each root window. Made anew at each question, it would tell a program
// watching the root window that a question is under way between the asking of the keys' grabs and
// the button's, and such a program lets go of the button in time whenever the server turns to it
// there, as a loaded machine's server does between two reads of one question's requests. Any
// client may map, reparent or destroy another's window, so the kept one is looked at before each
// question (in the turn of the devices' read): one shown, gone or moved under another window is
// destroyed and replaced by one made in the same turn as the grabs confined to it, where a program
// that maps it has no time to. But a program doing that after every question would have each
// question make its window anew, and the watcher's race back: so a kept window found changed so is
// told (`question_window_changed`), at each question it is found so.
XContext never_shown_window_mark() {
  static const XContext mark = XUniqueContext();
  return mark;
}

xcb_window_t kept_never_shown_window(Display* display, xcb_window_t root) {
  XPointer kept = nullptr;
  if (XFindContext(display, root, never_shown_window_mark(), &kept) != 0) return XCB_NONE;
  return static_cast<xcb_window_t>(reinterpret_cast<std::uintptr_t>(kept));
}

void keep_never_shown_window(Display* display, xcb_window_t root, xcb_window_t window) {
  if (window == XCB_NONE) return;
  XSaveContext(display, root, never_shown_window_mark(), reinterpret_cast<XPointer>(std::uintptr_t{window}));
}

// Forgets the kept window when the question found it gone (`window` none).
void forget_never_shown_window_unless(Display* display, xcb_window_t root, xcb_window_t window) {
  if (window == XCB_NONE) XDeleteContext(display, root, never_shown_window_mark());
}

// The look at the kept window, sent before the devices' read and answered after it: whether it is
// shown, and where it stands (a window put under another one is shown with it when that one is).
struct NeverShownLook {
  xcb_window_t window = XCB_NONE;
  std::optional<xcb_get_window_attributes_cookie_t> asked;
  std::optional<xcb_query_tree_cookie_t> place;
};

NeverShownLook look_at_never_shown_window(Display* display, xcb_connection_t* c, xcb_window_t root) {
  NeverShownLook look{.window = kept_never_shown_window(display, root), .asked = std::nullopt, .place = std::nullopt};
  if (look.window != XCB_NONE) {
    look.asked = xcb_get_window_attributes(c, look.window);
    look.place = xcb_query_tree(c, look.window);
  }
  return look;
}

// The kept window when it is still there, not shown and right on `root`, else none (one still
// there is destroyed, so that no program keeps it shown for a later grab of this program's), with
// `changed` set: only another program shows, moves or destroys it.
xcb_window_t never_shown_window(xcb_connection_t* c, xcb_window_t root, const NeverShownLook& look, bool& changed) {
  if (!look.asked || !look.place) return XCB_NONE;
  xcb_generic_error_t* error = nullptr;
  const Freed<xcb_get_window_attributes_reply_t> reply{xcb_get_window_attributes_reply(c, *look.asked, &error)};
  std::free(error);
  error = nullptr;
  const Freed<xcb_query_tree_reply_t> place{xcb_query_tree_reply(c, *look.place, &error)};
  std::free(error);
  if (reply.reply != nullptr && reply.reply->map_state == XCB_MAP_STATE_UNMAPPED && place.reply != nullptr &&
      place.reply->parent == root) {
    return look.window;
  }
  changed = true;
  if (reply.reply != nullptr) errors_dropped(c, xcb_destroy_window_checked(c, look.window));
  return XCB_NONE;
}

// The window system's own devices that float off the cursor and the keyboard focus they fed: a
// program may grab one of them alone (XInput 2), and the server floats it for as long as the grab
// lasts, its presses going to that program only. A floating device feeds no cursor or keyboard
// whatever floated it (a grab, or a program that detached it), so its presses reach no window of
// this program: one of the system's own that floats is held (the made-up input's are no person's),
// a mouse when it has buttons.
void count_floating_devices(xcb_input_xi_query_device_reply_t* answer, const HeldInputQuestion& question,
                            InputHeldElsewhere& held) {
  if (answer == nullptr) return;
  for (auto device = xcb_input_xi_query_device_infos_iterator(answer); device.rem > 0;
       xcb_input_xi_device_info_next(&device)) {
    const xcb_input_xi_device_info_t& info = *device.data;
    const std::string_view name(xcb_input_xi_device_info_name(device.data),
                                static_cast<std::size_t>(xcb_input_xi_device_info_name_length(device.data)));
    if (info.type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE || info.enabled == 0 ||
        name.find("XTEST") != std::string_view::npos) {
      continue;
    }
    bool has_buttons = false;
    for (auto kind = xcb_input_xi_device_info_classes_iterator(device.data); kind.rem > 0 && !has_buttons;
         xcb_input_device_class_next(&kind)) {
      has_buttons = kind.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_BUTTON;
    }
    if (has_buttons && question.pointer) held.pointer = true;
    if (!has_buttons && question.keyboard) held.keyboard = true;
  }
}

// A window manager puts a program's window into a frame of its own, and another program may put it
// into a window of its own just as well: a grab of the left button set up on any window that holds
// the caller's takes every press made over it, as one on the caller's own window does. So each of
// them is asked too, found afresh at each question (a window manager reparents at any moment).
// A path longer than most_holding_windows is not asked (see there).
struct HoldingWindows {
  std::vector<xcb_window_t> windows;  // nearest first, the root window left out
  bool too_many = false;
};

// The windows between `own` and its root window, one round trip each: a window's parent is only
// known from its answer. A window gone or a failed read ends the path there (a gone window takes
// no press).
HoldingWindows windows_holding(xcb_connection_t* c, xcb_window_t own) {
  HoldingWindows found;
  for (xcb_window_t at = own;;) {
    xcb_generic_error_t* error = nullptr;
    const Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, at), &error)};
    std::free(error);
    if (tree.reply == nullptr || tree.reply->parent == XCB_NONE || tree.reply->parent == tree.reply->root) {
      return found;
    }
    if (found.windows.size() == most_holding_windows) {
      found.too_many = true;
      return found;
    }
    at = tree.reply->parent;
    found.windows.push_back(at);
  }
}

}  // namespace

std::vector<std::uint32_t> modifiers_no_press_comes_with(const std::vector<std::uint32_t>& down) {
  const std::uint32_t farthest = farthest_from(down);
  std::vector<std::uint32_t> sets{farthest};
  constexpr std::uint32_t locks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
  for (const std::uint16_t set : lock_modifiers) {
    if (down.empty()) break;
    const bool both_locks_away = std::all_of(down.begin(), down.end(), [set](std::uint32_t d) {
      const std::uint32_t on = d & locks;
      return (set ^ on) == locks && (set & ~on) != 0;
    });
    if (both_locks_away && set != farthest) sets.push_back(set);
  }
  return sets;
}

InputHeldElsewhere input_held_elsewhere(Display* display, unsigned long root_window, std::uint32_t server_now,
                                        HeldInputQuestion question) {
  InputHeldElsewhere held;
  if (display == nullptr) return held;
  xcb_connection_t* c = XGetXCBConnection(display);
  const auto root = static_cast<xcb_window_t>(root_window);
  // A server time a quarter of the clock's range ahead: later than now, and never taken for a time
  // gone by. A grab taken for a moment, even if let go at once, would be another program's answer
  // "held" when both ask at once, and would take the person's events from everyone meanwhile.
  const auto time_to_come = [server_now] { return static_cast<xcb_timestamp_t>(server_now + 0x40000000u); };
  // Asked before anything is sent, so that the requests below go out together: a display without
  // the input extension is not asked about its devices (a request of an extension it lacks would
  // end the connection). Whether it has it is asked once a connection.
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
  const bool input_extension = input != nullptr && input->present;
  // A grab set up beforehand has no time to refuse: the server refuses a second client's grab of
  // the same button or key on the same window as an access error, and sets it up otherwise. So
  // each is asked for and let go again at once (see ask_for_grabs for what it takes meanwhile);
  // one refused is asked for again a few times before it counts as another program's.
  std::vector<SetUpGrab> set_up;
  const bool through_extension = question.set_up_beforehand && input_extension;
  if (question.set_up_beforehand) {
    // The keys' codes first: the first look-up asks the server for the keyboard's map, which would
    // otherwise send the grabs before it on their own.
    std::vector<xcb_keycode_t> keys;
    for (const KeySym sym : question_keys) {
      const auto key = static_cast<xcb_keycode_t>(XKeysymToKeycode(display, sym));
      if (key != 0) keys.push_back(key);
    }
    for (const xcb_keycode_t key : keys) {
      for (const std::uint16_t modifiers : lock_modifiers) set_up.push_back({false, modifiers, key});
      if (through_extension) {
        set_up.push_back({false, 0, key, true});
        set_up.push_back({false, 0, key, true, true});
      }
    }
    // The core button grabs after every key's, as ask_for_grabs confines them to a window made for them.
    if (through_extension) {
      set_up.push_back({true, 0, 0, true});
      set_up.push_back({true, 0, 0, true, true});
    }
    for (const std::uint16_t modifiers : lock_modifiers) set_up.push_back({true, modifiers, 0});
    // The caller's own window too, through the extension only: a grab there takes every press made
    // over it (and every key pressed while the focus is in it) from the window's own program just as
    // one on the root window does, and its program keeps the core ones for itself (the server refuses
    // another program's). Each window that holds it (a window manager's frame) through both: no
    // program of the caller's holds grabs there. The keys as the button: a grab of Escape on the
    // frame takes the person's refusal before the window hears it.
    if (question.also_on != 0) {
      const auto own = static_cast<xcb_window_t>(question.also_on);
      const HoldingWindows holding = windows_holding(c, own);
      held.button = holding.too_many;
      held.key = holding.too_many;
      const auto ask_button_on = [&](xcb_window_t on, bool core) {
        if (through_extension) {
          set_up.push_back({.button = true, .modifiers = 0, .key = 0, .extension = true, .on = on});
          set_up.push_back({.button = true, .modifiers = 0, .key = 0, .extension = true, .every_device = true, .on = on});
        }
        if (!core) return;
        for (const std::uint16_t modifiers : lock_modifiers) {
          set_up.push_back({.button = true, .modifiers = modifiers, .key = 0, .on = on});
        }
      };
      const auto ask_keys_on = [&](xcb_window_t on, bool core) {
        for (const xcb_keycode_t key : keys) {
          if (through_extension) {
            set_up.push_back({.button = false, .modifiers = 0, .key = key, .extension = true, .on = on});
            set_up.push_back({.button = false, .modifiers = 0, .key = key, .extension = true, .every_device = true,
                              .on = on});
          }
          if (!core) continue;
          for (const std::uint16_t modifiers : lock_modifiers) {
            set_up.push_back({.button = false, .modifiers = modifiers, .key = key, .on = on});
          }
        }
      };
      // Every window's button before any key's: the places a first asking keeps (see
      // marked_places) run out before a long path's keys do, and the button's stay kept as before.
      ask_button_on(own, false);
      for (const xcb_window_t frame : holding.windows) ask_button_on(frame, true);
      ask_keys_on(own, false);
      for (const xcb_window_t frame : holding.windows) ask_keys_on(frame, true);
    }
    for (std::size_t n = 0; n < set_up.size(); ++n) set_up[n].place = n;
  }
  // The devices a grab through the extension is asked on and the modifiers down, read again before
  // each asking: the question takes a round trip more for them.
  const auto devices_for = [&](const std::vector<SetUpGrab>& grabs) {
    const bool any = std::any_of(grabs.begin(), grabs.end(), [](const SetUpGrab& g) { return g.extension; });
    return any ? master_devices_now(c, root) : MasterDevices{};
  };
  std::vector<AskedGrab> asked;
  xcb_window_t never_shown = XCB_NONE;
  if (!set_up.empty()) {
    const NeverShownLook look = look_at_never_shown_window(display, c, root);
    const MasterDevices devices = devices_for(set_up);
    never_shown = never_shown_window(c, root, look, held.question_window_changed);
    asked = ask_for_grabs(c, root, set_up, devices, never_shown);
    keep_never_shown_window(display, root, never_shown);
  }
  // The questions with answers after the grabs set up beforehand: their answers tell that those
  // were carried out too, so the whole question takes one round trip.
  std::optional<xcb_grab_pointer_cookie_t> pointer;
  std::optional<xcb_grab_keyboard_cookie_t> keyboard;
  std::optional<xcb_input_xi_query_device_cookie_t> devices;
  if (question.pointer) {
    pointer = xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                               time_to_come());
  }
  if (question.keyboard) {
    keyboard = xcb_grab_keyboard(c, 0, root, time_to_come(), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  }
  if ((question.pointer || question.keyboard) && input_extension) {
    devices = xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL);
  }
  if (pointer) {
    Freed<xcb_grab_pointer_reply_t> reply{xcb_grab_pointer_reply(c, *pointer, nullptr)};
    held.pointer = reply.reply != nullptr && reply.reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    if (reply.reply != nullptr && reply.reply->status == XCB_GRAB_STATUS_SUCCESS) {
      errors_dropped(c, xcb_ungrab_pointer_checked(c, XCB_CURRENT_TIME));
    }
  }
  if (keyboard) {
    Freed<xcb_grab_keyboard_reply_t> reply{xcb_grab_keyboard_reply(c, *keyboard, nullptr)};
    held.keyboard = reply.reply != nullptr && reply.reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    if (reply.reply != nullptr && reply.reply->status == XCB_GRAB_STATUS_SUCCESS) {
      errors_dropped(c, xcb_ungrab_keyboard_checked(c, XCB_CURRENT_TIME));
    }
  }
  if (devices) {
    Freed<xcb_input_xi_query_device_reply_t> reply{xcb_input_xi_query_device_reply(c, *devices, nullptr)};
    count_floating_devices(reply.reply, question, held);
  }
  // Asked again, refused grabs only, each pause after the last answer came: the answers above
  // were waited for, so another question under way meanwhile has had its turn.
  const auto refused_and_window_kept = [&] {
    const xcb_window_t confined_to = never_shown;
    set_up = refused_grabs(c, set_up, asked, never_shown);
    // Gone amid the question: destroyed by another program.
    if (confined_to != XCB_NONE && never_shown == XCB_NONE) held.question_window_changed = true;
    forget_never_shown_window_unless(display, root, never_shown);
  };
  refused_and_window_kept();
  std::vector<SetUpGrab> told_at_once;
  if (question.set_up_beforehand) {
    const RefusedMarks before = refused_at_last_first_asking(display, root);
    keep_refused_at_first_asking(display, root, marks_of(set_up));
    const bool met_again = std::any_of(set_up.begin(), set_up.end(),
                                       [before](const SetUpGrab& grab) { return marked(before, grab); });
    if (met_again) told_at_once = std::exchange(set_up, {});
  }
  for (const auto pause : pauses_before_asking_again) {
    if (set_up.empty()) break;
    xcb_flush(c);
    pause_for(pause);
    asked = ask_for_grabs(c, root, set_up, devices_for(set_up), never_shown);
    keep_never_shown_window(display, root, never_shown);
    refused_and_window_kept();
  }
  for (const std::vector<SetUpGrab>* grabs : {&told_at_once, &set_up}) {
    for (const SetUpGrab& grab : *grabs) (grab.button ? held.button : held.key) = true;
  }
  xcb_flush(c);
  return held;
}

std::optional<std::uint32_t> server_time_unheard(Display* display) {
  if (display == nullptr) return std::nullopt;
  // The counter's id, looked up once a connection (kept on its first screen's root window).
  static const XContext looked_up = XUniqueContext();
  const Window root = RootWindow(display, 0);
  XPointer kept = nullptr;
  XSyncCounter counter = 0;
  if (XFindContext(display, root, looked_up, &kept) == 0) {
    counter = static_cast<XSyncCounter>(reinterpret_cast<std::uintptr_t>(kept));
  } else {
    int event = 0, error = 0, major = 0, minor = 0, count = 0;
    if (XSyncQueryExtension(display, &event, &error) && XSyncInitialize(display, &major, &minor)) {
      if (XSyncSystemCounter* counters = XSyncListSystemCounters(display, &count)) {
        for (int i = 0; i < count; ++i) {
          if (counters[i].name != nullptr && std::strcmp(counters[i].name, "SERVERTIME") == 0) {
            counter = counters[i].counter;
          }
        }
        XSyncFreeSystemCounterList(counters);
      }
    }
    // None found is kept too (as 0): the display does not gain the counter later.
    XSaveContext(display, root, looked_up, reinterpret_cast<XPointer>(static_cast<std::uintptr_t>(counter)));
  }
  XSyncValue value{};
  if (counter == 0 || !XSyncQueryCounter(display, counter, &value)) return std::nullopt;
  return static_cast<std::uint32_t>(XSyncValueLow32(value));
}

}  // namespace quelby::platform
