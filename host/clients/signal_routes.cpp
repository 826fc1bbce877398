/*
 * Carries signal uploads and account-language calls over the shared coordinator and daemon clients
 * and turns transport results into the answer types of the foundation layer. Signal posts pass the
 * HTTP status on without judging it and give an error text when no answer came. Both language
 * calls run through one private send, which folds a failed or implausible answer into a
 * default-constructed one. No call here retries.
 */
#include "host/clients/signal_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"

namespace quelby::clients {

namespace {
// A language answer is a few members; anything far larger is not the coordinator's answer.
constexpr std::size_t max_language_answer = 1u << 20;
}  // namespace

DefaultSignalRoutes::DefaultSignalRoutes() : DefaultSignalRoutes(default_service_url()) {}

// Trailing slashes go because the path appended later starts with one: a base ending in "/" would
// otherwise give "//v1/signals". An empty base ends the loop at once.
DefaultSignalRoutes::DefaultSignalRoutes(std::string coordinator_base) : coordinator_base_(std::move(coordinator_base)) {
  while (coordinator_base_.ends_with('/')) coordinator_base_.pop_back();
}

std::optional<std::string> DefaultSignalRoutes::api_key() { return foundation::configured_api_key(); }

std::expected<foundation::CoordinatorAnswer, std::string> DefaultSignalRoutes::post_coordinator(const std::string& key,
                                                                                                const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = coordinator_base_ + "/v1/signals";
  request.headers = {{"X-Host-Key", key}};
  request.body = body;
  request.json_body = true;
  request.timeout = foundation::upload_request_timeout;
  auto answer = coordinator_client().send(request);
  // The key travels in a header, so the client's description (which names only the origin) is safe to keep.
  if (!answer) return std::unexpected("signal upload failed: " + answer.error().description);
  // A 429 or 503 is still an answer at this level; the caller judges the status, and Retry-After
  // is handed on unparsed.
  return foundation::CoordinatorAnswer{answer->status, answer->header("Retry-After")};
}

std::expected<foundation::DaemonAnswer, std::string> DefaultSignalRoutes::post_daemon(const std::string& body) {
  auto answer = daemon_request_within("POST", "/signals", body, foundation::upload_request_timeout);
  if (!answer) return std::unexpected("the host daemon did not answer in time");
  return std::move(*answer);
}

HttpAccountLanguageCoordinator::HttpAccountLanguageCoordinator(std::string base_address,
                                                               std::chrono::milliseconds timeout)
    : base_address_(std::move(base_address)), timeout_(timeout) {}

foundation::AccountLanguageAnswer HttpAccountLanguageCoordinator::get_language(std::string_view bearer_token) {
  return send("GET", bearer_token, std::nullopt);
}

foundation::AccountLanguageAnswer HttpAccountLanguageCoordinator::put_language(
    std::string_view bearer_token, const std::optional<std::string>& language) {
  nlohmann::json body = nlohmann::json::object();
  // An absent language is sent as an explicit null, {"language":null}, so the member is there in
  // both cases.
  body["language"] = language ? nlohmann::json(*language) : nlohmann::json(nullptr);
  // Invalid UTF-8 in the language becomes a replacement character; with the default handler dump
  // would throw.
  return send("PUT", bearer_token, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

foundation::AccountLanguageAnswer HttpAccountLanguageCoordinator::send(std::string method, std::string_view bearer_token,
                                                                       std::optional<std::string> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = base_address_ + "/me/language";
  request.bearer = std::string(bearer_token);
  request.json_body = body.has_value();
  request.body = std::move(body);
  request.timeout = timeout_;
  auto answer = coordinator_client().send(request);
  // A transport failure, a body over 1 MiB and a status outside 100 to 999 give the same default
  // answer, so callers can't tell them apart.
  if (!answer || answer->body.size() > max_language_answer || answer->status < 100 || answer->status > 999) return {};
  return {answer->status, std::move(answer->body)};
}

}  // namespace quelby::clients
