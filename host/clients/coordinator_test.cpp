#include "host/clients/coordinator.hpp"

#include <gtest/gtest.h>

#include "host/clients/api_error.hpp"
#include "host/clients/curl_support.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/foundation/credential_store.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/signals.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/shown_language.hpp"
#include "testing/process_stores.hpp"
#include "testing/tls_front.hpp"
#include "testing/trusted_authority.hpp"

namespace quelby::clients {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ScriptedResponse;

class CoordinatorTest : public testing::MachineRootTest {
 protected:
  // A GET with a bearer token that must get an answer.
  static HttpAnswer must_get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.bearer = "tok_secret";
    auto answer = coordinator_client().send(request);
    EXPECT_TRUE(answer) << answer.error().description;
    return answer ? *answer : HttpAnswer{};
  }
  void SetUp() override {
    MachineRootTest::SetUp();
    reset_session_cache_for_testing();
    reset_poll_state();
  }

 private:
  // The program's version is taken from the signal store's open.
  testing::ScopedProcessStores stores_;
};

TEST(UrlOrigin, KeepsSchemeHostAndPortAndNeverAUserNameOrPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example/v1/hosts?x=1", "https://api.example"},
      {"http://127.0.0.1:8080#frag", "http://127.0.0.1:8080"},
      {"https://user:secret@api.example:8443/v1", "https://api.example:8443"},
      {"https://a@b:secret@api.example", "https://api.example"},
      {"ftp://user:secret@files.example/x", "ftp://files.example"},
      {"https://[::1]:9443/path", "https://[::1]:9443"},
      {"not a url", "not a url"},
      // Without a scheme the address is still taken (as http), credentials and all.
      {"user:secret@api.example/v1", "api.example"},
      // A password with a character that ends the host part: what looks like a port is no port.
      {"https://user:pa/ss@api.example/v1", "https://user"},
      {"https://user:pa?ss@api.example", "https://user"},
      {"https://user:pa#ss@api.example", "https://user"},
      {"https://[::1]:pa/ss@api.example", "https://[::1]"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

TEST_F(CoordinatorTest, RequestsCarryTheProgramsHeaders) {
  HttpServer server;
  server.set_default("GET", "/me", ScriptedResponse::json(200, "{}"));
  testing::ScopedShownLanguage german("de");
  EXPECT_EQ(must_get(server.base_url() + "/me").status, 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "QuelbyHost/" + std::string(foundation::built_in_build_id) + " (windows-x86_64)");
  // Once the program registered its version, that is the one sent.
  foundation::SignalStoreOptions options;
  options.start_upload_thread = false;
  foundation::open_signal_store(foundation::SignalComponent::host_app, "0.2.557", options);
  EXPECT_EQ(must_get(server.base_url() + "/me").status, 200);
  EXPECT_EQ(server.requests().back().header("User-Agent"), "QuelbyHost/0.2.557 (windows-x86_64)");
  EXPECT_EQ(requests[0].header("X-K2K-UI-Locale"), "de");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok_secret");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
}

TEST_F(CoordinatorTest, BearerEmptyPostSendsNoBody) {
  HttpServer server;
  server.set_default("POST", "/auth/logout", ScriptedResponse::status_only(204));
  auto answer = coordinator_client().send(bearer_empty_post(server.base_url() + "/auth/logout", "t1"));
  ASSERT_TRUE(answer);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Length"), "0");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t1");
}

TEST_F(CoordinatorTest, RedirectNeverCarriesTheTokenToAnotherOrigin) {
  HttpServer other;
  other.set_default("GET", "/landing", ScriptedResponse::json(200, R"({"here":true})"));
  HttpServer server;
  server.set_default("GET", "/me",
                     ScriptedResponse::status_only(302).with_header("Location", other.base_url() + "/landing"));
  EXPECT_EQ(must_get(server.base_url() + "/me").status, 200);
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].header("Authorization").has_value());
}

