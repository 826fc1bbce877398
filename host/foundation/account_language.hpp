// The language of the owner's account, kept by the coordinator at "/me/language". The host adds
// nothing of its own: it sends the request with the owner's session, passes the answer's JSON on
// to the interface, and turns every failure into one short code ("signed_out", "unreachable",
// "language_unavailable", "language_invalid", the coordinator's detail code, or "status_<n>").
// The host's own interface language is neither read nor changed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::foundation {

inline constexpr std::chrono::milliseconds account_language_timeout{10'000};

// One coordinator answer; status 0 when none arrived (connection, TLS or time-out failure).
struct AccountLanguageAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// The coordinator calls these commands need; the service clients implement them on the coordinator
// client (clients::HttpAccountLanguageCoordinator).
class AccountLanguageCoordinator {
 public:
  virtual ~AccountLanguageCoordinator() = default;
  // GET <base>/me/language with "Authorization: Bearer <token>".
  virtual AccountLanguageAnswer get_language(std::string_view bearer_token) = 0;
  // PUT <base>/me/language with the JSON body {"language": <language or null>}.
  virtual AccountLanguageAnswer put_language(std::string_view bearer_token, const std::optional<std::string>& language) = 0;
};

// The short code of a failed call: 0 "unreachable", 401 "signed_out", 404 "language_unavailable",
// 400 the detail code or "language_invalid", any other status the detail code or "status_<n>".
std::string language_error_code(std::uint16_t status, const std::optional<std::string>& detail_code);
// The string member "code" of the body's "detail" object, when there is one.
std::optional<std::string> language_detail_code(std::string_view body);

// Command bodies. `session_token` is the session stored for the built-in coordinator address;
// without one nothing is sent. The answer is the coordinator's JSON as compact text, object keys
// in ascending order.
std::expected<std::string, std::string> account_language(AccountLanguageCoordinator& coordinator,
                                                         const std::optional<std::string>& session_token);
std::expected<std::string, std::string> set_account_language(AccountLanguageCoordinator& coordinator,
                                                             const std::optional<std::string>& session_token,
                                                             const std::optional<std::string>& language);

}  // namespace quelby::foundation
