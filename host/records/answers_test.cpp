/*
 * Holds the JSON answers and event payloads to their exact text, so a renamed key, a moved member
 * or an added space makes a test fail. Most writers are driven from one table of sample records
 * and expected strings. Two further tests cover the functions that work out a record instead of
 * writing one: the sorting of preflight checks and the choice of the local model offer. The last
 * test goes the other way and reads a record back from text. Each test builds its own data, so
 * they can run in any order.
 */
#include "host/records/answers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace quelby::records {
namespace {

using foundation::read_json_text;
using ::testing::HasSubstr;

TEST(Answers, TextAnswerIsOneJsonString) {
  EXPECT_EQ(string_to_json("say \"hi\"\\\nnow\x01"), R"("say \"hi\"\\\nnow\u0001")");
  auto back = read_json_text<std::string>(string_to_json("a\"b\\c\nd"));
  // The dereference below is valid only when the read succeeded, so a failure has to end the test
  // here.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "a\"b\\c\nd");
}

// The records are filled by position, so the order of the struct members matters: swapping two
// members of the same type still compiles but puts the values under the wrong keys. Absent
// optionals are expected as null and empty lists as [], never as a missing key.
TEST(Answers, EachWriterGivesEveryKeyInOrder) {
  // Only the detail is set. The eleven optional members stay empty, which makes this case prove
  // that each of them is still written as null.
  PrivateNetworkStatus not_installed;
  not_installed.detail = "The Sorvane runtime is not installed.";
  // With no checks there is nothing that could block, so supported turns true although a default
  // HostPreflight has it false.
  HostPreflight empty_preflight = make_host_preflight("windows", "x86_64", "personal", {});
  // Each case stores a callable, and the writer runs only in the loop below. Two of them capture
  // the locals above by reference, so those must stay alive until the loop ends.
  const std::pair<std::function<std::string()>, const char*> cases[] = {
      {[] { return park_host_agent_result_to_json({ParkState::parking, "ada"}); },
       R"({"state":"parking","agent":"ada"})"},
      {[] { return park_host_agent_result_to_json({}); }, R"({"state":"none","agent":null})"},
      {[] { return ensure_host_agent_result_to_json({EnsureState::waiting_for_workspace, std::nullopt, "host-1"}); },
       R"({"state":"waiting_for_workspace","agent":null,"computer":"host-1"})"},
      {[] { return enrollment_conflict_options_to_json({}); }, R"({"canAskRelease":false})"},
      {[&] { return host_preflight_to_json(empty_preflight); },
       R"({"supported":true,"platform":"windows","arch":"x86_64","profile":"personal","checks":[],"blockers":[],)"
       R"("agentComputerBlockers":[],"warnings":[]})"},
      {[] { return local_model_option_to_json(std::nullopt); }, "null"},
      {[] { return local_model_option_to_json(LocalModelOption{"m1", "Model", "Small"}); },
       R"({"catalog_model_id":"m1","name":"Model","description":"Small"})"},
      {[] { return panestream_permission_to_json({true, true, false, std::nullopt, "ready"}); },
       R"({"helperPresent":true,"granted":true,"inputGranted":false,"identity":null,"detail":"ready"})"},
      {[] { return update_check_result_to_json({true, "0.2.557", "0.2.600", "notes", std::nullopt}); },
       R"({"available":true,"currentVersion":"0.2.557","latestVersion":"0.2.600","notes":"notes","macosRequired":null})"},
      {[] { return vm_fit_to_json({true, 16, 100, 8, 64, 6, 0, VmLimit::memory, 14}); },
       R"({"known":true,"memoryBytes":16,"diskFreeBytes":100,"vmMemoryBytes":8,"vmDiskBytes":64,)"
       R"("osReserveBytes":6,"fits":0,"limitedBy":"memory","needsMemoryBytes":14})"},
      {[] { return vm_fit_to_json({}); },
       R"({"known":false,"memoryBytes":0,"diskFreeBytes":0,"vmMemoryBytes":0,"vmDiskBytes":0,)"
       R"("osReserveBytes":0,"fits":0,"limitedBy":null,"needsMemoryBytes":0})"},
      {[&] { return private_network_status_to_json(not_installed); },
       R"({"backend":"sorvane","installed":false,"configured":false,"connected":false,"ip":null,"mode":null,)"
       R"("certificateExpiresAt":null,"path":null,"relayId":null,"controllerReady":null,"lighthouseReady":null,)"
       R"("profileGeneration":null,"peerCount":null,"sorvaneVersion":null,"nebulaVersion":null,)"
       R"("detailCode":"not_installed","detail":"The Sorvane runtime is not installed."})"},
      {[] { return signed_out_agent_status_to_json({}); }, R"({"supported":false,"installed":"no"})"},
      {[] { return company_enrollment_answer_to_json({}); }, R"({"enrollment":null})"},
      {[] { return company_enrollment_answer_to_json({CompanyEnrollment{"approved", "", "c", "r", "h", "s", 1}}); },
       R"({"enrollment":{"state":"approved","detail":"","code":"c","requestId":"r","hostId":"h","source":"s",)"
       R"("nextCheckAt":1}})"},
      {[] { return it_helper_status_to_json({true, "1.0", std::nullopt}); },
       R"({"installed":true,"installedVersion":"1.0","bundledVersion":null})"},
      {[] { return desktop_session_to_json({"x11", ":0", "/home/o/.Xauthority", 1920, 1080}); },
       R"({"sessionType":"x11","display":":0","xauthority":"/home/o/.Xauthority","width":1920,"height":1080})"},
      {[] { return runtime_pack_statuses_to_json({}); }, "[]"},
      {[] { return runtime_pack_statuses_to_json({{"Cell", "waiting_for_sign_in", "", "Sign in", 12}}); },
       R"([{"name":"Cell","state":"waiting_for_sign_in","release":"","detail":"Sign in","updatedAt":12}])"},
      {[] { return update_stage_progress_to_json({UpdateStage::rollback_copy, 5, std::nullopt}); },
       R"({"stage":"rollback_copy","downloaded":5,"total":null})"},
      {[] { return download_progress_to_json({5, 10}); }, R"({"downloaded":5,"total":10})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the expected text in
  // the failure message tells which case it was.
  for (const auto& [write, expected] : cases) EXPECT_EQ(write(), expected);
}

// The five checks cover the combinations that decide the lists. A failed required host check is a
// blocker, a failed agent-computer check is an agent-computer blocker whether required or not, and
// a failed optional check of either scope is a warning.
TEST(Answers, PreflightSortsFailedChecksInCheckOrder) {
  auto preflight = make_host_preflight(
      "windows", "x86_64", "dedicated",
      {{"windows-version", false, true, PreflightScope::host, "old windows"},
       {"architecture", true, true, PreflightScope::host, "ok"},
       {"hyper-v", false, true, PreflightScope::agent_computers, "no hyper-v"},
       {"memory", false, false, PreflightScope::agent_computers, "little memory"},
       {"disk", false, false, PreflightScope::host, "little disk"}});
  EXPECT_FALSE(preflight.supported);
  // The lists carry the detail text of a check, not its id.
  EXPECT_EQ(preflight.blockers, std::vector<std::string>{"old windows"});
  // The memory check is optional and of agent-computer scope, so it appears both here and among
  // the warnings; hyper-v is required and appears only here.
  EXPECT_EQ(preflight.agent_computer_blockers, (std::vector<std::string>{"no hyper-v", "little memory"}));
  EXPECT_EQ(preflight.warnings, (std::vector<std::string>{"little memory", "little disk"}));
  // Sorting copies from the checks and removes none: the passed architecture check stays too.
  EXPECT_EQ(preflight.checks.size(), 5u);
  EXPECT_THAT(host_preflight_to_json(preflight),
              HasSubstr(R"("checks":[{"id":"windows-version","ok":false,"required":true,"scope":"host",)"));
}

// Trimming comes before the test for emptiness: a name of two blanks becomes empty and gives way
// to the id m1, while an id of two blanks counts as no id and yields no offer. A missing
// description becomes empty text.
TEST(Answers, LocalModelOfferIsMadeFromTheRecommendation) {
  const std::pair<const char*, std::optional<LocalModelOption>> cases[] = {
      {R"({"recommended":{"catalog_model_id":" m1 ","name":"  ","description":" d "}})",
       LocalModelOption{"m1", "m1", "d"}},
      {R"({"recommended":{"catalog_model_id":"m1","name":" Small "}})", LocalModelOption{"m1", "Small", ""}},
      {R"({"recommended":{"catalog_model_id":"  ","name":"Small"}})", std::nullopt},
      {R"({"recommended":null})", std::nullopt},
      {R"({"models":[]})", std::nullopt},
  };
  for (const auto& [options, expected] : cases)
    EXPECT_EQ(local_model_option_from_options(nlohmann::json::parse(options)), expected) << options;
}

// The words match by case, so "parked" is read and "Parked" is refused. The second text also
// leaves out the agent; checking the message shows that the word is what was rejected.
TEST(Answers, FixedWordsAreReadExactly) {
  auto ok = read_json_text<ParkHostAgentResult>(R"({"state":"parked","agent":null})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->state, ParkState::parked);
  auto wrong = read_json_text<ParkHostAgentResult>(R"({"state":"Parked"})");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(), HasSubstr("unknown variant"));
}

}  // namespace
}  // namespace quelby::records
