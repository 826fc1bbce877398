/*
 * Both commands stop with "signed_out" when there is no session token; otherwise they make one
 * coordinator call and hand the result to answer_of. That helper splits on the status: a 2xx body
 * is parsed and written out again, while anything else becomes a short code in the unexpected
 * side. No state is kept between calls.
 */
#include "host/foundation/account_language.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/signals.hpp"

namespace quelby::foundation {

// The detail code is ignored for 0, 401 and 404, so a 404 carrying "busy" still gives
// "language_unavailable", while a 500 carrying it gives "busy".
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
  // With exceptions turned off, malformed text comes back as a discarded value, so an HTML error
  // page yields no code instead of a throw.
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
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default one would
    // throw out of a function that reports failures by value.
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
  // An empty language is no error here: it is passed on and sent as null.
  return answer_of(coordinator.put_language(*session_token, language));
}

}  // namespace quelby::foundation
