/*
 * Runs the host status assembly against a scripted coordinator, a scripted host daemon and
 * replaceable readers, and checks the fields that come out. A typical test sets the answers first,
 * then assembles once, then compares the written JSON and often the list of requests made, since a
 * request that should not have been sent counts as a failure too. The remembered ownership and the
 * readers still running outlive a single assembly, so some tests assemble twice or let a held
 * reader go at their end. The last two tests call the ownership record and the macOS engine probe
 * directly, without an assembly.
 */
#include "host/network/host_status.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "host/network/network_fixture_for_tests.hpp"
#include "host/service/network_enrollment_state.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/forged_details.hpp"

namespace quelby::network::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Sets answers that suit a healthy host, which a test then overrides one by one. The sources it
// hands out capture the fixture, so they must not be used after the test ends.
class HostStatusTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // A default answer stays for later requests to the same path, while an enqueued one is used up
    // by a single request and then the default applies again. Several tests rely on that
    // difference.
    coordinator.set_default("GET", "/auth/providers",
                            ScriptedResponse::json(200, R"({"google":true,"apple":true,"email":true})"));
    answer("GET /healthz", 200, R"({"ok":true,"auth_state":"ok","update_needed":"soon"})");
  }

  // Replaces the sources that would otherwise read this computer's name and files, so the result
  // does not depend on the machine. The feature readers stay empty here, which is why voice and
  // Cell hosting come out as null unless a test fills them in.
  HostStatusSources sources() {
    HostStatusSources s;
    s.base_url = [this] { return base(); };
    s.local_computer_name = [] { return std::optional<std::string>("DESK-1"); };
    s.cleanup_warning_text = [] { return std::optional<std::string>(); };
    s.read_daemon_update_failure = [] { return std::optional<records::DaemonUpdateFailure>(); };
    s.daemon_update_retrying = [] { return false; };
    // Only notes the ownership and does not call `remember_recorded_ownership`, as the real
    // recorder would once the controls hold it. The next assembly therefore still sees a
    // difference, unless the test remembers the ownership itself.
    s.record_it_care_ownership = [this](std::string ownership) {
      // Assemblies may run on several threads at once and, with the inline `start_detached` below,
      // each records on its own thread, so the list needs the lock.
      std::lock_guard lock(mutex);
      recorded.push_back(std::move(ownership));
    };
    // Runs the work at once on the calling thread, so `recorded` is complete when the assembly
    // returns and a test need not wait for it.
    s.start_detached = [](std::function<void()> work) { work(); };
    return s;
  }
  // Goes through the written JSON rather than the record, so a test can tell a key that is null
  // from one that is left out, as with `uiLanguage`.
  json collect() { return json::parse(records::host_status_to_json(collect_host_status(sources()))); }

  void list_hosts(const json& hosts) {
    coordinator.set_default("GET", "/me/hosts", ScriptedResponse::json(200, json{{"hosts", hosts}}.dump()));
  }
  void account(const json& me) { coordinator.set_default("GET", "/me", ScriptedResponse::json(200, me.dump())); }

  std::vector<std::string> recorded;
};

