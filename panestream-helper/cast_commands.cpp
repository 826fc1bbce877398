// Cast and grab commands: they need the capture of windows and displays, which the capture work
// brings; the encoder and pixel routines they drive are in encoder.hpp and pixels.hpp.
#include <nlohmann/json.hpp>

#include "panestream-helper/commands.hpp"

namespace quelby::panestream {

using nlohmann::json;

CommandResult handle_start_cast(HelperState&, const json&) { return unavailable("start_cast"); }
CommandResult handle_stop_cast(HelperState&, const json&) { return unavailable("stop_cast"); }
CommandResult handle_keyframe(HelperState&, const json&) { return unavailable("keyframe"); }
CommandResult handle_switch_codec(HelperState&, const json&) { return unavailable("switch_codec"); }
CommandResult handle_cast_cursor(HelperState&, const json&) { return unavailable("cast_cursor"); }
CommandResult handle_grab(HelperState&, const json&) { return unavailable("grab"); }
CommandResult handle_grab_pixels(HelperState&, const json&) { return unavailable("grab_pixels"); }
CommandResult handle_grab_display(HelperState&, const json&) { return unavailable("grab_display"); }
CommandResult handle_grab_display_pixels(HelperState&, const json&) { return unavailable("grab_display_pixels"); }

}  // namespace quelby::panestream