TEST_F(CoordinatorTest, RedirectNeverCarriesKeyHeadersOrBodiesToAnotherOrigin) {
  HttpServer other;
  other.set_default("POST", "/landing", ScriptedResponse::status_only(204));
  HttpServer server;
  server.set_default("POST", "/v1/signals",
                     ScriptedResponse::status_only(307).with_header("Location", other.base_url() + "/landing"));
  server.set_default("POST", "/moved", ScriptedResponse::status_only(307).with_header("Location", "/v1/kept"));
  server.set_default("POST", "/v1/kept", ScriptedResponse::status_only(204));
  HttpRequest request;
  request.method = "POST";
  request.headers = {{"X-Host-Key", "hk_secret"}};
  request.body = "{}";
  request.url = server.base_url() + "/v1/signals";
  auto refused = coordinator_client().send(request);
  EXPECT_FALSE(refused);
  EXPECT_EQ(other.request_count(), 0u);
  // Nor is a body (a sign-in code and its verifier) posted on to another host.
  request.headers.clear();
  request.body = R"({"code":"c1","code_verifier":"v1"})";
  EXPECT_FALSE(coordinator_client().send(request));
  EXPECT_EQ(other.request_count(), 0u);
  request.headers = {{"X-Host-Key", "hk_secret"}};
  // A redirect within the same origin is still followed, with the key.
  request.url = server.base_url() + "/moved";
  auto kept = coordinator_client().send(request);
  ASSERT_TRUE(kept) << kept.error().description;
  EXPECT_EQ(kept->status, 204);
  EXPECT_EQ(server.requests().back().header("X-Host-Key"), "hk_secret");
}

TEST_F(CoordinatorTest, OnlyWebAddressesAreSent) {
  HttpRequest request;
  request.url = "ftp://127.0.0.1/me";
  auto refused = coordinator_client().send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, foundation::HttpFailureKind::builder);
  request.url = "http://127.0.0.1:1/me";
  request.bearer = "tok\r\nX-Injected: 1";
  EXPECT_EQ(coordinator_client().send(request).error().kind, foundation::HttpFailureKind::builder);
}

TEST_F(CoordinatorTest, HttpsWithATestAuthority) {
  auto certificates = testing::make_test_certificates(root());
  ASSERT_TRUE(certificates) << certificates.error();
  HttpServer backend;
  backend.set_default("GET", "/me", ScriptedResponse::json(200, R"({"email":"a@b"})"));
  auto front = testing::TlsFront::start(*certificates, backend.port());
  ASSERT_TRUE(front) << front.error();
  HttpRequest request;
  request.url = (*front)->base_url() + "/me";
  request.bearer = "tok";
  // Not trusted yet: the certificate check refuses the coordinator.
  auto refused = coordinator_client().send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, foundation::HttpFailureKind::connect);
  EXPECT_EQ(backend.request_count(), 0u);

  const testing::ScopedTrustedAuthority trusted(certificates->ca_file);
  auto answer = coordinator_client().send(request);
  ASSERT_TRUE(answer) << answer.error().description;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"email":"a@b"})");
  ASSERT_EQ(backend.request_count(), 1u);
  EXPECT_EQ(backend.requests()[0].header("Authorization"), "Bearer tok");

  // A redirect from the https coordinator to plain http is not followed.
  HttpServer plain;
  plain.set_default("GET", "/landing", ScriptedResponse::json(200, "{}"));
  backend.set_default("GET", "/hop", ScriptedResponse::status_only(302).with_header("Location", plain.base_url() + "/landing"));
  request.url = (*front)->base_url() + "/hop";
  auto hop = coordinator_client().send(request);
  EXPECT_FALSE(hop);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(CoordinatorTest, LocaleHeaderOnlyForValidValues) {
  EXPECT_TRUE(is_header_value("de-CH"));
  EXPECT_TRUE(is_header_value("a\tb\xc3\xa9"));
  EXPECT_FALSE(is_header_value("a\nb"));
  EXPECT_FALSE(is_header_value("a\x7f"));
}

TEST_F(CoordinatorTest, SessionStoreCachesEachKey) {
  const std::string base = "https://api.example";
  EXPECT_EQ(stored_session_token(base), std::nullopt);
  // Written behind the cache's back: the remembered "no token" still holds.
  ASSERT_TRUE(foundation::credential_set_text(foundation::coordinator_session_key(base), R"({"bearer_token":"x"})"));
  EXPECT_EQ(stored_session_token(base), std::nullopt);
  reset_session_cache_for_testing();
  EXPECT_EQ(stored_session_token(base), "x");

  ASSERT_TRUE(store_session_token(base, "tok_new"));
  auto secret = foundation::credential_get_text(foundation::coordinator_session_key(base));
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, R"({"bearer_token":"tok_new"})");
  EXPECT_EQ(stored_session_token(base), "tok_new");
  EXPECT_EQ(stored_session_token(base + "/"), std::nullopt);

  ASSERT_TRUE(clear_stored_credentials(base));
  EXPECT_EQ(stored_session_token(base), std::nullopt);
  ASSERT_TRUE(clear_stored_credentials(base));
}

