#include "publisher/x11_input.hpp"
#include "platform/x11_connection.hpp"

#include <unicode/uchar.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace quelby::publisher {

namespace {

bool is_move(const InputEvent& e) { return e.kind == "mouse" && e.action == "move"; }

const std::map<std::string, std::string>& named_keys() {
  static const std::map<std::string, std::string> table = {
      {"Enter", "Return"},       {"Backspace", "BackSpace"}, {"Tab", "Tab"},         {"Escape", "Escape"},
      {"ArrowLeft", "Left"},     {"ArrowRight", "Right"},    {"ArrowUp", "Up"},      {"ArrowDown", "Down"},
      {"Home", "Home"},          {"End", "End"},             {"PageUp", "Prior"},    {"PageDown", "Next"},
      {"Delete", "Delete"},      {"Insert", "Insert"},       {"Shift", "Shift_L"},   {"Control", "Control_L"},
      {"Alt", "Alt_L"},          {"Meta", "Super_L"},        {"CapsLock", "Caps_Lock"}, {"ContextMenu", "Menu"},
      {" ", "space"}};
  return table;
}

constexpr std::array<const char*, 32> punctuation = {
    "exclam",      "quotedbl",  "numbersign",   "dollar",     "percent",    "ampersand", "apostrophe", "parenleft",
    "parenright",  "asterisk",  "plus",         "comma",      "minus",      "period",    "slash",      "colon",
    "semicolon",   "less",      "equal",        "greater",    "question",   "at",        "bracketleft", "backslash",
    "bracketright", "asciicircum", "underscore", "grave",     "braceleft",  "bar",       "braceright", "asciitilde"};

const char* punctuation_name(char c) {
  static const std::string order = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  auto at = order.find(c);
  return at == std::string::npos ? nullptr : punctuation[at];
}

// One UTF-8 code point filling the whole text, strictly decoded.
std::optional<char32_t> single_code_point(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto b = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t length = b[0] < 0x80 ? 1 : (b[0] >> 5) == 6 ? 2 : (b[0] >> 4) == 14 ? 3 : (b[0] >> 3) == 30 ? 4 : 0;
  if (length == 0 || text.size() != length) return std::nullopt;
  char32_t cp = length == 1 ? b[0] : length == 2 ? (b[0] & 0x1F) : length == 3 ? (b[0] & 0x0F) : (b[0] & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if ((b[i] & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b[i] & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

}  // namespace

bool InputQueue::push(const QueuedInput& input) {
  std::lock_guard lock(mutex_);
  if (is_move(input.event) && !events_.empty() && is_move(events_.back().event) &&
      events_.back().target.generation == input.target.generation) {
    events_.back() = input;
    return true;
  }
  if (events_.size() >= limit_) {
    if (is_move(input.event)) return true;
    std::erase_if(events_, [](const QueuedInput& q) { return is_move(q.event); });
    if (events_.size() >= limit_) {
      events_.clear();
      QueuedInput release;
      release.event.kind = "release_all";
      events_.push_back(release);
      wake_.notify_all();
      return false;
    }
  }
  events_.push_back(input);
  wake_.notify_all();
  return true;
}

void InputQueue::reset() {
  std::lock_guard lock(mutex_);
  events_.clear();
  QueuedInput release;
  release.event.kind = "release_all";
  events_.push_back(release);
  wake_.notify_all();
}

std::optional<QueuedInput> InputQueue::pop() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return closed_ || !events_.empty(); });
  if (closed_) return std::nullopt;
  auto front = events_.front();
  events_.pop_front();
  return front;
}

void InputQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

std::size_t InputQueue::size() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::string keysym_for(const std::string& key, const std::string& code) {
  auto named = named_keys().find(key);
  if (named != named_keys().end()) {
    const bool sided = key == "Shift" || key == "Control" || key == "Alt" || key == "Meta";
    if (sided && code.size() >= 5 && code.compare(code.size() - 5, 5, "Right") == 0) {
      return named->second.substr(0, named->second.size() - 2) + "_R";
    }
    return named->second;
  }
  if (key.size() == 1) {
    if (auto name = punctuation_name(key[0])) return name;
  }
  return key;
}

std::string rune_keysym(char32_t cp) {
  if (cp < 128) return keysym_for(std::string(1, static_cast<char>(cp)), "");
  char text[16];
  std::snprintf(text, sizeof text, "U%04X", static_cast<unsigned>(cp));
  return text;
}

std::optional<char32_t> typed_rune(const std::string& text) {
  auto cp = single_code_point(text);
  if (!cp || *cp == 0xFFFD) return std::nullopt;
  if (*cp == U' ') return cp;
  switch (u_charType(static_cast<UChar32>(*cp))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return cp;
    default:
      return std::nullopt;
  }
}

std::optional<char32_t> type_as_text(bool command_held, const InputEvent& event) {
  auto cp = typed_rune(event.key);
  if (!cp || command_held) return std::nullopt;
  if (event.typed || *cp >= 128) return cp;
  return std::nullopt;
}

bool safe_keysym(const std::string& keysym) {
  if (keysym.empty() || keysym.size() > 32) return false;
  return std::all_of(keysym.begin(), keysym.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

int x_button_for(std::int64_t button) { return button == 1 ? 2 : button == 2 ? 3 : 1; }

ScrollAccumulator::Clicks ScrollAccumulator::add(double dx, double dy) {
  constexpr double notch = 40, limit = 1200;
  x = std::clamp(x + dx, -limit, limit);
  y = std::clamp(y + dy, -limit, limit);
  auto take = [&](double& axis) {
    int n = std::clamp(static_cast<int>(std::trunc(axis / notch)), -20, 20);
    axis -= n * notch;
    return n;
  };
  Clicks clicks;
  clicks.vertical = take(y);
  clicks.horizontal = take(x);
  return clicks;
}

std::expected<std::unique_ptr<XInjector>, std::string> XInjector::open(const std::string& display) {
  std::unique_ptr<XInjector> injector(new XInjector());
  int screen = 0;
  injector->conn_ = platform::connect_x11(display.c_str(), &screen);
  if (xcb_connection_has_error(injector->conn_)) return std::unexpected("x connect " + display + ": connection failed");
  auto* version = xcb_test_get_version_reply(injector->conn_, xcb_test_get_version(injector->conn_, 2, 2), nullptr);
  if (!version) return std::unexpected(std::string("xtest ext: not available"));
  std::free(version);
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(injector->conn_));
  for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
  injector->root_ = roots.data->root;
  return injector;
}

XInjector::~XInjector() {
  if (conn_) xcb_disconnect(conn_);
}

std::expected<void, std::string> XInjector::move_to(int x, int y) {
  auto* error = xcb_request_check(conn_, xcb_test_fake_input_checked(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                                                                   static_cast<std::int16_t>(x),
                                                                   static_cast<std::int16_t>(y), 0));
  if (!error && xcb_connection_has_error(conn_)) return std::unexpected(std::string("x connection lost"));
  if (error) {
    std::free(error);
    return std::unexpected(std::string("fake motion refused"));
  }
  return {};
}

std::expected<void, std::string> XInjector::button(int button, bool pressed) {
  auto* error = xcb_request_check(
      conn_, xcb_test_fake_input_checked(conn_, pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                                         static_cast<std::uint8_t>(button), XCB_CURRENT_TIME, root_, 0, 0, 0));
  if (!error && xcb_connection_has_error(conn_)) return std::unexpected(std::string("x connection lost"));
  if (error) {
    std::free(error);
    return std::unexpected(std::string("fake button refused"));
  }
  return {};
}

std::expected<void, std::string> XInjector::click(int button) {
  if (auto pressed = this->button(button, true); !pressed) return pressed;
  return this->button(button, false);
}

}  // namespace quelby::publisher