// The daemon reports an empty host id, so the configured `host_cfg` is used. Without a session
// nobody can say whose host it is, and the enrollment is the plain `enrolled` instead of `mine` or
// `foreign`.
TEST_F(HostStatusTest, SignedOutWithConfiguredHostGivesEveryKeyInOrder) {
  configure({{"host_id", "host_cfg"}});
  answer("GET /info", 200, R"({"host_id":""})");
  answer("GET /enrollment", 200, R"({"state":"pending"})");
  auto status = collect_host_status(sources());
  // Compares the text itself, because parsing it into `json` would sort the keys and hide a change
  // of their order. A new field of the status has to be added here at its exact place.
  EXPECT_EQ(records::host_status_to_json(status),
            R"({"baseUrl":")" + base() + R"(","email":null,"role":null,)"
            R"("signedIn":false,"sessionExpired":false,"providers":{"google":true,"apple":true,"email":true},)"
            R"("daemonRunning":true,"serviceInstalled":true,"lumeVersion":null,"lumeReady":true,"hostId":"host_cfg",)"
            R"("platform":"windows-x86_64","vmBackend":"hyperv","vmProviderReady":null,"vmProviderDetail":null,)"
            R"("hostProfile":"personal","enrollment":"enrolled","workspaceMember":false,"sharingScope":null,)"
            R"("canChangeSharing":false,"takeTurns":null,"ownership":null,"companyEnrollment":null,"companySetup":"none",)"
            R"("computerName":"DESK-1","networkConfigured":false,"networkDeferred":false,"networkState":null,)"
            R"("companyNetworkNeeded":false,"authState":"ok","updateNeeded":"soon","hostedAgents":0,)"
            R"("daemonUpdateFailure":null,"daemonUpdateRetrying":false,"cleanupWarning":null,)"
            R"("runtimePacks":[{"name":"Vizavuru Dizo","state":"waiting_for_sign_in","release":"","detail":"",)"
            R"("updatedAt":0}],"voice":null,"cellHosting":null,"cellEligibility":null,"cellEligibilityError":null,)"
            R"("cellBackup":{"configured":false,"state":"not_configured","backupId":null,"sizeBytes":null,)"
            R"("ciphertextDigest":null,"verifiedAt":null,"detail":""}})");
  // Providers only: no session, so no account, host list or eligibility request.
  EXPECT_THAT(coordinator_calls(), ElementsAre("GET /auth/providers"));
  // Pins the order and the number of daemon requests, including the three health checks of one
  // assembly. A change that adds, drops or moves a request has to update this list.
  EXPECT_THAT(daemon_calls(), ElementsAre("GET /info", "GET /vms", "GET /healthz", "GET /healthz", "GET /healthz",
                                          "GET /enrollment"));
  EXPECT_FALSE(coordinator.requests().front().header("Authorization"));
}

// An incomplete answer is dropped whole, not merged: the first case says `google` is false, yet
// the fallback's true comes out. An error status and a body that is not JSON end in the same
// fallback.
TEST_F(HostStatusTest, IncompleteOrFailedProvidersFallBack) {
  for (auto response : {ScriptedResponse::json(200, R"({"google":false})"), ScriptedResponse::status_only(500),
                        ScriptedResponse::text(200, "not json")}) {
    coordinator.enqueue("GET", "/auth/providers", response);
    EXPECT_EQ(collect()["providers"], json::parse(R"({"google":true,"apple":false,"email":false})"));
  }
}

// A 401 for the account ends the session for this status: it is marked expired and signed out, the
// host list is never requested, and the enrollment falls back to the signed-out `enrolled`.
TEST_F(HostStatusTest, ExpiredSessionRunsAsSignedOut) {
  sign_in();
  coordinator.set_default("GET", "/me", ScriptedResponse::json(401, R"({"detail":"nope"})"));
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  json status = collect();
  EXPECT_TRUE(status["sessionExpired"]);
  EXPECT_FALSE(status["signedIn"]);
  EXPECT_EQ(status["enrollment"], "enrolled");
  EXPECT_FALSE(status.contains("uiLanguage"));
  EXPECT_THAT(coordinator_calls(), ElementsAre("GET /auth/providers", "GET /me"));
}

// Unlike a 401, a 502 says nothing about the session, so the status stays signed in with an empty
// account and goes on to the host list. That list came back without `host_1`, hence `foreign`.
TEST_F(HostStatusTest, AccountFailureKeepsTheSessionAndStillListsHosts) {
  sign_in();
  coordinator.set_default("GET", "/me", ScriptedResponse::status_only(502));
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  list_hosts(json::array());
  json status = collect();
  EXPECT_TRUE(status["signedIn"]);
  EXPECT_TRUE(status["email"].is_null());
  EXPECT_FALSE(status.contains("uiLanguage"));
  EXPECT_EQ(status["enrollment"], "foreign");
  EXPECT_THAT(coordinator_calls(), Contains("GET /me/hosts"));
}