TEST_F(CoordinatorTest, StoredDocumentsAndUnreadableEntries) {
  const std::string base = "https://api.example";
  const auto key = foundation::coordinator_session_key(base);
  ASSERT_TRUE(foundation::credential_set_text(key, R"({"bearer_token":null,"client_id":"c"})"));
  EXPECT_EQ(stored_session_token(base), std::nullopt);
  reset_session_cache_for_testing();
  // An unreadable entry is not remembered: the next lookup reads the store again.
  ASSERT_TRUE(foundation::credential_set_text(key, "not json"));
  EXPECT_EQ(stored_session_token(base), std::nullopt);
  ASSERT_TRUE(foundation::credential_set_text(key, R"({"bearer_token":"t2"})"));
  EXPECT_EQ(stored_session_token(base), "t2");
}

TEST_F(CoordinatorTest, StoringAndClearingResetThePollGuard) {
  const std::string base = "https://api.example";
  Digest digest = session_digest(base, "t");
  record_agents_poll_outcome(digest, PollOutcome::signed_out);
  record_agents_poll_outcome(session_digest(base, "other"), PollOutcome::failure);
  EXPECT_FALSE(check_agents_poll(digest));
  ASSERT_TRUE(store_session_token(base, "t"));
  EXPECT_TRUE(check_agents_poll(digest));
  EXPECT_TRUE(check_agents_poll(session_digest(base, "other")));
}

TEST_F(CoordinatorTest, StepUp) {
  const std::string base = "https://api.example";
  EXPECT_TRUE(is_step_up_required(403, R"({"detail":{"code":"step_up_required"}})"));
  EXPECT_FALSE(is_step_up_required(403, R"({"code":"step_up_required"})"));
  EXPECT_FALSE(is_step_up_required(401, R"({"detail":{"code":"step_up_required"}})"));
  EXPECT_FALSE(is_step_up_required(403, "nope"));
  ASSERT_TRUE(store_session_token(base, "t"));
  EXPECT_FALSE(step_up_pending());
  EXPECT_EQ(require_step_up(base),
            "step_up_required: Quelby needs you to confirm it's you. Sign in again, then try once more.");
  EXPECT_TRUE(step_up_pending());
  EXPECT_EQ(stored_session_token(base), std::nullopt);
  clear_step_up_pending();
  EXPECT_FALSE(step_up_pending());
}

