// The handlers of the command table, grouped by the module that answers them.
#pragma once

#include "panestream-helper/dispatch.hpp"

namespace quelby::panestream {

// Fixed answers (fixed_answers.cpp).
CommandResult handle_ping(HelperState&, const nlohmann::json&);
CommandResult handle_capabilities(HelperState&, const nlohmann::json&);
CommandResult handle_control(HelperState&, const nlohmann::json&);
CommandResult handle_control_context(HelperState&, const nlohmann::json&);
CommandResult handle_semantic(HelperState&, const nlohmann::json&);
CommandResult handle_guarded_semantic_action(HelperState&, const nlohmann::json&);
CommandResult handle_file_drop(HelperState&, const nlohmann::json&);
CommandResult handle_drag_probe(HelperState&, const nlohmann::json&);
CommandResult handle_start_watch(HelperState&, const nlohmann::json&);
CommandResult handle_stop_watch(HelperState&, const nlohmann::json&);

// Session, window and display queries and the permission answers (query_commands.cpp).
CommandResult handle_session(HelperState&, const nlohmann::json&);
CommandResult handle_list(HelperState&, const nlohmann::json&);
CommandResult handle_list_displays(HelperState&, const nlohmann::json&);
CommandResult handle_permission(HelperState&, const nlohmann::json&);
CommandResult handle_axpermission(HelperState&, const nlohmann::json&);
CommandResult handle_watch_permission(HelperState&, const nlohmann::json&);

// Cast commands (cast_session.cpp).
CommandResult handle_start_cast(HelperState&, const nlohmann::json&);
CommandResult handle_stop_cast(HelperState&, const nlohmann::json&);
CommandResult handle_keyframe(HelperState&, const nlohmann::json&);
CommandResult handle_switch_codec(HelperState&, const nlohmann::json&);
CommandResult handle_cast_cursor(HelperState&, const nlohmann::json&);

// Grab commands (grab.cpp).
CommandResult handle_grab(HelperState&, const nlohmann::json&);
CommandResult handle_grab_pixels(HelperState&, const nlohmann::json&);
CommandResult handle_grab_display(HelperState&, const nlohmann::json&);
CommandResult handle_grab_display_pixels(HelperState&, const nlohmann::json&);

// Input (input_commands.cpp).
CommandResult handle_input(HelperState&, const nlohmann::json&);
CommandResult handle_input_display(HelperState&, const nlohmann::json&);
CommandResult handle_cancel_paste(HelperState&, const nlohmann::json&);
CommandResult handle_activate(HelperState&, const nlohmann::json&);
CommandResult handle_grant_input(HelperState&, const nlohmann::json&);
CommandResult handle_person_idle(HelperState&, const nlohmann::json&);
CommandResult handle_clipboard_set(HelperState&, const nlohmann::json&);
CommandResult handle_clipboard_read(HelperState&, const nlohmann::json&);
CommandResult handle_clipboard_watch(HelperState&, const nlohmann::json&);

// The answer of a command whose handler this build does not have yet: "<name>: unavailable".
CommandResult unavailable(std::string_view name);

}  // namespace quelby::panestream
