/*
 * Drives the four commands against a scripted daemon and coordinator from the shared fixture, then
 * checks the answer text, the addresses handed to the opener and the exact daemon requests. The
 * pause is replaced by a counter that can also make a screen appear, so the viewer's wait is
 * tested without real delay. The removal tests start from a set of answers that confirms a
 * leftover and spoil one of them at a time.
 */
#include "host/computers/agent_computer_actions.hpp"

#include "host/computers/computers_fixture_for_tests.hpp"

namespace quelby::computers::test {
namespace {

using nlohmann::json;

class ActionsTest : public ComputersTest {
 protected:
  // The enrolled host id is left unset, so the default lookup is used for it. The functions
  // capture the fixture and must not outlive the test.
  ActionSources sources() {
    ActionSources s;
    s.base_url = [this] { return coordinator.base_url(); };
    s.pause = [this](std::chrono::milliseconds wait) {
      waited += wait;
      // The screen appears after the tenth list of the wait.
      if (++rounds == screen_after) set_vms(json::array({daemon_vm("k2k-golden", nullptr, "vnc://127.0.0.1:5901")}));
    };
    return s;
  }
  std::chrono::milliseconds waited{0};
  int rounds = 0;
  // The round counter is raised before it is compared and so starts at 1; -1 is never met and the
  // screen stays absent unless a test sets a round.
  int screen_after = -1;

