// Injection under X11 through XTEST on a connection of its own. Absolute coordinates go back to
// root pixels, buttons 1–3 and wheel clicks on 4/5 (vertical) and 6/7 (horizontal), scan codes to
// the server's evdev keycodes, and typed UTF-16 units to temporary keysyms on keycodes that the
// keyboard map leaves empty. A temporary keysym stays mapped until its keycode is needed again,
// since clients look keysyms up when they handle the event, not when it is sent.
#include <xcb/xcb.h>
#include <xcb/screensaver.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "panestream-helper/injector.hpp"

namespace quelby::panestream {
namespace {

// How far apart two readings of one input's last-input tick may fall (the X server's clock grain and
// rounding); the same bound the helper gives its own injections.
constexpr std::uint32_t last_input_grain = 16;

class X11Injector final : public Injector {
 public:
  ~X11Injector() override {
    if (connection_ == nullptr) return;
    restore_keyboard_map();
    xcb_disconnect(connection_);
  }

  // The borrowed keycodes go back empty.
  void restore_keyboard_map() override {
    std::lock_guard lock(mutex_);
    if (connection_ == nullptr || xcb_connection_has_error(connection_) != 0) return;
    for (std::uint8_t keycode : spare_) set_keysym(keycode, 0);
    lent_.clear();
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  bool open() {
    int screen_number = 0;
    connection_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection_) != 0) return false;
    auto iter = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_number && iter.rem > 0; ++i) xcb_screen_next(&iter);
    if (iter.rem == 0) return false;
    root_ = iter.data->root;
    auto cookie = xcb_test_get_version(connection_, 2, 1);
    auto* version = xcb_test_get_version_reply(connection_, cookie, nullptr);
    if (version == nullptr) return false;
    std::free(version);
    find_spare_keycodes();
    active_atom_ = intern("_NET_ACTIVE_WINDOW");
    return true;
  }

  std::uint32_t send_input(std::span<const InputEvent> events) override {
    std::lock_guard lock(mutex_);
    std::uint32_t accepted = 0;
    const WindowBounds screen = current_desktop()->virtual_screen();
    const VirtualScreen virtual_screen{screen.x, screen.y, screen.width, screen.height};
    for (const InputEvent& event : events) {
      if (!inject(event, virtual_screen)) break;
      ++accepted;
    }
    // A round trip makes the events take effect before the caller looks at the desktop again.
    auto* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    if (focus == nullptr) return 0;
    std::free(focus);
    return accepted;
  }

