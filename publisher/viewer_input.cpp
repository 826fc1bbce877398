#include "publisher/viewer_input.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

constexpr std::chrono::seconds default_lease_ttl{30};
constexpr size_t max_clipboard_bytes = 8192;

constexpr const char* controlled_kinds[] = {
    "fit",           "key",           "mouse",          "paste",           "scroll",
    "select",        "driving",       "fit_restore",    "clipboard_set",   "clipboard_read",
    "clipboard_watch", "file_drop_begin", "file_drop_cancel", "remote_file_fetch", "remote_file_drag_leave"};
constexpr const char* view_only_kinds[] = {"list", "codec", "select", "keyframe", "release_all", "control_release"};

bool valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(const std::string& text) { return valid_utf8(text); }

std::optional<InputEvent> parse_input_event(const std::string& payload) {
  json doc = json::parse(payload, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  InputEvent e;
  try {
    auto text = [&](const char* key, std::string& out) {
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto number = [&](const char* key, double& out) {
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) out = it->get<double>();
    };
    text("text", e.text);
    text("kind", e.kind);
    text("action", e.action);
    text("key", e.key);
    text("code", e.code);
    if (auto it = doc.find("button"); it != doc.end() && !it->is_null()) {
      // A fractional button is cut to its whole part; one outside the 64-bit range is no event.
      if (it->is_number_float()) {
        double button = it->get<double>();
        if (!(button > -9.2e18 && button < 9.2e18)) return std::nullopt;
        e.button = static_cast<std::int64_t>(button);
      } else {
        e.button = it->get<std::int64_t>();
      }
    }
    number("nx", e.nx);
    number("ny", e.ny);
    number("dx", e.dx);
    number("dy", e.dy);
    if (auto it = doc.find("typed"); it != doc.end() && !it->is_null()) e.typed = it->get<bool>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return e;
}

std::string encode_input_event(const InputEvent& e) {
  nlohmann::ordered_json out = {{"text", e.text}, {"kind", e.kind}, {"action", e.action}, {"button", e.button},
                                {"nx", e.nx},     {"ny", e.ny},     {"dx", e.dx},         {"dy", e.dy},
                                {"key", e.key},   {"code", e.code}};
  if (e.typed) out["typed"] = true;
  return out.dump();
}

std::string data_kind(const std::string& payload) {
  json doc = json::parse(payload, nullptr, false);
  if (!doc.is_object()) return {};
  auto it = doc.find("kind");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_controlled_kind(const std::string& kind) {
  return std::find(std::begin(controlled_kinds), std::end(controlled_kinds), kind) != std::end(controlled_kinds);
}

bool allow_view_only_data(const std::string& payload) {
  auto kind = data_kind(payload);
  return std::find(std::begin(view_only_kinds), std::end(view_only_kinds), kind) != std::end(view_only_kinds);
}

bool valid_clipboard_text(const std::string& text) {
  return text.size() <= max_clipboard_bytes && text.find('\0') == std::string::npos && valid_utf8(text);
}

std::vector<InputEvent> InputState::apply(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  if (event.kind == "key") {
    const std::string& id = event.code.empty() ? event.key : event.code;
    if (id.empty()) return {};
    if (event.action == "down") {
      if (keys_.count(id)) return {};
      keys_[id] = event;
    } else if (event.action == "up") {
      keys_.erase(id);
    }
    return {event};
  }
  if (event.kind == "mouse") {
    if (event.action == "down") {
      if (buttons_.count(event.button)) return {};
      buttons_[event.button] = event;
    } else if (event.action == "up") {
      buttons_.erase(event.button);
    }
    return {event};
  }
  if (event.kind == "paste" || event.kind == "release_all") {
    std::vector<InputEvent> out;
    for (auto& [id, down] : keys_) {
      out.push_back(down);
      out.back().action = "up";
    }
    for (auto& [button, down] : buttons_) {
      out.push_back(down);
      out.back().action = "up";
    }
    keys_.clear();
    buttons_.clear();
    if (event.kind == "paste") out.push_back(event);
    return out;
  }
  return {event};
}

bool InputState::command_held() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, down] : keys_) {
    if (down.key == "OS" || down.key == "Meta" || down.key == "Super" || down.key == "Control") return true;
  }
  return false;
}

std::pair<bool, std::string> ControlLease::allow(const std::string& identity, const std::string& kind,
                                                 Clock::time_point now) {
  if (!is_controlled_kind(kind)) return {true, ""};
  if (identity.empty()) return {false, ""};
  std::lock_guard lock(mutex_);
  auto ttl = ttl_.count() > 0 ? ttl_ : std::chrono::milliseconds(default_lease_ttl);
  std::string taken_over;
  if (!owner_.empty() && owner_ != identity && now - last_input_ >= ttl) taken_over = owner_;
  if (owner_.empty() || owner_ == identity || !taken_over.empty()) {
    owner_ = identity;
    last_input_ = now;
    return {true, taken_over};
  }
  return {false, ""};
}

std::string ControlLease::current_owner() {
  std::lock_guard lock(mutex_);
  return owner_;
}

void ControlLease::touch(const std::string& identity, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!identity.empty() && identity == owner_) last_input_ = now;
}

bool ControlLease::release(const std::string& identity) {
  std::lock_guard lock(mutex_);
  if (identity.empty() || identity != owner_) return false;
  owner_.clear();
  last_input_ = {};
  return true;
}

bool passes_control_rule(const std::string& identity, const std::map<std::string, std::string>& attributes) {
  if (identity.size() < 7 || !identity.starts_with("viewer-")) return false;
  auto control = attributes.find("quelby.control");
  if (control != attributes.end() && control->second == "v1") return true;
  return attributes.find("quelby.cid") == attributes.end();
}

}  // namespace quelby::publisher
