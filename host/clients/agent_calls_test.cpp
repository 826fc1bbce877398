/*
 * Runs the coordinator requests against a scripted local HTTP server and checks both what they
 * return and, for the cache and the poll guard, how many requests reached the server. A default
 * answer serves a route repeatedly, while an enqueued one goes ahead of it for a single request.
 * Cache, poll state and request count carry over from step to step inside a test, so the steps
 * depend on their order. The AgentTextTest cases need no server: they feed text and JSON straight
 * to the helpers and the view functions.
 */
#include "host/clients/agent_calls.hpp"

#include <gtest/gtest.h>

#include "host/clients/views.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::clients {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ScriptedResponse;

class AgentCallsTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Poll state and cache outlive a test, so without these two resets a 401 or a cached list from
    // one test would change how many requests the next one sends.
    reset_poll_state();
    reset_agents_cache();
    // The second element has none of the known fields; it is there to show that such a row is kept
    // and not dropped.
    server.set_default("GET", "/me/agents",
                       ScriptedResponse::json(200, R"({"agents":[{"name":"Nova","url":"u","online":true},{"x":1}]})"));
  }
  // Moves the cached list back in time.
  void age_cache(std::chrono::seconds age) {
    auto cache = agents_cache();
    // A failed assertion here leaves just this helper, and the calling test goes on.
    ASSERT_TRUE(cache);
    // Backdating the fetch time ages the list without sleeping. Real time keeps running, so the
    // list is at least this old when the next call looks at it.
    cache->fetched_at = std::chrono::steady_clock::now() - age;
    store_agents_cache(*cache);
  }
  HttpServer server;
  std::string base() const { return server.base_url(); }
};

