// The receivers of the signal upload on the program's one coordinator client and one pipe client:
// POST <coordinator>/v1/signals with the host key, or POST /signals to the host daemon.
#pragma once

#include <string>

#include "host/foundation/account_language.hpp"
#include "host/foundation/signal_upload.hpp"

namespace quelby::clients {

class DefaultSignalRoutes final : public foundation::SignalRoutes {
 public:
  // The built-in coordinator unless a base address is given.
  DefaultSignalRoutes();
  explicit DefaultSignalRoutes(std::string coordinator_base);
  std::optional<std::string> api_key() override;
  std::expected<foundation::CoordinatorAnswer, std::string> post_coordinator(const std::string& key,
                                                                             const std::string& body) override;
  std::expected<foundation::DaemonAnswer, std::string> post_daemon(const std::string& body) override;

 private:
  std::string coordinator_base_;
};

// The account-language calls on the coordinator client, bounded by `timeout`.
class HttpAccountLanguageCoordinator final : public foundation::AccountLanguageCoordinator {
 public:
  explicit HttpAccountLanguageCoordinator(std::string base_address,
                                          std::chrono::milliseconds timeout = foundation::account_language_timeout);
  foundation::AccountLanguageAnswer get_language(std::string_view bearer_token) override;
  foundation::AccountLanguageAnswer put_language(std::string_view bearer_token,
                                                 const std::optional<std::string>& language) override;

 private:
  foundation::AccountLanguageAnswer send(std::string method, std::string_view bearer_token,
                                         std::optional<std::string> body);
  std::string base_address_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quelby::clients
