/*
 * Drives the host agent commands end to end against two scripted peers: an HTTP coordinator and a
 * local daemon that supplies this computer's host id. Tests script the peers' answers, call a
 * command, then check both the returned text and the requests that arrived, since a wrong or extra
 * request counts as a failure as much as a wrong answer. Time comes from a manual clock where
 * polling or caching is involved, so a ninety second wait costs nothing. The removal flag, the
 * request limit and the caches live outside the fixture, which is why they are reset around each
 * test.
 */
#include "host/agents/host_agent.hpp"

#include <gtest/gtest.h>

#include "host/agents/activity.hpp"
#include "host/agents/storage.hpp"
#include "host/clients/coordinator.hpp"
#include "host/common/company_setup.hpp"
#include "host/foundation/messages.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/shown_language.hpp"

namespace quelby::agents {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::http_answer;
using testing::HttpServer;
using testing::PipeDaemon;
using testing::ScriptedResponse;

// Also written out as a literal in scripted paths and expected bodies, such as
// /fleet/hosts/host_abc, so both have to change together.
constexpr std::string_view host_id = "host_abc";
constexpr std::string_view token = "tok-123";

// Builds the coordinator's answer for a host whose host-native profile is installed and qualified.
// With a null agent the host_native_agent field is left out altogether, not sent as null. Rows
// that need an unready host use a bare label instead of this helper.
std::string ready_host(std::string label = "Anna's PC", json agent = nullptr) {
  json host{{"label", label},
            {"capabilities",
             {{"guest_profiles", json::array({{{"guest_profile", "host-native"}, {"installed", true}, {"qualified", true}}})}}}};
  if (!agent.is_null()) host["host_native_agent"] = agent;
  return host.dump();
}

// Builds a placement lookup answer that lists one agent. The later parameters are json so that a
// caller can pass nullptr and get a JSON null, as the rows with an unsettled placement_state do.
std::string placement(std::string name, json kind, json host, json profile, json state) {
  return json{{"agents", json::array({{{"name", name},
                                       {"desired_placement_kind", kind},
                                       {"desired_guest_profile", profile},
                                       {"desired_host_id", host},
                                       {"placement_state", state},
                                       {"placement_error", nullptr}}})}}
      .dump();
}

// Gives each test its own coordinator, daemon and manual clock. A test starts signed out but
// enrolled as host_abc; those that need a session call sign_in().
class HostAgentTest : public testing::MachineRootTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    MachineRootTest::SetUp();
    // These caches outlive a fixture. An entry left by an earlier test could answer without a
    // request and upset the request counts below.
    clients::reset_session_cache_for_testing();
    reset_view_caches_for_testing();
    // Messages are compared with their exact English text, so the shown language has to be fixed
    // before any command runs.
    shown_language_.show("en");
    common::app_removing().store(false);
    auto started = PipeDaemon::start();
    // A fatal failure here makes GoogleTest skip the test body, so tests may use the daemon
    // pointer without checking it.
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    // Has to follow the start of the daemon, because set_info installs its handler there.
    set_info(std::string(host_id));
  }
  void TearDown() override {
    // Several tests end with this flag still set, so it is cleared here as well as in SetUp.
    common::app_removing().store(false);
    // One test shortens the limit. Clearing it here also covers the case where that test stops
    // early at an ASSERT.
    set_coordinator_request_limit_for_testing(std::nullopt);
    // The daemon's handler reads info and daemon_answers through this. Both are declared after
    // daemon and so are destroyed before it; stopping the daemon here keeps a late request from
    // reading destroyed members.
    daemon.reset();
    MachineRootTest::TearDown();
  }

  // A fatal failure in here leaves only this helper, not the calling test, which then goes on
  // without a session.
  void sign_in() { ASSERT_TRUE(clients::store_session_token(base(), token)); }
  std::string base() const { return coordinator.base_url(); }

  // Takes any JSON value, so a test can serve a text id, a number or null. It can be called again
  // in the middle of a test to change the id; the text is kept in info and read when a request
  // arrives.
  void set_info(json id) {
    info = json{{"host_id", id}}.dump();
    daemon->set_handler([this](const testing::RecordedRequest& request) {
      if (request.path == "/info") return http_answer(200, info);
      // Looked up at each request, so tests can change an answer without installing the handler
      // again. A route with no entry gets a 404, and some tests rely on that.
      auto it = daemon_answers.find(request.method + " " + request.path);
      return it != daemon_answers.end() ? it->second : http_answer(404, "{}");
    });
  }

  // Gives each request as method and target, for example "GET /fleet/hosts/host_new", with the
  // target still percent-encoded.
  std::vector<std::string> coordinator_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : coordinator.requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  HttpServer coordinator;
  std::unique_ptr<PipeDaemon> daemon;
  std::string info;
  // Keyed by method, one space and path, for example "POST /controls". The path /info is answered
  // before this map is consulted, so an entry for it would have no effect.
  std::map<std::string, std::string> daemon_answers;
  // Moves when a test advances it or the code under test sleeps on it, so ages and waits come out
  // exact.
  platform::ManualClock clock;
};

// ---- ensure --------------------------------------------------------------------------------

