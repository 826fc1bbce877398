#include "panestream-helper/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "panestream-helper/commands.hpp"

namespace quelby::panestream {
namespace {

// No command name is shorter or longer than these; anything outside is unknown without a lookup.
constexpr std::size_t shortest_name = 4;
constexpr std::size_t longest_name = 23;

// Commands without a handler yet need the session probes, window and display capture, input
// injection or clipboard access; they answer "<name>: unavailable" until those plug in here.
constexpr std::array commands = {
    CommandEntry{"ping", handle_ping},
    CommandEntry{"capabilities", handle_capabilities},
    CommandEntry{"session", nullptr},
    CommandEntry{"list", nullptr},
    CommandEntry{"list_displays", nullptr},
    CommandEntry{"permission", nullptr},
    CommandEntry{"axpermission", nullptr},
    CommandEntry{"watch_permission", nullptr},
    CommandEntry{"person_idle", nullptr},
    CommandEntry{"control", handle_control},
    CommandEntry{"control_context", handle_control_context},
    CommandEntry{"semantic_snapshot", handle_semantic},
    CommandEntry{"semantic_action", handle_semantic},
    CommandEntry{"guarded_semantic_action", handle_guarded_semantic_action},
    CommandEntry{"file_drop", handle_file_drop},
    CommandEntry{"drag_probe", handle_drag_probe},
    CommandEntry{"start_watch", handle_start_watch},
    CommandEntry{"stop_watch", handle_stop_watch},
    CommandEntry{"activate", nullptr},
    CommandEntry{"start_cast", nullptr},
    CommandEntry{"stop_cast", nullptr},
    CommandEntry{"keyframe", nullptr},
    CommandEntry{"switch_codec", nullptr},
    CommandEntry{"cast_cursor", nullptr},
    CommandEntry{"grab", nullptr},
    CommandEntry{"grab_pixels", nullptr},
    CommandEntry{"grab_display", nullptr},
    CommandEntry{"grab_display_pixels", nullptr},
    CommandEntry{"input", nullptr},
    CommandEntry{"input_display", nullptr},
    CommandEntry{"grant_input", nullptr},
    CommandEntry{"cancel_paste", nullptr},
    CommandEntry{"clipboard_set", nullptr},
    CommandEntry{"clipboard_read", nullptr},
    CommandEntry{"clipboard_watch", nullptr},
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
