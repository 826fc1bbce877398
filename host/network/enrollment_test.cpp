/*
 * Runs host enrolment against a scripted coordinator and a scripted host daemon, then checks the
 * answer, the requests each side received and the network enrolment state left on this computer.
 * The fixture scripts a first enrolment that succeeds, so a test overrides just the reply it is
 * about. Tests of the whole path go through `enroll` and need a stored session first. Tests of the
 * private network step go through `enroll_network`, which passes its own token and host id. Exact
 * texts are compared on purpose, because the bracketed error tags and the JSON shapes are part of
 * what callers receive.
 */
#include "host/network/enrollment.hpp"

#include <fstream>

#include <gmock/gmock.h>

#include "host/clients/sorvane_status.hpp"
#include "host/common/recording_app.hpp"
#include "host/network/network_fixture_for_tests.hpp"
#include "host/service/network_enrollment_state.hpp"
#include "testing/tls_front.hpp"
#include "testing/trusted_authority.hpp"

namespace quelby::network::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using nlohmann::json;

// A complete credential answer. The text "cred-secret" is also what a later test searches for to
// show that a daemon refusal does not carry the credential into an error.
constexpr const char* kEnrollmentAnswer =
    R"({"backend":"sorvane","credential":"cred-secret","management_url":"https://mgmt.example"})";
// Holds `host_new`, the id the default registration answers with, so this route serves a fresh
// registration. Tests that keep `host_old` script that host's own path.
constexpr const char* kNetworkPath = "/me/hosts/host_new/private-network-enrollment";

// Base of the enrolment tests: a computer without an enrolment, a daemon that accepts whatever it
// is handed and a coordinator that grants both requests. Call `sign_in` before `enroll` unless the
// signed-out refusal is what is tested.
class EnrollmentTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // No `host_id` in the daemon's facts means no existing enrolment, which sends `enroll`
    // straight to registration.
    answer("GET /info", 200, "{}");
    answer("GET /healthz", 200, R"({"auth_state":"ok"})");
    answer("POST /enrollment", 200, "{}");
    answer("POST /private-network/enrollment", 200, "{}");
    // `label` and `created` must reach the caller's answer, while `api_key` must go to the daemon
    // alone.
    coordinator.set_default("POST", "/me/hosts",
                            ScriptedResponse::json(201, R"({"host_id":"host_new","api_key":"k2k_key.secret",)"
                                                        R"("label":"desk","created":"2026-12-17"})"));
    coordinator.set_default("POST", kNetworkPath, ScriptedResponse::json(200, kEnrollmentAnswer));
  }

  // Fixed facts, so that request bodies can be compared as whole strings. The `base_url` function
  // captures the fixture and must not be used after it. No machine identity is given, which is why
  // the registration is expected to carry a null fingerprint.
  EnrollmentDeps deps() {
    EnrollmentDeps d;
    d.base_url = [this] { return base(); };
    d.host_name = [] { return std::string("desk"); };
    d.machine_identity = [] { return std::optional<std::string>(); };
    d.effective_host_profile = [] { return std::string("personal"); };
    return d;
  }
  // Passes no token: the session has to be found in the store under the address that `deps` gives.
  std::expected<json, std::string> enroll(bool attach = false) {
    EnrollHostRequest request;
    request.attach_network = attach;
    return enroll_host_with_coordinator(request, app, deps());
  }
  // Enters at the private network step, skipping registration and the identity handover. The
  // default host matches `kNetworkPath`; another id needs its own scripted route.
  std::expected<std::optional<common::NetworkDeferral>, std::string> enroll_network(const std::string& host = "host_new") {
    return enroll_private_network(base(), "tok", host, app);
  }
  // An existing enrolment the host daemon reports, listed in the account or not.
  void existing_host(bool listed, const json& detail = {{"revoked", false}}) {
    // Three replies have to agree for an enrolment to be kept: the daemon's host id, the account's
    // list and the host's detail. With `listed` false the list holds a different host instead of
    // being empty, so the ids really are compared.
    answer("GET /info", 200, R"({"host_id":"host_old"})");
    coordinator.set_default("GET", "/me/hosts",
                            ScriptedResponse::json(200, listed ? R"({"hosts":[{"host_id":"host_old"}]})"
                                                               : R"({"hosts":[{"host_id":"host_x"}]})"));
    coordinator.set_default("GET", "/fleet/hosts/host_old", ScriptedResponse::json(200, detail.dump()));
  }
  // Returns a copy of the first request whose "METHOD path" equals the route, or none when the
  // daemon was not asked. After a second enrolment in one test this still answers the earlier
  // request.
  std::optional<testing::RecordedRequest> daemon_request(const std::string& route) const {
    for (const auto& request : daemon->requests())
      if (request.method + " " + request.path == route) return request;
    return std::nullopt;
  }
  // The calls are copied into a local first, so that both iterators belong to the same container.
  std::size_t coordinator_count(const std::string& route) const {
    auto calls = coordinator_calls();
    return std::count(calls.begin(), calls.end(), route);
  }
  // Puts a node file at the first place where one is looked for, as an earlier private network on
  // this computer would leave it.
  void leave_node_file() {
    auto node = clients::sorvane_node_file_candidates().front();
    std::filesystem::create_directories(node.parent_path());
    std::ofstream(node) << "{}";
  }

  // Records the events sent to the interface. They add up over several `enroll` calls in one test.
  common::test::RecordingApp app;
};

