// Bodies of the commands that other features own: the answers this platform fixes, the
// preferences bodies of the foundation, and a coded "not available" answer for every feature
// that is not part of this build (it registers its bodies through the command services).
#include <map>

#include "host/clients/coordinator.hpp"
#include "host/clients/signal_routes.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/common/company_setup.hpp"
#include "host/foundation/account_language.hpp"
#include "host/foundation/json_record.hpp"
#include "host/foundation/local_network.hpp"
#include "host/foundation/login_item.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::commands {
namespace {

std::string_view feature_name(const CommandRow& row) {
  static const std::map<std::string_view, std::string_view> general = {
      {"check_for_update", "Updates"},
      {"install_update", "Updates"},
      {"auto_update_status", "Updates"},
      {"automatic_update_check_due", "Updates"},
      {"cancel_scheduled_update", "Updates"},
      {"scheduled_update", "Updates"},
      {"update_tonight_available", "Updates"},
      {"cell_hosting_start", "Cell hosting"},
      {"cell_hosting_return_to_managed", "Cell hosting"},
      {"cell_hosting_status", "Cell hosting"},
      {"cell_backup_restore_hosted", "Cell backups"},
      {"cell_backup_status", "Cell backups"},
      {"cell_backup_recovery_code", "Cell backups"},
      {"install_cell_runtime_pack", "The Cell runtime"},
      {"install_voice", "Voice"},
      {"ensure_host_agent", "The host agent"},
      {"set_host_sharing", "Host sharing"},
      {"set_host_take_turns", "Taking turns"},
      {"update_host_controls", "Host controls"},
      {"stop_learning", "Host controls"},
      {"setup_linux_environment_status", "Agent computers"},
      {"windows_host_preflight", "The host check"},
  };
  switch (row.owner) {
    case Owner::enrollment: return "Enrollment and the private network";
    case Owner::cell: return "Cell hosting";
    case Owner::voice: return "Voice";
    case Owner::updates: return "Updates";
    case Owner::agents: return "Host agents";
    case Owner::it_care: return "IT care";
    case Owner::computers: return "Agent computers";
    case Owner::diagnostics: return "Setup diagnostics";
    case Owner::uninstall: return "Removing Quelby Host";
    case Owner::preferences: return "Preferences";
    case Owner::shell: return "The application shell";
    case Owner::commands: break;
  }
  auto it = general.find(row.name);
  return it != general.end() ? it->second : std::string_view("This command");
}

Body not_available(const CommandRow& row) {
  std::string error = not_available_error(feature_name(row));
  bool checks_removal = row.removal == Removal::body_checks;
  return [error, checks_removal](CommandCall&) -> Answer {
    if (checks_removal && common::app_removing().load()) return std::unexpected(removal_refusal());
    return std::unexpected(error);
  };
}

Body fixed_error(std::string key, std::string english) {
  return [key = std::move(key), english = std::move(english)](CommandCall&) -> Answer {
    return std::unexpected(key.empty() ? english : foundation::native_text(key, english));
  };
}

}  // namespace

void add_feature_commands(BodyTable& table, const ServicesPtr& s) {
  for (const CommandRow& row : command_table()) table[std::string(row.name)] = not_available(row);

  // What this platform answers for features other systems have.
  const std::string home_network = "Home network protection is only needed on a Mac.";
  table["guest_network_remove"] = fixed_error("", home_network);
  table["guest_network_set"] = fixed_error("", home_network);
  table["install_nvidia_driver"] = fixed_error(
      "native.linux_gpu.ubuntu_only",
      "Quelby Host installs the NVIDIA driver only on Ubuntu. On Windows, the driver comes from Windows Update or NVIDIA.");
  for (const char* name : {"it_helper_install", "it_helper_uninstall", "setup_partner_engine",
                           "signed_out_agent_install", "signed_out_agent_remove"}) {
    table[name] = fixed_error("native.setup.mac_only_step", "Only a Mac needs this step.");
  }
  table["join_company_private_network"] = fixed_error(
      "native.private_network.platform_unsupported", "Sorvane Host enrollment is unsupported on this platform.");
  table["setup_encrypted_storage"] =
      fixed_error("native.storage.linux_only", "Quelby Host makes encrypted storage only on Ubuntu.");
  table["update_prompt"] = fixed_error("", "the update question is asked this way on Linux only");

  // Preferences kept by the foundation.
  table["login_item_status"] = [](CommandCall&) -> Answer {
    return foundation::write_json_text(foundation::login_item_status());
  };
  table["set_login_item"] = [s](CommandCall& c) -> Answer {
    auto status = foundation::set_login_item(c.args.flag("enabled"), s->rebuild_tray);
    if (!status) return std::unexpected(status.error());
    return foundation::write_json_text(*status);
  };
  table["local_network_access"] = [](CommandCall&) { return text_answer(foundation::local_network_access()); };
  table["account_language"] = [s](CommandCall&) -> Answer {
    const std::string base = s->service_url();
    clients::HttpAccountLanguageCoordinator coordinator(base);
    return foundation::account_language(coordinator, clients::stored_session_token(base));
  };
  table["set_account_language"] = [s](CommandCall& c) -> Answer {
    const std::string base = s->service_url();
    clients::HttpAccountLanguageCoordinator coordinator(base);
    return foundation::set_account_language(coordinator, clients::stored_session_token(base),
                                            c.args.optional_text("language"));
  };
}

}  // namespace quelby::commands
