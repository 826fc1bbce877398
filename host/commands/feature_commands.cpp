// Bodies of the commands that other features own: the answers this platform fixes and the
// preferences bodies of the foundation. Features above this library (the voice runtime, Cell
// hosting, the shell's own parts) register their bodies through the command services.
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
#include "host/records/answers.hpp"

namespace quelby::commands {
namespace {

Body fixed_error(std::string key, std::string english) {
  return [key = std::move(key), english = std::move(english)](CommandCall&) -> Answer {
    return std::unexpected(key.empty() ? english : foundation::native_text(key, english));
  };
}

}  // namespace

void add_feature_commands(BodyTable& table, const ServicesPtr& s) {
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
  // The signed-out agent exists only on a Mac: here it is never supported nor installed, whatever
  // else is going on (a removal in progress included).
  table["signed_out_agent_status"] = [](CommandCall&) -> Answer {
    return records::signed_out_agent_status_to_json(records::SignedOutAgentStatus{});
  };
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
