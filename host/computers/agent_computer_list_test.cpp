/*
 * Drives list_vms against the fixture's scripted daemon and local coordinator, then checks the
 * answered JSON, the number of coordinator requests and the notices the app recorded. A test
 * scripts the daemon's computers and the coordinator's two answers, moves the manual clock by hand
 * and lists again. The caches and the poll state live as long as the process: the fixture clears
 * them before each test, and a test that needs a second cold start clears them itself. Without
 * sign_in the coordinator is not asked at all.
 */
#include "host/computers/agent_computer_list.hpp"

#include "host/computers/computers_fixture_for_tests.hpp"

namespace quelby::computers::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Both paths serve twice: to script the coordinator's answer and, compared whole, to count the
// requests that reached it. The host_1 in the report path has to match the id the fixture's daemon
// gives on GET /info.
constexpr const char* agents_path = "/me/agents";
constexpr const char* report_path = "/me/hosts/host_1/agents";

class ListTest : public ComputersTest {
 protected:
  // A failed answer is recorded without ending the test and comes back as a null JSON value. Its
  // size is 0, so a caller's ASSERT_EQ on the size stops there.
  json list() {
    auto answer = list_vms(app, list_sources());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(*answer) : json();
  }
  void serve_agents(json agents) {
    coordinator.set_default("GET", agents_path, ScriptedResponse::json(200, json{{"agents", agents}}.dump()));
  }
  void serve_report(json vms, json agents) {
    coordinator.set_default(
        "GET", report_path,
        ScriptedResponse::json(200, json{{"host_id", "host_1"}, {"vms", vms}, {"agents", agents}}.dump()));
  }
  // Payloads are JSON text, so an expected value carries its own quotes, as in "\"signed_out\"".
  std::vector<std::string> stop_events() const {
    std::vector<std::string> out;
    for (const auto& event : app.events())
      if (event.name == "host-poll://stopped") out.push_back(event.payload);
    return out;
  }
};

TEST_F(ListTest, SignedOutAnswersTheDaemonsListWithTheGoldenRoleAndSeventeenKeys) {
  // Both records leave the daemon with role "agent", so the "template" expected below can only
  // come from the list, which knows the golden computer by its name.
  set_vms(json::array({daemon_vm("k2k-golden"), daemon_vm("pc1", "helper")}));
  json answer = list();
  ASSERT_EQ(answer.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = answer[0].begin(); it != answer[0].end(); ++it) keys.push_back(it.key());
  // nlohmann's plain json sorts keys; compare the raw text for the order instead.
  std::string raw = *list_vms(app, list_sources());
  // The 13 keys of daemon_vm followed by the four the list adds: orphaned, verdict,
  // assigned_to_you and assigned_people, 17 in all.
  std::vector<std::string> order = {"name", "vm_state", "agent_name", "agent_display_name", "guest_profile",
                                    "vnc_url", "error", "assigned_agent_name", "setup_failure", "activity",
                                    "managed", "owner_host_id", "role", "orphaned", "verdict", "assigned_to_you",
                                    "assigned_people"};
  std::size_t at = 0;
  for (const auto& key : order) {
    // With its quotes and colon the pattern matches whole keys only: "agent_name" is not found
    // inside "assigned_agent_name".
    auto found = raw.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_EQ(answer[0]["role"], "template");
  EXPECT_EQ(answer[1]["role"], "agent");
  // These four depend on the coordinator's answers, so a signed-out list has them as null rather
  // than false or empty.
  for (const char* key : {"orphaned", "verdict", "assigned_to_you", "assigned_people"}) EXPECT_TRUE(answer[1][key].is_null());
  EXPECT_EQ(coordinator.request_count(), 0u);
}

TEST_F(ListTest, DisplayNamesPlacementsOrphansAndMasking) {
  sign_in();
  set_vms(json::array({daemon_vm("pc1", "helper"), daemon_vm("pc2", "gone"), daemon_vm("f1"), daemon_vm("f2"),
                       daemon_vm("f3")}));
  // The name differs in case from the daemon's "helper" and the display name has blanks around it;
  // the answer must still show plain "Ada".
  serve_agents(json::array({{{"name", "Helper"}, {"url", "u"}, {"display_name", "  Ada  "}, {"version", "1"},
                             {"online", true}}}));
  list();  // first sight of the computers
  clock += seconds(40);
  serve_report(json::array({{{"vm_name", "pc1"}, {"verdict", "placed"}, {"agent_name", "helper"}},
                            {{"vm_name", "pc2"}, {"verdict", "leftover"}, {"agent_name", "gone"}},
                            {{"vm_name", "f1"}, {"verdict", "foreign"}, {"agent_name", nullptr}},
                            {{"vm_name", "f2"}, {"verdict", "foreign"}, {"agent_name", nullptr}},
                            {{"vm_name", "f3"}, {"verdict", "foreign"}, {"agent_name", nullptr}}}),
               json::array({{{"name", "helper"}, {"display_name", "Ada"}, {"host_native", false},
                             {"assigned_to_you", true}, {"assigned_people", json::array({{{"name", "sam"}}})}}}));
  // The first list ran before the report was scripted. Dropping what it left makes the next list
  // ask the coordinator again.
  clients::reset_poll_state();
  reset_host_agents_cache();
  json answer = list();
  ASSERT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer[0]["agent_display_name"], "Ada");
  EXPECT_EQ(answer[0]["verdict"], "placed");
  EXPECT_EQ(answer[0]["assigned_to_you"], true);
  EXPECT_EQ(answer[0]["assigned_people"], json::array({{{"name", "sam"}}}));
  EXPECT_EQ(answer[1]["verdict"], "leftover");
  EXPECT_EQ(answer[1]["orphaned"], true);
  // "gone" is in neither agent list, so there is no display name to show.
  EXPECT_TRUE(answer[1]["agent_display_name"].is_null());
  // Computers with the verdict "foreign" lose their real name and agent. They are numbered from 1
  // in list order: f1 at index 2 becomes other-workspace-1, f3 at index 4 other-workspace-3.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answer[2 + i]["name"], "other-workspace-" + std::to_string(i + 1));
    EXPECT_TRUE(answer[2 + i]["agent_name"].is_null());
  }
}

