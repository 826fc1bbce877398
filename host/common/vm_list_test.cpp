/*
 * Checks the listing steps on small hand-made rows, calling each function directly and comparing
 * the fields it wrote or left alone. The merge tests share a fixture whose report places one
 * computer, and each changes only the part it is about. Times are fixed offsets from the clock's
 * epoch, so the order of sighting and report does not depend on when the tests run.
 */
#include "host/common/vm_list.hpp"

#include <gtest/gtest.h>

#include "host/foundation/messages.hpp"
#include "testing/shown_language.hpp"

namespace quelby::common {
namespace {
using namespace std::chrono_literals;

// Fields not set here keep the record's defaults, and the orphan tests rely on those defaults
// passing the managed and Agent-role conditions.
records::Vm vm(std::string name, std::optional<std::string> agent = std::nullopt) {
  records::Vm v;
  v.name = std::move(name);
  v.agent_name = std::move(agent);
  return v;
}

// The table is process-wide and outlasts this test, leaving "a" and "b" in it; another test in the
// same process that reuses these names would get these old times.
TEST(VmFirstSeen, ForgetsComputersThatDisappear) {
  WallTime t0{}, t1 = t0 + 10s, t2 = t0 + 20s;
  auto table = track_vm_first_seen({vm("a"), vm("b")}, t0);
  EXPECT_EQ(table.at("a"), t0);
  table = track_vm_first_seen({vm("a")}, t1);
  EXPECT_EQ(table.at("a"), t0);
  EXPECT_FALSE(table.contains("b"));
  // "b" was forgotten at t1, so it returns with t2 rather than t0, while "a" was listed
  // throughout.
  table = track_vm_first_seen({vm("a"), vm("b")}, t2);
  EXPECT_EQ(table.at("b"), t2);
}

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The report's Agent key below is lower-case because the merge looks it up by the lower-cased
    // name.
    report.computers["pc1"] = {"placed", "helper"};
    report.agents["helper"] = {"helper", "Helper Bot", true, nlohmann::json{{"everyone", true}}};
  }
  HostAgentsReport report;
  WallTime report_time = WallTime{} + 100s;
  // Seen at 50s, before the report at 100s, so by default the merge accepts the computer.
  FirstSeenTable seen{{"pc1", WallTime{} + 50s}};
};

TEST_F(MergeTest, PlacedComputersTakeTheReportsAgent) {
  std::vector<records::Vm> vms{vm("pc1")};
  // The row starts without an Agent, so it first takes "helper" from the report and then that
  // Agent's details.
  merge_vm_assignments(vms, report, report_time, seen, std::vector<AccountAgent>{{"helper", std::nullopt}});
  EXPECT_EQ(vms[0].verdict, "placed");
  EXPECT_EQ(vms[0].agent_name, "helper");
  EXPECT_EQ(vms[0].agent_display_name, "Helper Bot");
  EXPECT_EQ(vms[0].assigned_to_you, true);
  EXPECT_EQ(vms[0].assigned_people, (nlohmann::json{{"everyone", true}}));
  EXPECT_EQ(vms[0].orphaned, false);
}

TEST_F(MergeTest, CaseOnlyDifferencesMergeOtherAgentsDoNot) {
  // Both rows find the same report entry; only their own Agent names differ, so the second row's
  // missing verdict comes from the name conflict.
  std::vector<records::Vm> vms{vm("pc1", "HELPER"), vm("pc1", "someone-else")};
  merge_vm_assignments(vms, report, report_time, seen, std::nullopt);
  EXPECT_EQ(vms[0].verdict, "placed");
  EXPECT_EQ(vms[0].agent_display_name, "Helper Bot");
  EXPECT_FALSE(vms[1].verdict);
}

TEST_F(MergeTest, ComputersSeenAfterTheReportAreLeftAlone) {
  // One second later than the report, which is enough to skip the row and keep the display name it
  // came with.
  seen["pc1"] = report_time + 1s;
  std::vector<records::Vm> vms{vm("pc1")};
  vms[0].agent_display_name = "From daemon";
  merge_vm_assignments(vms, report, report_time, seen, std::nullopt);
  EXPECT_FALSE(vms[0].verdict);
  EXPECT_FALSE(vms[0].agent_name);
  EXPECT_EQ(vms[0].agent_display_name, "From daemon");
}

TEST_F(MergeTest, PlacedWithoutAnAgentSetsOnlyTheVerdict) {
  report.computers["pc1"] = {"placed", std::nullopt};
  std::vector<records::Vm> vms{vm("pc1")};
  // The account does not know the Agent here, yet the row is no orphan: that also takes the
  // "leftover" state.
  merge_vm_assignments(vms, report, report_time, seen, std::vector<AccountAgent>{{"x", std::nullopt}});
  EXPECT_EQ(vms[0].verdict, "placed");
  EXPECT_FALSE(vms[0].agent_name);
  EXPECT_FALSE(vms[0].agent_display_name);
  EXPECT_EQ(vms[0].orphaned, false);
}

