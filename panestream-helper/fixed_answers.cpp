// Commands whose answers do not depend on the desktop: liveness, capabilities, and the fixed
// refusals of features this platform does not offer. They read no member but "request_id".
#include <nlohmann/json.hpp>

#include "panestream-helper/arguments.hpp"
#include "panestream-helper/commands.hpp"
#include "panestream-helper/output.hpp"

namespace quelby::panestream {

using nlohmann::json;

CommandResult handle_ping(HelperState&, const json&) {
  write_line({{"type", "pong"}});
  return {};
}

CommandResult handle_capabilities(HelperState&, const json&) {
  write_line({{"type", "capabilities"},
              {"clipboard", 2},
              {"codecs", json::array({"h264"})},
              {"observation_during_cast", true},
              {"original_pixels", 1},
              {"platform", "windows"},
              {"pointer", 1}});
  return {};
}

CommandResult handle_control(HelperState&, const json&) {
  write_line({{"type", "control"}, {"ok", false}, {"refused", true}});
  return {};
}

CommandResult handle_control_context(HelperState&, const json&) {
  write_line({{"type", "control_context"}, {"focus", nullptr}});
  return {};
}

CommandResult handle_semantic(HelperState&, const json& command) {
  write_line({{"type", "semantic_status"},
              {"granted", false},
              {"protocol", 1},
              {"reason", "unsupported_platform"},
              {"request_id", read_text(command, "request_id")}});
  return {};
}

CommandResult handle_guarded_semantic_action(HelperState&, const json&) {
  write_line({{"type", "guarded_semantic_result"}, {"ok", false}, {"refused", true}});
  return {};
}

CommandResult handle_file_drop(HelperState&, const json& command) {
  write_line({{"type", "file_drop_result"},
              {"ok", false},
              {"reason", "unsupported"},
              {"request_id", read_text(command, "request_id")}});
  return {};
}

CommandResult handle_drag_probe(HelperState&, const json& command) {
  write_line({{"type", "drag_probe_result"},
              {"paths", json::array()},
              {"request_id", read_text(command, "request_id")}});
  return {};
}

CommandResult handle_start_watch(HelperState&, const json&) {
  return std::unexpected("start_watch: unsupported on Windows");
}

CommandResult handle_stop_watch(HelperState&, const json&) {
  write_line({{"type", "watch_stopped"}, {"reason", "not_running"}});
  return {};
}

}  // namespace quelby::panestream
