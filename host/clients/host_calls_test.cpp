/*
 * Checks the coordinator calls against a local HTTP server with scripted answers, and the readers
 * against literal JSON. Answers enqueued for one path are used up in order, so the sequence of
 * calls in a test must follow the sequence of its enqueue lines. The tests compare whole error
 * texts, because callers tell failures apart by them.
 */
#include "host/clients/host_calls.hpp"

#include <gtest/gtest.h>

#include "host/clients/agent_calls.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/clients/views.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::clients {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ScriptedResponse;

class CoordinatorCallsTest : public testing::MachineRootTest {
 protected:
  // The session cache, poll state and agents cache outlive a single test, so they are cleared
  // here; otherwise a token or answer from one test could decide the next.
  void SetUp() override {
    MachineRootTest::SetUp();
    reset_session_cache_for_testing();
    reset_poll_state();
    reset_agents_cache();
  }
  HttpServer server;
  std::string base() const { return server.base_url(); }
};

// Each path is asked twice with a different status, which shows which codes a call treats
// specially. An extra call in the middle would take the answer meant for a later one.
TEST_F(CoordinatorCallsTest, StatusMappingOfTheBearerCalls) {
  server.enqueue("GET", "/me", ScriptedResponse::json(401, "{}"));
  server.enqueue("GET", "/me", ScriptedResponse::json(500, "{}"));
  server.enqueue("GET", "/me/hosts", ScriptedResponse::json(401, "{}"));
  server.enqueue("GET", "/me/hosts", ScriptedResponse::json(403, R"({"detail":"no"})"));
  server.enqueue("GET", "/fleet/hosts/host_1", ScriptedResponse::json(404, "{}"));
  server.enqueue("GET", "/fleet/hosts/host_1", ScriptedResponse::json(401, "{}"));
  server.enqueue("GET", "/me/cell-hosting/eligibility", ScriptedResponse::json(401, "{}"));
  server.enqueue("GET", "/me/cell-hosting/eligibility", ScriptedResponse::json(200, R"({"eligible":true})"));
  EXPECT_EQ(get_me(base(), "t").error(), "session not accepted by the coordinator");
  EXPECT_EQ(get_me(base(), "t").error(), "/me returned 500 [host_error:server_error:500]");
  EXPECT_EQ(list_hosts(base(), "t").error(), "session expired \u2014 sign in again [host_error:signed_out]");
  // Only 401 means signed out for this call; a 403 keeps its number in the tag, and the "detail"
  // in the body does not reach the text.
  EXPECT_EQ(list_hosts(base(), "t").error(), "/me/hosts returned 403 [host_error:server_refused:403]");
  EXPECT_EQ(fetch_host_detail(base(), "t", "host_1").error(), "gone");
  // Host detail has no special case for 401, so the text comes from the general status mapping and
  // its tag carries the number, unlike the two signed-out texts around it.
  EXPECT_EQ(fetch_host_detail(base(), "t", "host_1").error(),
            "/fleet/hosts/host_1 returned 401 [host_error:signed_out:401]");
  EXPECT_EQ(cell_hosting_eligibility(base(), "t", "host 1&x").error(),
            "session expired \u2014 sign in again [host_error:signed_out]");
  auto eligibility = cell_hosting_eligibility(base(), "t", "host 1&x");
  ASSERT_TRUE(eligibility) << eligibility.error();
  auto requests = server.requests();
  // In the query a space becomes "+" and "&" becomes "%26", so the identifier cannot start a
  // second parameter.
  EXPECT_EQ(requests.back().target, "/me/cell-hosting/eligibility?host_id=host+1%26x");

  // A host identifier from outside never adds path steps.
  server.set_default("GET", "/fleet/hosts/..%2Fme", ScriptedResponse::json(200, "{}"));
  ASSERT_TRUE(fetch_host_detail(base(), "t", "../me"));

  // The address is taken while the server runs and used after it stops, so the connection fails
  // without any answer.
  HttpServer closed;
  std::string gone_base = closed.base_url();
  closed.stop();
  auto unreachable = get_me(gone_base, "t");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("reach coordinator: ")) << unreachable.error();
  EXPECT_TRUE(unreachable.error().ends_with("[host_error:network]")) << unreachable.error();
  // Status 200 with a broken body must end as a decoding error, not as an empty value.
  server.enqueue("GET", "/me", ScriptedResponse::json(200, "{not json"));
  auto undecodable = get_me(base(), "t");
  EXPECT_TRUE(undecodable.error().starts_with("error decoding response body")) << undecodable.error();
}

