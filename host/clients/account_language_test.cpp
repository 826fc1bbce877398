#include "host/clients/signal_routes.hpp"

#include <gtest/gtest.h>

#include "host/foundation/signals.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::foundation {
namespace {

using quelby::testing::HttpServer;
using quelby::testing::ScriptedResponse;
using clients::HttpAccountLanguageCoordinator;

class AccountLanguageTest : public testing::MachineRootTest {
 protected:
  HttpServer server;
  HttpAccountLanguageCoordinator coordinator{server.base_url()};
  const std::optional<std::string> token = "session-token-1";
};

TEST_F(AccountLanguageTest, WithoutSessionNothingIsSent) {
  EXPECT_EQ(account_language(coordinator, std::nullopt).error(), "signed_out");
  EXPECT_EQ(set_account_language(coordinator, std::nullopt, "de").error(), "signed_out");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AccountLanguageTest, GetSendsTheSessionAndPassesTheAnswerOnWithSortedKeys) {
  server.enqueue("GET", "/me/language", ScriptedResponse::json(200, R"({"language":"de","available":["en","de"],"a":1.5})"));
  auto answer = account_language(coordinator, token);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"a":1.5,"available":["en","de"],"language":"de"})");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer session-token-1");
  EXPECT_TRUE(requests[0].header("X-K2K-UI-Locale").has_value());
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  const SignalStoreConfig* config = signal_store_config();
  const std::string version = config ? config->version : std::string(built_in_build_id);
  EXPECT_EQ(requests[0].header("User-Agent"), "QuelbyHost/" + version + " (" + signal_platform_text() + ")");
}

TEST_F(AccountLanguageTest, PutSendsTheLanguageOrNull) {
  server.set_default("PUT", "/me/language", ScriptedResponse::json(200, R"({"language":null})"));
  ASSERT_TRUE(set_account_language(coordinator, token, "pt-BR"));
  ASSERT_TRUE(set_account_language(coordinator, token, std::nullopt));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, R"({"language":"pt-BR"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"language":null})");
}

TEST_F(AccountLanguageTest, FailuresBecomeOneShortCode) {
  struct Case {
    ScriptedResponse response;
    std::string code;
  };
  const std::string with_code = R"({"detail":{"code":"language_locked","message":"no"}})";
  const std::string deeply_nested = std::string(300'000, '[') + std::string(300'000, ']');
  const std::vector<Case> cases = {
      {ScriptedResponse::json(400, with_code), "language_locked"},
      {ScriptedResponse::json(400, R"({"detail":"bad"})"), "language_invalid"},
      {ScriptedResponse::json(404, with_code), "language_unavailable"},
      {ScriptedResponse::json(401, with_code), "signed_out"},
      {ScriptedResponse::status_only(503), "status_503"},
      {ScriptedResponse::json(409, with_code), "language_locked"},
      {ScriptedResponse::text(200, ""), "unreachable"},
      {ScriptedResponse::text(200, "<html>"), "unreachable"},
      {ScriptedResponse::json(200, deeply_nested), "unreachable"},
      {ScriptedResponse::close_connection(), "unreachable"},
  };
  for (const auto& c : cases) {
    server.enqueue("GET", "/me/language", c.response);
    auto answer = account_language(coordinator, token);
    ASSERT_FALSE(answer) << c.code;
    EXPECT_EQ(answer.error(), c.code);
  }
}

TEST_F(AccountLanguageTest, SilentCoordinatorIsUnreachableAfterTheTimeLimit) {
  HttpAccountLanguageCoordinator impatient{server.base_url(), std::chrono::milliseconds(200)};
  server.enqueue("GET", "/me/language", ScriptedResponse::silent());
  EXPECT_EQ(account_language(impatient, token).error(), "unreachable");
}

}  // namespace
}  // namespace quelby::foundation
