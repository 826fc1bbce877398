// Bodies of the update commands: the check and the install from the interface, the booking for
// tonight and Update now through the host service, the automatic-update preference and the
// channel's presence. The update prompt is asked this way on Linux only.
#include "host/commands/command_bodies.hpp"
#include "host/update/app_update.hpp"
#include "host/update/auto_update.hpp"
#include "host/update/update_schedule_store.hpp"

namespace quelby::commands {

namespace {

Answer pass_on(const std::expected<std::string, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return *result;
}

}  // namespace

void add_update_commands(BodyTable& table, const ServicesPtr&) {
  table["check_for_update"] = [](CommandCall& c) -> Answer {
    auto result = update::check_app_update(c.app);
    if (!result) return std::unexpected(result.error());
    return records::update_check_result_to_json(*result);
  };
  table["install_update"] = [](CommandCall& c) { return pass_on(update::install_update(c.app)); };
  table["auto_update_status"] = [](CommandCall&) -> Answer {
    return update::serialize_auto_update_status(update::read_auto_update_state());
  };
  table["automatic_update_check_due"] = [](CommandCall&) { return json_answer(update::update_check_due()); };
  table["auto_update_offered"] = [](CommandCall& c) {
    return json_answer(update::auto_update_offered(c.app, c.args.text("version")));
  };
  table["set_auto_update"] = [](CommandCall& c) { return pass_on(update::set_auto_update(c.app, c.args.flag("enabled"))); };
  table["update_now_through_host_service"] = [](CommandCall& c) {
    return pass_on(update::update_now_through_host_service(c.app, c.args.text("version")));
  };
  table["schedule_update_tonight"] = [](CommandCall& c) {
    return pass_on(update::schedule_update_tonight(c.app, c.args.text("version")));
  };
  table["scheduled_update"] = [](CommandCall&) -> Answer { return update::scheduled_update_answer(); };
  table["cancel_scheduled_update"] = [](CommandCall& c) -> Answer {
    if (auto cancelled = update::cancel_scheduled_update(c.app); !cancelled) return std::unexpected(cancelled.error());
    return null_answer();
  };
  table["update_tonight_available"] = [](CommandCall&) {
    return json_answer(update::desktop_request_channel().has_value());
  };
}

}  // namespace quelby::commands
