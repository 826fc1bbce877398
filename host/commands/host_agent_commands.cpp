// The host's sharing scope and take-turns setting on the coordinator, and the host controls the
// host daemon keeps.
#include "host/agents/host_agent.hpp"
#include "host/clients/api_error.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/url_text.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/common/account_messages.hpp"
#include "host/common/company_setup.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::commands {
namespace {

using nlohmann::json;

using agents::enrolled_host_id;
using agents::set_host_controls;

common::ApiError client_failure(std::string detail) {
  common::ApiError error;
  error.detail = detail;
  error.transport_error = std::move(detail);
  return error;
}

// What one PUT of a host setting came to: the answer, or the refusal already worded.
struct SettingAnswer {
  std::optional<clients::HttpAnswer> answer;
  std::optional<common::ApiError> failure;
};

// Steps shared by the sharing and take-turns changes: session, host id, the request itself.
std::expected<SettingAnswer, std::string> put_host_setting(const CommandServices& services, std::string_view path,
                                                           json body, std::string_view label) {
  const std::string base = services.service_url();
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected(foundation::tag_host_error_str("Sign in first.", foundation::host_error_code::signed_out));
  auto host_id = enrolled_host_id();
  if (!host_id) return std::unexpected(host_id.error());
  clients::HttpRequest request;
  request.method = "PUT";
  // The id was checked by the host daemon's own registration; it is still encoded as one segment
  // so that nothing from outside can add path steps.
  request.url = base + "/me/hosts/" + clients::encode_path_segment(*host_id) + std::string(path);
  request.bearer = *token;
  request.body = body.dump();
  request.json_body = true;
  auto answer = clients::coordinator_client().send(request);
  if (!answer) return SettingAnswer{std::nullopt, client_failure(std::string(label) + ": " + answer.error().description)};
  return SettingAnswer{std::move(*answer), std::nullopt};
}

bool body_is_json(const clients::HttpAnswer& answer) {
  return !json::parse(answer.body, nullptr, false).is_discarded();
}

Answer set_host_sharing(const CommandServices& services, CommandCall& call) {
  const std::string scope = call.args.text("scope");
  if (scope != "workspace" && scope != "me") return std::unexpected("unknown sharing setting " + scope);
  auto sent = put_host_setting(services, "/sharing", json{{"scope", scope}}, "sharing");
  if (!sent) return std::unexpected(sent.error());
  if (sent->failure) return std::unexpected(common::sharing_error_message(*sent->failure));
  const auto& answer = *sent->answer;
  if (answer.status < 200 || answer.status > 299) {
    return std::unexpected(common::sharing_error_message(clients::read_api_error(answer, "sharing")));
  }
  if (!body_is_json(answer)) {
    return std::unexpected(common::sharing_error_message(client_failure("error decoding response body")));
  }
  return host_status_answer(services, call.app);
}

Answer set_host_take_turns(const CommandServices& services, CommandCall& call) {
  const std::string state = call.args.text("state");
  if (state != "on" && state != "off" && state != "paused") {
    return std::unexpected("unknown take-turns setting " + state);
  }
  auto sent = put_host_setting(services, "/take-turns", json{{"state", state}}, "take turns");
  if (!sent) return std::unexpected(sent.error());
  if (sent->failure) return std::unexpected(common::take_turns_error_message(*sent->failure));
  const auto& answer = *sent->answer;
  if (answer.status < 200 || answer.status > 299) {
    auto header_code = clients::error_code_header(answer.headers);
    json body = json::parse(answer.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    common::ApiError error = clients::parse_api_error(answer.status, body, "take turns");
    error.header_code = header_code;
    if (answer.status == 409) {
      if (auto refusal = clients::take_turns_refusal(body)) {
        // The agents would not fit: an answer for the owner, not a failure.
        return records::take_turns_change_to_json(records::TakeTurnsChange{std::nullopt, std::move(*refusal)});
      }
    }
    return std::unexpected(common::take_turns_error_message(error));
  }
  if (!body_is_json(answer)) {
    return std::unexpected(common::take_turns_error_message(client_failure("error decoding response body")));
  }
  return records::take_turns_change_to_json(
      records::TakeTurnsChange{services.collect_host_status(call.app), std::nullopt});
}

}  // namespace

void add_host_agent_commands(BodyTable& table, const ServicesPtr& s) {
  table["set_host_sharing"] = [s](CommandCall& c) { return set_host_sharing(*s, c); };
  table["set_host_take_turns"] = [s](CommandCall& c) { return set_host_take_turns(*s, c); };
  table["update_host_controls"] = [](CommandCall& c) -> Answer {
    auto applied = set_host_controls(c.args.controls("controls"), c.args.controls("expectedControls"));
    if (!applied) return std::unexpected(applied.error());
    return records::host_controls_to_json(*applied);
  };
  table["stop_learning"] = [](CommandCall&) -> Answer {
    auto current = clients::get_controls();
    if (!current) return std::unexpected(current.error());
    records::HostControls off = *current;
    off.apprentice_mode = "off";
    off.apprentice_until = 0;
    off.apprentice_paused_until = 0;
    auto applied = set_host_controls(off, *current);
    if (!applied) return std::unexpected(applied.error());
    return null_answer();
  };
}

}  // namespace quelby::commands