TEST_F(AgentCallsTest, AgentListCacheRules) {
  // The cache starts empty, so this call fetches and records the unknown name.
  auto agents = list_agents(base(), "t", {"Ghost"});
  ASSERT_TRUE(agents) << agents.error();
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0], (AccountAgent{"Nova", "u", std::nullopt, std::nullopt, true}));
  EXPECT_EQ((*agents)[1], AccountAgent{});
  EXPECT_EQ(agents_cache()->missing_names, std::vector<std::string>{"ghost"});
  EXPECT_EQ(server.request_count(), 1u);

  age_cache(3s);
  // At 3 s the list is under the 5 s limit, so even a name it has no record of causes no request.
  ASSERT_TRUE(list_agents(base(), "t", {"Someone new"}));
  EXPECT_EQ(server.request_count(), 1u);
  age_cache(20s);
  // At 20 s the list is no longer fresh but under 30 s, and both names are covered: one by the
  // list, the other by missing_names.
  ASSERT_TRUE(list_agents(base(), "t", {"NOVA", "GHOST"}));
  EXPECT_EQ(server.request_count(), 1u);
  // The same list does not cover this name, so it is fetched again, which also makes the cache
  // new.
  ASSERT_TRUE(list_agents(base(), "t", {"Someone new"}));
  EXPECT_EQ(server.request_count(), 2u);
  // From 30 s on the list is fetched again even when no name is wanted.
  age_cache(30s);
  ASSERT_TRUE(list_agents(base(), "t", {}));
  EXPECT_EQ(server.request_count(), 3u);
  // Another session never uses the cached list.
  ASSERT_TRUE(list_agents(base(), "other", {}));
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(AgentCallsTest, SignedOutSessionIsNotAskedAgain) {
  server.enqueue("GET", "/me/agents", ScriptedResponse::json(401, "{}"));
  EXPECT_EQ(list_agents(base(), "t", {}).error(), "session expired \u2014 sign in again [host_error:signed_out]");
  // The second call repeats the error without asking the server, as the count of 1 below shows.
  EXPECT_EQ(list_agents(base(), "t", {}).error(), "session expired \u2014 sign in again [host_error:signed_out]");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(take_poll_stop_reason(), StopNotice::signed_out);

  // The stop after the 401 belongs to session "t"; a call with token "u" still goes out and meets
  // the 500.
  server.enqueue("GET", "/me/agents", ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(list_agents(base(), "u", {}).error(), "/me/agents returned 500 [host_error:server_error:500]");
  // After the 500 a further call is held back and fails with its own tag instead of the server's
  // status.
  EXPECT_TRUE(list_agents(base(), "u", {}).error().ends_with("[host_error:poll_backoff]"));
  // fetch_agents gets its answer although list_agents is being held back for the same token. An
  // "agents" value that is not an array reads as an empty list.
  server.enqueue("GET", "/me/agents", ScriptedResponse::json(200, R"({"agents":{}})"));
  EXPECT_TRUE(fetch_agents(base(), "u").value().empty());
}

TEST_F(AgentCallsTest, HostAgentsReport) {
  // The answer mixes good rows with padded, blank and wrongly typed values, so that each reading
  // rule below has a row that needs it.
  server.set_default("GET", "/me/hosts/host_1/agents", ScriptedResponse::json(200, R"({"host_id":"host_1",
    "vms":[{"vm_name":"a","verdict":" placed ","agent_name":" Nova "},{"vm_name":"b","verdict":"gone"},{"vm_name":"  "}],
    "agents":[{"name":" Nova ","display_name":"","host_native":true,"assigned_to_you":1,
               "assigned_people":[{"name":" Ana "},{"name":""},{}]},
              {"name":"Ada","assigned_people":{"everyone":true}},{"name":"Bo","assigned_people":{"everyone":false}},
              {"name":"  "}],
    "other_workspace_agents":2})"));
  auto result = list_host_agents(base(), "t", "host_1");
  ASSERT_TRUE(result.report) << result.report.error();
  EXPECT_EQ(result.outcome, PollOutcome::success);
  const auto& report = *result.report;
  // The row with the blank vm_name is dropped, which leaves two of three.
  ASSERT_EQ(report.vms.size(), 2u);
  EXPECT_EQ(report.vms[0], (HostVmVerdict{"a", "placed", "Nova"}));
  // "gone" is not a verdict the reader knows, so it is replaced and not passed on.
  EXPECT_EQ(report.vms[1].verdict, "unknown");
  ASSERT_EQ(report.agents.size(), 3u);
  EXPECT_EQ(report.agents[0].name, "Nova");
  // An empty display_name counts as none at all.
  EXPECT_EQ(report.agents[0].display_name, std::nullopt);
  EXPECT_EQ(report.agents[0].assigned_to_you, std::nullopt);
  // Of the three people one is left: " Ana " is trimmed, while the blank name and the object
  // without a name are dropped.
  EXPECT_EQ(assigned_people_view(report.agents[0].assigned_people), R"([{"name":"Ana"}])");
  EXPECT_EQ(assigned_people_view(report.agents[1].assigned_people), R"({"everyone":true})");
  // "everyone":false is neither a list nor the tag, so the field stays absent and prints as null,
  // unlike the empty list below.
  EXPECT_EQ(assigned_people_view(report.agents[2].assigned_people), "null");
  EXPECT_EQ(assigned_people_view(AssignedPeople(std::vector<std::string>{})), "[]");
  EXPECT_EQ(report.other_workspace_agents, 2u);

  // The ids differ just in case and still do not match. The HTTP status is 200, yet the outcome is
  // a failure, so a good status alone is no proof of a usable report.
  server.enqueue("GET", "/me/hosts/host_1/agents", ScriptedResponse::json(200, R"({"host_id":"HOST_1"})"));
  result = list_host_agents(base(), "t", "host_1");
  EXPECT_EQ(result.report.error(), "the Agents report is for a different computer");
  EXPECT_EQ(result.outcome, PollOutcome::failure);
  server.enqueue("GET", "/me/hosts/host_1/agents", ScriptedResponse::json(410, "{}"));
  result = list_host_agents(base(), "t", "host_1");
  EXPECT_EQ(result.outcome, PollOutcome::host_gone);
  EXPECT_EQ(result.report.error(), "/me/hosts/host_1/agents returned 410 [host_error:server_refused:410]");
  server.enqueue("GET", "/me/hosts/host_1/agents", ScriptedResponse::json(401, "{}"));
  EXPECT_EQ(list_host_agents(base(), "t", "host_1").outcome, PollOutcome::signed_out);
}

TEST_F(AgentCallsTest, PlacementsAndProxy) {
  server.set_default("GET", "/fleet/agent-physical", ScriptedResponse::json(200, R"({"agents":[
    {"name":"NOVA","desired_placement_kind":"host","desired_host_id":5}]})"));
  auto placement = agent_placements(base(), "t", "Nova");
  // Both levels are checked: the first says the request worked, the second that an entry was
  // found.
  ASSERT_TRUE(placement && *placement);
  // The name comes back in the server's spelling, and the number 5 is no valid host id, so it
  // prints as null.
  EXPECT_EQ(agent_placement_view(*placement),
            R"({"name":"NOVA","desired_placement_kind":"host","desired_guest_profile":null,"desired_host_id":null,)"
            R"("placement_state":null,"placement_error":null})");
  EXPECT_EQ(server.requests().back().target, "/fleet/agent-physical?names=Nova");
  // The server's answer still lists NOVA alone, so a name it does not hold gives an empty result
  // and no error.
  EXPECT_EQ(agent_placements(base(), "t", "Ada").value(), std::nullopt);
  EXPECT_EQ(agent_placement_view(std::nullopt), "null");

  server.enqueue("POST", "/v1/cells/proxy/diag", ScriptedResponse::json(503, R"({"detail":{"code":"customer_cell_not_active"}})"));
  auto proxied = post_cell_proxy(base(), "t", "/diag", {{"a", 1}}, "diagnostics");
  ASSERT_FALSE(proxied);
  // This code is renamed for a 503 while the status is kept.
  EXPECT_EQ(proxied.error().detail_code, "cell_starting");
  EXPECT_EQ(proxied.error().status, 503);
  EXPECT_EQ(server.requests().back().body, R"({"a":1})");
  EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
  server.enqueue("POST", "/v1/cells/proxy/diag", ScriptedResponse::json(500, R"({"detail":{"code":"customer_cell_not_active"}})"));
  // The same code under a 500 stays as sent: the renaming needs both the status and the code.
  EXPECT_EQ(post_cell_proxy(base(), "t", "/diag", {}, "diagnostics").error().detail_code, "customer_cell_not_active");
  // The body holds no code here, so the value can come from the header alone.
  server.enqueue("POST", "/v1/cells/proxy/diag",
                 ScriptedResponse::json(409, "{}").with_header("X-K2K-Error-Code", "cell_busy"));
  EXPECT_EQ(post_cell_proxy(base(), "t", "/diag", {}, "diagnostics").error().header_code, "cell_busy");

  // The name is percent-encoded as one path segment; with the apostrophe or the space encoded
  // differently this route would not match.
  server.set_default("PUT", "/fleet/agents/Ana%27s%20Mac/placement", ScriptedResponse::json(200, R"({"ok":true})"));
  auto changed = set_agent_placement(base(), "t", "Ana's Mac", {{"kind", "parked"}});
  ASSERT_TRUE(changed) << changed.error().detail;
  EXPECT_EQ(server.requests().back().method, "PUT");

  server.set_default("GET", "/v1/cells/proxy/me/agents", ScriptedResponse::json(200, R"({"agents":[
    {"name":"nova","purpose":"human"},{"name":"Nova","purpose":"agent"},{"name":"Ada","purpose":"computer","ai_chosen":false}]})"));
  // "nova" and "Nova" both match "NOVA" without regard to case, so the result is empty and not the
  // first of the two.
  EXPECT_EQ(list_cell_agents(base(), "t", "NOVA").value(), std::nullopt);
  auto purpose = list_cell_agents(base(), "t", "ada");
  ASSERT_TRUE(purpose && *purpose);
  EXPECT_EQ(agent_purpose_view(*purpose), R"({"purpose":"computer","aiChosen":false})");
  EXPECT_EQ(agent_purpose_view(std::nullopt), "null");
}

