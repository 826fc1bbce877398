#include "panestream-helper/key_map.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "host/foundation/unicode.hpp"

namespace quelby::panestream {
namespace {

struct NamedKey {
  std::string_view name;
  std::uint16_t code;
  bool extended;
};

constexpr std::array named_keys = {
    NamedKey{"Escape", 1, false},        NamedKey{"Minus", 12, false},
    NamedKey{"Equal", 13, false},        NamedKey{"Backspace", 14, false},
    NamedKey{"Tab", 15, false},          NamedKey{"BracketLeft", 26, false},
    NamedKey{"BracketRight", 27, false}, NamedKey{"Enter", 28, false},
    NamedKey{"ControlLeft", 29, false},  NamedKey{"Semicolon", 39, false},
    NamedKey{"Quote", 40, false},        NamedKey{"Backquote", 41, false},
    NamedKey{"ShiftLeft", 42, false},    NamedKey{"Backslash", 43, false},
    NamedKey{"Comma", 51, false},        NamedKey{"Period", 52, false},
    NamedKey{"Slash", 53, false},        NamedKey{"ShiftRight", 54, false},
    NamedKey{"NumpadMultiply", 55, false}, NamedKey{"AltLeft", 56, false},
    NamedKey{"Space", 57, false},        NamedKey{"CapsLock", 58, false},
    NamedKey{"ScrollLock", 70, false},   NamedKey{"NumpadSubtract", 74, false},
    NamedKey{"NumpadAdd", 78, false},    NamedKey{"NumpadDecimal", 83, false},
    NamedKey{"IntlBackslash", 86, false}, NamedKey{"NumpadEqual", 89, false},
    NamedKey{"NumpadEnter", 28, true},   NamedKey{"ControlRight", 29, true},
    NamedKey{"NumpadDivide", 53, true},  NamedKey{"PrintScreen", 55, true},
    NamedKey{"AltRight", 56, true},      NamedKey{"NumLock", 69, true},
    NamedKey{"Home", 71, true},          NamedKey{"ArrowUp", 72, true},
    NamedKey{"PageUp", 73, true},        NamedKey{"ArrowLeft", 75, true},
    NamedKey{"ArrowRight", 77, true},    NamedKey{"End", 79, true},
    NamedKey{"ArrowDown", 80, true},     NamedKey{"PageDown", 81, true},
    NamedKey{"Insert", 82, true},        NamedKey{"Delete", 83, true},
    NamedKey{"MetaLeft", 91, true},      NamedKey{"MetaRight", 92, true},
    NamedKey{"ContextMenu", 93, true},
};

// A → Z in set 1.
constexpr std::array<std::uint16_t, 26> letter_codes = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                        49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr std::array<std::uint16_t, 10> numpad_codes = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

// The unsigned decimal after "Numpad" or "F": a leading "+" and leading zeros are fine, values
// from 256 on are not numbers of a key.
std::optional<unsigned> key_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value >= 256) return std::nullopt;
  }
  return value;
}

std::optional<std::uint16_t> function_key(unsigned n) {
  if (n >= 1 && n <= 10) return static_cast<std::uint16_t>(58 + n);
  if (n == 11) return 87;
  if (n == 12) return 88;
  if (n >= 13 && n <= 23) return static_cast<std::uint16_t>(100 + (n - 13));
  if (n == 24) return 118;
  return std::nullopt;
}

bool is_control_unit(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether a remote person's "key" text may be typed as characters.
bool typable_key_text(std::string_view key, const std::u16string& units) {
  if (key.empty() || units.size() > 20) return false;
  const bool ascii = std::ranges::all_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && key.size() > 1) return false;
  for (char32_t c : foundation::decode_utf8_lossy(key))
    if (is_control_unit(c)) return false;
  return true;
}

