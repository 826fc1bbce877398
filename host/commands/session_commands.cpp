// Sign-in through the browser and sign-out, each answering the fresh host status.
#include <exception>
#include <future>

#include "host/clients/coordinator.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/sign_in.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/login_item.hpp"
#include "host/foundation/messages.hpp"
#include "platform/runtime.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::commands {
namespace {

using nlohmann::json;

inline constexpr std::string_view device_label = "Mac host";

bool is_session_token(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= 5 && text.starts_with(build::session_token_prefix);
}

// Swaps the authorization code for a session token; the token or the failure text.
std::expected<std::string, std::string> exchange_code(const std::string& base, const std::string& code,
                                                      const std::string& verifier, const std::string& redirect) {
  clients::HttpRequest request;
  request.method = "POST";
  request.url = base + "/auth/app/token";
  request.body = json{{"code", code},
                      {"code_verifier", verifier},
                      {"redirect_uri", redirect},
                      {"surface", "host"},
                      {"device_label", device_label}}
                     .dump();
  request.json_body = true;
  auto answer = clients::coordinator_client().send(request);
  if (!answer) return std::unexpected(foundation::transport_error("exchange sign-in code", answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(foundation::http_status_error("sign-in code exchange", answer->status, ""));
  }
  json body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return std::unexpected(std::string("error decoding response body: expected JSON"));
  auto session = body.is_object() ? body.find("session") : body.end();
  if (!body.is_object() || session == body.end() || !is_session_token(*session)) {
    return std::unexpected(std::string("sign-in exchange returned no valid session"));
  }
  return session->get<std::string>();
}

Answer coordinator_sign_in(const CommandServices& services, CommandCall& call) {
  const std::string base = services.service_url();
  auto listener = clients::LoopbackListener::open();
  if (!listener) return std::unexpected(listener.error());
  const std::string redirect = listener->redirect_address();
  const clients::PkcePair pkce = clients::pkce_pair();
  const bool fresh = clients::step_up_pending();
  // From here an older attempt still waiting for its browser ends as superseded.
  const std::uint64_t generation = clients::begin_sign_in_attempt();
  auto address =
      clients::sign_in_url(base, call.args.text("provider"), redirect, pkce.challenge, fresh, listener->state());
  if (!address) return std::unexpected(address.error());
  if (auto opened = services.open_browser(*address); !opened) return std::unexpected(opened.error());

  std::expected<std::string, std::string> code;
  try {
    code = platform::Runtime::global()
               .spawn_blocking([listener = std::move(*listener), generation]() mutable {
                 return clients::await_sign_in_callback(std::move(listener), generation);
               })
               .get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("sign-in task: ") + e.what());
  }
  if (!code) return std::unexpected(code.error());

  auto token = exchange_code(base, *code, pkce.verifier, redirect);
  if (!token) return std::unexpected(token.error());
  if (fresh) clients::clear_step_up_pending();
  // The first account read only warms the coordinator's view of the new session.
  (void)clients::get_me(base, *token);
  if (auto checked = clients::get_me(base, *token); !checked) return std::unexpected(checked.error());
  if (auto stored = clients::store_session_token(base, *token); !stored) return std::unexpected(stored.error());

  call.app.show_main_window();
  foundation::apply_login_item_default(foundation::roaming_config_dir());
  services.rebuild_tray();
  (void)call.app.emit("login-item://changed", "null");
  services.start_signed_in_syncs(call.app);
  return host_status_answer(services, call.app);
}

Answer sign_out(const CommandServices& services, CommandCall& call) {
  const std::string base = services.service_url();
  if (auto token = clients::stored_session_token(base)) {
    // Best effort: the local session goes whatever the coordinator answers.
    (void)clients::coordinator_client().send(clients::bearer_empty_post(base + "/auth/logout", *token));
  }
  if (auto cleared = clients::clear_stored_credentials(base); !cleared) return std::unexpected(cleared.error());
  return host_status_answer(services, call.app);
}

}  // namespace

void add_session_commands(BodyTable& table, const ServicesPtr& services) {
  table["host_status"] = [services](CommandCall& call) { return host_status_answer(*services, call.app); };
  table["coordinator_sign_in"] = [services](CommandCall& call) { return coordinator_sign_in(*services, call); };
  table["sign_out"] = [services](CommandCall& call) { return sign_out(*services, call); };
}

}  // namespace quelby::commands