TEST(AgentTextTest, SlugsSegmentsAndIdentifiers) {
  // Each run of other characters becomes one hyphen: the space and "#" before the 2 give a single
  // one.
  EXPECT_EQ(name_slug("Ana's Mac #2"), "ana-s-mac-2");
  // Leading digits are cut, so "2nd" turns into "nd"; when nothing is left, as with "12345", the
  // slug is "computer".
  EXPECT_EQ(name_slug("2nd agent"), "nd-agent");
  EXPECT_EQ(name_slug("12345"), "computer");
  EXPECT_EQ(name_slug("---"), "computer");
  EXPECT_EQ(name_slug(std::string(60, 'a')), std::string(40, 'a'));
  // The non-ASCII letter and the space after it together make one hyphen.
  EXPECT_EQ(name_slug("Zo\u00eb Bot"), "zo-bot");
  EXPECT_EQ(agent_identifier_from_json({{"agent_id", " a1 "}}), "a1");
  // A numeric agent_id blocks the fallback, although agent.name could be read.
  EXPECT_EQ(agent_identifier_from_json({{"agent_id", 5}, {"agent", {{"name", "x"}}}}), std::nullopt);
  EXPECT_EQ(agent_identifier_from_json({{"agent", {{"name", "x"}}}}), "x");
  EXPECT_EQ(trim_optional_string(std::string("  ")), "");
  EXPECT_EQ(trim_optional_string(std::nullopt), std::nullopt);
}