TEST_F(HostAgentTest, EnsureDecisionTable) {
  // One row holds the host's answer, the remembered name, the placement lookup, the purpose, the
  // create choice and the expected JSON. A row without a placement is served an empty agents list.
  struct Case {
    std::string name;
    std::string host;
    std::optional<std::string> remembered;
    std::optional<std::string> placement;  // answer of the placement lookup
    std::optional<std::string> purpose;
    std::optional<bool> create;
    std::string expected;
  };
  const std::string here(host_id);
  // An agent named by the host wins: Bob is answered although alice is remembered. Next comes
  // readiness, and an unready host waits even when create is true. Then the remembered agent
  // counts: parked but unsettled gives waiting_for_pause, placed here gives assigned. An agent
  // that is elsewhere or unlisted ends in ready with a null agent, because create is false in
  // those rows.
  const std::vector<Case> cases = {
      {"host names its agent", ready_host("PC", "Bob"), "alice", std::nullopt, std::nullopt, true,
       R"({"computer":"PC","agent":"Bob","state":"assigned"})"},
      {"host not ready",
       json{{"label", "PC"}}.dump(), std::nullopt, std::nullopt, std::nullopt, true,
       R"({"computer":"PC","agent":null,"state":"waiting_for_host"})"},
      {"blank label answers the host id", json{{"label", "  "}}.dump(), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, R"({"computer":"host_abc","agent":null,"state":"waiting_for_host"})"},
      {"nothing remembered, create false", ready_host("PC"), "   ", std::nullopt, std::nullopt, false,
       R"({"computer":"PC","agent":null,"state":"ready"})"},
      {"parked, not settled", ready_host("PC"), "alice",
       placement("Alice", "parked", "elsewhere", "cloud", nullptr), std::nullopt, false,
       R"({"computer":"PC","agent":"Alice","state":"waiting_for_pause"})"},
      {"placed here", ready_host("PC"), "alice", placement("Alice", "windows", here, "host-native", "settled"),
       std::nullopt, false, R"({"computer":"PC","agent":"Alice","state":"assigned"})"},
      {"placed elsewhere, create false", ready_host("PC"), "alice",
       placement("Alice", "windows", "host_other", "host-native", "settled"), std::nullopt, false,
       R"({"computer":"PC","agent":null,"state":"ready"})"},
      {"not listed, create false", ready_host("PC"), "alice", json{{"agents", json::array()}}.dump(), std::nullopt,
       false, R"({"computer":"PC","agent":null,"state":"ready"})"},
      {"Computer in another case is no purpose", ready_host("PC"), "alice",
       placement("Alice", "parked", "x", "y", nullptr), "Computer", false,
       R"({"computer":"PC","agent":"Alice","state":"waiting_for_pause"})"},
      {"computer purpose, workspace unreachable: not resumable", ready_host("PC"), "alice",
       placement("Alice", "parked", "x", "y", "settled"), "computer", false,
       R"({"computer":"PC","agent":null,"state":"ready"})"},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded requests so that the checks at the end of the loop see this row's
    // requests alone.
    coordinator.clear_requests();
    coordinator.set_default("GET", "/fleet/hosts/host_abc", ScriptedResponse::json(200, c.host));
    coordinator.set_default("GET", "/fleet/agent-physical",
                            ScriptedResponse::json(200, c.placement.value_or(R"({"agents":[]})")));
    // Matters to the last row. Its agent is parked and settled, which could be resumed, but the
    // computer purpose has to be confirmed with the workspace, and this failure prevents that.
    coordinator.set_default("GET", "/v1/cells/proxy/me/agents", ScriptedResponse::status_only(500));
    auto answer = ensure_host_agent(base(), c.purpose, c.create, c.remembered, clock);
    ASSERT_TRUE(answer) << answer.error();
    // Compares parsed JSON, so the order of the keys in the answer is free here.
    EXPECT_EQ(json::parse(*answer), json::parse(c.expected));
    for (const auto& request : coordinator.requests()) {
      EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
      // No row in this table may move an agent. A PUT would mean that a row meant to wait or
      // report had changed a placement.
      EXPECT_NE(request.method, "PUT");
    }
  }
}

// Remembering " alice " while the coordinator lists "Alice" must query names=alice, place
// /fleet/agents/alice and answer "Alice". The agent is parked and settled, so it can be resumed;
// leaving create unset does not stop that.
TEST_F(HostAgentTest, ResumeUsesTheRememberedSpellingInThePathAndTheListedOneInTheAnswer) {
  sign_in();
  coordinator.set_default("GET", "/fleet/hosts/host_abc", ScriptedResponse::json(200, ready_host("PC")));
  coordinator.set_default("GET", "/fleet/agent-physical",
                          ScriptedResponse::json(200, placement("Alice", "parked", "x", "y", "settled")));
  coordinator.enqueue("PUT", "/fleet/agents/alice/placement", ScriptedResponse::json(200, "{}"));
  auto answer = ensure_host_agent(base(), std::nullopt, std::nullopt, " alice ", clock);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), json::parse(R"({"computer":"PC","agent":"Alice","state":"resumed"})"));
  auto requests = coordinator.requests();
  // Three requests in this order: the host, the placement lookup, then the PUT. A resume neither
  // wakes the workspace nor hires.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/fleet/agent-physical?names=alice");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(json::parse(requests[2].body), json::parse(R"({"kind":"windows","host_id":"host_abc","guest_profile":"host-native"})"));

  // A refusal whose header says the host is offline waits for the host; the same code only in
  // the body is a failure.
  coordinator.enqueue("PUT", "/fleet/agents/alice/placement",
                      ScriptedResponse::json(409, R"({"detail":"no"})").with_header("X-K2K-Error-Code", "host_offline"));
  answer = ensure_host_agent(base(), std::nullopt, std::nullopt, "alice", clock);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), json::parse(R"({"computer":"PC","agent":null,"state":"waiting_for_host"})"));
  coordinator.enqueue("PUT", "/fleet/agents/alice/placement",
                      ScriptedResponse::json(409, R"({"detail":{"code":"host_offline"}})"));
  answer = ensure_host_agent(base(), std::nullopt, std::nullopt, "alice", clock);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("409"), std::string::npos) << answer.error();
}