TEST_F(EnrollmentTest, RemovalAndSignedOutStopBeforeAnyRequest) {
  common::app_removing().store(true);
  auto removing = enroll();
  // Cleared before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the flag set for the tests after it.
  common::app_removing().store(false);
  ASSERT_FALSE(removing);
  EXPECT_THAT(removing.error(), HasSubstr("Quelby Host is being removed from this Mac. [host_error:removing]"));
  // No session was stored, so this call gets past the removal check and stops at the missing
  // token.
  auto signed_out = enroll();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "sign in first [host_error:signed_out]");
  // Even the daemon's `/info` must not be asked: both refusals are decided from local state.
  EXPECT_THAT(daemon_calls(), IsEmpty());
  EXPECT_THAT(coordinator_calls(), IsEmpty());
}

TEST_F(EnrollmentTest, NewComputerIsRegisteredHandedOverAndJoinsThePrivateNetwork) {
  sign_in();
  auto result = enroll();
  ASSERT_TRUE(result) << result.error();
  // The JSON library sorts object keys, so the dumped text is stable. `platform` is null because
  // the registration answer has none, and the key is absent from what the interface gets.
  EXPECT_EQ(result->dump(), R"({"created":"2026-12-17","host_id":"host_new","label":"desk","platform":null,)"
                            R"("private_network_backend":"sorvane"})");
  // Registered at once: no host list for a computer without an enrolment.
  EXPECT_THAT(coordinator_calls(), ElementsAre("POST /me/hosts", std::string("POST ") + kNetworkPath));
  // The order asserted above makes the first request the registration and the last one the network
  // enrolment.
  const auto registration = coordinator.requests().front();
  EXPECT_EQ(registration.body, R"({"fingerprint":null,"host_profile":"personal","label":"desk",)"
                               R"("platform":"windows-x86_64","vm_backend":"hyperv"})");
  EXPECT_EQ(registration.header("Authorization"), "Bearer tok");
  // The network request has no body, and has to say so with an explicit zero length.
  EXPECT_EQ(coordinator.requests().back().header("Content-Length"), "0");
  auto handover = daemon_request("POST /enrollment");
  ASSERT_TRUE(handover);
  EXPECT_EQ(handover->body, R"({"api_key":"k2k_key.secret","coordinator_url":")" + base() + R"(","host_id":"host_new"})");
  auto credential = daemon_request("POST /private-network/enrollment");
  ASSERT_TRUE(credential);
  // The coordinator's three fields are passed on, with a null `controller_ca_pem` added since the
  // answer had none. The text is compared as it stands, so field order counts here.
  EXPECT_EQ(credential->body, R"({"backend":"sorvane","credential":"cred-secret","management_url":"https://mgmt.example",)"
                              R"("controller_ca_pem":null})");
  // The two false arguments are the outside signs of a working network, which the host status
  // passes as configured and confirmed. With both off, the stored record alone has to say that
  // enrolment is complete.
  EXPECT_TRUE(service::network_enrollment_complete("host_new", false, false));
  EXPECT_FALSE(service::network_enrollment_pending("host_new"));
}

