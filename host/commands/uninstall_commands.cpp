// The start of a factory uninstall and the forgetting of a host registration the service no
// longer honours.
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/foundation/messages.hpp"
#include "host/records/factory_uninstall.hpp"
#include "host/uninstall/windows_uninstall.hpp"

namespace quelby::commands {
namespace {

using nlohmann::json;

// Forgetting is decided only on clear answers: a registration counts as not live when the host
// daemon answered and named no host id. A daemon that could not be asked leaves the question open.
enum class Registration { live, not_live };

std::expected<Registration, std::string> registration_state() {
  auto info = clients::get_host_info();
  if (!info) return std::unexpected(info.error());
  if (info->is_object()) {
    auto id = info->find("host_id");
    if (id != info->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      return Registration::live;
    }
  }
  return Registration::not_live;
}

Answer forget_enrollment(const CommandServices& services, CommandCall& call) {
  auto registration = registration_state();
  if (!registration) return std::unexpected(registration.error());
  bool revoked = clients::get_auth_state() == std::optional<std::string>("revoked");
  if (!revoked) {
    if (auto host_id = services.configured_host_id()) {
      revoked = clients::check_host_key(services.service_url(), *host_id, 1);
    }
  }
  if (*registration == Registration::live && !revoked) {
    return std::unexpected(foundation::native_text(
        "native.host.cannot_forget_live_registration",
        "For safety, a live Host registration cannot be forgotten locally. Decommission this Mac from the owning "
        "account first."));
  }
  if (auto done = clients::post_unenrollment(); !done) return std::unexpected(done.error());
  return host_status_answer(services, call.app);
}

}  // namespace

void add_uninstall_commands(BodyTable& table, const ServicesPtr& s) {
  table["factory_uninstall_start"] = [s](CommandCall& c) -> Answer {
    UninstallStartRequest request{c.args.text("confirmation"), c.args.flag("resetPrivacyHistory"),
                                  c.args.optional_flag("deleteUnsavedComputers").value_or(false),
                                  c.args.optional_text("reason")};
    auto result = s->run_factory_uninstall(c.app, request);
    if (!result) return std::unexpected(result.error());
    return records::uninstall_start_result_to_json(*result);
  };
  table["factory_uninstall_preview"] = [s](CommandCall&) -> Answer {
    auto plan = uninstall::windows_removal_plan(s->uninstall_services.plan);
    if (!plan) return std::unexpected(plan.error());
    return records::uninstall_preview_to_json(*plan);
  };
  table["forget_enrollment"] = [s](CommandCall& c) { return forget_enrollment(*s, c); };
}

}  // namespace quelby::commands