// Nobody is signed in during the first call either, so its message also shows that removal is
// checked before the session.
TEST_F(HostAgentTest, EnsureRefusalsComeBeforeAnyRequest) {
  common::app_removing().store(true);
  auto answer = ensure_host_agent(base(), std::nullopt, std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Quelby Host is being removed from this Mac. [host_error:removing]");
  common::app_removing().store(false);
  answer = ensure_host_agent(base(), std::nullopt, std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "sign in first [host_error:signed_out]");
  EXPECT_EQ(park_host_agent(base(), "alice"), std::unexpected(std::string("sign in first [host_error:signed_out]")));
  EXPECT_EQ(host_agent_physical(base(), "alice"), std::unexpected(std::string("sign in first [host_error:signed_out]")));
  // The daemon is checked too, as even the lookup of this computer's id must not happen before
  // these refusals.
  EXPECT_EQ(coordinator.request_count(), 0u);
  EXPECT_TRUE(daemon->requests().empty());
}

// With no remembered agent and create unset, ensure wakes the workspace and hires. The label
// "Anna's PC" becomes anna-s-pc; each refusal with agent_id_taken in the header moves on to the
// next suffix.
TEST_F(HostAgentTest, WakeThenHireTriesTheNameCandidates) {
  sign_in();
  coordinator.set_default("GET", "/fleet/hosts/host_abc", ScriptedResponse::json(200, ready_host("Anna's PC")));
  coordinator.enqueue("POST", "/v1/cells/wake", ScriptedResponse::json(200, R"({"state":"ready"})"));
  auto taken = ScriptedResponse::json(409, R"({"detail":"taken"})").with_header("X-K2K-Error-Code", "agent_id_taken");
  coordinator.enqueue("POST", "/v1/cells/proxy/me/agents/hire", taken);
  coordinator.enqueue("POST", "/v1/cells/proxy/me/agents/hire", taken);
  // The third hire succeeds but returns a blank agent_id, so the answer falls back to the name
  // that was asked for, anna-s-pc-3.
  coordinator.enqueue("POST", "/v1/cells/proxy/me/agents/hire", ScriptedResponse::json(200, R"({"agent_id":"  "})"));
  auto answer = ensure_host_agent(base(), std::nullopt, std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), json::parse(R"({"computer":"Anna's PC","agent":"anna-s-pc-3","state":"created"})"));
  auto requests = coordinator.requests();
  // One host request, one wake and three hires. There is no placement lookup, since there is no
  // remembered name to look up.
  ASSERT_EQ(requests.size(), 5u);
  auto wake = json::parse(requests[1].body);
  EXPECT_EQ(wake["reason"], "interactive");
  EXPECT_EQ(wake["idempotency_key"], "host-app-wake:1735689600000000000");
  std::vector<std::string> ids;
  // Requests 0 and 1 are the host and the wake, so the hires start at index 2.
  for (std::size_t i = 2; i < 5; ++i) ids.push_back(json::parse(requests[i].body)["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"anna-s-pc", "anna-s-pc-2", "anna-s-pc-3"}));
  EXPECT_EQ(json::parse(requests[2].body)["placement"],
            json::parse(R"({"kind":"windows","host_id":"host_abc","guest_profile":"host-native"})"));
  // A wake that answers ready at once must not wait before the hire.
  EXPECT_TRUE(clock.sleeps().empty());

  // Five taken names end in the names-taken message; a taken code only in the body is a refusal.
  coordinator.clear_requests();
  // A 202 whose state is already ready counts as awake, so no status poll follows.
  coordinator.set_default("POST", "/v1/cells/wake", ScriptedResponse::json(202, R"({"state":"ready"})"));
  coordinator.set_default("POST", "/v1/cells/proxy/me/agents/hire", taken);
  answer = ensure_host_agent(base(), std::nullopt, std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(answer);
  // The literal is split after \x9C because a hex escape takes in all the hex digits that follow
  // it, and the A of Anna is one.
  EXPECT_EQ(answer.error(), "Every Agent name based on \xE2\x80\x9C" "Anna's PC\xE2\x80\x9D is already taken. "
                            "Rename this computer in Quelby Host and try again.");
  // One host request, one wake and five hires, the last one for the fifth name candidate.
  EXPECT_EQ(coordinator.request_count(), 7u);
  coordinator.set_default("POST", "/v1/cells/proxy/me/agents/hire",
                          ScriptedResponse::json(409, R"({"detail":{"code":"agent_id_taken"}})"));
  answer = ensure_host_agent(base(), std::nullopt, std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Quelby refused (409)"), std::string::npos) << answer.error();
}

TEST_F(HostAgentTest, WakePollsEveryTwoSecondsForNinetySeconds) {
  sign_in();
  coordinator.set_default("POST", "/v1/cells/wake", ScriptedResponse::json(202, R"({"state":"waking"})"));
  // Still waking throughout: the poll at exactly 90 s is judged within, the one after it fails.
  coordinator.set_default("GET", "/v1/cells/wake/status", ScriptedResponse::json(200, R"({"state":7})"));
  // A state that is not text, here the number 7, is treated as still waking and not as an error.
  auto woken = wake_workspace(base(), token, clock);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), "your workspace is still waking up; try again in a minute");
  // 46 sleeps of 2 s make 92 s: the 45th poll falls at 90 s and may still succeed, the 46th is
  // past the limit and ends the wait.
  EXPECT_EQ(clock.sleeps().size(), 46u);
  // One wake POST plus 46 status polls.
  EXPECT_EQ(coordinator.request_count(), 47u);

  // Ready at the poll of exactly 90 s is still in time.
  platform::ManualClock fresh;
  coordinator.clear_requests();
  // These 44 answers cover the polls from 2 s to 88 s. The ready answer queued after them is then
  // read by the 45th poll, at 90 s.
  for (int i = 0; i < 44; ++i) {
    coordinator.enqueue("GET", "/v1/cells/wake/status", ScriptedResponse::json(200, R"({"state":"waking"})"));
  }
  coordinator.enqueue("GET", "/v1/cells/wake/status", ScriptedResponse::json(200, R"({"state":"ready"})"));
  woken = wake_workspace(base(), token, fresh);
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_EQ(*woken, WakeOutcome::awake);

  // The expected value is either an outcome or the exact error text, which lets one table cover
  // both kinds of result.
  struct Case {
    ScriptedResponse first;
    std::expected<WakeOutcome, std::string> expected;
  };
  // A 503 with cell_starting is a result of its own and not an error. A 201 is refused although it
  // is a success status. A 200 can still fail through its state, and a 401 carries the signed_out
  // tag that a caller can recognise.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(503, R"({"detail":{"code":"cell_starting"}})"), WakeOutcome::starting},
      {ScriptedResponse::json(201, "{}"), std::unexpected(std::string("your workspace could not be woken yet (201)"))},
      {ScriptedResponse::json(200, R"({"state":"failed"})"),
       std::unexpected(std::string("your workspace could not be woken; try again in a minute"))},
      {ScriptedResponse::json(401, "{}"),
       std::unexpected(std::string("session expired \xE2\x80\x94 sign in again [host_error:signed_out]"))},
  };
  for (const auto& c : cases) {
    // Queued for one use, so this answer replaces the default 202 for this row's wake alone.
    coordinator.enqueue("POST", "/v1/cells/wake", c.first);
    auto got = wake_workspace(base(), token, fresh);
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    // Values and errors are compared in separate branches, as reading the wrong side of a
    // std::expected is undefined behaviour.
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected);
    }
    if (!got && !c.expected) {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

// After a hire for the computer purpose, ensure reads the agent list back. An entry without
// ai_chosen set to false counts as having an AI, so the new agent is parked and the command fails.
TEST_F(HostAgentTest, AComputerPurposeHireIsParkedWhenTheWorkspaceChoseAnAi) {
  sign_in();
  coordinator.set_default("GET", "/fleet/hosts/host_abc", ScriptedResponse::json(200, ready_host("PC")));
  coordinator.set_default("POST", "/v1/cells/wake", ScriptedResponse::json(200, R"({"state":"ready"})"));
  // The hired name sits in a nested agent object here, while another test returns it as agent_id;
  // both forms have to be understood.
  coordinator.set_default("POST", "/v1/cells/proxy/me/agents/hire", ScriptedResponse::json(200, R"({"agent":{"name":"pc"}})"));
  coordinator.set_default("GET", "/v1/cells/proxy/me/agents",
                          ScriptedResponse::json(200, R"({"agents":[{"name":"pc","purpose":"computer"}]})"));
  coordinator.enqueue("PUT", "/fleet/agents/pc/placement", ScriptedResponse::json(200, "{}"));
  auto answer = ensure_host_agent(base(), "computer", std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Quelby needs an update before this computer can be reached without an AI. Try again shortly.");
  auto requests = coordinator.requests();
  // Parking has to be the last request, so that the unwanted agent is not left placed on this
  // computer.
  EXPECT_EQ(json::parse(requests.back().body), json::parse(R"({"kind":"parked"})"));
  EXPECT_EQ(json::parse(requests[2].body)["purpose"], "computer");

  // A failed park writes its line to standard error.
  coordinator.enqueue("PUT", "/fleet/agents/pc/placement", ScriptedResponse::json(500, R"({"detail":"broken"})"));
  ::testing::internal::CaptureStderr();
  // The command fails whether or not the park works. The park's own failure goes to standard
  // error, with the detail the coordinator gave.
  answer = ensure_host_agent(base(), "computer", std::nullopt, std::nullopt, clock);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  EXPECT_NE(err.find("reach without an AI: parking pc failed: broken"), std::string::npos) << err;

  // The workspace made what was asked: created, found at the first check.
  coordinator.set_default("GET", "/v1/cells/proxy/me/agents",
                          ScriptedResponse::json(200, R"({"agents":[{"name":"PC","purpose":"computer","ai_chosen":false}]})"));
  // The list says "PC" and the hire said "pc": the two match regardless of case, and the answer
  // keeps the hire's spelling.
  answer = ensure_host_agent(base(), "computer", std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), json::parse(R"({"computer":"PC","agent":"pc","state":"created"})"));
}

// ---- retry and park --------------------------------------------------------------------------

TEST_F(HostAgentTest, RetryPlacesTheTrimmedNameWithinItsLength) {
  sign_in();
  coordinator.set_default("PUT", "/fleet/agents/", ScriptedResponse::json(200, "{}"), testing::PathMatch::prefix);
  // Only the outer spaces go. The inner space and slash are kept and encoded as %20 and %2F, so
  // the name stays one path segment.
  ASSERT_EQ(retry_host_agent_setup(base(), " a b/c "), std::string("null"));
  // 128 characters is the longest name accepted; 129 is refused further down without a request.
  ASSERT_EQ(retry_host_agent_setup(base(), std::string(128, 'x')), std::string("null"));
  auto requests = coordinator.requests();
  // One PUT for each call: a retry places the agent directly, with no host or placement lookup
  // first.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/fleet/agents/a%20b%2Fc/placement");
  EXPECT_EQ(json::parse(requests[0].body), json::parse(R"({"kind":"windows","host_id":"host_abc","guest_profile":"host-native"})"));
  EXPECT_EQ(retry_host_agent_setup(base(), std::string(129, 'x')), std::unexpected(std::string("No computer to try again.")));
  EXPECT_EQ(coordinator.request_count(), 2u);
  // Both the cached session and the stored credentials have to go, or the token could still be
  // found. The refusal that follows has no host_error tag, unlike the one from ensure.
  clients::reset_session_cache_for_testing();
  ASSERT_TRUE(clients::clear_stored_credentials(base()));
  EXPECT_EQ(retry_host_agent_setup(base(), "a"), std::unexpected(std::string("sign in first")));
}

// Parking picks the agent named by the host, or else the remembered one, and acts only if that
// agent is placed here.
TEST_F(HostAgentTest, ParkTable) {
  sign_in();
  const std::string here(host_id);
  // An empty placement marks a row where no lookup is expected. The puts field says whether the
  // command must end with a PUT.
  struct Case {
    std::string name, host, placement;
    std::optional<std::string> remembered;
    std::string expected;
    bool puts;
  };
  // An agent that is already parked answers parking without a second PUT, even though its desired
  // host is elsewhere. Being placed here takes both this host id and the host-native profile, so
  // the row with the vm profile gives none.
  const std::vector<Case> cases = {
      {"blank remembered, no host agent", ready_host("PC"), "", "   ", R"({"state":"none","agent":null})", false},
      {"host agent wins", ready_host("PC", "Bob"), placement("Bob", "windows", here, "host-native", nullptr), "alice",
       R"({"state":"parking","agent":"Bob"})", true},
      {"already parked", ready_host("PC"), placement("alice", "parked", "elsewhere", nullptr, nullptr), "alice",
       R"({"state":"parking","agent":"alice"})", false},
      {"here but other profile", ready_host("PC"), placement("alice", "windows", here, "vm", nullptr), "alice",
       R"({"state":"none","agent":null})", false},
      {"not listed", ready_host("PC"), R"({"agents":[]})", "alice", R"({"state":"none","agent":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator.clear_requests();
    coordinator.set_default("GET", "/fleet/hosts/host_abc", ScriptedResponse::json(200, c.host));
    coordinator.set_default("GET", "/fleet/agent-physical", ScriptedResponse::json(200, c.placement));
    coordinator.set_default("PUT", "/fleet/agents/", ScriptedResponse::json(200, "{}"), testing::PathMatch::prefix);
    auto answer = park_host_agent(base(), c.remembered);
    ASSERT_TRUE(answer) << answer.error();
    // Compared as text and not as parsed JSON, so the key order, state before agent, is part of
    // what is checked.
    EXPECT_EQ(*answer, c.expected);
    auto requests = coordinator.requests();
    EXPECT_EQ(!requests.empty() && requests.back().method == "PUT", c.puts);
    if (c.puts) {
      EXPECT_EQ(requests.back().body, R"({"kind":"parked"})");
    }
    if (c.placement.empty()) {
      // With neither a host agent nor a usable remembered name, the host request is the only one
      // made.
      EXPECT_EQ(requests.size(), 1u);
    }
  }
  // The host answer of the last row is still in place, which is where the label PC in the expected
  // message comes from. Ensure turns the same host_offline header into waiting_for_host, while
  // park reports it as an error.
  coordinator.set_default("GET", "/fleet/agent-physical",
                          ScriptedResponse::json(200, placement("alice", "windows", here, "host-native", nullptr)));
  coordinator.set_default("PUT", "/fleet/agents/", ScriptedResponse::json(409, "{}").with_header("X-K2K-Error-Code", "host_offline"),
                          testing::PathMatch::prefix);
  EXPECT_EQ(park_host_agent(base(), "alice"),
            std::unexpected(std::string("Quelby doesn\xE2\x80\x99t see \xE2\x80\x9CPC\xE2\x80\x9D as ready yet.")));
}

TEST_F(HostAgentTest, ASilentCoordinatorEndsTheCommandWithinItsLimit) {
  sign_in();
  // Applies to whole commands such as park_host_agent, so the test does not have to wait out the
  // normal limit.
  set_coordinator_request_limit_for_testing(300ms);
  coordinator.set_default("GET", "/fleet/hosts/host_abc", ScriptedResponse::silent());
  auto answer = park_host_agent(base(), "alice");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("[host_error:network]"), std::string::npos) << answer.error();
  coordinator.set_default("POST", "/v1/cells/wake", ScriptedResponse::silent());
  // wake_workspace is called here without a command around it, so the test sets a limit itself.
  // The lambda confines it: the limit ends when the lambda returns.
  auto woken = [&] {
    auto limit = clients::ScopedRequestLimit(300ms);
    return wake_workspace(base(), token, clock);
  }();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(woken.error().starts_with("wake: ")) << woken.error();
  EXPECT_NE(woken.error().find("[host_error:network]"), std::string::npos) << woken.error();
}

// ---- daemon endpoints ------------------------------------------------------------------------

TEST_F(HostAgentTest, TakeTurnsSendsTheStrippedControls) {
  // Served with managed and status fields, which must not be posted back. Here takeTurns is an
  // object, while the change sends it as a plain boolean.
  daemon_answers["GET /controls"] = http_answer(
      200, R"({"shareAgents":true,"managed":true,"lockedKeys":["x"],"enrollment":{"a":1},"hosting":{},"takeTurns":{"state":"on"},"runningAtOnce":3})");
  daemon_answers["POST /controls"] = http_answer(200, R"({"shareAgents":true})");
  // Without a count, runningAtOnce is left out of the post even though the daemon reported 3.
  ASSERT_TRUE(set_take_turns(true, std::nullopt));
  auto posted = daemon->requests().back();
  ASSERT_EQ(posted.method, "POST");
  auto body = json::parse(posted.body);
  for (const auto* key : {"managed", "lockedKeys", "enrollment", "hosting", "runningAtOnce"}) {
    EXPECT_FALSE(body.contains(key)) << key;
    EXPECT_FALSE(body["expectedControls"].contains(key)) << key;
  }
  EXPECT_EQ(body["takeTurns"], true);
  // expectedControls carries the controls as they were read, but the field being changed is left
  // out of it.
  EXPECT_FALSE(body["expectedControls"].contains("takeTurns"));
  ASSERT_TRUE(set_take_turns(false, 64));
  EXPECT_EQ(json::parse(daemon->requests().back().body)["runningAtOnce"], 64);
  // Taken before the bad values 0 and 65, the neighbours of the allowed 1 to 64. An equal count
  // afterwards shows that they are refused before the daemon is even read.
  const auto count = daemon->requests().size();
  for (std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{65}}) {
    EXPECT_EQ(set_take_turns(true, bad),
              std::unexpected(std::string("Running at once must be a whole number from 1 to 64.")));
  }
  EXPECT_EQ(daemon->requests().size(), count);
  common::app_removing().store(true);
  EXPECT_FALSE(set_take_turns(true, 0));
  EXPECT_EQ(daemon->requests().size(), count);
}

TEST_F(HostAgentTest, DaemonPassThroughsAndTheirFailures) {
  // The answer passes through as compact JSON: outer whitespace and the space after the comma are
  // dropped.
  daemon_answers["GET /host-agent"] = http_answer(200, " [1, {\"a\":2}]\r\n");
  EXPECT_EQ(host_agent_status(), std::string(R"([1,{"a":2}])"));
  // A complete JSON value followed by more text is refused as a whole; the valid part is not
  // returned.
  daemon_answers["GET /host-agent"] = http_answer(200, "{} x");
  auto trailing = host_agent_status();
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("trailing characters")) << trailing.error();
  // The detail is blank, so the message has to be built from the error code and the status
  // instead.
  daemon_answers["POST /host-agent/turn-on"] = http_answer(400, R"({"error":"invalid_controls","detail":"  "})");
  auto refused = host_agent_turn_on();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("controls"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("400"), std::string::npos) << refused.error();
  EXPECT_EQ(daemon->requests().back().body, "{}");
  common::app_removing().store(true);
  EXPECT_FALSE(prepare_host_agent());
  EXPECT_FALSE(host_agent_turn_on());
  // The daemon still serves "{} x", so the result itself is of no interest. The next check shows
  // that the request was sent.
  EXPECT_TRUE(host_agent_status() || true);  // still asks while being removed
  EXPECT_EQ(daemon->requests().back().path, "/host-agent");
  daemon_answers["GET /healthz"] = http_answer(200, R"({"auth_state":"signed_in"})");
  // The state comes back as JSON text, so the quotes belong to the value. A missing auth_state
  // gives null and not an error.
  EXPECT_EQ(host_auth_state(), std::string(R"("signed_in")"));
  daemon_answers["GET /healthz"] = http_answer(200, R"({})");
  EXPECT_EQ(host_auth_state(), std::string("null"));
  set_info(json(""));
  EXPECT_EQ(enrolled_host_id(), std::unexpected(std::string("this computer is not enrolled")));
  // A host id that is not text counts as not enrolled and is not converted to "7".
  set_info(json(7));
  EXPECT_EQ(enrolled_host_id(), std::unexpected(std::string("this computer is not enrolled")));
}

TEST_F(HostAgentTest, TheRecoveryKeyPassesThroughAndAppearsInNoError) {
  const std::string key = "RK-4491-SECRET-7720";
  daemon_answers["POST /storage/encryption/recovery-key"] = http_answer(200, json{{"key", key}}.dump());
  EXPECT_EQ(show_storage_recovery_key(), (json{{"key", key}}.dump()));
  // Includes text after a complete object and a string that is cut off. JSON parse errors from
  // nlohmann quote the last text read, which here would hold the key, so such a message must not
  // be passed on.
  for (const std::string& broken : {"{\"key\":\"" + key + "\"} " + key, "{\"key\":\"" + key, std::string("")}) {
    daemon_answers["POST /storage/encryption/recovery-key"] = http_answer(200, broken);
    ::testing::internal::CaptureStderr();
    auto answer = show_storage_recovery_key();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().find("RK-4491"), std::string::npos) << answer.error();
    // Standard error is checked as well, because a log line would reveal the key just as an error
    // message would.
    EXPECT_EQ(err.find("RK-4491"), std::string::npos);
  }
  // Another status with the key in its body is refused without quoting it, its error code kept.
  for (int status : {201, 500}) {
    // A 201 is refused like a 500: the key is accepted with status 200 alone.
    daemon_answers["POST /storage/encryption/recovery-key"] =
        http_answer(status, json{{"key", key}, {"error", {{"code", "disk_full"}}}}.dump());
    auto answer = show_storage_recovery_key();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().find("RK-4491"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("recovery key"), std::string::npos) << answer.error();
  }
  // The saved call's refusal quotes no more of its body than the key's own call does.
  for (int status : {201, 500}) {
    daemon_answers["POST /storage/encryption/recovery-key/saved"] =
        http_answer(status, json{{"key", key}, {"error", {{"code", "disk_full"}}}}.dump());
    auto answer = storage_recovery_key_saved();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().find("RK-4491"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("recovery key saved"), std::string::npos) << answer.error();
  }
  // Even a 204 without a body is refused here, and the message then carries server_refused.
  daemon_answers["POST /storage/encryption/recovery-key/saved"] = http_answer(204, "");
  auto saved = storage_recovery_key_saved();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("recovery key saved"), std::string::npos);
  EXPECT_NE(saved.error().find("server_refused"), std::string::npos) << saved.error();
  // No answer is scripted for this route, so the daemon gives a 404. Usage turns that into an
  // unsupported result with zero sizes, and the encryption status below turns it into null.
  EXPECT_EQ(storage_usage(), std::string(R"({"supported":false,"totalBytes":0,"freeBytes":0,"items":[],"installerBytes":0,"partial":false})"));
  EXPECT_EQ(storage_encryption_status(), std::string("null"));
  common::app_removing().store(true);
  EXPECT_EQ(storage_remove_macos_installer(),
            std::unexpected(std::string("Quelby Host is being removed from this Mac. [host_error:removing]")));
}

