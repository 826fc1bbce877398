#include "host/common/account_messages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "host/foundation/messages.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/shown_language.hpp"

namespace quelby::common {
namespace {
namespace fs = std::filesystem;

ApiError api(std::uint16_t status, std::string detail = {}, std::optional<std::string> code = std::nullopt,
             std::optional<std::string> header = std::nullopt) {
  ApiError error;
  error.status = status;
  error.detail = std::move(detail);
  error.detail_code = std::move(code);
  error.header_code = std::move(header);
  return error;
}

class AccountMessagesTest : public testing::MachineRootTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    MachineRootTest::SetUp();
    shown_language_.show("en");
  }
};

TEST_F(AccountMessagesTest, SharingMapper) {
  EXPECT_EQ(sharing_error_message(api(403, "owner_only", "owner_only")),
            "Only the person who set up this computer can change this.");
  EXPECT_EQ(sharing_error_message(api(403, "Not yours", "owner_only")), "Not yours");
  ApiError localized = api(400, "English", "x");
  localized.detail_localized = "Lokal";
  EXPECT_EQ(sharing_error_message(localized), "Lokal");
  EXPECT_EQ(sharing_error_message(api(401, "  ")), "Your sign-in expired. Sign in again, then try again.");
  EXPECT_EQ(sharing_error_message(api(500)), "Quelby couldn\u2019t change this (500).");
  ApiError offline = api(0, "ignored");
  offline.transport_error = "connection refused";
  EXPECT_EQ(sharing_error_message(offline), "Could not reach Quelby: connection refused");
  shown_language_.show("de");
  EXPECT_EQ(sharing_error_message(offline), "Quelby war nicht erreichbar: connection refused");
}

TEST_F(AccountMessagesTest, TakeTurnsMapper) {
  EXPECT_EQ(take_turns_error_message(api(403)),
            "Only the person who connected this computer, or a workspace owner or admin, can change this.");
  EXPECT_EQ(take_turns_error_message(api(409, "", std::nullopt, "take_turns_waiting_for_host")),
            "Quelby hasn\u2019t heard from this computer since it got ready. Try again in a minute. "
            "[host_error:take_turns_waiting_for_host]");
  // The detail code wins over the header code.
  EXPECT_EQ(take_turns_error_message(api(409, "", "other", "take_turns_waiting_for_host")),
            "Quelby couldn\u2019t change this (409).");
  EXPECT_EQ(take_turns_error_message(api(403, "x", "c")),
            "Only the person who connected this computer, or a workspace owner or admin, can change this.");
  EXPECT_EQ(take_turns_error_message(api(500, "", "c")), "Quelby couldn\u2019t change this (500).");
}

TEST_F(AccountMessagesTest, LocalAiAndHostAgentMappers) {
  EXPECT_EQ(local_ai_error_message(api(401, "detail")), "Your sign-in expired. Sign in again, then try again.");
  EXPECT_EQ(local_ai_error_message(api(400, "code_x", "code_x")), "code_x");
  EXPECT_EQ(local_ai_error_message(api(403)), "Quelby couldn\u2019t set up the model (403).");

  struct Case {
    ApiError error;
    std::string expected;
  };
  const std::vector<Case> cases{
      {api(402), "Your plan has no room for another Agent. Add room for one in Quelby Console, then try again."},
      {api(403), "Only a workspace owner or admin can create Agents. Sign in to Quelby Host with that account."},
      {api(503, "", "cell_starting"), "Your workspace is still being set up."},
      {api(409, "", "customer_cell_not_active"), "Your workspace is still being set up."},
      {api(503, "busy"), "Quelby refused (503): busy"},
      {api(409, "", std::nullopt, "host_offline"), "Quelby doesn\u2019t see \u201cStudio\u201d as ready yet."},
      {api(409, "agent_plan_limit_reached: 3"),
       "Your plan\u2019s Agent limit is reached. Retire an Agent or upgrade in Quelby Console, then try again."},
      {api(409, "", "Cell_starting"), "Quelby refused (409): "},
  };
  for (const auto& c : cases) EXPECT_EQ(host_agent_error_message(c.error, "Studio"), c.expected);
  ApiError offline = api(0);
  offline.transport_error = "timed out";
  EXPECT_EQ(host_agent_error_message(offline, "Studio"), "Couldn\u2019t reach Quelby: timed out");
}

