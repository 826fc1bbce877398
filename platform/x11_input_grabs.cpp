#include "platform/x11_input_grabs.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace quelby::platform {

namespace {

// A grab of a button or key set up for one set of modifiers takes the press only with exactly those
// down: the person's press comes with Caps Lock or Num Lock on or off, so each of those is asked.
constexpr std::array<std::uint16_t, 4> lock_modifiers = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                         XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// The keys a question answers to: Enter and space press the focused button, Escape cancels, Tab
// moves between the buttons.
constexpr std::array<KeySym, 5> question_keys = {XK_Return, XK_KP_Enter, XK_space, XK_Escape, XK_Tab};

struct SetUpGrab {
  xcb_void_cookie_t cookie;
  bool button;
  std::uint16_t modifiers;
  xcb_keycode_t key;
};

}  // namespace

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
  std::optional<xcb_grab_pointer_cookie_t> pointer;
  std::optional<xcb_grab_keyboard_cookie_t> keyboard;
  if (question.pointer) {
    pointer = xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                               time_to_come());
  }
  if (question.keyboard) {
    keyboard = xcb_grab_keyboard(c, 0, root, time_to_come(), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  }
  // A grab set up beforehand has no time to refuse: the server refuses a second client's grab of
  // the same button or key on the same window as an access error, and sets it up otherwise, so a
  // grab this asks with is let go at once. Asked with the events of this program's own windows
  // reported to them as ever: a press in the moment between the two requests reaches this
  // program's window as it would have, and nothing reaches the root window for it.
  std::vector<SetUpGrab> set_up;
  if (question.set_up_beforehand) {
    for (const std::uint16_t modifiers : lock_modifiers) {
      set_up.push_back({xcb_grab_button_checked(c, 1, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                                                XCB_NONE, XCB_BUTTON_INDEX_1, modifiers),
                        true, modifiers, 0});
    }
    for (const KeySym sym : question_keys) {
      const auto key = static_cast<xcb_keycode_t>(XKeysymToKeycode(display, sym));
      if (key == 0) continue;
      for (const std::uint16_t modifiers : lock_modifiers) {
        set_up.push_back({xcb_grab_key_checked(c, 1, root, modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                          false, modifiers, key});
      }
    }
  }
  if (pointer) {
    xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(c, *pointer, nullptr);
    held.pointer = reply != nullptr && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    if (reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    std::free(reply);
  }
  if (keyboard) {
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(c, *keyboard, nullptr);
    held.keyboard = reply != nullptr && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    if (reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    std::free(reply);
  }
  for (const SetUpGrab& grab : set_up) {
    xcb_generic_error_t* error = xcb_request_check(c, grab.cookie);
    if (error == nullptr) {
      if (grab.button) xcb_ungrab_button(c, XCB_BUTTON_INDEX_1, root, grab.modifiers);
      else xcb_ungrab_key(c, grab.key, root, grab.modifiers);
      continue;
    }
    if (error->error_code == XCB_ACCESS) (grab.button ? held.button : held.key) = true;
    std::free(error);
  }
  xcb_flush(c);
  return held;
}

}  // namespace quelby::platform
