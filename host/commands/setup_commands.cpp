// The setup screens' commands: the diagnostics preview, the host service's repair, move and
// update, the company computer set-up and the runtime packs. On this platform the installer and
// the host service own the service and the packs, so several answers say so instead of acting.
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/daemon_update_status.hpp"
#include "host/records/answers.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::commands {

inline constexpr std::size_t diagnostics_label_max = 40;

bool is_diagnostics_label(std::string_view label) {
  if (label.empty() || label.size() > diagnostics_label_max) return false;
  if (label[0] < 'a' || label[0] > 'z') return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void add_setup_commands(BodyTable& table, const ServicesPtr& s) {
  table["setup_diagnostics_preview"] = [s](CommandCall& c) -> Answer {
    std::string step = c.args.text("step");
    std::string reason = c.args.text("reason");
    if (!is_diagnostics_label(step) || !is_diagnostics_label(reason)) {
      return std::unexpected(std::string("invalid diagnostics label"));
    }
    // Only whether a session exists goes on; the token itself never enters the report.
    bool signed_in = clients::stored_session_token(s->service_url()).has_value();
    return text_or_error(
        s->build_setup_diagnostics(step, reason, c.args.text("detail"), build::version, signed_in));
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
