// Session, window list, display list and permission answers: they need the session probes and
// the window and display enumeration, which the capture work brings.
#include <nlohmann/json.hpp>

#include "panestream-helper/commands.hpp"

namespace quelby::panestream {

using nlohmann::json;

CommandResult handle_session(HelperState&, const json&) { return unavailable("session"); }
CommandResult handle_list(HelperState&, const json&) { return unavailable("list"); }
CommandResult handle_list_displays(HelperState&, const json&) { return unavailable("list_displays"); }
CommandResult handle_permission(HelperState&, const json&) { return unavailable("permission"); }
CommandResult handle_axpermission(HelperState&, const json&) { return unavailable("axpermission"); }
CommandResult handle_watch_permission(HelperState&, const json&) { return unavailable("watch_permission"); }

}  // namespace quelby::panestream
