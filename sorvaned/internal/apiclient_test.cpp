/*
 * Tests the client's rules on their own and its requests against local servers. The rule tests
 * open no connection: they feed URLs, a CA text and statuses to create and response_error_kind.
 * The request tests mostly script an answer, make one call and then look at the result and at what
 * the server recorded. For the owner check a listener of another account takes the server's place,
 * and for the CA check a TLS front stands before it.
 */
#include "sorvaned/internal/apiclient.hpp"

#include <gtest/gtest.h>

#include "testing/foreign_listener.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/sorvane_controller.hpp"

namespace quelby::sorvaned {
namespace {
namespace fs = std::filesystem;
using testing::ScriptedResponse;

TEST(ControllerClientRules, UrlsAndCa) {
  struct Case {
    std::string url;
    bool loopback;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://controller.example//", false, ""},
      {"HTTPS://controller.example", false, ""},
      {"controller.example", false, "valid controller URL is required"},
      {"http://127.0.0.1:9", true, ""},
      {"http://127.9.0.1:9", true, ""},
      {"http://[::1]:9", true, ""},
      {"http://localhost:9", true, ""},
      {"http://LOCALHOST:9", true, "controller URL must use HTTPS"},
      {"http://10.0.0.5", true, "controller URL must use HTTPS"},
      {"http://127.0.0.1.example.com", true, "controller URL must use HTTPS"},
      {"http://127.0.0.1:9", false, "controller URL must use HTTPS"},
  };
  for (const auto& c : cases) {
    auto client = ControllerClient::create(c.url, std::nullopt, c.loopback);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.url << ": " << client.error().text;
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error().text, c.error) << c.url;
    }
  }
  EXPECT_EQ(ControllerClient::create("https://controller.example///", std::nullopt, false)->base_url(),
            "https://controller.example");
  EXPECT_EQ(ControllerClient::create("https://c.example", std::string("no certificates"), false).error().text,
            "controller CA file contains no certificates");
}

TEST(ControllerClientRules, ErrorKinds) {
  EXPECT_EQ(response_error_kind(403, "whatever"), ErrorKind::revoked);
  EXPECT_EQ(response_error_kind(410, "grant already used"), ErrorKind::credential_used);
  EXPECT_EQ(response_error_kind(410, "grant was unused"), ErrorKind::credential_used);
  EXPECT_EQ(response_error_kind(410, "Gone"), ErrorKind::credential_expired);
  EXPECT_EQ(response_error_kind(500, ""), ErrorKind::none);
}

// A development controller on the loopback whose port another account holds (the controller down
// or restarting) is sent neither the node token nor an enrollment grant: the connection's server
// end is checked before the request leaves.
TEST(ControllerClientCalls, ALoopbackListenerOfAnotherAccountIsSentNoCredential) {
  // The canned 200 with {} would pass through call as valid JSON, so the exact error expected
  // below can come only from the owner check.
  auto other = testing::ForeignListener::start(testing::foreign_test_uid, 0,
                                               "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{}");
  if (!other) GTEST_SKIP() << "needs root to listen as another account";
  const std::string where = "127.0.0.1:" + std::to_string(other->port());
  auto client = ControllerClient::create("http://" + where, std::nullopt, true);
  ASSERT_TRUE(client) << client.error().text;
  auto status = client->status("node-token-never-sent", false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "call Sorvane controller: refuse to send the node's credentials to " + where +
                                     ": no controller of this account listens there");
  // Here the credential travels in the body rather than in a header; the refusal has to come
  // before either is written.
  auto enrolled = client->enroll("grant-never-sent", "public key");
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error().text, status.error().text);
  EXPECT_EQ(other->stop(), "");
}