TEST_F(EnrollmentTest, RegistrationTravelsOverHttpsToTheCoordinator) {
  std::filesystem::create_directories(root() / "certs");
  auto certificates = quelby::testing::make_test_certificates(root() / "certs");
  ASSERT_TRUE(certificates) << certificates.error();
  // The TLS front forwards to the same scripted coordinator, so its replies and its recorded calls
  // work as in the other tests.
  auto front = quelby::testing::TlsFront::start(*certificates, coordinator.port());
  ASSERT_TRUE(front) << front.error();
  // Needs a name to live until the end of the test; an unnamed temporary would withdraw the trust
  // before the enrolment connects.
  const quelby::testing::ScopedTrustedAuthority trusted(certificates->ca_file);
  const std::string https_base = (*front)->base_url();
  // Sessions are stored by coordinator address, so the token is put under the https address that
  // this test enrols with.
  ASSERT_TRUE(clients::store_session_token(https_base, "tok"));
  auto d = deps();
  d.base_url = [https_base] { return https_base; };
  auto result = enroll_host_with_coordinator({}, app, d);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["host_id"], "host_new");
  // The daemon has to be told the address that was really used, not the plain one behind the TLS
  // front.
  EXPECT_EQ(json::parse(daemon_request("POST /enrollment")->body)["coordinator_url"], https_base);
  EXPECT_THAT(coordinator_calls(), ElementsAre("POST /me/hosts", std::string("POST ") + kNetworkPath));
}

TEST_F(EnrollmentTest, ExistingEnrollmentIsKeptOnlyWhenListedAndNotRevoked) {
  sign_in();
  // With the network step already recorded as complete, keeping the host leaves nothing to ask,
  // hence the zero count for its network route below.
  ASSERT_TRUE(service::record_network_enrollment("host_old", true));
  // An empty `decommission_state` counts as no removal under way; the refusal for "parked" is
  // tested separately.
  existing_host(true, {{"revoked", false}, {"decommission_state", ""}});
  auto kept = enroll();
  ASSERT_TRUE(kept) << kept.error();
  // `created` is false for a kept host, whereas a new registration shows the coordinator's date
  // there.
  EXPECT_EQ(kept->dump(), R"({"created":false,"host_id":"host_old","private_network_backend":"sorvane"})");
  EXPECT_EQ(coordinator_count("POST /me/hosts"), 0u);
  EXPECT_EQ(coordinator_count("POST /me/hosts/host_old/private-network-enrollment"), 0u);

  // Keeping needs a clear "not revoked". True, null and a text, even "no", all lead to a new
  // registration.
  for (const json& revoked : {json(true), json(nullptr), json("no")}) {
    existing_host(true, {{"revoked", revoked}});
    auto again = enroll();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["host_id"], "host_new") << revoked;
  }
  // A detail without `revoked` is treated like a revoked one.
  existing_host(true, json::object());
  auto absent = enroll();
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ((*absent)["host_id"], "host_new");
  // The rounds above enrolled `host_new` in between, so `host_old` is recorded as complete again;
  // otherwise keeping it could still call for the network step.
  ASSERT_TRUE(service::record_network_enrollment("host_old", true));
  // The number 0 does count as not revoked, unlike the null and the text tried above.
  existing_host(true, json::object({{"revoked", 0}}));
  auto zero = enroll();
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ((*zero)["host_id"], "host_old");
}

TEST_F(EnrollmentTest, ExistingEnrollmentThatCannotBeKeptRefusesOrRegistersAnew) {
  sign_in();
  // The daemon holds `host_old` and its key is still accepted, yet the account lists only
  // `host_x`: the computer belongs elsewhere and must not be taken over.
  existing_host(false);
  auto foreign = enroll();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "This computer is connected to another Quelby workspace. [host_error:foreign_registration]");

  // The same unlisted host, but the daemon now reports its identity as revoked. No other workspace
  // holds it any more, so registering anew is allowed.
  answer("GET /healthz", 200, R"({"auth_state":"revoked"})");
  auto stale = enroll();
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ((*stale)["host_id"], "host_new");

  // Back to an accepted identity, so that the next refusal can only come from the host's detail.
  answer("GET /healthz", 200, R"({"auth_state":"ok"})");
  existing_host(true, {{"revoked", false}, {"decommission_state", "parked"}});
  auto parked = enroll();
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error(),
            "This Mac is being removed from its workspace. Finish removing it before retrying setup. [host_error:removing]");

  // The host is listed but its detail answers 404. The error is the bare word, without a bracketed
  // tag.
  coordinator.set_default("GET", "/fleet/hosts/host_old", ScriptedResponse::status_only(404));
  EXPECT_EQ(enroll().error(), "gone");

  // The detail route still answers 404 here, so an error naming `/me/hosts` also shows that the
  // list is asked first. A list that cannot be read must neither keep the host nor replace it.
  coordinator.set_default("GET", "/me/hosts", ScriptedResponse::status_only(500));
  auto unverified = enroll();
  ASSERT_FALSE(unverified);
  EXPECT_THAT(unverified.error(), HasSubstr("could not verify the existing enrollment: /me/hosts returned 500"));
  EXPECT_THAT(unverified.error(), HasSubstr("[host_error:server_error:500]"));
}

