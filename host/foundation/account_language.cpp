#include "host/foundation/account_language.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/signals.hpp"

namespace quelby::foundation {
namespace {

constexpr std::string_view language_path = "/me/language";
// A language answer is a few members; anything far larger is not the coordinator's answer.
constexpr std::size_t max_answer_bytes = 1 << 20;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string bytes;
  bool overflow = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->bytes.size() + n > max_answer_bytes) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->bytes.append(data, n);
  return n;
}

// A header value must stay on its line; a token that would break it is never sent.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string interface_locale() { return read_ui_language().value_or(current_ui_language()); }

// The coordinator tells the host's builds apart by this: the version the diagnostics store was
// opened with (the build's own identifier before that) and the platform text.
std::string coordinator_user_agent() {
  const SignalStoreConfig* config = signal_store_config();
  const std::string version = config ? config->version : std::string(built_in_build_id);
  return "QuelbyHost/" + version + " (" + signal_platform_text() + ")";
}

}  // namespace

HttpAccountLanguageCoordinator::HttpAccountLanguageCoordinator(std::string base_address,
                                                               std::chrono::milliseconds timeout)
    : base_address_(std::move(base_address)), timeout_(timeout) {}

AccountLanguageAnswer HttpAccountLanguageCoordinator::get_language(std::string_view bearer_token) {
  return send("GET", bearer_token, std::nullopt);
}

AccountLanguageAnswer HttpAccountLanguageCoordinator::put_language(std::string_view bearer_token,
                                                               const std::optional<std::string>& language) {
  nlohmann::json body = nlohmann::json::object();
  body["language"] = language ? nlohmann::json(*language) : nlohmann::json(nullptr);
  return send("PUT", bearer_token, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

AccountLanguageAnswer HttpAccountLanguageCoordinator::send(std::string_view method, std::string_view bearer_token,
                                                       const std::optional<std::string>& body) {
  if (!header_safe(bearer_token)) return {};
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {};

  const std::string url = base_address_ + std::string(language_path);
  const std::string authorization = "Authorization: Bearer " + std::string(bearer_token);
  const std::string locale = "X-K2K-UI-Locale: " + interface_locale();
  const std::string agent = coordinator_user_agent();
  curl_slist* raw_headers = nullptr;
  raw_headers = curl_slist_append(raw_headers, authorization.c_str());
  raw_headers = curl_slist_append(raw_headers, locale.c_str());
  if (body) raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

  BodySink sink;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  if (curl_easy_perform(h) != CURLE_OK || sink.overflow) return {};
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 100 || status > 999) return {};
  return {static_cast<std::uint16_t>(status), std::move(sink.bytes)};
}

std::string language_error_code(std::uint16_t status, const std::optional<std::string>& detail_code) {
  switch (status) {
    case 0: return "unreachable";
    case 401: return "signed_out";
    case 404: return "language_unavailable";
    case 400: return detail_code.value_or("language_invalid");
    default: return detail_code.value_or("status_" + std::to_string(status));
  }
}

std::optional<std::string> language_detail_code(std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto detail = parsed.find("detail");
  if (detail == parsed.end() || !detail->is_object()) return std::nullopt;
  auto code = detail->find("code");
  if (code == detail->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

namespace {

std::expected<std::string, std::string> answer_of(const AccountLanguageAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) {
    // A success whose body is not JSON counts as no answer at all. The reader's nesting cap also
    // keeps a hostile answer of deeply nested brackets from overflowing the stack when written.
    auto parsed = read_json_text<nlohmann::json>(answer.body);
    if (!parsed) return std::unexpected(language_error_code(0, std::nullopt));
    return parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const auto detail = answer.status == 0 ? std::nullopt : language_detail_code(answer.body);
  return std::unexpected(language_error_code(answer.status, detail));
}

}  // namespace

std::expected<std::string, std::string> account_language(AccountLanguageCoordinator& coordinator,
                                                         const std::optional<std::string>& session_token) {
  if (!session_token) return std::unexpected(std::string("signed_out"));
  return answer_of(coordinator.get_language(*session_token));
}

std::expected<std::string, std::string> set_account_language(AccountLanguageCoordinator& coordinator,
                                                             const std::optional<std::string>& session_token,
                                                             const std::optional<std::string>& language) {
  if (!session_token) return std::unexpected(std::string("signed_out"));
  return answer_of(coordinator.put_language(*session_token, language));
}

}  // namespace quelby::foundation
