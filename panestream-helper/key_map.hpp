// Physical key names (the DOM "code" values) to set-1 scan codes, the remote person's key events
// against the worker's bookkeeping, the agent's combinations and the cutting of typed and pasted
// text into bounded injection calls.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "panestream-helper/input_events.hpp"

namespace quelby::panestream {

struct ScanCode {
  std::uint16_t code = 0;
  bool extended = false;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

std::optional<ScanCode> scan_code_for(std::string_view code);
// "shift", "ctrl", "alt", "meta" or empty.
std::string_view modifier_class(std::string_view code);

// The worker's record of what a remote person holds down.
struct InputState {
  std::set<std::string> held_codes;
  std::set<std::string> held_modifiers;
  std::set<std::string> typed_keys;
  std::array<bool, 3> held_buttons{};
};

// How the key rules reach the desktop. An empty answer is success, otherwise a refusal code.
struct KeySender {
  // Checked against an elevated foreground window.
  std::function<std::string(const InputEvents&)> send_checked;
  // No checks; true when the system accepted every event.
  std::function<bool(const InputEvents&)> send_bare;
};

// The remote person's "key" event; empty answer = ok.
std::string key_event(InputState& state, const nlohmann::json& event, const KeySender& sender);

// The agent's "combo": the events to send, or the refusal code ("unknown_key", "paste_refused").
std::expected<InputEvents, std::string> combo_events(const nlohmann::json& event);

// One item of the agent's typed text: a key press (scan code) or one character's units.
struct TypeItem {
  std::optional<ScanCode> key;
  std::u16string units;
  friend bool operator==(const TypeItem&, const TypeItem&) = default;
};
using TypeChunk = std::vector<TypeItem>;
std::vector<TypeChunk> type_chunks(std::string_view text);
InputEvents chunk_events(const TypeChunk& chunk);

// One entry of a paste: an Enter press (empty units) or a piece of at most 20 units.
struct PasteEntry {
  bool enter = false;
  std::u16string units;
  friend bool operator==(const PasteEntry&, const PasteEntry&) = default;
};
std::vector<PasteEntry> paste_pieces(std::string_view text);
InputEvents paste_entry_events(const PasteEntry& entry);

// The key-ups and bare button-ups that release everything the state holds; empties the held sets
// (typed keys stay).
InputEvents take_release_events(InputState& state);

}  // namespace quelby::panestream