TEST_F(MergeTest, LeftoversUnknownToTheAccountAreOrphans) {
  report.computers["pc1"] = {"leftover", "gone"};
  std::vector<records::Vm> vms{vm("pc1")};
  // Neither the row, which has no Agent name, nor the report's "gone" matches the account's only
  // Agent.
  merge_vm_assignments(vms, report, report_time, seen, std::vector<AccountAgent>{{"helper", std::nullopt}});
  EXPECT_EQ(vms[0].orphaned, true);
  // Rows are rebuilt before each merge so that no result carries over from the one before.
  vms = {vm("pc1")};
  // The match comes from the report's name, compared without regard to case.
  merge_vm_assignments(vms, report, report_time, seen, std::vector<AccountAgent>{{"GONE", std::nullopt}});
  EXPECT_EQ(vms[0].orphaned, false);
  vms = {vm("pc1")};
  // This profile skips the orphan decision, although the missing account list would otherwise make
  // the leftover an orphan, as the last case shows.
  vms[0].guest_profile = "host-native";
  merge_vm_assignments(vms, report, report_time, seen, std::nullopt);
  EXPECT_FALSE(vms[0].orphaned);
  vms = {vm("pc1")};
  merge_vm_assignments(vms, report, report_time, seen, std::nullopt);
  EXPECT_EQ(vms[0].orphaned, true);
}

TEST(VmDisplayNames, FromTheAccountsAgents) {
  std::vector<records::Vm> vms{vm("a", "Helper"), vm("b"), vm("c", "unknown"), vm("d")};
  // With no agent_name on this row, the lookup falls back to the assigned name.
  vms[1].assigned_agent_name = "blank";
  vms[2].agent_display_name = "stale";
  vms[3].agent_display_name = "stale too";
  // The first display name is trimmed. The second is blank once trimmed, so the Agent's name is
  // shown in the account's spelling, "BLANK", not the row's "blank".
  fill_vms_from_list(vms, {{"helper", "  Helper Bot \n"}, {"BLANK", "   "}});
  EXPECT_EQ(vms[0].agent_display_name, "Helper Bot");
  EXPECT_EQ(vms[1].agent_display_name, "BLANK");
  // An Agent the account lacks and a row with no Agent both lose their old display name.
  EXPECT_FALSE(vms[2].agent_display_name);
  EXPECT_FALSE(vms[3].agent_display_name);
}

TEST(VmMasking, ForeignComputersAreNumberedAndStripped) {
  std::vector<records::Vm> vms{vm("x1", "secret"), vm("mine"), vm("x2"), vm("x3")};
  // Row 1 has no verdict, so it must keep its name and use up no number: rows 0, 2 and 3 become 1,
  // 2 and 3.
  for (int i : {0, 2, 3}) vms[i].verdict = "foreign";
  // Trimmed and lower-cased this is "idle", so the masked row shows no activity at all.
  vms[0].activity = "  IDLE ";
  vms[0].vnc_url = "vnc://10.0.0.1";
  vms[0].vm_state = "running";
  vms[2].activity = "compiling";
  vms[3].owner_host_id = "host_other";
  mask_foreign_vms(vms);
  EXPECT_EQ(vms[0].name, "other-workspace-1");
  EXPECT_FALSE(vms[0].activity);
  EXPECT_FALSE(vms[0].agent_name);
  EXPECT_FALSE(vms[0].vnc_url);
  EXPECT_EQ(vms[0].vm_state, "running");
  EXPECT_EQ(vms[1].name, "mine");
  EXPECT_EQ(vms[2].name, "other-workspace-2");
  EXPECT_EQ(vms[2].activity, "working");
  EXPECT_EQ(vms[3].name, "other-workspace-3");
  EXPECT_FALSE(vms[3].owner_host_id);
  EXPECT_EQ(vms[3].verdict, "foreign");
}

TEST(SmallListHelpers, NamesMessagesAndModels) {
  EXPECT_EQ(strip_local_suffix("studio.local"), "studio");
  EXPECT_EQ(strip_local_suffix(".local"), "");
  EXPECT_EQ(strip_local_suffix("studio.LOCAL"), "studio.LOCAL");
  // The name depends on the machine running the test, so only its presence is checked.
  EXPECT_TRUE(local_computer_name().has_value());
  // The expected text is English, so the shown language is set before the message is made.
  quelby::testing::ScopedShownLanguage english("en");
  EXPECT_EQ(reach_park_failed_message("Desk"),
            "Quelby needs an update before this computer can be reached without an AI. Try again shortly. Quelby also "
            "couldn't pause the Agent it made for \u201cDesk\u201d: pause or delete it in Quelby.");
  // The id is trimmed to "m1", and the blank name falls back to it.
  auto model = parse_local_model_offer(nlohmann::json::parse(R"({"recommended":{"catalog_model_id":" m1 ","name":"  "}})"));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->name, "m1");
  EXPECT_EQ(model->description, "");
  // An id that is a number gives no model, and neither does an object without a recommendation.
  EXPECT_FALSE(parse_local_model_offer(nlohmann::json::parse(R"({"recommended":{"catalog_model_id":7}})")));
  EXPECT_FALSE(parse_local_model_offer(nlohmann::json::object()));
}

}  // namespace
}  // namespace quelby::common