  std::uint32_t tick_count() override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() override {
    std::lock_guard lock(mutex_);
    auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    if (reply == nullptr) return std::nullopt;
    std::pair<std::int32_t, std::int32_t> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

  WindowHandle window_from_point(std::int32_t x, std::int32_t y) override {
    xcb_window_t child = 0;
    {
      std::lock_guard lock(mutex_);
      auto* reply = xcb_translate_coordinates_reply(
          connection_,
          xcb_translate_coordinates(connection_, root_, root_, static_cast<std::int16_t>(x),
                                    static_cast<std::int16_t>(y)),
          nullptr);
      if (reply == nullptr) return 0;
      child = reply->child;
      std::free(reply);
    }
    if (child == 0) return 0;
    return current_desktop()->root_ancestor(static_cast<WindowHandle>(child));
  }

  bool set_foreground_window(WindowHandle window) override {
    {
      std::lock_guard lock(mutex_);
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = static_cast<xcb_window_t>(window);
      message.type = active_atom_;
      message.data.data32[0] = 2;  // a request from a pager: window managers honour it
      message.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(connection_, 0, root_,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
      xcb_flush(connection_);
    }
    // The window manager answers asynchronously; wait a little for it.
    Desktop* desktop = current_desktop();
    for (int i = 0; i < 50; ++i) {
      const WindowHandle foreground = desktop->foreground_window();
      const WindowHandle root = foreground == 0 ? 0 : desktop->root_ancestor(foreground);
      if (foreground == window || root == window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void restore_window(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    xcb_map_window(connection_, static_cast<xcb_window_t>(window));
    xcb_flush(connection_);
  }

  void bring_window_to_top(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, static_cast<xcb_window_t>(window), XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(connection_);
  }

  // The wheel always goes to the window under the pointer under X11.
  std::optional<std::uint32_t> wheel_routing() override { return 2; }

  // The screen saver's idle time counts from the last input of any kind.
  std::optional<std::uint32_t> last_input_tick() override {
    std::lock_guard lock(mutex_);
    const std::uint32_t before = tick_count();
    auto* reply = xcb_screensaver_query_info_reply(connection_, xcb_screensaver_query_info(connection_, root_), nullptr);
    if (reply == nullptr) return std::nullopt;
    const std::uint32_t after = tick_count();
    const std::uint32_t idle = reply->ms_since_user_input;
    std::free(reply);
    // The server measured the idle time at some moment of the round trip, on a clock that may be
    // coarser than ours, so the last input lies between `before - idle` and `after - idle` give or
    // take the clock's grain. Read again with no input in between, the same input gives another
    // point of that span: it keeps the tick it was first given, so that only a newer input moves it,
    // as the system's last-input tick does.
    const std::uint32_t earliest = before - idle - last_input_grain;
    const std::uint32_t span = after - before + 2 * last_input_grain;
    if (last_input_ && static_cast<std::uint32_t>(*last_input_ - earliest) <= span) return *last_input_;
    last_input_ = after - idle;
    return last_input_;
  }

  bool any_key_down() override {
    std::lock_guard lock(mutex_);
    bool down = false;
    if (auto* keys = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr)) {
      for (std::uint8_t byte : keys->keys) down = down || byte != 0;
      std::free(keys);
    }
    if (auto* pointer = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr)) {
      down = down || (pointer->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3)) != 0;
      std::free(pointer);
    }
    return down || any_master_key_down();
  }

 private:
  // The core requests see only the main keyboard and pointer; a person can work through another
  // master pair too. Each master's keys and buttons are the union of its attached slaves'.
  bool any_master_key_down() {
    if (!xi2_checked_) {
      xi2_checked_ = true;
      if (auto* version = xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 0),
                                                           nullptr)) {
        xi2_ = version->major_version >= 2;
        std::free(version);
      }
    }
    if (!xi2_) return false;
    auto* devices = xcb_input_xi_query_device_reply(
        connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr);
    if (devices == nullptr) return false;
    std::vector<xcb_input_query_device_state_cookie_t> cookies;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
      const auto type = it.data->type;
      // XI 1 device ids are one byte; larger ids cannot be asked this way.
      if ((type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD || type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER) &&
          it.data->attachment != 0 && it.data->deviceid < 256)
        cookies.push_back(xcb_input_query_device_state(connection_, static_cast<std::uint8_t>(it.data->deviceid)));
    }
    std::free(devices);
    bool down = false;
    for (const auto& cookie : cookies) {
      auto* state = xcb_input_query_device_state_reply(connection_, cookie, nullptr);
      if (state == nullptr) continue;
      for (auto it = xcb_input_query_device_state_classes_iterator(state); it.rem > 0; xcb_input_input_state_next(&it)) {
        const std::size_t length = it.data->len;
        if (it.data->class_id == XCB_INPUT_INPUT_CLASS_KEY && length >= sizeof(xcb_input_key_state_t)) {
          const auto* keys = reinterpret_cast<const xcb_input_key_state_t*>(it.data);
          for (std::uint8_t byte : keys->keys) down = down || byte != 0;
        } else if (it.data->class_id == XCB_INPUT_INPUT_CLASS_BUTTON && length >= sizeof(xcb_input_button_state_t)) {
          // Bits 1 to 3 are the primary, middle and secondary buttons; the wheel's are not held.
          const auto* buttons = reinterpret_cast<const xcb_input_button_state_t*>(it.data);
          down = down || (buttons->buttons[0] & 0x0E) != 0;
        }
      }
      std::free(state);
    }
    return down;
  }

  xcb_atom_t intern(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (reply == nullptr) return XCB_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }

  bool xi2_checked_ = false;
  bool xi2_ = false;

  void find_spare_keycodes() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    if (reply == nullptr) return;
    const int per = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int k = count - 1; k >= 0; --k) {
      bool empty = true;
      for (int j = 0; j < per; ++j)
        if (syms[k * per + j] != 0) empty = false;
      if (empty) spare_.push_back(static_cast<std::uint8_t>(setup->min_keycode + k));
    }
    std::free(reply);
  }

  // Latin-1 keysyms are the characters themselves; the control characters a text can hold have
  // keysyms of their own (a pasted tab is the Tab key); everything else is a Unicode keysym.
  static xcb_keysym_t keysym_for(char32_t scalar) {
    switch (scalar) {
      case 0x08: return 0xff08;  // BackSpace
      case 0x09: return 0xff09;  // Tab
      case 0x0a: case 0x0d: return 0xff0d;  // Return
      case 0x1b: return 0xff1b;  // Escape
      case 0x7f: return 0xffff;  // Delete
      default: break;
    }
    if (scalar >= 0x20 && scalar < 0x100) return scalar;
    return 0x01000000u | scalar;
  }

  // The keycode that carries a character: the one it already has, else a free borrowed one, else
  // the least recently used, after a pause, since clients read the map when they handle a key and
  // may not have handled the keycode's last use yet.
  std::optional<std::uint8_t> keycode_for(char32_t scalar) {
    if (spare_.empty()) return std::nullopt;
    auto known = std::ranges::find(lent_, scalar, &Lent::scalar);
    if (known != lent_.end()) {
      const Lent entry = *known;
      lent_.erase(known);
      lent_.push_back(entry);
      return entry.keycode;
    }
    std::uint8_t keycode = 0;
    if (lent_.size() < spare_.size()) {
      keycode = spare_[lent_.size()];
    } else {
      keycode = lent_.front().keycode;
      lent_.erase(lent_.begin());
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const xcb_keysym_t keysym = keysym_for(scalar);
    set_keysym(keycode, keysym);
    // The new map must be in place before the key arrives.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    lent_.push_back({scalar, keycode});
    return keycode;
  }

  void set_keysym(std::uint8_t keycode, xcb_keysym_t keysym) {
    const std::array<xcb_keysym_t, 2> syms = {keysym, keysym};
    xcb_change_keyboard_mapping(connection_, 1, keycode, 2, syms.data());
  }

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x,
                        y, 0);
  }

  void click(std::uint8_t button, std::int32_t count) {
    for (std::int32_t i = 0; i < count && i < 1000; ++i) {
      fake(XCB_BUTTON_PRESS, button);
      fake(XCB_BUTTON_RELEASE, button);
    }
  }

  bool inject(const InputEvent& event, const VirtualScreen& screen) {
    if (event.type == InputEvent::Type::keyboard) return inject_key(event);
    if (event.flags & mouse_move) {
      if (event.flags & mouse_absolute) {
        const auto [x, y] = pixel_of_absolute(screen, event.dx, event.dy);
        fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
      } else {
        fake(XCB_MOTION_NOTIFY, 1, static_cast<std::int16_t>(event.dx), static_cast<std::int16_t>(event.dy));
      }
    }
    if (event.flags & mouse_left_down) fake(XCB_BUTTON_PRESS, 1);
    if (event.flags & mouse_left_up) fake(XCB_BUTTON_RELEASE, 1);
    if (event.flags & mouse_middle_down) fake(XCB_BUTTON_PRESS, 2);
    if (event.flags & mouse_middle_up) fake(XCB_BUTTON_RELEASE, 2);
    if (event.flags & mouse_right_down) fake(XCB_BUTTON_PRESS, 3);
    if (event.flags & mouse_right_up) fake(XCB_BUTTON_RELEASE, 3);
    if (event.flags & mouse_wheel) {
      const std::int32_t n = vertical_.clicks(event.mouse_data);
      click(n > 0 ? 4 : 5, n > 0 ? n : -n);
    }
    if (event.flags & mouse_hwheel) {
      const std::int32_t n = horizontal_.clicks(event.mouse_data);
      click(n > 0 ? 7 : 6, n > 0 ? n : -n);
    }
    return true;
  }

  bool inject_key(const InputEvent& event) {
    const bool release = (event.flags & key_up) != 0;
    if (event.flags & key_unicode) {
      const char16_t unit = static_cast<char16_t>(event.scan);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // The high half waits for its low half; the pair is one character.
        if (!release) pending_high_ = unit;
        return true;
      }
      char32_t scalar = unit;
      if (unit >= 0xDC00 && unit <= 0xDFFF && pending_high_ != 0)
        scalar = 0x10000 + ((char32_t{pending_high_} - 0xD800) << 10) + (unit - 0xDC00);
      if (release) {
        if (typed_keycode_ != 0) fake(XCB_KEY_RELEASE, typed_keycode_);
        typed_keycode_ = 0;
        pending_high_ = 0;
        return true;
      }
      const auto keycode = keycode_for(scalar);
      if (!keycode) return false;
      fake(XCB_KEY_PRESS, *keycode);
      typed_keycode_ = *keycode;
      return true;
    }
    if (event.flags & key_scan_code) {
      const auto key = evdev_key_for_scan(event.scan, (event.flags & key_extended) != 0);
      if (!key) return false;
      fake(release ? XCB_KEY_RELEASE : XCB_KEY_PRESS, static_cast<std::uint8_t>(*key + 8));
      return true;
    }
    // A virtual-key event (the foreground unlock): nothing to do under X11, and harmless.
    return true;
  }

  std::mutex mutex_;
  // The last-input tick last answered (under `mutex_`).
  std::optional<std::uint32_t> last_input_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t active_atom_ = XCB_NONE;
  std::vector<std::uint8_t> spare_;
  struct Lent {
    char32_t scalar;
    std::uint8_t keycode;
  };
  // Characters on borrowed keycodes, least recently used first.
  std::vector<Lent> lent_;
  std::uint8_t typed_keycode_ = 0;
  char16_t pending_high_ = 0;
  WheelCarry vertical_;
  WheelCarry horizontal_;
};

}  // namespace

std::shared_ptr<Injector> open_x11_injector() {
  auto injector = std::make_shared<X11Injector>();
  if (!injector->open()) return nullptr;
  return injector;
}

}  // namespace quelby::panestream