TEST_F(HostAgentTest, ASlowDaemonTimesTheActivityOut) {
  daemon_answers["GET /activity"] = http_answer(200, R"({"version":2,"state":"idle","activities":[],"unavailable":[],"unavailable_items":[],"paused":false})");
  // The generous, scaled limit keeps a slow machine from reporting a timeout in place of the
  // refusal of version 2.
  EXPECT_EQ(read_host_activity(quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit)), std::unexpected(std::string("Unsupported activity status")));
  daemon->set_mode(PipeDaemon::Mode::silent);
  // The daemon accepts the test's silence mode, so the short limit alone ends the call.
  EXPECT_EQ(read_host_activity(200ms), std::unexpected(std::string("Activity timeout")));
}

// ---- views -----------------------------------------------------------------------------------

TEST_F(HostAgentTest, RoomAndAvailabilityAreCachedForThirtySeconds) {
  // Signed out, both views answer with their empty form and send nothing. That answer is not
  // cached: after sign_in the next call makes a request although the clock has not moved.
  EXPECT_EQ(host_room(base(), clock), std::string("null"));
  EXPECT_EQ(agents_availability(base(), clock), std::string("[]"));
  EXPECT_EQ(coordinator.request_count(), 0u);
  sign_in();
  // A failed fetch is remembered too.
  coordinator.enqueue("GET", "/fleet/hosts/host_abc", ScriptedResponse::status_only(500));
  EXPECT_EQ(host_room(base(), clock), std::string("null"));
  // At 29 s the failed fetch still answers. One more second makes 30 s, at which the entry has
  // expired and a second request goes out.
  clock.advance(29s);
  EXPECT_EQ(host_room(base(), clock), std::string("null"));
  EXPECT_EQ(coordinator.request_count(), 1u);
  clock.advance(1s);
  coordinator.enqueue("GET", "/fleet/hosts/host_abc", ScriptedResponse::status_only(500));
  host_room(base(), clock);
  EXPECT_EQ(coordinator.request_count(), 2u);
  set_info("host_new");
  // The clock has not moved since the last fetch, so this request shows that a cached room belongs
  // to one host id.
  host_room(base(), clock);
  EXPECT_EQ(coordinator_lines().back(), "GET /fleet/hosts/host_new");
  // A host id from the daemon is one path segment, whatever it holds.
  set_info("host/../me x");
  host_room(base(), clock);
  // The slashes and the space are encoded, so the dots cannot climb out of /fleet/hosts/.
  EXPECT_EQ(coordinator_lines().back(), "GET /fleet/hosts/host%2F..%2Fme%20x");

  coordinator.clear_requests();
  coordinator.enqueue("GET", "/v1/cells/proxy/me/agents",
                      ScriptedResponse::json(200, R"({"agents":[{"name":"a","lifecycle":{"phase":"working"}},{"name":"","lifecycle":{"phase":"working"}},{"name":"b"}]})"));
  // Of the three agents only a is returned: the second has a blank name and b has no lifecycle
  // phase.
  EXPECT_EQ(agents_availability(base(), clock), std::string(R"([{"name":"a","state":"working"}])"));
  EXPECT_EQ(agents_availability(base(), clock), std::string(R"([{"name":"a","state":"working"}])"));
  EXPECT_EQ(coordinator.request_count(), 1u);
  // The cached view belongs to the old session. With another token, and no time passed, it must be
  // fetched again and not shown; no answer is scripted, so the result is an empty list.
  clients::reset_session_cache_for_testing();
  ASSERT_TRUE(clients::store_session_token(base(), "another"));
  EXPECT_EQ(agents_availability(base(), clock), std::string("[]"));
  EXPECT_EQ(coordinator.request_count(), 2u);
  EXPECT_EQ(coordinator.requests().back().header("Authorization"), "Bearer another");
}

