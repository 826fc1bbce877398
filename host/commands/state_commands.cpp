// Commands answered at once on the event loop: they read or set a process-wide flag, or answer a
// fixed value for a feature this platform does not have. None waits on the network.
#include "host/commands/command_bodies.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/opener_commands.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/signals.hpp"
#include "host/records/answers.hpp"
#include "host/update/update_hold.hpp"

namespace quelby::commands {

using nlohmann::json;

void add_state_commands(BodyTable& table, const ServicesPtr& s) {
  table["cancel_voice_install"] = [](CommandCall&) {
    voice_install_generation().fetch_add(1);
    return null_answer();
  };
  table["linux_host_preflight"] = [s](CommandCall&) -> Answer {
    return records::host_preflight_to_json(
        common::linux_host_preflight(s->effective_host_profile() == "dedicated" ? "dedicated" : "personal"));
  };
  table["nvidia_driver_state"] = [](CommandCall&) { return json_answer(json{{"offer", "none"}}); };
  table["enrollment_conflict_options"] = [](CommandCall&) { return json_answer(json{{"canAskRelease", false}}); };
  table["take_pending_update_check"] = [s](CommandCall&) { return json_answer(s->take_pending_update_check()); };
  table["report_ui_signal"] = [](CommandCall& c) {
    foundation::record_ui_signal(c.args.text("code"), c.args.text("severity"), c.args.optional_text("errorClass"),
                                 c.args.optional_json("frames"), c.args.optional_json("attrs"));
    return null_answer();
  };
  table["cancel_update_wait"] = [](CommandCall&) {
    // Sets the flag first, so a woken waiter finds it set, then wakes the update turn's waiters.
    update::cancel_update_wait();
    notify_update_wait();
    return null_answer();
  };
  table["factory_uninstall_stop_waiting"] = [](CommandCall&) {
    uninstall_stop_waiting().store(true);
    return null_answer();
  };
  table["factory_uninstall_quit"] = [s](CommandCall&) -> Answer {
    if (!removal_finished().load() && !common::app_removing().load()) {
      return std::unexpected(
          foundation::native_text("native.uninstall.not_removing", "Quelby Host hasn't started removing itself"));
    }
    s->exit_app(0);
    return null_answer();
  };
  table["linux_window_control"] = [](CommandCall&) -> Answer {
    return std::unexpected(foundation::native_text("native.linux_window.unavailable",
                                                   "Linux window controls are unavailable on this platform"));
  };
}

}  // namespace quelby::commands