// Walks through the outcomes in order: no stored token gives nothing, a 500 still gives the token,
// and a 401 withholds it.
TEST_F(CoordinatorCallsTest, VerifiedSessionToken) {
  EXPECT_EQ(verified_session_token(base()), std::nullopt);
  ASSERT_TRUE(store_session_token(base(), "tok"));
  server.enqueue("GET", "/me", ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(verified_session_token(base()), "tok");
  server.enqueue("GET", "/me", ScriptedResponse::json(401, "{}"));
  EXPECT_EQ(verified_session_token(base()), std::nullopt);
  // Shows that the stored token itself was sent as the bearer in the last check.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok");
  EXPECT_FALSE(check_host_key(base(), "host_1", 3));
}

TEST_F(CoordinatorCallsTest, ReadsAccountHosts) {
  // A default rather than an enqueued answer, since list_hosts and list_account_hosts both ask for
  // it. The first element has no host_id, so two of the three remain.
  server.set_default("GET", "/me/hosts", ScriptedResponse::json(200, R"({"hosts":[
    {"sharing_scope":"me"},
    {"host_id":"h1","sharing_scope":"everyone","can_change_sharing":true,"ownership":"person",
     "take_turns_state":"ON"},
    {"host_id":"h2","sharing_scope":"workspace","can_change_sharing":true,"take_turns_state":"paused",
     "take_turns_available":true,"take_turns_unavailable_reason":"   ","free_places":1025,"running_places":3.5,
     "placed_agents":1024}]})"));
  auto hosts = list_hosts(base(), "t");
  ASSERT_TRUE(hosts) << hosts.error();
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].sharing_scope, std::nullopt);
  // The answer said true, but its scope "everyone" is not recognised, so the permission falls away
  // with it.
  EXPECT_FALSE((*hosts)[0].can_change_sharing);
  EXPECT_EQ((*hosts)[0].ownership, "person");
  // "ON" differs from "on" in case, which is enough to leave the whole take-turns record out.
  EXPECT_FALSE((*hosts)[0].take_turns);
  ASSERT_TRUE((*hosts)[1].take_turns);
  EXPECT_TRUE((*hosts)[1].can_change_sharing);
  // For h2, 1025 is over the limit and 3.5 is not a whole number, so both are null, while 1024 is
  // just allowed. The blank reason is null as well.
  EXPECT_EQ(take_turns_view((*hosts)[1].take_turns),
            R"({"state":"paused","available":true,"unavailableReason":null,"canChange":false,"waitingForHost":false,)"
            R"("freePlaces":null,"runningPlaces":null,"placedAgents":1024})");
  EXPECT_EQ(list_account_hosts(base(), "t").value(), (std::vector<std::string>{"h1", "h2"}));

  // A "hosts" of the wrong type and a missing one both give an empty list, not an error. These
  // enqueued answers go ahead of the default set above.
  for (std::string body : {R"({"hosts":{}})", "{}"}) {
    server.enqueue("GET", "/me/hosts", ScriptedResponse::json(200, body));
    EXPECT_TRUE(list_hosts(base(), "t").value().empty());
  }
  auto reason = read_account_host({{"host_id", "h"}, {"take_turns_state", "off"},
                                   {"take_turns_unavailable_reason", std::string(400, 'r')}});
  // 400 letters are cut to 300. The letters are ASCII, so the byte size equals the number of
  // characters.
  EXPECT_EQ(reason->take_turns->unavailable_reason->size(), 300u);
}