TEST(HostRegistration, ConflictTexts) {
  EXPECT_EQ(host_registration_error(R"({"detail":{"code":"managed_by_workspace"}})"),
            "This computer is managed by your workspace. Ask an Owner or Admin to set it up. "
            "[host_error:managed_by_workspace]");
  EXPECT_EQ(host_registration_error(R"({"detail":{"code":"host_managed_elsewhere"}})"),
            "This computer is connected to another Quelby workspace. [host_error:foreign_registration]");
  std::string generic = host_registration_error(R"({"detail":"host_managed_elsewhere"})");
  EXPECT_NE(generic.find("[host_error:server_refused:409]"), std::string::npos) << generic;
  EXPECT_NE(host_registration_error("not json").find("/me/hosts returned 409"), std::string::npos);
}

TEST(NetworkStatus, DeferralsAndProtection) {
  auto provisioning = private_network_setup_detail(
      503, R"({"detail":{"code":"private_network_provisioning","retry_after_s":30,"detail_localized":"  ","message":"soon"}})");
  ASSERT_TRUE(provisioning);
  EXPECT_EQ(*provisioning, (NetworkDeferral{"provisioning", "soon", 30}));
  EXPECT_FALSE(private_network_setup_detail(500, R"({"detail":{"code":"private_network_provisioning"}})"));
  EXPECT_FALSE(private_network_setup_detail(503, R"({"detail":{"state":"approval"}})"));
  EXPECT_FALSE(private_network_setup_detail(503, R"({"detail":"text"})"));
  auto localized = private_network_setup_detail(503, R"({"detail":{"state":"unavailable","detail_localized":"Bald","retry_after_s":-1}})");
  ASSERT_TRUE(localized);
  EXPECT_EQ(*localized, (NetworkDeferral{"unavailable", "Bald", std::nullopt}));

  nlohmann::json answer = {{"ok", true}, {"state", "old"}};
  add_deferred_network_status(answer, NetworkDeferral{"approval", std::nullopt, std::nullopt});
  EXPECT_EQ(answer.dump(), R"({"message":null,"ok":true,"private_network":"deferred","retry_after_s":null,"state":"approval"})");
  nlohmann::json text = "x";
  add_deferred_network_status(text, NetworkDeferral{"approval", std::nullopt, std::nullopt});
  EXPECT_EQ(text, "x");

  using S = StepOutcome::State;
  nlohmann::json a = nlohmann::json::object();
  add_home_network_protection_status(a, {S::done, ""}, {S::done, ""});
  EXPECT_EQ(a.dump(), R"({"home_network_protection":"installed"})");
  nlohmann::json b = nlohmann::json::object();
  add_home_network_protection_status(b, {S::failed, "no helper"}, {S::done, ""});
  EXPECT_EQ(b.dump(), R"({"home_network_protection":"failed","home_network_protection_error":"no helper"})");
  nlohmann::json c = nlohmann::json::object();
  add_home_network_protection_status(c, {S::done, ""}, {S::not_run, ""});
  EXPECT_EQ(c.dump(), "{}");

  std::string stored;
  auto deferred = defer_network_enrollment_approval("host_1", [&](std::string_view id, std::string_view state) {
    stored = std::string(id) + ":" + std::string(state);
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(deferred);
  EXPECT_EQ(*deferred, (NetworkDeferral{"approval", std::nullopt, std::nullopt}));
  EXPECT_EQ(stored, "host_1:approval");
  auto failed = defer_network_enrollment_approval(
      "host_1", [](std::string_view, std::string_view) { return std::expected<void, std::string>(std::unexpected("disk")); });
  EXPECT_EQ(failed.error(), "disk");
}

TEST(HostAgentPersona, ComputerKindOnlyWhenExact) {
  auto computer = host_agent_persona("a1", "Desk", "host", "host_9", "computer");
  EXPECT_EQ(computer["purpose"], "computer");
  EXPECT_EQ(computer["proactivity"], "off");
  EXPECT_EQ(computer["outreach"], "off");
  EXPECT_TRUE(computer["role_brief"].get<std::string>().starts_with("You are your owner's own computer"));
  EXPECT_EQ(computer["placement"].dump(), R"({"guest_profile":"host-native","host_id":"host_9","kind":"host"})");
  auto capital = host_agent_persona("a1", "Desk", "host", "host_9", "Computer");
  EXPECT_FALSE(capital.contains("purpose"));
  EXPECT_TRUE(capital["role_brief"].get<std::string>().starts_with("You work directly on"));
  EXPECT_TRUE(capital.dump().starts_with(R"({"display_name":"Desk","display_name_conflict":"number","id":"a1",)"));
}

TEST(VersionToken, Table) {
  struct Case {
    std::string output;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases{
      {"lume v0.2.1 (build 42)\n", "0.2.1"},
      {"lume 0.2.1-quelby.12", "0.2.1-quelby.12"},
      {"vv1.2.3", "1.2.3"},
      {"0.2 only", std::nullopt},
      {"0.2.1-beta", std::nullopt},
      {"1.2.3-quelby.", std::nullopt},
      {"", std::nullopt},
      {"name\u00a01.0.0", "1.0.0"},
      {"x 1..3 4.5.6", "4.5.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_version_token(c.output), c.token) << c.output;
}

class GoldenImageTest : public testing::MachineRootTest {
 protected:
  std::string catalog(const std::string& url, const std::string& size = "1000") {
    return R"({"entries":[{"version":"15.1","build":"24B1","size":1,"url":"https://x"},)"
           R"({"version":"15.2","build":"24C1","size":)" + size + R"(,"url":")" + url + R"("}]})";
  }
};

TEST_F(GoldenImageTest, ProgressFromPartAndWholeFiles) {
  std::string url = "https://" + std::string(software_update_download_host) + "/a/b/Restore.ipsw";
  fs::path dir = root() / "downloads";
  fs::create_directories(dir);
  auto none = golden_image_download_progress(catalog(url), dir, "15.2", "24C1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"percent":0,"receivedBytes":0,"totalBytes":1000})");
  std::ofstream(dir / "Restore.ipsw.part") << std::string(250, 'x');
  EXPECT_EQ(golden_image_download_progress(catalog(url), dir, "15.2", "24C1")->dump(),
            R"({"percent":25,"receivedBytes":250,"totalBytes":1000})");
  std::ofstream(dir / "Restore.ipsw") << std::string(1200, 'x');
  EXPECT_EQ(golden_image_download_progress(catalog(url), dir, "15.2", "24C1")->dump(),
            R"({"percent":100,"receivedBytes":1000,"totalBytes":1000})");

  const std::vector<std::string> refused_urls{
      "http://" + std::string(software_update_download_host) + "/Restore.ipsw",
      "https://example.com/Restore.ipsw",
      "https://" + std::string(software_update_download_host) + "/",
      "https://" + std::string(software_update_download_host) + "/a/..",
      "https://" + std::string(software_update_download_host) + "/a/%2E%2E",
      "https://" + std::string(software_update_download_host) + "/a/x%2F..",
      "https://" + std::string(software_update_download_host) + "/a/x%5C..",
      "https://" + std::string(software_update_download_host) + "/a/x%00",
      "not a url",
  };
  for (const auto& bad : refused_urls) {
    EXPECT_FALSE(golden_image_download_progress(catalog(bad), dir, "15.2", "24C1")) << bad;
  }
  EXPECT_FALSE(golden_image_download_progress(catalog(url, "0"), dir, "15.2", "24C1"));
  EXPECT_FALSE(golden_image_download_progress(catalog(url, "-5"), dir, "15.2", "24C1"));
  EXPECT_FALSE(golden_image_download_progress(catalog(url), dir, "15.2", "24C2"));
  EXPECT_FALSE(golden_image_download_progress("{}", dir, "15.2", "24C1"));
}

}  // namespace
}  // namespace quelby::common
