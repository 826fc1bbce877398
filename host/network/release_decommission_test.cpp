/*
 * Exercises how a computer leaves a workspace: asking the workspace that holds it for release,
 * sending a company enrolment again, and decommissioning. Two scripted peers answer, the
 * coordinator and the host daemon, and the tests check both the returned text and which calls each
 * peer received, since sending nothing is often the rule. Successful results are JSON text, so a
 * state word carries its quotes. Enqueued answers serve one request each, while defaults and the
 * daemon's answers stay until replaced.
 */
#include <gmock/gmock.h>

#include "host/network/decommission.hpp"
#include "host/network/network_fixture_for_tests.hpp"
#include "host/network/workspace_release.hpp"
#include "testing/forged_details.hpp"
#include "testing/torn_files.hpp"

namespace quelby::network::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nlohmann::json;

constexpr const char* kReleasePath = "/fleet/hosts/host_1/uninstall-request";

// Replaces only the base URL, so the host id and the key come from the configuration that a test
// writes with configure().
class ReleaseTest : public NetworkTest {
 protected:
  WorkspaceReleaseDeps deps() {
    WorkspaceReleaseDeps d;
    d.base_url = [this] { return base(); };
    return d;
  }
  std::expected<std::string, std::string> ask() { return ask_other_workspace_to_release(deps()); }
};

TEST_F(ReleaseTest, WithoutAUsableKeyThereIsNothingToAskWith) {
  EXPECT_EQ(ask().value_or("<error>"), R"("no_key")");
  // The prefix alone is not enough: without a dot the key has no secret part. Having no usable key
  // is an ordinary answer, not an error.
  configure({{"host_id", "host_1"}, {"api_key", std::string(service::host_api_key_prefix) + "nodot"}});
  EXPECT_EQ(ask().value_or("<error>"), R"("no_key")");
  EXPECT_EQ(coordinator.request_count(), 0u);
}

// A configuration that reads but does not parse holds no key: nothing is asked, and the
// configuration is left as it is.
TEST_F(ReleaseTest, ATornConfigurationHoldsNoKeyAndIsLeftAsItIs) {
  // Starts from a whole configuration with a key, so the torn variants come from real bytes. The
  // second argument below is valid JSON of the wrong shape, an array around the object.
  configure({{"host_id", "host_1"}, {"api_key", std::string(service::host_api_key_prefix) + "host_1.secret"}});
  const auto path = service::host_daemon_config_path();
  for (const auto& torn : quelby::testing::torn_files(quelby::testing::bytes_of(path), R"([{"host_id":"host_1"}])")) {
    SCOPED_TRACE(torn.what);
    quelby::testing::put_torn(path, torn.bytes);
    EXPECT_EQ(ask().value_or("<error>"), R"("no_key")");
    // Asking must neither repair nor rewrite the file, so its bytes are compared after the call.
    EXPECT_EQ(quelby::testing::bytes_of(path), torn.bytes);
  }
  EXPECT_EQ(coordinator.request_count(), 0u);
}

// The release request itself needs a key of the form "<host id>.<secret>".
class KeyedReleaseTest : public ReleaseTest {
 protected:
  // Hands in the id and the key directly, so these tests need no configuration file. The part of
  // the key before the dot is the host id.
  WorkspaceReleaseDeps deps() {
    WorkspaceReleaseDeps d = ReleaseTest::deps();
    d.configured_host_id = [] { return std::optional<std::string>("host_1"); };
    d.configured_api_key = [] { return std::optional<std::string>("host_1.secret"); };
    return d;
  }
  // Repeated here because deps() is not virtual: the inherited ask() would go on using the deps
  // without a key.
  std::expected<std::string, std::string> ask() { return ask_other_workspace_to_release(deps()); }
};

// Approval alone is not release: only `decommission_state` "done" gives "released", while
// "running" or no such member gives "asked". A 401 means the key no longer counts and is told like
// having none.
TEST_F(KeyedReleaseTest, TheHoldingWorkspaceAnswerGivesTheStateWord) {
  const std::pair<ScriptedResponse, std::string> cases[] = {
      {ScriptedResponse::json(200, R"({"state":"approved","decommission_state":"done"})"), R"("released")"},
      {ScriptedResponse::json(200, R"({"state":"approved","decommission_state":"running"})"), R"("asked")"},
      {ScriptedResponse::json(200, R"({"state":"approved"})"), R"("asked")"},
      {ScriptedResponse::json(200, R"({"state":"declined"})"), R"("declined")"},
      {ScriptedResponse::json(401, R"({"detail":"invalid or missing credentials"})"), R"("no_key")"},
      {ScriptedResponse::json(409, R"({"detail":{"code":"not_a_company_computer"}})"), R"("unsupported")"},
  };
  for (const auto& [response, word] : cases) {
    coordinator.enqueue("POST", kReleasePath, response);
    EXPECT_EQ(ask().value_or("<error>"), word);
  }
  // Signed out: the request still goes with the host key and the reason.
  const auto sent = coordinator.requests().front();
  // The host's own key is sent, not a session token, which is why asking works while signed out.
  EXPECT_EQ(sent.header("Authorization"), "Bearer host_1.secret");
  EXPECT_EQ(json::parse(sent.body), json({{"reason", release_reason()}}));
  // size() counts bytes, so changing the reason's text means changing this number.
  EXPECT_EQ(release_reason().size(), 77u);

  // Other failures have no state word and come back as an error.
  coordinator.enqueue("POST", kReleasePath, ScriptedResponse::status_only(500));
  EXPECT_FALSE(ask());
}