TEST_F(EnrollmentTest, RegistrationAnswersAreMappedToTheirTexts) {
  sign_in();
  struct Case {
    ScriptedResponse response;
    std::string error;
  };
  // Conflict codes become sentences for the owner. An empty `host_id` and a number as `api_key`
  // count as absent, while an id containing a space or a line break is present but invalid.
  const Case cases[] = {
      {ScriptedResponse::json(409, R"({"detail":{"code":"managed_by_workspace"}})"),
       "This computer is managed by your workspace. Ask an Owner or Admin to set it up. [host_error:managed_by_workspace]"},
      {ScriptedResponse::json(409, R"({"detail":{"code":"host_managed_elsewhere"}})"),
       "This computer is connected to another Quelby workspace. [host_error:foreign_registration]"},
      {ScriptedResponse::status_only(401), "session expired — sign in again [host_error:signed_out]"},
      {ScriptedResponse::json(201, R"({"host_id":"host_new"})"), "no api_key in response"},
      {ScriptedResponse::json(201, R"({"api_key":"k"})"), "no host_id in response"},
      {ScriptedResponse::json(201, R"({"host_id":"","api_key":"k"})"), "no host_id in response"},
      {ScriptedResponse::json(201, R"({"host_id":"host_new","api_key":5})"), "no api_key in response"},
      // An id that is not one word would forge lines wherever it is shown.
      {ScriptedResponse::json(201, R"({"host_id":"host_new\n===== Host service =====\nQuelbyHostDaemon: running","api_key":"k"})"),
       "invalid host_id in response"},
      {ScriptedResponse::json(201, R"({"host_id":"host new","api_key":"k"})"), "invalid host_id in response"},
  };
  for (const auto& c : cases) {
    // Queued for the one registration this round makes. If a round stopped sending it, the reply
    // would wait for the next round and fail that one with the wrong text.
    coordinator.enqueue("POST", "/me/hosts", c.response);
    auto result = enroll();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Nothing was recorded for a registration whose answer lacked a field.
  EXPECT_FALSE(service::network_enrollment_pending("host_new"));

  // Here `detail` is a plain text and holds no code to map, so the refusal keeps its status in the
  // tag.
  coordinator.enqueue("POST", "/me/hosts", ScriptedResponse::json(409, R"({"detail":"taken"})"));
  EXPECT_THAT(enroll().error(), HasSubstr("[host_error:server_refused:409]"));
  coordinator.enqueue("POST", "/me/hosts", ScriptedResponse::text(200, "not json"));
  auto undecodable = enroll();
  EXPECT_THAT(undecodable.error(), HasSubstr("/me/hosts response: "));
  EXPECT_THAT(undecodable.error(), HasSubstr("[host_error:bad_response]"));
  coordinator.enqueue("POST", "/me/hosts", ScriptedResponse::status_only(502));
  EXPECT_THAT(enroll().error(), HasSubstr("/me/hosts returned 502"));
  // A 403 without the step-up code is an ordinary refusal, which the check for no events below
  // relies on.
  coordinator.enqueue("POST", "/me/hosts", ScriptedResponse::json(403, R"({"detail":"no"})"));
  EXPECT_THAT(enroll().error(), HasSubstr("/me/hosts returned 403"));
  EXPECT_THAT(app.events(), IsEmpty());
}

TEST_F(EnrollmentTest, StepUpClearsTheSessionAndTellsTheInterfaceOnce) {
  sign_in();
  coordinator.enqueue("POST", "/me/hosts", ScriptedResponse::json(403, R"({"detail":{"code":"step_up_required"}})"));
  auto result = enroll();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("step_up_required"));
  // The session is dropped, so the next attempt has to begin with signing in.
  EXPECT_FALSE(clients::stored_session_token(base()));
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "auth://step-up-required");
  // The pending step-up is kept outside the fixture and would otherwise carry over into later
  // tests.
  clients::clear_step_up_pending();
}