TEST(ApiErrorTest, ParsesRefusedAnswers) {
  struct Case {
    std::string body;
    std::string detail;
    std::optional<std::string> code;
    std::optional<std::string> localized;
  };
  const Case cases[] = {
      {R"({"detail":"  spaced  "})", "  spaced  ", {}, {}},
      {R"({"detail":{"code":"only_code"}})", "only_code", "only_code", {}},
      {R"({"detail":{"message":3,"reason":"why","code":"c1"}})", "c1", "c1", {}},
      {R"({"detail":{"reason":"why"}})", "why", {}, {}},
      {R"({"detail":{"z":1,"a":2}})", R"({"a":2,"z":1})", {}, {}},
      {R"({"detail":{}})", "{}", {}, {}},
      {R"({"detail":[1]})", "list hosts returned 418", {}, {}},
      {"", "list hosts returned 418", {}, {}},
      {"not json", "list hosts returned 418", {}, {}},
      {R"({"detail":"x","detail_localized":"   "})", "x", {}, {}},
      {R"({"detail":"x","detail_localized":"  Wort  "})", "x", {}, "Wort"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer{418, {}, c.body};
    ApiError error = read_api_error(answer, "list hosts");
    EXPECT_EQ(error.detail, c.detail) << c.body;
    EXPECT_EQ(error.detail_code, c.code) << c.body;
    EXPECT_EQ(error.detail_localized, c.localized) << c.body;
    EXPECT_EQ(error.status, 418);
  }
}

TEST(ApiErrorTest, HeaderCodeRule) {
  struct Case {
    std::string value;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"  cell_starting  ", "cell_starting"}, {"Cell", {}},         {"9lives", {}}, {"a-b", {}},
      {"", {}},                               {std::string(65, 'a'), {}}, {std::string(64, 'a'), std::string(64, 'a')},
      {"a\x01", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_header({{"x-k2k-error-code", c.value}}), c.code) << c.value;
  EXPECT_EQ(error_code_header({{"Other", "abc"}}), std::nullopt);
}

ApiError api_error(std::uint16_t status, std::optional<std::string> code = std::nullopt) {
  ApiError error;
  error.status = status;
  error.detail_code = std::move(code);
  return error;
}

TEST(ApiErrorTest, MessagesAndLanguageCodes) {
  EXPECT_EQ(api_error_message(json_or_null(R"({"detail":"   ","detail_localized":""})")), std::nullopt);
  EXPECT_EQ(api_error_message(json_or_null(R"({"detail":{"message":"  A sentence.  "}})")), "A sentence.");
  EXPECT_EQ(api_error_message(json_or_null(R"({"detail":"d","detail_localized":" L "})")), "L");
  EXPECT_EQ(language_error_code(api_error(400)), "language_invalid");
  EXPECT_EQ(language_error_code(api_error(400, "bad_tag")), "bad_tag");
  EXPECT_EQ(language_error_code(api_error(401, "x")), "signed_out");
  EXPECT_EQ(language_error_code(api_error(429)), "status_429");
  EXPECT_EQ(language_error_code(api_error(0)), "unreachable");
  EXPECT_EQ(language_error_code(api_error(404)), "language_unavailable");
}

TEST(ApiErrorTest, TakeTurnsRefusal) {
  auto refusal = take_turns_refusal(json_or_null(
      R"({"detail":{"code":"take_turns_agents_do_not_fit","agents":["Nova"," ",3,"Ada "],"must_move":2}})"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->agents, (std::vector<std::string>{"Nova", "Ada"}));
  EXPECT_EQ(refusal->must_move, 2u);
  for (std::string must_move : {"-1", "1.5", "2e0"}) {
    refusal = take_turns_refusal(json_or_null(R"({"code":"take_turns_agents_do_not_fit","agents":["a","b","c"],"must_move":)" +
                                              must_move + "}"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->must_move, 3u) << must_move;
  }
  refusal = take_turns_refusal(json_or_null(R"({"error":"take_turns_agents_do_not_fit","must_move":5000})"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->must_move, 1024u);
  nlohmann::json many = {{"code", "take_turns_agents_do_not_fit"}, {"agents", nlohmann::json::array()}};
  for (int i = 0; i < 70; ++i) many["agents"].push_back("agent" + std::to_string(i));
  refusal = take_turns_refusal(many);
  ASSERT_EQ(refusal->agents.size(), 64u);
  EXPECT_EQ(refusal->agents.back(), "agent63");
  EXPECT_FALSE(take_turns_refusal(json_or_null(R"({"code":5,"error":"take_turns_agents_do_not_fit"})")));
  EXPECT_EQ(take_turns_refusal(json_or_null(R"({"code":"x"})")), std::nullopt);
}

// ---- poll guard ---------------------------------------------------------------------------------

class PollGuardTest : public ::testing::Test {
 protected:
  PollState state;
  Digest session = session_digest("https://b", "t");
  MonoTime t0{};
  std::string refusal(const PollSlot& slot, MonoTime now, std::optional<Digest> key = std::nullopt) {
    auto result = check_poll(state, slot, session, key, now);
    return result ? "" : result.error();
  }
};

TEST_F(PollGuardTest, BacksOffAfterFailures) {
  for (int i = 0; i < 5; ++i) record_poll_outcome(state, state.agents_slot, session, {}, PollOutcome::failure, t0);
  EXPECT_EQ(refusal(state.agents_slot, t0 + 30s), "waiting before asking Quelby again [host_error:poll_backoff]");
  EXPECT_EQ(refusal(state.agents_slot, t0 + 97s), "");
  EXPECT_EQ(refusal(state.host_slot, t0), "");
  const std::int64_t expected[] = {6, 12, 24, 48, 96, 192, 300, 300};
  for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(poll_backoff_delay(n).count(), expected[n]);
  EXPECT_EQ(poll_backoff_delay(UINT32_MAX).count(), 300);
  record_poll_outcome(state, state.agents_slot, session, {}, PollOutcome::success, t0);
  record_poll_outcome(state, state.agents_slot, session, {}, PollOutcome::failure, t0);
  EXPECT_EQ(*state.agents_slot.deadline, t0 + 6s);
}

TEST_F(PollGuardTest, SignedOutAndHostGoneNotices) {
  record_poll_outcome(state, state.agents_slot, session, {}, PollOutcome::signed_out, t0);
  EXPECT_EQ(state.stop_notice, StopNotice::signed_out);
  state.stop_notice = StopNotice::none;
  record_poll_outcome(state, state.host_slot, session, {}, PollOutcome::signed_out, t0);
  EXPECT_EQ(state.stop_notice, StopNotice::none);
  EXPECT_EQ(refusal(state.host_slot, t0), "session expired \u2014 sign in again [host_error:signed_out]");
  EXPECT_EQ(check_poll(state, state.agents_slot, session_digest("https://b", "u"), {}, t0).has_value(), true);

  Digest key = host_poll_key("https://b", "u", "host_1");
  Digest other = session_digest("https://b", "u");
  record_poll_outcome(state, state.host_slot, other, key, PollOutcome::host_gone, t0);
  EXPECT_EQ(state.stop_notice, StopNotice::host_gone);
  EXPECT_EQ(check_poll(state, state.host_slot, other, key, t0).error(),
            "Quelby has no report for this computer [host_error:host_gone]");
  // signed_out replaces a pending host_gone; host_gone keeps a pending signed_out.
  record_poll_outcome(state, state.host_slot, other, key, PollOutcome::signed_out, t0);
  EXPECT_EQ(state.stop_notice, StopNotice::signed_out);
  record_poll_outcome(state, state.host_slot, other, host_poll_key("https://b", "u", "h2"), PollOutcome::host_gone, t0);
  EXPECT_EQ(state.stop_notice, StopNotice::signed_out);
  // Without a key host_gone is a failure.
  record_poll_outcome(state, state.agents_slot, other, {}, PollOutcome::host_gone, t0);
  EXPECT_EQ(state.agents_slot.failures, 1u);
}

TEST_F(PollGuardTest, ProcessWideGuardAndAcceptance) {
  reset_poll_state();
  remember_session_accepted("https://b", "t", false);
  EXPECT_FALSE(check_agents_poll(session));
  EXPECT_EQ(take_poll_stop_reason(), StopNotice::none);
  remember_session_accepted("https://b", "t", true);
  EXPECT_TRUE(check_agents_poll(session));
  // Already noticed through the acceptance check: no second notice for the same session.
  record_agents_poll_outcome(session, PollOutcome::signed_out);
  EXPECT_EQ(take_poll_stop_reason(), StopNotice::none);
  record_agents_poll_outcome(session_digest("https://b", "t2"), PollOutcome::signed_out);
  EXPECT_EQ(take_poll_stop_reason(), StopNotice::signed_out);
  EXPECT_EQ(take_poll_stop_reason(), StopNotice::none);
  reset_poll_state();
  EXPECT_TRUE(check_host_poll(session, host_poll_key("https://b", "t", "h")));
}

TEST_F(PollGuardTest, CacheFreshnessRules) {
  EXPECT_TRUE(cached_agents_cover({}, {}, {}));
  EXPECT_TRUE(cached_agents_cover({"Nova"}, {}, {"NOVA"}));
  EXPECT_TRUE(cached_agents_cover({}, {"\u00e9mile"}, {"\u00c9MILE"}));
  EXPECT_FALSE(cached_agents_cover({"Nova"}, {}, {"Ada"}));
  MonoTime report = t0 + 1000s;
  EXPECT_TRUE(cached_host_agents_fresh({}, report, {}, {}));
  EXPECT_FALSE(cached_host_agents_fresh({}, report, {"vm1"}, {{"vm1", report - 10s}}));
  EXPECT_TRUE(cached_host_agents_fresh({}, report, {"vm1"}, {{"vm1", report - 70s}}));
  EXPECT_TRUE(cached_host_agents_fresh({"vm2"}, report, {}, {{"vm2", report - 1s}}));
  EXPECT_FALSE(cached_host_agents_fresh({"vm2"}, report, {}, {{"vm2", report + 1s}}));
  EXPECT_FALSE(cached_host_agents_fresh({"vm2"}, report, {}, {{"vm3", report - 100s}}));
}

}  // namespace
}  // namespace quelby::clients
