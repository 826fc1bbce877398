// The IT care, copilot and window-sharing bodies: argument reading only; the work is in host/care.
#include "host/care/copilot.hpp"
#include "host/care/it_care.hpp"
#include "host/care/it_helper.hpp"
#include "host/care/panestream.hpp"
#include "host/commands/command_bodies.hpp"

namespace quelby::commands {

// Registers the bodies by name in the shared table. Those that talk to the coordinator copy base,
// which keeps the services alive and asks for the address at each call; the others pass on just
// what they read from the arguments.
void add_care_commands(BodyTable& table, const ServicesPtr& s) {
  auto base = [s] { return s->service_url(); };
  table["it_care_business_name"] = [base](CommandCall&) { return care::it_care_business_name(base()); };
  table["it_care_convert_to_workspace"] = [base](CommandCall&) { return care::it_care_convert_to_workspace(base()); };
  // This switch and the next share one setter and differ only in the setting name, so a new on/off
  // setting needs another name and no new function.
  table["it_care_set_fix_helper"] = [base](CommandCall& c) {
    return care::it_care_set_setting(base(), "fix_helper", c.args.flag("on"));
  };
  table["it_care_set_network_watch"] = [base](CommandCall& c) {
    return care::it_care_set_setting(base(), "network_watch", c.args.flag("on"));
  };
  table["stop_it_help"] = [](CommandCall&) { return care::stop_it_help(); };
  table["it_network_confirm"] = [](CommandCall&) { return care::it_network_confirm(); };
  // The return type is spelled out so that the converted status becomes an Answer inside the body.
  table["it_helper_status"] = [](CommandCall&) -> Answer {
    return records::it_helper_status_to_json(care::it_helper_status());
  };

  table["apprentice_run_status"] = [](CommandCall&) { return care::apprentice_run_status(); };
  table["apprentice_run_action"] = [](CommandCall& c) {
    return care::apprentice_run_action(c.args.text("run"), c.args.text("revision"), c.args.text("action"));
  };
  table["apprentice_lessons"] = [](CommandCall&) { return care::apprentice_lessons(); };
  table["apprentice_discard_lesson"] = [](CommandCall& c) {
    return care::apprentice_discard_lesson(c.args.text("lessonId"));
  };
  table["apprentice_forget"] = [](CommandCall&) { return care::apprentice_forget(); };
  table["apprentice_narration"] = [](CommandCall& c) {
    return care::apprentice_narration(c.args.text("lesson"), c.args.text("action"));
  };
  table["apprentice_narration_clip"] = [](CommandCall& c) {
    return care::apprentice_narration_clip(c.args.text("lesson"), c.args.text("wavBase64"));
  };

  // Five commands run through one function, told apart by the kind:
  // "panestream_request_permission" passes "screen", while the status command passes none and so
  // names no permission.
  const std::pair<const char*, std::optional<std::string>> permissions[] = {
      {"panestream_status", std::nullopt},
      {"panestream_request_permission", "screen"},
      {"panestream_request_input_permission", "accessibility"},
      {"panestream_request_watch_permission", "watch"},
      {"panestream_request_all_permissions", "all"},
  };
  for (const auto& [name, kind] : permissions) {
    // The kind is copied into each body because the array it comes from is gone once this function
    // returns.
    table[name] = [kind](CommandCall&) { return care::panestream_command(kind); };
  }
}

}  // namespace quelby::commands