TEST(HostReadersTest, KeyStatusSummaryCapacityAndNetworkState) {
  EXPECT_EQ(host_key_status(403, ""), HostKeyAnswer::accepted);
  EXPECT_EQ(host_key_status(204, ""), HostKeyAnswer::accepted);
  EXPECT_EQ(host_key_status(401, R"({"detail":"invalid or missing credentials"})"), HostKeyAnswer::revoked);
  // A "detail" that is an object is not the expected sentence, so the 401 stays unknown.
  EXPECT_EQ(host_key_status(401, R"({"detail":{"message":"x"}})"), HostKeyAnswer::unknown);
  EXPECT_EQ(host_key_status(401, "nope"), HostKeyAnswer::unknown);
  EXPECT_EQ(host_key_status(500, ""), HostKeyAnswer::unknown);

  // The blank label falls back to "host_9" and " Nova " is trimmed. The first profile has the
  // number 1 for "qualified", so readiness rests on the second.
  auto summary = host_summary("host_9", nlohmann::json::parse(R"({"label":"  ","host_native_agent":" Nova ",
    "capabilities":{"guest_profiles":[{"guest_profile":"host-native","installed":true,"qualified":1},
                                      {"guest_profile":"host-native","installed":true,"qualified":true}]}})"));
  EXPECT_EQ(summary, (HostSummary{"host_9", "host_9", "Nova", true}));

  // With seats in use the capacity is 4 and the slot_capacity of 9 is ignored. Key "255" is not
  // counted, so one seat is taken and three are left, and memory lowers free to 2.
  auto capacity = host_capacity(nlohmann::json::parse(R"({"placement_uses_seats":true,"placement_capacity":4,
    "slot_capacity":9,"slots_taken":{"1":{},"255":{}},"memory_room":2})"));
  ASSERT_TRUE(capacity);
  EXPECT_EQ(host_capacity_view(capacity),
            R"({"capacity":4,"inUse":1,"free":2,"agents":1,"memoryShort":true,"turns":false})");
  EXPECT_FALSE(host_capacity(nlohmann::json::parse(R"({"slot_capacity":4})")));
  // -1 is stored as a signed number, so it gives no capacity at all instead of a huge unsigned
  // one.
  EXPECT_FALSE(host_capacity(nlohmann::json::parse(R"({"slot_capacity":-1,"slots_taken":{}})")));
  EXPECT_EQ(host_capacity_view(std::nullopt), "null");
  // Memory of -3.5 is clamped to 0, so free is 0 and memory is short although both seats are open.
  // The host-native agent makes one agent with no seat in use.
  auto turns = host_capacity(nlohmann::json::parse(R"({"placement_uses_seats":true,"placement_capacity":2,
    "slots_taken":{},"memory_room":-3.5,"take_turns_state":"on","take_turns_available":true,"host_native_agent":"A"})"));
  EXPECT_EQ(*turns, (HostCapacity{2, 0, 0, 1, true, true}));

  EXPECT_EQ(parse_private_network_state(nlohmann::json::parse(R"({"state":"Ready"})")).state, "unknown");
  // An empty backend survives as "", while the default record below prints null for it.
  auto network = parse_private_network_state(nlohmann::json::parse(R"({"state":"ready","backend":"","retry_after_s":5})"));
  EXPECT_EQ(private_network_state_view(network), R"({"backend":"","state":"ready","retryAfterS":5})");
  EXPECT_EQ(private_network_state_view(PrivateNetworkState{}), R"({"backend":null,"state":"unknown","retryAfterS":null})");
}

}  // namespace
}  // namespace quelby::clients