TEST_F(HostStatusTest, OwnHostCarriesItsEntryAndStartsTheOwnershipRecorderOnce) {
  sign_in();
  // Empty texts are treated differently by field: the empty email is passed on as an empty string,
  // while the empty language becomes null with its key still present.
  account({{"email", ""}, {"role", "owner"}, {"ui_language", ""}, {"customer_id", 7}});
  answer("GET /info", 200, R"({"host_id":"host_1","host_profile":"dedicated","vm_backend":"wsl",)"
                           R"("vm_provider":{"available":true,"detail":"ready"}})");
  // The host's own entry is the second one, behind an entry without any details, so the fields
  // below can only be right when the entry is found by its id and not by its position.
  list_hosts(json::array({{{"host_id", "host_0"}},
                          {{"host_id", "host_1"}, {"sharing_scope", "workspace"}, {"ownership", "workspace"},
                           {"can_change_sharing", true}, {"take_turns_state", "paused"},
                           {"take_turns_available", true}, {"free_places", 2}}}));
  coordinator.set_default("GET", "/me/cell-hosting/eligibility", ScriptedResponse::json(200, R"({"eligible":true})"));
  json status = collect();
  EXPECT_EQ(status["email"], "");
  EXPECT_EQ(status["role"], "owner");
  ASSERT_TRUE(status.contains("uiLanguage"));
  EXPECT_TRUE(status["uiLanguage"].is_null());
  EXPECT_EQ(status["enrollment"], "mine");
  EXPECT_EQ(status["sharingScope"], "workspace");
  EXPECT_TRUE(status["canChangeSharing"]);
  EXPECT_EQ(status["ownership"], "workspace");
  EXPECT_EQ(status["takeTurns"]["state"], "paused");
  EXPECT_EQ(status["takeTurns"]["freePlaces"], 2);
  EXPECT_EQ(status["hostProfile"], "dedicated");
  EXPECT_EQ(status["vmBackend"], "wsl");
  EXPECT_EQ(status["vmProviderReady"], true);
  EXPECT_EQ(status["vmProviderDetail"], quelby::testing::answered_en("ready"));
  EXPECT_EQ(status["cellEligibility"], json::parse(R"({"eligible":true})"));
  EXPECT_TRUE(status["cellEligibilityError"].is_null());
  auto eligibility = coordinator.requests();
  // Looks at the raw requests because the call lists compared elsewhere show this path without its
  // query. The eligibility must be asked for this very host and with the session's token.
  EXPECT_TRUE(std::any_of(eligibility.begin(), eligibility.end(), [](const auto& r) {
    return r.target == "/me/cell-hosting/eligibility?host_id=host_1" && r.header("Authorization") == "Bearer tok";
  }));
  // Holds only if `workspace` was not already remembered when the test began, since an equal
  // ownership would not be recorded at all.
  EXPECT_THAT(recorded, ElementsAre("workspace"));

  // Once the recorder stored the ownership, later assemblies leave it alone until it changes.
  remember_recorded_ownership("workspace");
  collect();
  EXPECT_THAT(recorded, ElementsAre("workspace"));
  // Now the remembered text is `person` while the host list still says `workspace`, so the next
  // assembly records `workspace` a second time.
  remember_recorded_ownership("person");
  collect();
  EXPECT_THAT(recorded, ElementsAre("workspace", "workspace"));
}

// Membership needs two things at once: the host is not in the account's own list, and its customer
// is the account's. The daemon's customer id 0 is not a valid one, so the configured 7 is taken
// and matches the account's 7.
TEST_F(HostStatusTest, WorkspaceMembershipNeedsAForeignHostOfTheAccountsCustomer) {
  sign_in();
  configure({{"cell_customer_id", 7}});
  account({{"customer_id", 7}});
  answer("GET /info", 200, R"({"host_id":"host_1","cell_customer_id":0})");
  list_hosts(json::array({{{"host_id", "host_2"}}}));
  json status = collect();
  EXPECT_EQ(status["enrollment"], "foreign");
  EXPECT_TRUE(status["workspaceMember"]);

  // The customer ids still match here; only the host's appearance in the account's list turns the
  // membership off.
  list_hosts(json::array({{{"host_id", "host_1"}}}));
  status = collect();
  EXPECT_EQ(status["enrollment"], "mine");
  EXPECT_FALSE(status["workspaceMember"]);

  // The daemon's own positive customer id wins over the configured one.
  list_hosts(json::array());
  // The host is foreign again, but the daemon's 8 now stands before the configured 7 and does not
  // match the account's 7, so there is no membership.
  answer("GET /info", 200, R"({"host_id":"host_1","cell_customer_id":8})");
  EXPECT_FALSE(collect()["workspaceMember"]);
}