TEST(AgentTextTest, AvailabilityWords) {
  struct Case {
    std::string agent;
    std::optional<std::string> state;
  };
  // The rows pin which sign wins when several are present. Blocked funding overrides "working" but
  // not "parked", which stays "resting". Checkpointing reads as "saving" when the desired kind is
  // parked and as "moving" when it is host. An empty ai_model object gives "model", while a null
  // one counts as missing and gives "setting_up".
  const Case cases[] = {
      {R"({"name":"a","lifecycle":{"phase":"working","readiness":{"ai_funding":"blocked"}}})", "out_of_credit"},
      {R"({"name":"a","lifecycle":{"phase":"degraded","evidence":{"runtime_admission_reason_codes":["runtime_auth_ready_failed"]}}})",
       "ai_not_connected"},
      {R"({"name":"a","lifecycle":{"phase":"failed"}})", "cannot_answer"},
      {R"({"name":"a","lifecycle":{"phase":"starting"}})", std::nullopt},
      {R"({"name":"a","lifecycle":{"phase":"checkpointing","placement":{"desired_kind":"parked","removing":false}}})", "saving"},
      {R"({"name":"a","lifecycle":{"phase":"checkpointing","placement":{"desired_kind":"host"}}})", "moving"},
      {R"({"name":"a","lifecycle":{"phase":"parked","readiness":{"ai_funding":"blocked"}}})", "resting"},
      {R"({"name":"a","lifecycle":{"phase":"restoring","placement":{"transition":{"kind":"move","stuck":true}}}})", "taking_longer"},
      {R"({"name":"a","lifecycle":{"phase":"restoring","placement":{"transition":{"kind":"recovery"}}}})", "restarting"},
      {R"({"name":"a","lifecycle":{"phase":"working","placement":{"transition":{"kind":"runtime_update"}}}})", "working"},
      {R"({"name":"a","lifecycle":{"phase":"provisioning","readiness":{"ai_allowance":"workspace_daily"}}})", "workspace_allowance"},
      {R"({"name":"a","lifecycle":{"phase":"provisioning","readiness":{"ai_allowance":"x"}}})", "allowance"},
      {R"({"name":"a","lifecycle":{"phase":"provisioning","readiness":{"ai_model":{"state":"starting"}}}})", "model_starting"},
      {R"({"name":"a","lifecycle":{"phase":"provisioning","readiness":{"ai_model":{}}}})", "model"},
      {R"({"name":"a","lifecycle":{"phase":"provisioning","readiness":{"ai_model":null}}})", "setting_up"},
      {R"({"name":"a","lifecycle":{"phase":"transport_ready"}})", "active"},
      {R"({"name":"","lifecycle":{"phase":"working"}})", std::nullopt},
      {R"({"name":"a"})", std::nullopt},
  };
  std::vector<AgentAvailability> all;
  for (const auto& c : cases) {
    auto availability = agent_availability(nlohmann::json::parse(c.agent));
    EXPECT_EQ(availability ? std::optional<std::string>(availability->state) : std::nullopt, c.state) << c.agent;
    // Rows without a state are left out, so all[0] used below is the result of the first row.
    if (availability) all.push_back(*availability);
  }
  EXPECT_EQ(agents_availability_view({}), "[]");
  EXPECT_EQ(agents_availability_view({all[0]}), R"([{"name":"a","state":"out_of_credit"}])");
  EXPECT_TRUE(holds_runtime_auth_failure(nlohmann::json::parse(R"(["x",3,"runtime_auth_ready_failed"])")));
  // A code inside an object does not count; the strings of the array itself are compared.
  EXPECT_FALSE(holds_runtime_auth_failure(nlohmann::json::parse(R"([{"code":"runtime_auth_ready_failed"}])")));
  EXPECT_EQ(update_waiting_event(""), R"({"agent":""})");
  EXPECT_EQ(refusal_view(TakeTurnsRefusal{}), R"({"mustMove":0,"agents":[]})");
  EXPECT_EQ(take_turns_view(std::nullopt), "null");
}

}  // namespace
}  // namespace quelby::clients