TEST_F(KeyedReleaseTest, AComputerTheAccountHoldsIsNotReleased) {
  sign_in();
  // When signed in, the account's computers are looked at first. Finding host_1 there ends the
  // call, so the only request is the list.
  coordinator.set_default("GET", "/me/hosts", ScriptedResponse::json(200, R"({"hosts":[{"host_id":"host_1"}]})"));
  EXPECT_EQ(ask().value_or("<error>"), R"("no_key")");
  EXPECT_THAT(coordinator_calls(), ElementsAre("GET /me/hosts"));
  // A failing list is passed over.
  coordinator.set_default("GET", "/me/hosts", ScriptedResponse::status_only(500));
  // With the list failing, the release request is still sent, and "pending" is told as "asked".
  coordinator.enqueue("POST", kReleasePath, ScriptedResponse::json(200, R"({"state":"pending"})"));
  EXPECT_EQ(ask().value_or("<error>"), R"("asked")");
}

TEST_F(ReleaseTest, CompanyEnrollmentAgainAnswersAreMapped) {
  // A pending state is told as no enrolment, whereas waiting_for_approval is passed on with its
  // state.
  answer("POST /enrollment/again", 200, R"({"state":"pending"})");
  EXPECT_EQ(company_enrollment_again().value_or("<error>"), R"({"enrollment":null})");
  EXPECT_EQ(daemon->requests().back().body, "{}");
  answer("POST /enrollment/again", 200, R"({"state":"waiting_for_approval","requestId":"r"})");
  EXPECT_EQ(json::parse(*company_enrollment_again())["enrollment"]["state"], "waiting_for_approval");
  answer("POST /enrollment/again", 409, R"({"error":"already_enrolled"})");
  EXPECT_EQ(company_enrollment_again().error(), "This computer already joined a workspace. Check again to see it.");
  // Bounded to 200 characters with the cut's mark, at a run's end so no piece of a secret stays,
  // and quoted as the daemon's words.
  std::string words;
  // 80 times 5 characters give 400, well over the limit.
  for (int i = 0; i < 80; ++i) words += "word ";
  answer("POST /enrollment/again", 409, json{{"error", "not_needed"}, {"detail", words}}.dump());
  // 39 whole "word " make 195 characters and one more "word" makes 199, so the cut falls exactly
  // at a word's end. The mark, one character in three bytes, brings the text to 200.
  EXPECT_EQ(company_enrollment_again().error(), quelby::testing::answered_en(words.substr(0, 199) + "\xE2\x80\xA6") +
                                                  " [host_error:enrollment_already_waiting]");
  // A body that isn't JSON gives the general sentence; the daemon's "oops" is not shown.
  answer("POST /enrollment/again", 500, "oops");
  EXPECT_EQ(company_enrollment_again().error(), "Quelby Host couldn't send a new request. Try again in a moment.");
  daemon->stop();
  EXPECT_EQ(company_enrollment_again().error(), "Quelby Host’s background service isn’t running. Try again in a moment.");
  // The daemon is still stopped, yet the removal is what is told, so it takes precedence. The flag
  // is shared by the process and must be set back below.
  common::app_removing().store(true);
  EXPECT_THAT(company_enrollment_again().error(), HasSubstr("[host_error:removing]"));
  EXPECT_THAT(ask().error(), HasSubstr("[host_error:removing]"));
  common::app_removing().store(false);
}

// ---- decommissioning ----------------------------------------------------------------------------------

class DecommissionTest : public NetworkTest {
 protected:
  // Each test starts with a daemon that reports host_1 and accepts the unenrolment; a test that
  // needs something else calls answer() again for that route.
  void SetUp() override {
    NetworkTest::SetUp();
    answer("GET /info", 200, R"({"host_id":"host_1"})");
    answer("POST /unenrollment", 200, "{}");
  }
  DecommissionDeps deps() {
    DecommissionDeps d;
    d.base_url = [this] { return base(); };
    return d;
  }
  // Set as a default, so every status question gets this answer until the next call of detail().
  void detail(ScriptedResponse response) { coordinator.set_default("GET", "/fleet/hosts/host_1", std::move(response)); }
  // Counts on the daemon's side, which shows whether the computer was really told to leave and not
  // only what was returned.
  std::size_t unenrollments() const {
    auto calls = daemon_calls();
    return std::count(calls.begin(), calls.end(), "POST /unenrollment");
  }
};

