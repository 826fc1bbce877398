// Injection under X11 through XTEST on a connection of its own. Absolute coordinates go back to
// root pixels, buttons 1–3 and wheel clicks on 4/5 (vertical) and 6/7 (horizontal), scan codes to
// the server's evdev keycodes, and typed UTF-16 units to the key that carries the character in the
// keyboard map or, for characters without one, to temporary keysyms on keycodes that the map
// leaves empty. Ticks are the X server's clock, read from the time stamps it gives property
// changes, so that the tick of an injection and the last-input tick are measured alike.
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
#include <unordered_map>
#include <vector>

#include "panestream-helper/display_refusal.hpp"
#include "panestream-helper/injector.hpp"
#include "platform/pause.hpp"
#include "platform/x11_connection.hpp"

namespace quelby::panestream {
namespace {

// Keysyms of the keypad: Num Lock, not Shift, picks their level.
constexpr bool is_keypad_keysym(xcb_keysym_t keysym) { return keysym >= 0xff80 && keysym <= 0xffbd; }
constexpr xcb_keysym_t num_lock_keysym = 0xff7f;
// The modifier bits of a core state and its keyboard group (bits 13 and 14).
constexpr std::uint16_t modifier_and_group_bits = 0x60ff;

// Whether X time stamp `a` comes after `b` (the clock wraps at 32 bits).
bool later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// A span of X server time, both ends included.
struct Span {
  std::uint32_t earliest;
  std::uint32_t latest;
};
bool meets(const Span& a, const Span& b) { return !later(a.earliest, b.latest) && !later(b.earliest, a.latest); }
// Where two spans that meet overlap.
Span overlap(const Span& a, const Span& b) {
  return {later(a.earliest, b.earliest) ? a.earliest : b.earliest, later(a.latest, b.latest) ? b.latest : a.latest};
}

// A key pressed for a typed character, with the Shift key pressed for it (0: none).
struct TypedKey {
  std::uint8_t keycode = 0;
  std::uint8_t shift = 0;
};

std::uint32_t steady_milliseconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(ms.count());
}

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
    connection_ = platform::connect_x11(nullptr, &screen_number);
    if (xcb_connection_has_error(connection_) != 0) {
      // The helper then sends no input (each input command fails) and reads no last-input time;
      // the log says why.
      say_display_gave_no_connection("sending input");
      return false;
    }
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
    clock_atom_ = intern("_PANESTREAM_HELPER_CLOCK");
    make_clock_window();
    return round_trip();
  }

  std::uint32_t send_input(std::span<const InputEvent> events) override {
    std::lock_guard lock(mutex_);
    stamps_.clear();
    const xcb_void_cookie_t before = stamp();
    std::uint32_t accepted = 0;
    const WindowBounds screen = current_desktop()->virtual_screen();
    const VirtualScreen virtual_screen{screen.x, screen.y, screen.width, screen.height};
    for (const InputEvent& event : events) {
      if (!inject(event, virtual_screen)) break;
      ++accepted;
    }
    // The server handles the events between the stamps around them, so the events took effect in
    // that span however late this process gets to read it; the round trip makes them take effect
    // before the caller looks at the desktop again.
    const xcb_void_cookie_t after = stamp();
    sent_.reset();
    if (!round_trip()) return 0;
    const auto from = time_of(before);
    const auto to = time_of(after);
    if (from && to) {
      sent_ = Span{*from, *to};
    } else {
      make_clock_window();  // the next call has its stamps again
    }
    return accepted;
  }

  std::uint32_t tick_count() override {
    std::lock_guard lock(mutex_);
    // A stamp missing after the round trip is a clock window another program destroyed: made
    // anew and asked once more.
    for (int made = 0; made < 2; ++made) {
      stamps_.clear();
      const xcb_void_cookie_t now = stamp();
      if (!round_trip()) break;
      if (auto time = time_of(now)) return *time;
      make_clock_window();
    }
    return steady_milliseconds();
  }

  // The stamp that followed the events.
  std::uint32_t sent_tick() override {
    {
      std::lock_guard lock(mutex_);
      if (sent_) return sent_->latest;
    }
    return tick_count();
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
      quelby::platform::pause_for(std::chrono::milliseconds(10));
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
    // Stamps missing after the round trip are a clock window another program destroyed: made
    // anew and read once more.
    std::optional<std::uint32_t> from, to;
    std::uint32_t idle = 0;
    for (int made = 0; made < 2 && !(from && to); ++made) {
      if (made > 0) make_clock_window();
      stamps_.clear();
      const xcb_void_cookie_t before = stamp();
      const auto query = xcb_screensaver_query_info(connection_, root_);
      const xcb_void_cookie_t after = stamp();
      auto* reply = xcb_screensaver_query_info_reply(connection_, query, nullptr);
      if (reply == nullptr) return std::nullopt;
      idle = reply->ms_since_user_input;
      std::free(reply);
      if (!round_trip()) return std::nullopt;
      from = time_of(before);
      to = time_of(after);
    }
    if (!from || !to) return std::nullopt;
    // The server took the idle time between the two stamps, so the last input lies in this span: one
    // instant, unless the server was held up between the requests. A span that meets the one of the
    // tick last answered holds the same input, which keeps its tick as the system's last-input tick
    // does, and the span narrows to where both readings agree (a newer input that a wide span took
    // for the last one shows at the next reading). A new input that may be our own last injection
    // takes the injection's tick; any other takes the span's end.
    const Span span{*from - idle, *to - idle};
    if (last_input_ && meets(span, last_input_->span)) {
      last_input_->span = overlap(span, last_input_->span);
      return last_input_->tick;
    }
    if (sent_ && meets(span, *sent_))
      last_input_ = LastInput{sent_->latest, overlap(span, *sent_)};
    else
      last_input_ = LastInput{span.latest, span};
    return last_input_->tick;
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

  // An unmapped window of our own whose property changes bring back the server's time. Any
  // program may destroy it; a stamp missing after a round trip has it made anew (the old one
  // destroyed too, in case it is there still).
  void make_clock_window() {
    if (clock_window_ != 0) xcb_destroy_window(connection_, clock_window_);
    clock_window_ = xcb_generate_id(connection_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, 0, clock_window_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  }

  // A zero-length append to the clock window's property: the server stamps the change with its time.
  xcb_void_cookie_t stamp() {
    return xcb_change_property(connection_, XCB_PROP_MODE_APPEND, clock_window_, clock_atom_, XCB_ATOM_STRING, 8, 0,
                               "");
  }

  // Waits until the server has handled every request sent so far, then reads what it sent back
  // meanwhile. False when the connection is gone.
  bool round_trip() {
    auto* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    if (focus == nullptr) return false;
    std::free(focus);
    read_events();
    return true;
  }

  // The events that came with replies: the stamps' times and changes of the keyboard map (every
  // client is told of those). Nothing else is selected on this connection.
  void read_events() {
    while (auto* event = xcb_poll_for_queued_event(connection_)) {
      const auto type = event->response_type & 0x7F;
      if (type == XCB_PROPERTY_NOTIFY) {
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (change->window == clock_window_ && change->atom == clock_atom_)
          stamps_.emplace_back(change->sequence, change->time);
      } else if (type == XCB_MAPPING_NOTIFY) {
        // Our own loans change one borrowed keycode at a time; anything else is a new keyboard map.
        const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
        const bool own = mapping->request == XCB_MAPPING_KEYBOARD && mapping->count == 1 &&
                         std::ranges::find(spare_, mapping->first_keycode) != spare_.end();
        if (mapping->request != XCB_MAPPING_POINTER && !own) keyboard_changed_ = true;
      }
      std::free(event);
    }
  }

  // The time of a stamp read during the current call.
  std::optional<std::uint32_t> time_of(xcb_void_cookie_t cookie) const {
    for (const auto& [sequence, time] : stamps_)
      if (sequence == static_cast<std::uint16_t>(cookie.sequence)) return time;
    return std::nullopt;
  }

  // The keys of the keyboard map by the keysyms they give at the first two levels of the first
  // group, an unshifted key before a shifted one. Keypad keys are left out (Num Lock picks their
  // level), and so are the borrowed keycodes. Also the Shift key and Num Lock's modifier.
  void load_keyboard() {
    keyboard_changed_ = false;
    own_keys_.clear();
    shift_keycode_ = 0;
    free_modifiers_ = 0;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const auto map_cookie =
        xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count));
    const auto modifier_cookie = xcb_get_modifier_mapping(connection_);
    auto* map = xcb_get_keyboard_mapping_reply(connection_, map_cookie, nullptr);
    auto* modifiers = xcb_get_modifier_mapping_reply(connection_, modifier_cookie, nullptr);
    std::vector<std::uint8_t> num_lock_keys;
    if (map != nullptr) {
      const int per = map->keysyms_per_keycode;
      const int levels = std::min(per, 2);
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      for (int k = 0; k < count && per > 0; ++k) {
        const auto keycode = static_cast<std::uint8_t>(setup->min_keycode + k);
        const xcb_keysym_t* row = syms + static_cast<std::ptrdiff_t>(k) * per;
        if (row[0] == num_lock_keysym) num_lock_keys.push_back(keycode);
        if (std::ranges::find(spare_, keycode) != spare_.end()) continue;
        if (std::any_of(row, row + levels, is_keypad_keysym)) continue;
        for (int level = 0; level < levels; ++level) {
          if (row[level] == 0) continue;
          const OwnKey key{keycode, level == 1};
          auto [it, added] = own_keys_.try_emplace(row[level], key);
          if (!added && it->second.shifted && !key.shifted) it->second = key;
        }
      }
      std::free(map);
    }
    if (modifiers != nullptr) {
      const int per = modifiers->keycodes_per_modifier;
      const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(modifiers);
      for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < per; ++i) {
          const xcb_keycode_t keycode = keycodes[modifier * per + i];
          if (keycode == 0) continue;
          if (modifier == 0 && shift_keycode_ == 0) shift_keycode_ = keycode;
          if (std::ranges::find(num_lock_keys, keycode) != num_lock_keys.end())
            free_modifiers_ = static_cast<std::uint16_t>(free_modifiers_ | (1u << modifier));
        }
      }
      std::free(modifiers);
    }
  }

  // The map's own key for a keysym, when the keyboard now gives that keysym from it: no modifier
  // down or locked but Num Lock, the first group, and neither the key nor (for the shifted level)
  // Shift held. Typing on the map's own keys leaves it unchanged, so the character cannot change
  // under a client that has not looked the key up yet.
  std::optional<TypedKey> own_key_for(xcb_keysym_t keysym) {
    const auto pointer_cookie = xcb_query_pointer(connection_, root_);
    const auto keys_cookie = xcb_query_keymap(connection_);
    auto* pointer = xcb_query_pointer_reply(connection_, pointer_cookie, nullptr);
    auto* keys = xcb_query_keymap_reply(connection_, keys_cookie, nullptr);
    read_events();
    if (keyboard_changed_) load_keyboard();
    std::optional<TypedKey> typed;
    const auto it = own_keys_.find(keysym);
    if (pointer != nullptr && keys != nullptr && it != own_keys_.end() &&
        (pointer->mask & modifier_and_group_bits & ~free_modifiers_) == 0) {
      auto down = [&](std::uint8_t keycode) { return ((keys->keys[keycode / 8] >> (keycode % 8)) & 1) != 0; };
      const OwnKey key = it->second;
      if (!down(key.keycode) && !(key.shifted && (shift_keycode_ == 0 || down(shift_keycode_))))
        typed = TypedKey{key.keycode, key.shifted ? shift_keycode_ : std::uint8_t{0}};
    }
    std::free(pointer);
    std::free(keys);
    return typed;
  }

  // The borrowed keycode that carries a character: the one it already has, else a free one, else
  // the least recently used. Every key sent so far has reached the server before a keycode is lent
  // again (each typed character follows a round trip), and a character with a key of its own never
  // borrows one, so a keycode changes only after as many other characters without a key as there
  // are borrowed keycodes.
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
        if (typed_.keycode != 0) fake(XCB_KEY_RELEASE, typed_.keycode);
        if (typed_.shift != 0) fake(XCB_KEY_RELEASE, typed_.shift);
        typed_ = {};
        pending_high_ = 0;
        return true;
      }
      if (auto own = own_key_for(keysym_for(scalar))) {
        if (own->shift != 0) fake(XCB_KEY_PRESS, own->shift);
        fake(XCB_KEY_PRESS, own->keycode);
        typed_ = *own;
        return true;
      }
      const auto keycode = keycode_for(scalar);
      if (!keycode) return false;
      fake(XCB_KEY_PRESS, *keycode);
      typed_ = TypedKey{*keycode, 0};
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
  // The last-input tick last answered and the span its input lies in (under `mutex_`).
  struct LastInput {
    std::uint32_t tick;
    Span span;
  };
  std::optional<LastInput> last_input_;
  // The span in which the last send_input's events took effect.
  std::optional<Span> sent_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t active_atom_ = XCB_NONE;
  xcb_window_t clock_window_ = 0;
  xcb_atom_t clock_atom_ = XCB_NONE;
  // Times of the stamps read during the current call, by request sequence.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> stamps_;
  struct OwnKey {
    std::uint8_t keycode;
    bool shifted;
  };
  std::unordered_map<xcb_keysym_t, OwnKey> own_keys_;
  std::uint8_t shift_keycode_ = 0;
  // Modifiers that leave the keys we type alone (Num Lock's).
  std::uint16_t free_modifiers_ = 0;
  bool keyboard_changed_ = true;
  std::vector<std::uint8_t> spare_;
  struct Lent {
    char32_t scalar;
    std::uint8_t keycode;
  };
  // Characters on borrowed keycodes, least recently used first.
  std::vector<Lent> lent_;
  // The key of the typed character last pressed, and the Shift key pressed with it (0: none).
  TypedKey typed_;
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