  // Sets up every answer a removal needs: pc1 is a leftover of "old", the account holds the given
  // agents (none by default), and the host's own agent is "mine", which differs from "old". Tests
  // override one answer afterwards to provoke one refusal.
  void serve_leftover(json agents = json::array()) {
    coordinator.set_default("GET", "/me/hosts/host_1/agents",
                            ScriptedResponse::json(200, json{{"host_id", "host_1"},
                                                             {"vms", json::array({{{"vm_name", "pc1"},
                                                                                   {"verdict", "leftover"},
                                                                                   {"agent_name", "old"}}})},
                                                             {"agents", json::array()}}
                                                            .dump()));
    coordinator.set_default("GET", "/me/agents", ScriptedResponse::json(200, json{{"agents", agents}}.dump()));
    coordinator.set_default("GET", "/fleet/hosts/host_1",
                            ScriptedResponse::json(200, R"({"id":"host_1","host_native_agent":"mine"})"));
  }
  // Matches on the end of the path, so a delete of any computer is noticed, not just one of pc1.
  bool delete_sent() const {
    for (const auto& path : daemon_paths())
      if (path.ends_with("/delete")) return true;
    return false;
  }
};

TEST_F(ActionsTest, AdoptAndRebindSendOneRequestWithTheNameEncoded) {
  answer("POST /vms/a%2Fb%3Fc/adopt", 200, "{}");
  EXPECT_EQ(*vm_adopt("a/b?c"), "null");
  // A status other than 200 must come back as an error naming both the operation and the status.
  answer("POST /vms/pc1/rebind-vnc", 409, R"({"error":"busy"})");
  auto failed = vm_rebind_vnc("pc1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("rebind-vnc pc1"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("409"), std::string::npos) << failed.error();
  // Even the dots are encoded; a plain ".." could be read as a step up in the path.
  answer("POST /vms/%2E%2E/adopt", 200, "{}");
  EXPECT_EQ(*vm_adopt(".."), "null");
  EXPECT_EQ(vm_adopt("").error(), "the agent computer's name is empty");
  // Four calls leave three requests: the empty name is refused before the daemon is reached.
  EXPECT_EQ(daemon_paths(), (std::vector<std::string>{"POST /vms/a%2Fb%3Fc/adopt", "POST /vms/pc1/rebind-vnc",
                                                      "POST /vms/%2E%2E/adopt"}));
}

TEST_F(ActionsTest, OpenViewerOpensAPresentScreenAtOnce) {
  set_vms(json::array({daemon_vm("pc1", "helper", "vnc://127.0.0.1:5900")}));
  EXPECT_EQ(*vm_open_viewer(app, "pc1", sources()), "null");
  EXPECT_EQ(app.opened(), std::vector<std::string>{"vnc://127.0.0.1:5900"});
  // A usable address ends the command after one list, with no golden status asked and no rebind.
  EXPECT_EQ(daemon_paths(), std::vector<std::string>{"GET /vms"});
}

TEST_F(ActionsTest, OpenViewerNeverOpensAnAddressOfAnotherScheme) {
  set_vms(json::array({daemon_vm("pc1", "helper", "file:///etc/passwd")}));
  // The refused address counts as no screen, so the command goes on to the golden status, and
  // "building" is not a guided phase.
  answer("GET /golden/status", 200, R"({"phase":"building","golden_name":"k2k-golden"})");
  auto failed = vm_open_viewer(app, "pc1", sources());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("screen isn\u2019t available yet"), std::string::npos) << failed.error();
  EXPECT_TRUE(app.opened().empty());
}

TEST_F(ActionsTest, OpenViewerRefusesOutsideTheGuidedSetup) {
  set_vms(json::array({daemon_vm("k2k-golden")}));
  // The first status has the right name in the wrong phase; the second has a guided phase but a
  // name differing in case, which must not match.
  for (const char* status : {R"({"phase":"building","golden_name":"k2k-golden"})",
                             R"({"phase":"awaiting_tcc","golden_name":"K2K-golden"})"}) {
    answer("GET /golden/status", 200, status);
    auto failed = vm_open_viewer(app, "k2k-golden", sources());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Wait for the computer to finish starting"), std::string::npos);
  }
  // A refusal has to come before the rebind, so none may show up among the requests.
  for (const auto& path : daemon_paths()) EXPECT_FALSE(path.ends_with("rebind-vnc")) << path;
}

TEST_F(ActionsTest, OpenViewerWaitsForTheGoldenScreenAfterOneRebind) {
  set_vms(json::array({daemon_vm("k2k-golden")}));
  answer("GET /golden/status", 200, R"({"phase":"awaiting_tcc","golden_name":"k2k-golden"})");
  answer("POST /vms/k2k-golden/rebind-vnc", 200, "{}");
  screen_after = 10;
  EXPECT_EQ(*vm_open_viewer(app, "k2k-golden", sources()), "null");
  // The screen is set during the tenth pause, and the list of that same round finds it: 10 x 250
  // ms.
  EXPECT_EQ(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(app.opened(), std::vector<std::string>{"vnc://127.0.0.1:5901"});
  auto paths = daemon_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /vms/k2k-golden/rebind-vnc"), 1);
  // One list before the rebind plus one in each of the ten rounds.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "GET /vms"), 11);
}

TEST_F(ActionsTest, OpenViewerGivesUpAfterSixtyRounds) {
  set_vms(json::array({daemon_vm("k2k-golden")}));
  answer("GET /golden/status", 200, R"({"phase":"guided_setup","golden_name":"k2k-golden"})");
  answer("POST /vms/k2k-golden/rebind-vnc", 200, "{}");
  auto failed = vm_open_viewer(app, "k2k-golden", sources());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Choose Watch again"), std::string::npos);
  // With no round set for the screen to appear, the loop runs to its limit.
  EXPECT_EQ(rounds, 60);
}

TEST_F(ActionsTest, DeleteLocalRefusalsNeverSendADelete) {
  // Signed out: nothing is asked.
  auto signed_out = vm_delete_local("pc1", sources());
  EXPECT_EQ(signed_out.error(), "Sign in to remove leftover computers.");
  EXPECT_TRUE(daemon->requests().empty());

  // From here on the session and the list are good, so each refusal below comes from the one
  // answer just changed.
  sign_in();
  set_vms(json::array({daemon_vm("pc1", "old"), daemon_vm("k2k-golden", "old")}));
  EXPECT_EQ(vm_delete_local("pc9", sources()).error(), "pc9 is no longer on this computer.");

  const std::string unconfirmed =
      "Quelby couldn\u2019t confirm that this computer\u2019s Agent was deleted, so the computer was kept.";
  // No report.
  coordinator.set_default("GET", "/me/hosts/host_1/agents", ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(vm_delete_local("pc1", sources()).error(), unconfirmed);
  // The agent still exists in the account.
  serve_leftover(json::array({{{"name", "OLD"}, {"url", "u"}}}));
  // The report still calls pc1 a leftover, yet the account's "OLD" protects the computer of "old":
  // the name match must ignore case.
  EXPECT_EQ(vm_delete_local("pc1", sources()).error(), unconfirmed);
  // The golden image computer.
  EXPECT_EQ(vm_delete_local("k2k-golden", sources()).error(), unconfirmed);
  // The host's own host-native agent.
  serve_leftover();
  coordinator.set_default("GET", "/fleet/hosts/host_1",
                          ScriptedResponse::json(200, R"({"id":"host_1","host_native_agent":"Old"})"));
  EXPECT_EQ(vm_delete_local("pc1", sources()).error(), unconfirmed);
  // No host detail.
  coordinator.set_default("GET", "/fleet/hosts/host_1", ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(vm_delete_local("pc1", sources()).error(), unconfirmed);
  // Checked once at the end, this covers every refusal above.
  EXPECT_FALSE(delete_sent());
}

TEST_F(ActionsTest, DeleteLocalRemovesAConfirmedLeftover) {
  sign_in();
  set_vms(json::array({daemon_vm("pc1", "old")}));
  serve_leftover();
  // Here all the checks pass and the daemon itself refuses, so its status must reach the caller
  // instead of the unconfirmed text.
  answer("POST /vms/pc1/delete", 409, R"({"error":"running"})");
  auto refused = vm_delete_local("pc1", sources());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("delete pc1"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("409"), std::string::npos) << refused.error();
  answer("POST /vms/pc1/delete", 200, "{}");
  EXPECT_EQ(*vm_delete_local("pc1", sources()), "null");
}

}  // namespace
}  // namespace quelby::computers::test
