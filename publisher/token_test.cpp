/*
 * Runs fetch_token against scripted HTTP servers and checks the addresses of token_url directly.
 * An answer is queued for a method and path before the call, because fetch_token blocks until its
 * exchange ends; the test then compares the returned fields, the recorded request or the error
 * text. Addresses that must be refused need no server, since the scheme and host are judged before
 * any transfer starts.
 */
#include <gtest/gtest.h>

#include "publisher/token.hpp"
#include "testing/http_server.hpp"

namespace quelby::publisher {
namespace {

using quelby::testing::HttpServer;
using quelby::testing::ScriptedResponse;

constexpr const char* token_path = "/fleet/agents/a/livekit-publish-token";

// token_url strips every trailing slash of the base, so three of them still give a path that
// begins with one. The unknown key "x" in the answer is ignored, as only the four named keys are
// looked up.
TEST(PublishToken, PostsWithBearerToTheAgentPathWithoutDoubleSlash) {
  HttpServer server;
  server.enqueue("POST", token_path,
                 ScriptedResponse::json(200, R"({"url":"ws://127.0.0.1:1","room":"r1","token":"t","identity":"i","x":1})"));
  auto answer = fetch_token(server.base_url() + "///", "a", "cred-1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->url, "ws://127.0.0.1:1");
  EXPECT_EQ(answer->room, "r1");
  EXPECT_EQ(answer->token, "t");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, token_path);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer cred-1");
  EXPECT_EQ(requests[0].body, "");
}

// In "../x?y" the slash and question mark are encoded, so neither can start a new path step or a
// query, while the dots stay. A name that is only ".." has its dots encoded too, since a bare ".."
// step means the parent directory.
TEST(PublishToken, AgentNameIsOnePathStep) {
  EXPECT_EQ(token_url("https://c.example/", "../x?y"),
            "https://c.example/fleet/agents/..%2Fx%3Fy/livekit-publish-token");
  EXPECT_EQ(token_url("https://c.example", ".."), "https://c.example/fleet/agents/%2E%2E/livekit-publish-token");
}

// Of the 604 bytes of the 502 answer 512 are shown, so "TAIL" is lost. The 3 MiB refusal ends
// early: collect returns 0 once 512 bytes are in, and fetch_token reports the status instead of
// curl's write error. A missing "url" reads as an empty string and so fails like an empty token.
TEST(PublishToken, AnswersThatFail) {
  struct Case {
    ScriptedResponse response;
    std::string error;
  };
  const Case cases[] = {
      {ScriptedResponse::text(403, "forbidden"), "token endpoint 403: forbidden"},
      {ScriptedResponse::text(500, "  \n oops \n"), "token endpoint 500: oops"},
      {ScriptedResponse::text(502, std::string(600, 'x') + "TAIL"), "token endpoint 502: " + std::string(512, 'x')},
      {ScriptedResponse::text(500, std::string(3 << 20, 'y')), "token endpoint 500: " + std::string(512, 'y')},
      {ScriptedResponse::json(200, R"({"room":"r","token":"t"})"), "token endpoint returned empty token/url"},
      {ScriptedResponse::json(200, R"({"url":"u","token":""})"), "token endpoint returned empty token/url"},
      {ScriptedResponse::json(200, R"({"url":5,"token":"t"})"), "decode token response: \"url\" is not a string"},
      {ScriptedResponse::text(200, "not json"), "decode token response: not valid JSON"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.enqueue("POST", token_path, c.response);
    auto answer = fetch_token(server.base_url(), "a", "secret-cred");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST(PublishToken, PlainHttpOnlyToLoopback) {
  // Names that merely begin like a loopback address are hosts anywhere: the credential never goes
  // to them in clear (refused before any connection is tried).
  for (const char* coordinator : {"http://coordinator.example", "http://127.attacker.example",
                                  "http://127.0.0.1.attacker.example", "http://localhost.attacker.example",
                                  "http://127.0.0.1@attacker.example", "http://[::2]"}) {
    // What stands before "@" is user information, so the host there is the name after it; ::2 is
    // not the IPv6 loopback, which is ::1.
    auto answer = fetch_token(coordinator, "a", "c");
    ASSERT_FALSE(answer) << coordinator;
    EXPECT_EQ(answer.error(), "coordinator URL must use https (plain http only to a loopback host)") << coordinator;
  }
  // The scheme is judged before the host, so a loopback address does not help ftp.
  auto answer = fetch_token("ftp://127.0.0.1", "a", "c");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "coordinator URL must use https");
  answer = fetch_token("127.0.0.1:1", "a", "c");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "bad coordinator URL");
}

// The 300 ms limit replaces the default of 30 s. Only the prefix of the error is compared, since
// the rest is curl's own wording.
TEST(PublishToken, SilentCoordinatorHitsTheLimitWithoutTheCredentialInTheError) {
  HttpServer server;
  server.enqueue("POST", token_path, ScriptedResponse::silent());
  auto answer = fetch_token(server.base_url(), "a", "secret-cred", {std::chrono::milliseconds(300)});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("token request failed"), std::string::npos);
  EXPECT_EQ(answer.error().find("secret-cred"), std::string::npos);
}

// Both POST and GET are queued at the target, so a followed redirect would get a valid token
// whichever method it used, and the failure expected below would not come.
TEST(PublishToken, CredentialDoesNotFollowARedirectToAnotherOrigin) {
  HttpServer other;
  other.enqueue("POST", "/elsewhere", ScriptedResponse::json(200, R"({"url":"u","token":"t"})"));
  other.enqueue("GET", "/elsewhere", ScriptedResponse::json(200, R"({"url":"u","token":"t"})"));
  HttpServer first;
  // Plain http redirects are refused; only https may be followed, so the answer here is the
  // redirect's own status and nothing reaches the other origin.
  first.enqueue("POST", token_path,
                ScriptedResponse::status_only(307).with_header("Location", other.base_url() + "/elsewhere"));
  auto answer = fetch_token(first.base_url(), "a", "secret-cred");
  ASSERT_FALSE(answer);
  EXPECT_EQ(other.request_count(), 0u);
}

}  // namespace
}  // namespace quelby::publisher
