// Input, activation and clipboard commands: they need the input worker's injection and the
// clipboard thread's access, which the input work brings.
#include <nlohmann/json.hpp>

#include "panestream-helper/commands.hpp"

namespace quelby::panestream {

using nlohmann::json;

CommandResult handle_person_idle(HelperState&, const json&) { return unavailable("person_idle"); }
CommandResult handle_activate(HelperState&, const json&) { return unavailable("activate"); }
CommandResult handle_input(HelperState&, const json&) { return unavailable("input"); }
CommandResult handle_input_display(HelperState&, const json&) { return unavailable("input_display"); }
CommandResult handle_grant_input(HelperState&, const json&) { return unavailable("grant_input"); }
CommandResult handle_cancel_paste(HelperState&, const json&) { return unavailable("cancel_paste"); }
CommandResult handle_clipboard_set(HelperState&, const json&) { return unavailable("clipboard_set"); }
CommandResult handle_clipboard_read(HelperState&, const json&) { return unavailable("clipboard_read"); }
CommandResult handle_clipboard_watch(HelperState&, const json&) { return unavailable("clipboard_watch"); }

}  // namespace quelby::panestream