TEST_F(HostAgentTest, LocalAiEncodesTheAgentName) {
  sign_in();
  coordinator.set_default("POST", "/v1/cells/proxy/me/agents/a%20b%2Fc/local-model",
                          ScriptedResponse::json(200, R"({"model_ref":"m-1","name":""})"));
  coordinator.set_default("PATCH", "/v1/cells/proxy/me/ai-settings/agent/a%20b%2Fc", ScriptedResponse::json(200, "{}"));
  coordinator.set_default("GET", "/v1/cells/proxy/me/private-models/agent-options",
                          ScriptedResponse::json(200, R"({"recommended":{"catalog_model_id":"c1","name":" "}})"));
  EXPECT_EQ(set_up_local_ai(base(), "a b/c", "cat-9"), std::string(R"("")"));
  auto requests = coordinator.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body), json::parse(R"({"catalog_model_id":"cat-9","host_id":"host_abc"})"));
  // The model_ref m-1 comes from the answer to the first request, so the settings change has to
  // follow the local model setup.
  EXPECT_EQ(json::parse(requests[1].body),
            json::parse(R"({"main":{"framework":"open","model_ref":"m-1"},"approve_material_changes":true})"));
  auto offer = local_ai_offer(base(), "a b/c");
  ASSERT_TRUE(offer) << offer.error();
  // The recommended model's name is blank, so its catalog_model_id is shown instead.
  EXPECT_EQ(json::parse(*offer)["name"], "c1");
  // In the query the space becomes a plus sign, while in the paths above it is %20; the slash is
  // %2F in both.
  EXPECT_EQ(coordinator.requests().back().target,
            "/v1/cells/proxy/me/private-models/agent-options?host_id=host_abc&agent=a+b%2Fc");
  common::app_removing().store(true);
  EXPECT_EQ(set_up_local_ai(base(), "a", "b"),
            std::unexpected(std::string("Quelby Host is being removed from this Mac. [host_error:removing]")));
}

