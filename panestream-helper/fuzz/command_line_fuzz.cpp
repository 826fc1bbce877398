// Fuzz target for the helper's command lines: the bytes of one input are split into lines as the
// command loop reads them, each line goes through the line reader, every member of a command
// through the member readers its handlers use, and an "event" through the key, combination,
// typing and paste rules that turn it into input. Nothing reaches a desktop.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/command_line.
#include <nlohmann/json.hpp>

#include <string>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "panestream-helper/arguments.hpp"
#include "panestream-helper/cast_session.hpp"
#include "panestream-helper/clipboard_thread.hpp"
#include "panestream-helper/key_map.hpp"
#include "panestream-helper/line_protocol.hpp"

namespace {

using namespace quelby::panestream;

void read_members(const nlohmann::json& object) {
  for (const auto& [key, value] : object.items()) {
    (void)read_integer(object, key);
    (void)read_number(object, key);
    (void)read_required_id(object, key);
    (void)read_optional_id(object, key);
    (void)read_count(object, key, -1);
    (void)read_flag(object, key);
    (void)read_text(object, key);
    (void)read_text(object, key, clipboard_text_limit);
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      for (const auto& chunk : type_chunks(text)) (void)chunk_events(chunk);
      for (const auto& piece : paste_pieces(text)) (void)paste_entry_events(piece);
    }
  }
}

void run_event(const nlohmann::json& event) {
  if (!event.is_object()) return;
  read_members(event);
  InputState state;
  KeySender sender{[](const InputEvents&) { return std::string(); }, [](const InputEvents&) { return true; }};
  (void)key_event(state, event, sender);
  // A second press or release against the state the first one left.
  (void)key_event(state, event, sender);
  (void)take_release_events(state);
  (void)combo_events(event);
}

void run_line(std::string_view line) {
  nlohmann::json object;
  std::string name;
  if (parse_command_line(line, object, name) != LineKind::command) return;
  read_members(object);
  (void)check_cast_codec(object);
  (void)clipboard_request_id(object);
  if (auto event = object.find("event"); event != object.end()) run_event(*event);
  if (auto events = object.find("events"); events != object.end() && events->is_array()) {
    for (const auto& event : *events) run_event(event);
  }
  (void)serialize_line(object);
}

void run_one(std::string_view input) {
  // Lines as the command loop hands them over: split at line feeds, without them.
  while (!input.empty()) {
    auto end = input.find('\n');
    run_line(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
