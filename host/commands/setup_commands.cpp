// The setup screens' commands: the setup diagnostics (preview, send, save), the host service's
// repair, move and update, the company computer set-up and the runtime packs. On this platform the
// installer and the host service own the service and the packs, so several answers say so instead
// of acting.
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/daemon_update_status.hpp"
#include "host/diagnostics/delivery.hpp"
#include "host/diagnostics/setup_diagnostics.hpp"
#include "host/records/answers.hpp"

namespace quelby::commands {

void add_setup_commands(BodyTable& table, const ServicesPtr& s) {
  table["setup_diagnostics_preview"] = [s](CommandCall& c) -> Answer {
    return text_or_error(diagnostics::setup_diagnostics_preview(s->diagnostics_context(), c.args.text("step"),
                                                                c.args.text("reason"), c.args.text("detail")));
  };
  table["setup_diagnostics_send"] = [s](CommandCall& c) -> Answer {
    auto sent = diagnostics::setup_diagnostics_send(s->diagnostics_context(), c.args.text("step"),
                                                    c.args.text("reason"), c.args.text("text"));
    if (!sent) return std::unexpected(sent.error());
    return json_answer(*sent);
  };
  table["setup_diagnostics_save"] = [s](CommandCall& c) -> Answer {
    return text_or_error(diagnostics::setup_diagnostics_save(s->diagnostics_context(), c.args.text("text")));
  };
  table["setup_install_daemon"] = [s](CommandCall& c) { return text_or_error(s->ensure_host_service(c.app, false)); };
  table["setup_company_computer"] = [](CommandCall& c) {
    return text_or_error(common::setup_company_computer(c.app, c.args.optional_flag("requested")));
  };
  table["setup_migrate_daemon"] = [s](CommandCall& c) -> Answer {
    auto permissions = clients::desktop_permissions(false);
    if (permissions) return text_answer("host service already supports this app");
    const std::string& failure = permissions.error();
    if (failure.find("daemon /desktop/permissions") != std::string::npos &&
        failure.find("-> 404") != std::string::npos) {
      return text_or_error(s->ensure_host_service(c.app, true));
    }
    return std::unexpected("the host service is not reporting a version mismatch: " + failure);
  };
  table["setup_retry_daemon_update"] = [](CommandCall&) {
    return text_answer("Windows background service updates are managed by the Host installer");
  };
  table["retry_runtime_packs"] = [](CommandCall&) -> Answer {
    if (common::app_removing().load()) return std::unexpected(removal_refusal());
    return text_answer("Windows compute runtimes are managed by the Host service");
  };
}

}  // namespace quelby::commands