// The names the consent dialog showed are the ones used: trimmed, and none at all is refused before
// anything is asked of Quelby.
TEST_F(HostAgentTest, LocalAiUsesTheNamesAsTheDialogShowsThem) {
  sign_in();
  coordinator.set_default("POST", "/v1/cells/proxy/me/agents/desk-helper/local-model",
                          ScriptedResponse::json(200, R"({"model_ref":"m-1","name":"Small"})"));
  coordinator.set_default("PATCH", "/v1/cells/proxy/me/ai-settings/agent/desk-helper", ScriptedResponse::json(200, "{}"));
  // Trimming covers the tab and the no-break space U+00A0, not just plain spaces. Both the request
  // path and the body must use the trimmed names.
  EXPECT_EQ(set_up_local_ai(base(), " desk-helper\t", "\u00A0cat-9 "), std::string(R"("Small")"));
  auto requests = coordinator.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body), json::parse(R"({"catalog_model_id":"cat-9","host_id":"host_abc"})"));
  // U+3000 is a wide space, so that model name is blank once trimmed. The last row is one
  // character over the limit of 128.
  for (const auto& [agent, model] : std::vector<std::pair<std::string, std::string>>{
           {"", "cat-9"}, {"  ", "cat-9"}, {"desk-helper", ""}, {"desk-helper", " \u3000"}, {std::string(129, 'x'), "m"}}) {
    EXPECT_EQ(set_up_local_ai(base(), agent, model), std::unexpected(std::string("No Agent or model to set up.")))
        << agent << "/" << model;
  }
  EXPECT_EQ(coordinator.request_count(), 2u);
  // Trimming leaves the inside of a name alone; encoding the space and the slash is left to the
  // code that builds the request.
  EXPECT_EQ(agent_command_name("  a b/c\u3000"), std::optional<std::string>("a b/c"));
  EXPECT_EQ(agent_command_name(std::string(128, 'x')), std::optional<std::string>(std::string(128, 'x')));
  EXPECT_EQ(agent_command_name(std::string(129, 'x')), std::nullopt);
}

TEST_F(HostAgentTest, ConnectGoalIsAnsweredOnlyOffTheService) {
  int taken = 0;
  // Counts its calls, so the test can tell whether the goal was taken even when it was not
  // answered.
  auto take = [&] { ++taken; return std::optional<std::string>("private_ai"); };
  EXPECT_EQ(take_connect_goal(take, [] { return false; }), std::string("null"));  // enrolled
  // A null host id means not enrolled, which is what lets the goal through in the next call.
  set_info(nullptr);
  EXPECT_EQ(take_connect_goal(take, [] { return false; }), std::string(R"("private_ai")"));
  // Still not enrolled, but the second function now returns true, and that alone holds the goal
  // back.
  EXPECT_EQ(take_connect_goal(take, [] { return true; }), std::string("null"));
  // All three calls took the goal, including the two that answered null, so a goal that is held
  // back is used up and does not appear later.
  EXPECT_EQ(taken, 3);
}

}  // namespace
}  // namespace quelby::agents
