#include "panestream-helper/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "panestream-helper/commands.hpp"

namespace quelby::panestream {
namespace {

// No command name is shorter or longer than these; anything outside is unknown without a lookup.
constexpr std::size_t shortest_name = 4;
constexpr std::size_t longest_name = 23;

// Commands without a handler yet need input injection, activation, the idle watcher or clipboard
// access; they answer "<name>: unavailable" until those plug in here.
constexpr std::array commands = {
    CommandEntry{"ping", handle_ping},
    CommandEntry{"capabilities", handle_capabilities},
    CommandEntry{"session", handle_session},
    CommandEntry{"list", handle_list},
    CommandEntry{"list_displays", handle_list_displays},
    CommandEntry{"permission", handle_permission},
    CommandEntry{"axpermission", handle_axpermission},
    CommandEntry{"watch_permission", handle_watch_permission},
    CommandEntry{"person_idle", handle_person_idle},
    CommandEntry{"control", handle_control},
    CommandEntry{"control_context", handle_control_context},
    CommandEntry{"semantic_snapshot", handle_semantic},
    CommandEntry{"semantic_action", handle_semantic},
    CommandEntry{"guarded_semantic_action", handle_guarded_semantic_action},
    CommandEntry{"file_drop", handle_file_drop},
    CommandEntry{"drag_probe", handle_drag_probe},
    CommandEntry{"start_watch", handle_start_watch},
    CommandEntry{"stop_watch", handle_stop_watch},
    CommandEntry{"activate", handle_activate},
    CommandEntry{"start_cast", handle_start_cast},
    CommandEntry{"stop_cast", handle_stop_cast},
    CommandEntry{"keyframe", handle_keyframe},
    CommandEntry{"switch_codec", handle_switch_codec},
    CommandEntry{"cast_cursor", handle_cast_cursor},
    CommandEntry{"grab", handle_grab},
    CommandEntry{"grab_pixels", handle_grab_pixels},
    CommandEntry{"grab_display", handle_grab_display},
    CommandEntry{"grab_display_pixels", handle_grab_display_pixels},
    CommandEntry{"input", handle_input},
    CommandEntry{"input_display", handle_input_display},
    CommandEntry{"grant_input", handle_grant_input},
    CommandEntry{"cancel_paste", handle_cancel_paste},
    CommandEntry{"clipboard_set", handle_clipboard_set},
    CommandEntry{"clipboard_read", handle_clipboard_read},
    CommandEntry{"clipboard_watch", handle_clipboard_watch},
};

}  // namespace

std::span<const CommandEntry> command_table() { return commands; }

CommandResult dispatch_command(HelperState& state, std::string_view name, const nlohmann::json& command) {
  if (name.size() >= shortest_name && name.size() <= longest_name) {
    for (const auto& entry : commands) {
      if (entry.name != name) continue;
      if (entry.handler == nullptr) return unavailable(entry.name);
      return entry.handler(state, command);
    }
  }
  return std::unexpected("unknown cmd: " + std::string(name));
}

CommandResult unavailable(std::string_view name) {
  return std::unexpected(std::string(name) + ": unavailable");
}

}  // namespace quelby::panestream