TEST_F(ListTest, CachesAskTheCoordinatorOnlyWhenTheyDoNotCoverTheList) {
  sign_in();
  set_vms(json::array({daemon_vm("pc1", "helper")}));
  serve_agents(json::array({{{"name", "helper"}, {"url", "u"}, {"display_name", "H"}, {"online", true}}}));
  serve_report(json::array({{{"vm_name", "pc1"}, {"verdict", "placed"}, {"agent_name", "helper"}}}), json::array());
  // The expected counts are totals since the start of the test, not requests per step, so an
  // unchanged number means that no request was sent.
  auto expect_asked = [this](std::size_t agents, std::size_t reports, const char* when) {
    list();
    EXPECT_EQ(coordinator_count(agents_path), agents) << when;
    EXPECT_EQ(coordinator_count(report_path), reports) << when;
  };
  expect_asked(1, 1, "first call");
  clock += seconds(3);
  expect_asked(1, 1, "3 s later");
  // 3 s and 7 s make 10 s since the fetch. The age alone brings no new request while the answers
  // cover every listed computer and agent.
  clock += seconds(7);
  expect_asked(1, 1, "10 s later, the caches cover the list");
  // A new agent name and a computer first listed after the report: both are asked again.
  set_vms(json::array({daemon_vm("pc1", "helper"), daemon_vm("pc2", "newcomer")}));
  // The scripted answers still know only helper and pc1, so both are fetched a second time and
  // still lack the new entries.
  expect_asked(2, 2, "a new computer");
  // The newcomer is among the agents cache's missing names now; the report is fresh for 5 s only,
  // and pc2 was not 60 s old at its fetch.
  clock += seconds(10);
  expect_asked(2, 3, "10 s after the second fetch");
}

TEST_F(ListTest, SignedOutAnswerStopsPollingAndIsNoticedOnce) {
  sign_in();
  set_vms(json::array({daemon_vm("pc1", "helper")}));
  coordinator.set_default("GET", agents_path, ScriptedResponse::json(401, "{}"));
  coordinator.set_default("GET", report_path, ScriptedResponse::json(401, "{}"));
  list();
  // Both paths answer 401, yet a single notice is expected for the session.
  EXPECT_EQ(stop_events(), std::vector<std::string>{"\"signed_out\""});
  // A minute on, neither a second request for the agents nor a second notice may follow.
  clock += seconds(60);
  list();
  EXPECT_EQ(coordinator_count(agents_path), 1u);
  EXPECT_EQ(stop_events().size(), 1u);
}

TEST_F(ListTest, GoneHostIsNoticedOnceAndNotAskedAgain) {
  // SetUp runs once for the whole test, so the second status needs the caches, the poll state and
  // the recorded requests cleared here.
  for (int status : {404, 410}) {
    clients::reset_poll_state();
    reset_host_agents_cache();
    coordinator.clear_requests();
    // Recorded events are not cleared between the rounds, so each round counts from here: one more
    // for 404, then one more for 410.
    std::size_t before = stop_events().size();
    sign_in();
    set_vms(json::array({daemon_vm("pc1")}));
    serve_agents(json::array());
    coordinator.set_default("GET", report_path, ScriptedResponse::json(status, "{}"));
    list();
    clock += seconds(60);
    list();
    EXPECT_EQ(coordinator_count(report_path), 1u) << status;
    auto events = stop_events();
    ASSERT_EQ(events.size(), before + 1) << status;
    EXPECT_EQ(events.back(), "\"host_gone\"");
  }
}

TEST_F(ListTest, DaemonFailureStillDeliversThePendingNotice) {
  sign_in();
  set_vms(json::array({daemon_vm("pc1")}));
  coordinator.set_default("GET", agents_path, ScriptedResponse::json(401, "{}"));
  // Another poller noticed the signed-out session; the daemon then fails.
  clients::record_agents_poll_outcome(clients::session_digest(coordinator.base_url(), "tok"),
                                      clients::PollOutcome::signed_out);
  // Replaces the answer set_vms stored, as both use the route "GET /vms".
  answer("GET /vms", 500, "{}");
  // Called directly because list() would report the expected failure as a test failure.
  auto failed = list_vms(app, list_sources());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "daemon /vms returned 500");
  EXPECT_EQ(stop_events(), std::vector<std::string>{"\"signed_out\""});
}

}  // namespace
}  // namespace quelby::computers::test