TEST_F(DecommissionTest, StartPassesTheCoordinatorsAnswerOn) {
  EXPECT_EQ(decommission_start(true, deps()).error(), "sign in first [host_error:signed_out]");
  sign_in();
  // The coordinator's body is returned as it came, and the argument travels as `delete_vms`.
  coordinator.enqueue("POST", "/me/hosts/host_1/decommission", ScriptedResponse::json(202, R"({"state":"queued"})"));
  EXPECT_EQ(decommission_start(true, deps()).value_or("<error>"), R"({"state":"queued"})");
  EXPECT_EQ(coordinator.requests().back().body, R"({"delete_vms":true})");
  EXPECT_EQ(coordinator.requests().back().header("Authorization"), "Bearer tok");

  // A 404 gets a sentence of its own, since it means the account doesn't hold this registration.
  // The 500's detail "x" is not shown.
  const std::pair<ScriptedResponse, std::string> refusals[] = {
      {ScriptedResponse::status_only(404), "This Mac's registration isn't part of the signed-in account."},
      {ScriptedResponse::status_only(401), "session expired — sign in again [host_error:signed_out]"},
      {ScriptedResponse::json(500, R"({"detail":"x"})"), "decommission returned 500 [host_error:server_error:500]"},
  };
  for (const auto& [response, text] : refusals) {
    coordinator.enqueue("POST", "/me/hosts/host_1/decommission", response);
    EXPECT_EQ(decommission_start(false, deps()).error(), text);
  }
  // 204 is a success status but has no body, so decoding fails and the caller gets an error, not
  // an empty answer.
  coordinator.enqueue("POST", "/me/hosts/host_1/decommission", ScriptedResponse::status_only(204));
  EXPECT_THAT(decommission_start(false, deps()).error(), HasSubstr("error decoding response body"));
}

TEST_F(DecommissionTest, StartNeedsAnEnrolledHost) {
  sign_in();
  // An empty id means not enrolled, while a stopped daemon below gives service_down. Neither case
  // reaches the coordinator.
  answer("GET /info", 200, R"({"host_id":""})");
  EXPECT_EQ(decommission_start(true, deps()).error(), "this computer is not enrolled");
  daemon->stop();
  EXPECT_THAT(decommission_start(true, deps()).error(), HasSubstr("[host_error:service_down]"));
  EXPECT_EQ(coordinator.request_count(), 0u);
}

TEST_F(DecommissionTest, StatusFollowsTheCoordinatorAndUnenrollsWhenDone) {
  sign_in();
  // A null or a number is told as "none", but an empty string is passed on as it is. None of these
  // states may unenrol the computer.
  const std::pair<ScriptedResponse, std::string> states[] = {
      {ScriptedResponse::json(200, R"({"decommission_state":"draining"})"), R"("draining")"},
      {ScriptedResponse::json(200, R"({"decommission_state":null})"), R"("none")"},
      {ScriptedResponse::json(200, R"({"decommission_state":3})"), R"("none")"},
      {ScriptedResponse::json(200, R"({"decommission_state":""})"), R"("")"},
  };
  for (const auto& [response, state] : states) {
    detail(response);
    EXPECT_EQ(decommission_status(deps()).value_or("<error>"), state);
  }
  EXPECT_EQ(unenrollments(), 0u);
  detail(ScriptedResponse::json(200, R"({"decommission_state":"done"})"));
  EXPECT_EQ(decommission_status(deps()).value_or("<error>"), R"("done")");
  // A coordinator that no longer knows the host counts as finished too, so this path also
  // unenrols: one call for "done" and one for the 404 make two.
  detail(ScriptedResponse::status_only(404));
  EXPECT_EQ(decommission_status(deps()).value_or("<error>"), R"("done")");
  EXPECT_EQ(unenrollments(), 2u);

  // The 404 still stands, so the status would be "done", but a failed unenrolment turns it into an
  // error.
  answer("POST /unenrollment", 500, "broken");
  EXPECT_THAT(decommission_status(deps()).error(), HasSubstr("daemon unenrollment -> 500: " + quelby::testing::answered_en("broken") +
                                                              " [host_error:server_error:500]"));
  detail(ScriptedResponse::status_only(502));
  EXPECT_THAT(decommission_status(deps()).error(), HasSubstr("returned 502"));
}

TEST_F(DecommissionTest, DoneOnlyOnAClearAnswerOfTheHostDaemon) {
  sign_in();
  // The daemon answered and named no host, so there is nothing left to decommission and the
  // coordinator isn't asked.
  answer("GET /info", 200, "{}");
  EXPECT_EQ(decommission_status(deps()).value_or("<error>"), R"("done")");
  EXPECT_EQ(coordinator.request_count(), 0u);
  // A stopped host daemon could not be asked: the decommissioning is not reported as finished.
  daemon->stop();
  auto unchecked = decommission_status(deps());
  ASSERT_FALSE(unchecked);
  EXPECT_THAT(unchecked.error(), HasSubstr("[host_error:service_down]"));
}

}  // namespace
}  // namespace quelby::network::test