// A host list that could not be read must not be taken for an empty one: an empty list would give
// `foreign`, a failed one gives `unknown`. The eligibility fails separately and leaves its reason
// in the error field.
TEST_F(HostStatusTest, HostListFailureLeavesTheEnrollmentUnknown) {
  sign_in();
  account({{"customer_id", 7}});
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  coordinator.set_default("GET", "/me/hosts", ScriptedResponse::status_only(500));
  coordinator.set_default("GET", "/me/cell-hosting/eligibility", ScriptedResponse::status_only(503));
  json status = collect();
  EXPECT_EQ(status["enrollment"], "unknown");
  EXPECT_FALSE(status["workspaceMember"]);
  EXPECT_TRUE(status["cellEligibility"].is_null());
  EXPECT_THAT(status["cellEligibilityError"].get<std::string>(), HasSubstr("[host_error:server_error:503]"));
}

TEST_F(HostStatusTest, OnlyRunningManagedAgentComputersCount) {
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  auto vm = [](std::string name, json agent, std::string state, bool managed, std::string role) {
    return json{{"name", name}, {"vm_state", state}, {"agent_name", agent}, {"managed", managed}, {"role", role}};
  };
  // Each computer but `d` misses exactly one condition: the first has the golden image's name, `b`
  // has no agent, `c` is stopped, `e` is not managed and `f` has another role. So the count is 1,
  // and dropping any one check would raise it.
  answer("GET /vms", 200,
         json{{"vms", json::array({vm("k2k-golden", "a", "running", true, "agent"), vm("b", nullptr, "running", true, "agent"),
                                   vm("c", "c", "stopped", true, "agent"), vm("d", "d", "running", true, "agent"),
                                   vm("e", "e", "running", false, "agent"), vm("f", "f", "running", true, "golden")})}}
             .dump());
  EXPECT_EQ(collect()["hostedAgents"], 1);
  answer("GET /vms", 500, "{}");
  // A failed list counts as 0; the 1 from the assembly before is not carried over.
  EXPECT_EQ(collect()["hostedAgents"], 0);
}

// Each fact is judged by itself: `Dedicated` fails for its capital letter, `available` for being a
// text, `detail` for being empty and `update_needed` for being a number. The valid `auth_state` in
// the same health answer is still taken.
TEST_F(HostStatusTest, HostFactsThatDoNotFitAreNotTaken) {
  configure({{"host_profile", "dedicated"}});
  answer("GET /info", 200, R"({"host_id":"host_1","host_profile":"Dedicated","vm_provider":{"available":"yes","detail":""}})");
  answer("GET /healthz", 200, R"({"update_needed":5,"auth_state":"revoked"})");
  json status = collect();
  EXPECT_EQ(status["vmBackend"], "hyperv");
  EXPECT_TRUE(status["vmProviderReady"].is_null());
  EXPECT_TRUE(status["vmProviderDetail"].is_null());
  EXPECT_EQ(status["hostProfile"], service::effective_host_profile());
  EXPECT_TRUE(status["updateNeeded"].is_null());
  EXPECT_EQ(status["authState"], "revoked");
}

// The host daemon's word on its computers' provider is shown where the window says the provider's
// state: only quoted as what the daemon reported, never as the Host's own sentence.
TEST_F(HostStatusTest, TheProvidersDetailIsShownOnlyAsTheDaemonsOwnWords) {
  // Takes each case by value, because the expected text of one of them is replaced below.
  for (auto forged : quelby::testing::forged_details()) {
    if (forged.stored.text.empty()) continue;  // the answer carries a text alone
    // One run of 4 KB could be a secret the answer quotes back: cut between runs, none of it stays.
    if (forged.what == std::string("4 KB of text")) forged.shown = quelby::testing::answered_en("…");
    SCOPED_TRACE(forged.what);
    // The answer is built through `json` rather than pasted together, so quotes and line breaks in
    // the forged text arrive as part of the detail and cannot change the answer's structure.
    answer("GET /info", 200,
           json{{"host_id", "host_1"}, {"vm_provider", {{"available", false}, {"detail", forged.stored.text}}}}.dump());
    json status = collect();
    EXPECT_EQ(status["vmProviderDetail"], quelby::testing::as_answered_en(forged.shown));
  }
}