TEST_F(EnrollmentTest, DaemonRefusingTheIdentityLeavesTheHostRecordedAsIncomplete) {
  sign_in();
  // By now the coordinator has already created `host_new`; only the handover to the daemon fails.
  answer("POST /enrollment", 500, R"({"error":"boom"})");
  auto result = enroll();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("daemon enrollment -> 500"));
  EXPECT_THAT(result.error(), Not(HasSubstr("k2k_key.secret")));
  // The record has to survive the failure, so that this host shows as unfinished and not as never
  // enrolled.
  EXPECT_TRUE(service::network_enrollment_pending("host_new"));
}

TEST_F(EnrollmentTest, ADaemonRefusalThatQuotesTheHandoverCarriesNoSecretIntoTheError) {
  sign_in();
  // The daemon quotes the handover inside its own error text. The status must still reach the
  // caller, without the key.
  answer("POST /enrollment", 400, R"({"error":"bad handover: {\"api_key\":\"k2k_key.secret\"}"})");
  auto identity = enroll();
  ASSERT_FALSE(identity);
  EXPECT_THAT(identity.error(), HasSubstr("daemon enrollment -> 400"));
  EXPECT_THAT(identity.error(), Not(HasSubstr("k2k_key.secret")));

  answer("POST /enrollment", 200, "{}");
  answer("POST /private-network/enrollment", 400, R"({"error":"bad credential cred-secret"})");
  auto network = enroll_network();
  ASSERT_FALSE(network);
  EXPECT_THAT(network.error(), HasSubstr("daemon private-network enrollment -> 400"));
  EXPECT_THAT(network.error(), Not(HasSubstr("cred-secret")));
}

TEST_F(EnrollmentTest, KeptEnrollmentWithADeferralAnswersItUnlessAskedToAttach) {
  sign_in();
  existing_host(true);
  // Loaded, changed and stored as a whole, so that `enroll` finds a host whose network step waits
  // in the state "provisioning".
  auto state = service::load_network_enrollment_state();
  service::set_network_enrollment(state, "host_old", false, "provisioning");
  ASSERT_TRUE(service::store_network_enrollment_state(state));
  auto deferred = enroll();
  ASSERT_TRUE(deferred) << deferred.error();
  // Only the state is remembered with a deferral, so the message and the retry delay come back as
  // null.
  EXPECT_EQ(deferred->dump(), R"({"created":false,"host_id":"host_old","message":null,"private_network":"deferred",)"
                              R"("private_network_backend":"sorvane","retry_after_s":null,"state":"provisioning"})");
  // A plain retry repeats the stored deferral and does not ask the coordinator again.
  EXPECT_EQ(coordinator_count("POST /me/hosts/host_old/private-network-enrollment"), 0u);

  coordinator.set_default("POST", "/me/hosts/host_old/private-network-enrollment",
                          ScriptedResponse::json(200, kEnrollmentAnswer));
  // Asking to attach goes past the stored deferral. On success the answer loses its
  // `private_network` field and the record becomes complete.
  auto attached = enroll(true);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_FALSE(attached->contains("private_network"));
  EXPECT_TRUE(service::network_enrollment_complete("host_old", false, false));
}

// ---- private network enrolment -----------------------------------------------------------------