TEST(ControllerClientCalls, AnswersBecomeRecordsOrKindedErrors) {
  testing::HttpServer server;
  // The path and its trailing slash check that the base path is kept and joined with one slash,
  // giving /base/v1/node/status.
  auto client = ControllerClient::create(server.base_url() + "/base/", std::nullopt, true);
  ASSERT_TRUE(client);
  server.enqueue("GET", "/base/v1/node/status", ScriptedResponse::json(403, R"({"error":"node revoked by admin"})"));
  auto revoked = client->status(std::string(40, 't'), false);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, ErrorKind::revoked);
  EXPECT_EQ(revoked.error().text, "Sorvane controller returned 403: node revoked by admin");
  auto sent = server.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(40, 't'));
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_FALSE(sent.header("Content-Type"));

  // The answer brings no text, so the message falls back to "Gone" and the kind is chosen from
  // that.
  server.enqueue("POST", "/base/v1/enroll", ScriptedResponse::status_only(410));
  auto gone = client->enroll("grant", "pub");
  EXPECT_EQ(gone.error().kind, ErrorKind::credential_expired);
  EXPECT_EQ(gone.error().text, "Sorvane controller returned 410: Gone");
  EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
  EXPECT_FALSE(server.requests().back().header("Authorization"));

  // HTML does not parse as JSON, so it is dropped and the phrase for 500 takes its place; the
  // error carries no kind.
  server.enqueue("GET", "/base/v1/node/status", ScriptedResponse::text(500, "<html>"));
  auto broken = client->status("t", true);
  EXPECT_EQ(broken.error().kind, ErrorKind::none);
  EXPECT_EQ(broken.error().text, "Sorvane controller returned 500: Internal Server Error");
  EXPECT_EQ(server.requests().back().target, "/base/v1/node/status?include_profile=true");

  // A 204 skips decoding, so the result is a default NodeStatus and not an error.
  server.enqueue("GET", "/base/v1/node/status", ScriptedResponse::status_only(204));
  auto empty = client->status("t", false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->node_id, "");

  // The value alone fills the cap of 4194304 bytes; the 14 around it bring the body to 4194318, so
  // collect cuts it and call refuses to decode it.
  server.enqueue("GET", "/base/v1/node/status",
                 ScriptedResponse::json(200, R"({"node_id":")" + std::string(4 * 1024 * 1024, 'n') + R"("})"));
  auto huge = client->status("t", false);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().text.starts_with("decode controller response: ")) << huge.error().text;

  // The Location is not followed, and 302 has no phrase of its own, so the text ends after the
  // colon and space.
  server.enqueue("GET", "/base/v1/node/status", ScriptedResponse::status_only(302).with_header("Location", "/elsewhere"));
  auto redirected = client->status("t", false);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().text, "Sorvane controller returned 302: ");

  server.enqueue("POST", "/base/v1/node/runtime-status", ScriptedResponse::status_only(204));
  RuntimeStatus status;
  status.path = "direct";
  ASSERT_TRUE(client->report_runtime_status("t", status));
  // Only path was set above, and the unset round-trip time must be left out of the request
  // altogether, not sent as null or zero.
  EXPECT_EQ(server.requests().back().body.find("\"rtt_ms\""), std::string::npos);

  // With the server gone the transfer itself fails, so the error comes from libcurl's code and not
  // from a status.
  server.stop();
  auto down = client->status("t", false);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text.starts_with("call Sorvane controller: "));
}

TEST(ControllerClientCalls, ATokenThatWouldBreakTheHeaderIsNotSent) {
  testing::HttpServer server;
  auto client = ControllerClient::create(server.base_url(), std::nullopt, true);
  ASSERT_TRUE(client);
  // A whole added header, a lone line feed and a plain space: call refuses bytes up to 0x20 and
  // from 0x7f on.
  for (std::string token : {std::string(40, 't') + "\r\nX-Injected: 1", std::string(40, 't') + "\n", std::string("t t")}) {
    // An answer is queued each time, so a token that did get through would bring a success and
    // fail the assertion below.
    server.enqueue("GET", "/v1/node/status", ScriptedResponse::status_only(204));
    auto answer = client->status(token, false);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "call Sorvane controller: the node token holds characters a header cannot carry");
    EXPECT_EQ(answer.error().text.find("ttt"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ControllerClientCalls, APinnedCaRefusesOtherChains) {
  auto dir = testing::make_temp_dir("sorvane-tls");
  auto one = testing::TestTlsIdentity::create(dir / "one");
  auto other = testing::TestTlsIdentity::create(dir / "other");
  testing::HttpServer server;
  server.set_default("GET", "/v1/node/status", ScriptedResponse::json(200, R"({"node_id":"n"})"));
  testing::ControllerTlsFront front(one, server.port());
  auto right = ControllerClient::create(front.base_url(), one.ca_pem, false);
  auto answer = right->status("t", false);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->node_id, "n");
  // The address is the same as before and only the CA differs, so the failure comes from the
  // pinned CA; the first client has already shown that the front answers.
  auto wrong = ControllerClient::create(front.base_url(), other.ca_pem, false);
  auto refused = wrong->status("t", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("call Sorvane controller: "));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quelby::sorvaned