// Neither the daemon nor the configuration names a host, so even a signed-in account gets
// `unenrolled`, and neither the host list nor the eligibility is requested.
TEST_F(HostStatusTest, WithoutAnyHostIdThePrivateNetworkIsNotExamined) {
  sign_in();
  account({{"email", "o@example.com"}});
  answer("GET /info", 200, "{}");
  json status = collect();
  EXPECT_EQ(status["enrollment"], "unenrolled");
  EXPECT_FALSE(status["networkConfigured"]);
  EXPECT_FALSE(status["networkDeferred"]);
  EXPECT_TRUE(status["networkState"].is_null());
  EXPECT_THAT(coordinator_calls(), ElementsAre("GET /auth/providers", "GET /me"));
}

TEST_F(HostStatusTest, PrivateNetworkDeferralAndCompletionAreShown) {
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  auto state = service::load_network_enrollment_state();
  // The stored entry is tied to a host id, which has to be the one the daemon reports above. Not
  // completed but with a state gives a deferred network; completing it below clears the state as
  // well.
  service::set_network_enrollment(state, "host_1", false, "provisioning");
  ASSERT_TRUE(service::store_network_enrollment_state(state));
  json status = collect();
  EXPECT_FALSE(status["networkConfigured"]);
  EXPECT_TRUE(status["networkDeferred"]);
  EXPECT_EQ(status["networkState"], "provisioning");

  ASSERT_TRUE(service::record_network_enrollment("host_1", true));
  status = collect();
  EXPECT_TRUE(status["networkConfigured"]);
  EXPECT_FALSE(status["networkDeferred"]);
  EXPECT_TRUE(status["networkState"].is_null());
}

// With the daemon down, the host id and profile come from the configuration, while facts only the
// daemon knows are null or, for the agent count, 0.
TEST_F(HostStatusTest, StoppedDaemonGivesTheConfiguredFactsAndIsNotAskedForItsEnrollment) {
  daemon->stop();
  configure({{"host_id", "host_cfg"}, {"host_profile", "dedicated"}, {"take_turns_enabled", true}});
  json status = collect();
  EXPECT_EQ(status["hostId"], "host_cfg");
  EXPECT_FALSE(status["daemonRunning"]);
  EXPECT_EQ(status["hostProfile"], "dedicated");
  EXPECT_TRUE(status["authState"].is_null());
  EXPECT_TRUE(status["companyEnrollment"].is_null());
  EXPECT_EQ(status["hostedAgents"], 0);
}

TEST_F(HostStatusTest, CompanyEnrollmentAndFeatureReadersAreCarried) {
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  answer("GET /enrollment", 200, R"({"state":"approved","detail":"ok","requestId":"r1"})");
  // Changes a copy of the fixture's sources and passes it on directly, since `collect` would build
  // a fresh set without these readers.
  auto s = sources();
  s.voice_status = [] { return *records::WrittenJson::from_text(R"({"state":"off"})"); };
  s.cell_runtime_status = [] { return records::RuntimePackStatus{"Vizavuru Dizo", "ready", "r9", "", 5}; };
  s.cell_hosting_state = [] { return records::WrittenJson::from_text(R"({"hosting":true})"); };
  s.daemon_update_retrying = [] { return true; };
  s.cleanup_warning_text = [] { return std::optional<std::string>("left a file"); };
  json status = json::parse(records::host_status_to_json(collect_host_status(s)));
  EXPECT_EQ(status["companyEnrollment"]["state"], "approved");
  EXPECT_EQ(status["companyEnrollment"]["requestId"], "r1");
  EXPECT_EQ(status["voice"], json::parse(R"({"state":"off"})"));
  EXPECT_EQ(status["runtimePacks"][0]["release"], "r9");
  EXPECT_EQ(status["cellHosting"], json::parse(R"({"hosting":true})"));
  EXPECT_TRUE(status["daemonUpdateRetrying"]);
  EXPECT_EQ(status["cleanupWarning"], "left a file");
}