std::string key_string_member(const nlohmann::json& event, const char* name) {
  if (!event.is_object()) return {};
  auto it = event.find(name);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<ScanCode> scan_code_for(std::string_view code) {
  for (const auto& key : named_keys)
    if (key.name == code) return ScanCode{key.code, key.extended};
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return ScanCode{letter_codes[code[3] - 'A'], false};
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return ScanCode{static_cast<std::uint16_t>(code[5] == '0' ? 11 : code[5] - '0' + 1), false};
  if (code.starts_with("Numpad")) {
    auto n = key_number(code.substr(6));
    if (n && *n <= 9) return ScanCode{numpad_codes[*n], false};
    return std::nullopt;
  }
  if (code.starts_with("F")) {
    auto n = key_number(code.substr(1));
    if (!n) return std::nullopt;
    if (auto scan = function_key(*n)) return ScanCode{*scan, false};
  }
  return std::nullopt;
}

std::string_view modifier_class(std::string_view code) {
  if (code == "ShiftLeft" || code == "ShiftRight") return "shift";
  if (code == "ControlLeft" || code == "ControlRight") return "ctrl";
  if (code == "AltLeft" || code == "AltRight") return "alt";
  if (code == "MetaLeft" || code == "MetaRight") return "meta";
  return {};
}

std::string key_event(InputState& state, const nlohmann::json& event, const KeySender& sender) {
  const std::string key = key_string_member(event, "key");
  const std::string code = key_string_member(event, "code");
  bool press = true;
  if (event.is_object()) {
    auto it = event.find("action");
    if (it != event.end() && it->is_string()) press = it->get<std::string>() == "down";
  }
  bool typed = false;
  if (event.is_object()) {
    auto it = event.find("typed");
    typed = it != event.end() && it->is_boolean() && it->get<bool>();
  }
  const std::string tracked = code.empty() ? key : code;

  if (!press && state.typed_keys.erase(tracked) > 0) return {};

  const auto scan = scan_code_for(code);
  if (press) {
    const bool command_held = state.held_modifiers.contains("ctrl") || state.held_modifiers.contains("meta");
    const std::u16string units = foundation::utf8_to_utf16_lossy(key);
    if (!key.empty() && (!scan || (typed && !command_held)) && typable_key_text(key, units)) {
      InputEvents events;
      append_typed_units(events, units);
      std::string result = sender.send_checked(events);
      if (result.empty()) state.typed_keys.insert(tracked);
      return result;
    }
  }
  if (!scan) return "unknown_key";
  const InputEvents events = {scan_code_event(scan->code, scan->extended, !press)};
  std::string result = sender.send_checked(events);
  if (!result.empty()) {
    // A key must never stay down because an elevated window came to the front while it was held.
    if (!(result == "input_blocked_elevated" && !press && state.held_codes.contains(code) &&
          sender.send_bare(events)))
      return result;
  }
  if (auto mod = modifier_class(code); !mod.empty()) {
    if (press)
      state.held_modifiers.insert(std::string(mod));
    else
      state.held_modifiers.erase(std::string(mod));
  }
  if (press)
    state.held_codes.insert(code);
  else
    state.held_codes.erase(code);
  return result;
}

std::expected<InputEvents, std::string> combo_events(const nlohmann::json& event) {
  const std::unexpected<std::string> unknown(std::string("unknown_key"));
  std::vector<std::string> mods;
  if (event.is_object()) {
    auto it = event.find("mods");
    if (it != event.end() && !it->is_null()) {
      if (!it->is_array()) return unknown;
      for (const auto& mod : *it) {
        if (!mod.is_string()) return unknown;
        std::string name = mod.get<std::string>();
        if (name != "ctrl" && name != "shift" && name != "alt") return unknown;
        if (std::ranges::find(mods, name) != mods.end()) return unknown;
        mods.push_back(std::move(name));
      }
    }
  }
  const std::string code = key_string_member(event, "code");
  const auto scan = scan_code_for(code);
  if (!scan || !modifier_class(code).empty() || code == "NumLock" || code == "CapsLock" || code == "ScrollLock" ||
      code == "PrintScreen")
    return unknown;
  auto has = [&](std::string_view m) { return std::ranges::find(mods, m) != mods.end(); };
  const bool ctrl = has("ctrl"), alt = has("alt"), shift = has("shift");
  if ((ctrl && alt) || (alt && (code == "Tab" || code == "Space")) || ((alt || ctrl) && code == "Escape"))
    return unknown;
  if ((ctrl && code == "KeyV") || (shift && code == "Insert")) return std::unexpected(std::string("paste_refused"));

  auto mod_scan = [](std::string_view m) {
    return *scan_code_for(m == "ctrl" ? "ControlLeft" : m == "shift" ? "ShiftLeft" : "AltLeft");
  };
  InputEvents events;
  for (const auto& m : mods) events.push_back(scan_code_event(mod_scan(m).code, mod_scan(m).extended, false));
  events.push_back(scan_code_event(scan->code, scan->extended, false));
  events.push_back(scan_code_event(scan->code, scan->extended, true));
  for (auto it = mods.rbegin(); it != mods.rend(); ++it)
    events.push_back(scan_code_event(mod_scan(*it).code, mod_scan(*it).extended, true));
  return events;
}

std::vector<TypeChunk> type_chunks(std::string_view text) {
  constexpr std::size_t chunk_limit = 8;
  std::vector<TypeChunk> chunks;
  std::size_t count = 0;
  auto add = [&](TypeItem item, std::size_t weight) {
    if (chunks.empty() || count + weight > chunk_limit) {
      chunks.emplace_back();
      count = 0;
    }
    chunks.back().push_back(std::move(item));
    count += weight;
  };
  for (char32_t c : foundation::decode_utf8_lossy(normalize_line_ends(text))) {
    if (c == '\t') {
      add({ScanCode{15, false}, {}}, 1);
    } else if (c == '\n') {
      add({ScanCode{28, false}, {}}, 1);
    } else {
      std::u16string units = foundation::utf8_to_utf16_lossy(foundation::encode_utf8(c));
      const std::size_t weight = units.size();
      add({std::nullopt, std::move(units)}, weight);
    }
  }
  return chunks;
}

InputEvents chunk_events(const TypeChunk& chunk) {
  InputEvents events;
  for (const auto& item : chunk) {
    if (item.key) {
      events.push_back(scan_code_event(item.key->code, item.key->extended, false));
      events.push_back(scan_code_event(item.key->code, item.key->extended, true));
    } else {
      append_typed_units(events, item.units);
    }
  }
  return events;
}

std::vector<PasteEntry> paste_pieces(std::string_view text) {
  constexpr std::size_t piece_limit = 20;
  std::vector<PasteEntry> entries;
  const std::string normalized = normalize_line_ends(text);
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t end = std::min(normalized.find('\n', start), normalized.size());
    if (!first) entries.push_back({true, {}});
    first = false;
    const std::u16string units =
        foundation::utf8_to_utf16_lossy(std::string_view(normalized).substr(start, end - start));
    std::size_t at = 0;
    while (at < units.size()) {
      std::size_t length = std::min(piece_limit, units.size() - at);
      const char16_t last = units[at + length - 1];
      if (at + length < units.size() && last >= 0xD800 && last <= 0xDBFF && length > 1) --length;
      entries.push_back({false, units.substr(at, length)});
      at += length;
    }
    if (end >= normalized.size()) break;
    start = end + 1;
  }
  return entries;
}

InputEvents paste_entry_events(const PasteEntry& entry) {
  if (entry.enter) return {scan_code_event(28, false, false), scan_code_event(28, false, true)};
  InputEvents events;
  append_typed_units(events, entry.units);
  return events;
}

InputEvents take_release_events(InputState& state) {
  InputEvents events;
  for (const auto& code : std::exchange(state.held_codes, {}))
    if (auto scan = scan_code_for(code)) events.push_back(scan_code_event(scan->code, scan->extended, true));
  state.held_modifiers.clear();
  constexpr std::array<std::uint32_t, 3> ups = {mouse_left_up, mouse_middle_up, mouse_right_up};
  for (std::size_t b = 0; b < 3; ++b)
    if (std::exchange(state.held_buttons[b], false)) events.push_back(bare_mouse_event(ups[b]));
  return events;
}

}  // namespace quelby::panestream
