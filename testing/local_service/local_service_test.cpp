// The local stand-in of the Quelby service driven by the product's own clients: the browser
// sign-in with its proof of the code's verifier, what it refuses, and the owner's state kept
// across a restart.
#include "testing/local_service/local_service.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/sign_in.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::testing {
namespace {

using nlohmann::json;

class LocalServiceTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    start();
  }
  void start() {
    auto service = LocalService::start({.state_dir = root() / "service"});
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
  }

  clients::HttpAnswer send(std::string method, const std::string& path, std::optional<std::string> token = {},
                           std::optional<std::string> body = {}) {
    clients::HttpRequest request;
    request.method = std::move(method);
    request.url = service_->base_url() + path;
    request.bearer = std::move(token);
    request.body = std::move(body);
    request.json_body = request.body.has_value();
    request.timeout = std::chrono::seconds(30);
    auto answer = clients::coordinator_client().send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().description);
    return answer ? *answer : clients::HttpAnswer{};
  }

  // The product's sign-in: its listener and PKCE pair, the stand-in's page approved, the code.
  struct Approved {
    std::string code;
    std::string verifier;
    std::string redirect;
  };
  Approved sign_in() {
    auto listener = clients::LoopbackListener::open();
    EXPECT_TRUE(listener);
    Approved approved;
    approved.redirect = listener->redirect_address();
    const auto pkce = clients::pkce_pair();
    approved.verifier = pkce.verifier;
    auto address = clients::sign_in_url(service_->base_url(), "email", approved.redirect, pkce.challenge, false);
    EXPECT_TRUE(address);
    auto browser = std::async(std::launch::async, [&] { return service_->approve_sign_in(*address); });
    auto code = clients::await_sign_in_callback(std::move(*listener), clients::begin_sign_in_attempt(),
                                                std::chrono::seconds(60));
    auto pressed = browser.get();
    EXPECT_TRUE(pressed) << (pressed ? "" : pressed.error());
    EXPECT_TRUE(code) << (code ? "" : code.error());
    approved.code = code.value_or("");
    return approved;
  }

  std::string exchange_body(const Approved& a, const std::string& verifier) {
    return json{{"code", a.code}, {"code_verifier", verifier}, {"redirect_uri", a.redirect}, {"surface", "host"}}.dump();
  }

  std::unique_ptr<LocalService> service_;
};

TEST_F(LocalServiceTest, SessionsHostsAndTheDaemonsEnrolmentOutliveARestart) {
  Approved approved = sign_in();
  auto exchanged = send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, approved.verifier));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string token = json::parse(exchanged.body).at("session").get<std::string>();
  EXPECT_TRUE(token.starts_with("sess_"));
  auto enrolled = send("POST", "/me/hosts", token, R"({"label":"desk-7","platform":"windows-x86_64"})");
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const json host = json::parse(enrolled.body);
  const std::string host_id = host.at("host_id").get<std::string>();
  EXPECT_TRUE(host.at("api_key").get<std::string>().starts_with(host_id + "."));
  auto handed = clients::daemon_request("POST", "/enrollment", json{{"host_id", host_id}, {"api_key", "x"}}.dump());
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status, 200);

  service_.reset();
  start();
  auto me = clients::get_me(service_->base_url(), token);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->at("email"), "owner@demo.quelby.example");
  auto hosts = clients::list_account_hosts(service_->base_url(), token);
  ASSERT_TRUE(hosts) << hosts.error();
  EXPECT_EQ(*hosts, std::vector<std::string>{host_id});
  auto info = clients::daemon_request("GET", "/info", std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body).at("host_id"), host_id);
  // The key file keeps its public half between runs, so a build made with it stays valid.
  EXPECT_EQ(service_->runtime_pack_public_key_line().size(), 56u);
}

TEST_F(LocalServiceTest, RefusesWhatASignInMustNotAccept) {
  Approved approved = sign_in();
  // A verifier that does not match the challenge, then the right one on the spent code.
  EXPECT_EQ(send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, "wrong-verifier")).status, 400);
  EXPECT_EQ(send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, approved.verifier)).status, 400);

  const std::pair<std::string, int> cases[] = {
      // The code only ever goes to the product's own listener on this machine.
      {"/auth/email?redirect=http%3A%2F%2Fexample.com%2Fcb&code_challenge=abc", 400},
      {"/auth/approve?redirect=http%3A%2F%2F127.0.0.1.example.com%3A80%2Fcb&code_challenge=abc", 400},
      {"/auth/approve?redirect=http%3A%2F%2F127.0.0.1%3A80%2Fother&code_challenge=abc", 400},
      {"/auth/email?code_challenge=abc", 400},
      {"/me", 401},
      {"/me/hosts", 401},
      {"/me/cell-backups", 401},
  };
  for (const auto& [path, status] : cases) EXPECT_EQ(send("GET", path).status, status) << path;
  EXPECT_EQ(send("GET", "/me", "sess_made_up").status, 401);
}

}  // namespace
}  // namespace quelby::testing