TEST_F(HostStatusTest, SourcesThatNeverAnswerAreGivenUpInBoundedTime) {
  sign_in();
  coordinator.set_default("GET", "/auth/providers", ScriptedResponse::silent());
  coordinator.set_default("GET", "/me", ScriptedResponse::silent());
  daemon->set_mode(PipeDaemon::Mode::silent);
  configure({{"host_id", "host_cfg"}});
  std::promise<void> release;
  // The reader keeps its own copy of the shared future, because its thread can still be running
  // after the assembly has given up on it and returned.
  auto released = release.get_future().share();
  auto s = sources();
  // In order: coordinator, daemon and each reader. They are far below the program's limits to keep
  // the test short, which is harmless as nothing here is expected to answer in time.
  s.limits = {std::chrono::milliseconds(400), std::chrono::milliseconds(400), std::chrono::milliseconds(200)};
  s.voice_status = [released] {
    (void)quelby::testing::future_ready_within(released, "the test to let the held reader go");
    return records::WrittenJson();
  };
  // None of the sources answers until the test ends: the status is their limits' answer.
  auto status = collect_host_status(s);
  // Silence is not a refusal: without a 401 the session stays signed in and only the fields that
  // needed an answer fall back.
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.providers, records::AuthProviders::fallback());
  EXPECT_EQ(status.host_id, std::optional<std::string>("host_cfg"));
  EXPECT_EQ(status.enrollment, "unknown");
  EXPECT_FALSE(status.daemon_running);
  EXPECT_TRUE(status.voice.is_null());
  // The stalled coordinator is asked for the providers alone, not for the account after they ran
  // out. The one request may reach the server after its limit gave it up on a loaded machine, so
  // the test waits for it to be there rather than expecting it within the limit.
  EXPECT_TRUE(quelby::testing::eventually([&] { return coordinator.request_count() >= 1; }))
      << "the coordinator was never asked for the providers";
  // Has to stand before the second assembly, because a service is marked as stalled for one
  // assembly only and the next one asks the coordinator again.
  EXPECT_THAT(coordinator_calls(), ElementsAre("GET /auth/providers"));
  // A reader still stuck from the previous call is not started a second time.
  auto again = collect_host_status(s);
  EXPECT_TRUE(again.voice.is_null());
  release.set_value();
}

TEST_F(HostStatusTest, AKeptCoordinatorConnectionTheServerEndsIsOpenedAgain) {
  sign_in();
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  account(json{{"email", "o@example.test"}});
  list_hosts(json::array({{{"host_id", "host_1"}, {"ownership", "person"}}}));
  // This first assembly also leaves a kept connection behind, without which the next one would
  // have nothing to reuse.
  EXPECT_EQ(collect()["enrollment"], "mine");
  // The host list request finds its kept connection closed without an answer: it is sent again
  // on a new one.
  coordinator.clear_requests();
  // Spends the closed connection on one request, so the repeated request gets the default list.
  // That is why the host list appears twice below while the other requests appear once.
  coordinator.enqueue("GET", "/me/hosts", ScriptedResponse::close_connection());
  json status = collect();
  EXPECT_EQ(status["enrollment"], "mine");
  EXPECT_EQ(status["ownership"], "person");
  EXPECT_EQ(status["email"], "o@example.test");
  EXPECT_TRUE(status["signedIn"]);
  EXPECT_THAT(coordinator_calls(), ElementsAre("GET /auth/providers", "GET /me", "GET /me/hosts", "GET /me/hosts",
                                               "GET /me/cell-hosting/eligibility"));
}

// Six threads share one set of sources and assemble five times each, so 30 statuses must be right;
// an answer handed to the wrong asker would lower the count.
TEST_F(HostStatusTest, StatusesAskedAtTheSameTimeEachGetTheirOwnAnswers) {
  sign_in();
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  account(json{{"email", "o@example.test"}});
  list_hosts(json::array({{{"host_id", "host_1"}, {"ownership", "person"}}}));
  auto s = sources();
  std::vector<std::thread> askers;
  std::atomic<int> right{0};
  for (int t = 0; t < 6; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto status = collect_host_status(s);
        // Leaves the feature readers' fields out, since a reader already busy for another status
        // gives no answer, which is a correct outcome here.
        if (status.signed_in && status.enrollment == "mine" && status.email == std::optional<std::string>("o@example.test") &&
            status.daemon_running) {
          ++right;
        }
      }
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(right.load(), 30);
}