TEST(RetryAfterHeader, OnlyPlainSecondsCount) {
  // The last two numbers mark the limit of 64 bits: 18446744073709551615 is taken, and one more
  // gives none instead of wrapping to 0. One plus sign is allowed, two are not, and a control
  // character does not count as white space.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"90", 90},   {" +45 ", 45}, {"\t7\t", 7}, {"-5", std::nullopt}, {"4.5", std::nullopt}, {"+", std::nullopt},
      {"", std::nullopt}, {"18446744073709551616", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"1\x7f", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(retry_after_header_seconds(text), seconds) << text;
}

TEST_F(EnrollmentTest, NotReadyPrivateNetworkIsDeferredWithItsRetryDelay) {
  // Both delays are given and differ, which shows that the 30 of the body wins over the 90 of the
  // header.
  coordinator.enqueue("POST", kNetworkPath,
                      ScriptedResponse::json(503, R"({"detail":{"state":"provisioning","retry_after_s":30}})")
                          .with_header("Retry-After", "90"));
  auto body_delay = enroll_network();
  ASSERT_TRUE(body_delay) << body_delay.error();
  ASSERT_TRUE(*body_delay);
  EXPECT_EQ((*body_delay)->state, "provisioning");
  EXPECT_EQ((*body_delay)->retry_after, 30u);
  // The state is also stored, so the host status can show the deferral later without a new
  // request.
  EXPECT_EQ(service::network_enrollment_deferral("host_new"), "provisioning");

  // With no state in the body, the code alone yields "unavailable", and the delay falls back to
  // the header, where " +45 " reads as 45.
  coordinator.enqueue("POST", kNetworkPath,
                      ScriptedResponse::json(503, R"({"detail":{"code":"private_network_unavailable"}})")
                          .with_header("Retry-After", " +45 "));
  auto header_delay = enroll_network();
  ASSERT_TRUE(header_delay && *header_delay);
  EXPECT_EQ((*header_delay)->state, "unavailable");
  EXPECT_EQ((*header_delay)->retry_after, 45u);

  // A 503 without a readable detail is a failure, not a deferral, even though it names a retry
  // delay.
  coordinator.enqueue("POST", kNetworkPath, ScriptedResponse::text(503, "").with_header("Retry-After", "10"));
  auto down = enroll_network();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "private-network enrollment returned 503 [host_error:private_network_down]");
  // Without a credential there is nothing to hand over, so the daemon hears of none of the three
  // attempts.
  EXPECT_THAT(daemon_calls(), IsEmpty());
}

TEST_F(EnrollmentTest, NotReadyWorkspaceNetworkWithALeftoverHereIsRefused) {
  // The same "provisioning" reply is deferred in the test above; the node file alone turns it into
  // a refusal.
  leave_node_file();
  coordinator.enqueue("POST", kNetworkPath, ScriptedResponse::json(503, R"({"detail":{"state":"provisioning"}})"));
  auto result = enroll_network();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("[host_error:private_network_leftover]"));
  EXPECT_TRUE(service::network_enrollment_pending("host_new"));
  // Pending without a deferral state: the host counts as unfinished, not as waiting for the
  // coordinator.
  EXPECT_FALSE(service::network_enrollment_deferral("host_new"));
}

TEST_F(EnrollmentTest, PrivateNetworkRefusalsAreMapped) {
  // The body is trimmed and quoted after the status, and the status is repeated in the tag.
  coordinator.enqueue("POST", kNetworkPath, ScriptedResponse::text(500, "  two words  "));
  EXPECT_EQ(enroll_network().error(),
            "private-network enrollment returned 500: two words [host_error:private_network_incomplete:500]");
  coordinator.enqueue("POST", kNetworkPath, ScriptedResponse::status_only(401));
  EXPECT_EQ(enroll_network().error(), "session expired — sign in again [host_error:signed_out]");
  // A 200 that lacks the credential and the address is an incomplete enrolment, not a success.
  coordinator.enqueue("POST", kNetworkPath, ScriptedResponse::json(200, R"({"backend":"sorvane"})"));
  auto incomplete = enroll_network();
  EXPECT_THAT(incomplete.error(), HasSubstr("private-network enrollment response: "));
  EXPECT_THAT(incomplete.error(), HasSubstr("[host_error:private_network_incomplete]"));
  // Every field is present here, so the refusal can only be about the backend.
  coordinator.enqueue("POST", kNetworkPath,
                      ScriptedResponse::json(200, R"({"backend":"other","credential":"c","management_url":"u"})"));
  EXPECT_EQ(enroll_network().error(), "The coordinator selected an unsupported private network.");
  // The backend is checked before the handover: an unsupported credential never gets to the
  // daemon.
  EXPECT_THAT(daemon_calls(), IsEmpty());

  // The queued replies are used up, so the coordinator grants the credential again and the daemon
  // is the one that refuses.
  answer("POST /private-network/enrollment", 409, "busy");
  auto refused = enroll_network();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("daemon private-network enrollment -> 409"));
  EXPECT_TRUE(service::network_enrollment_pending("host_new"));
}

}  // namespace
}  // namespace quelby::network::test