TEST_F(HostStatusTest, AFeatureReaderThatHangsIsGivenUpAtItsLimitAndTheOthersStillAnswer) {
  answer("GET /info", 200, R"({"host_id":"host_1"})");
  std::promise<void> release;
  auto released = release.get_future().share();
  // The program's own limit for each reader: the quick ones are to answer within it, the held one
  // never does.
  auto s = sources();
  s.voice_status = [released] {
    (void)quelby::testing::future_ready_within(released, "the test to let the held reader go");
    // The text would show up in the status if the assembly had waited for this reader, so the null
    // checked below proves that it did not.
    return *records::WrittenJson::from_text(R"({"state":"late"})");
  };
  s.cell_runtime_status = [] { return records::RuntimePackStatus{"Vizavuru Dizo", "ready", "r9", "", 5}; };
  s.cell_hosting_state = [] { return records::WrittenJson::from_text(R"({"hosting":true})"); };
  s.load_hosted_backup_status = []() -> std::optional<records::WrittenJson> {
    return *records::WrittenJson::from_text(R"({"state":"idle"})");
  };
  json status = json::parse(records::host_status_to_json(collect_host_status(s)));
  EXPECT_EQ(status["runtimePacks"][0]["release"], "r9");
  EXPECT_TRUE(status["voice"].is_null());
  // The readers after the hanging one run on another thread, each within its own limit.
  EXPECT_EQ(status["cellHosting"], json::parse(R"({"hosting":true})"));
  EXPECT_EQ(status["cellBackup"], json::parse(R"({"state":"idle"})"));
  // Lets the held reader end. As long as it runs, a later status in this process would not start
  // that reader again.
  release.set_value();
}

// The remembered ownership is shared by the whole process, so the test clears it before and after.
// `persons` shows that the whole text is compared and not just its beginning.
TEST(OwnershipRecord, DiffersUntilTheSameTextIsRemembered) {
  reset_recorded_ownership_for_testing();
  EXPECT_TRUE(ownership_differs_from_recorded("person"));
  remember_recorded_ownership("person");
  EXPECT_FALSE(ownership_differs_from_recorded("person"));
  EXPECT_TRUE(ownership_differs_from_recorded("persons"));
  EXPECT_TRUE(ownership_differs_from_recorded("workspace"));
  reset_recorded_ownership_for_testing();
}

// Stands in for the engine with small shell scripts in the fixture's directory, so the probe
// really starts a program and reads what it prints.
TEST_F(NetworkTest, MacEngineFieldsComeFromTheEnginesOwnAnswer) {
  struct Case {
    std::string name;
    std::string script;  // empty: no engine
    std::optional<std::string> version;
    bool ready;
  };
  // The version is found behind the name and a leading `v`, and on the error output too. Being
  // ready needs both the approved version and a clean exit: the last case reports the approved
  // version but exits with 3, so it keeps the version and is not ready.
  const std::vector<Case> cases = {
      {"no engine", "", std::nullopt, false},
      // The C locale is asked for: the answer names the version only when it is set.
      {"approved", "[ \"$LC_ALL/$LANG\" = C/C ] && echo \"lume v0.7.0-quelby.1\"\n", "0.7.0-quelby.1", true},
      {"other version", "echo lume 0.6.2 >&2\n", "0.6.2", false},
      {"approved but failing", "echo 0.7.0-quelby.1; exit 3\n", "0.7.0-quelby.1", false},
  };
  for (const auto& c : cases) {
    std::optional<std::filesystem::path> lume;
    if (!c.script.empty()) {
      // The case's index in the list gives each script its own file name; this works because `c`
      // is a reference into `cases` and not a copy.
      lume = root() / ("lume-" + std::to_string(&c - cases.data()));
      // The temporary stream is closed at the end of this statement, so the script is fully
      // written and no longer open for writing when it is started.
      std::ofstream(*lume) << "#!/bin/sh\n" << c.script;
      std::filesystem::permissions(*lume, std::filesystem::perms::owner_all);
    }
    LumeEngineFields fields = lume_engine_fields(lume);
    EXPECT_EQ(fields.version, c.version) << c.name;
    EXPECT_EQ(fields.ready, c.ready) << c.name;
  }
  // A path with no file behind it is an engine that cannot run: the probe answers not ready
  // instead of throwing.
  EXPECT_FALSE(lume_engine_fields(root() / "missing-lume").ready);
}

}  // namespace
}  // namespace quelby::network::test
