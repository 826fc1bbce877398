#include "host/common/opener_commands.hpp"

#include <gtest/gtest.h>

#include "host/common/recording_app.hpp"
#include "host/foundation/messages.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/shown_language.hpp"

namespace quelby::common {
namespace {

const OpenerPages pages{"https://app.example", "https://example.com/download"};

class OpenerTest : public testing::MachineRootTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    MachineRootTest::SetUp();
    shown_language_.show("en");
  }
  std::string last() const { return app.opened().back(); }
  test::RecordingApp app;
};

TEST_F(OpenerTest, PageAddresses) {
  struct Case {
    std::function<OpenResult()> open;
    std::string url;
  };
  std::string id200 = "host_" + std::string(195, 'a');
  const std::vector<Case> cases{
      {[&] { return open_coordinator_ui(app, pages); }, "https://app.example"},
      {[&] { return open_models_ui(app, pages); }, "https://app.example/models/deployments/local"},
      {[&] { return open_signup_ui(app, "remote_access", pages); }, "https://app.example/signup?goal=remote_access"},
      {[&] { return open_signup_ui(app, "ai_helper", pages); }, "https://app.example/signup?goal=ai_helper"},
      {[&] { return open_signup_ui(app, "private_ai", pages); }, "https://app.example/signup"},
      {[&] { return open_signup_ui(app, std::nullopt, pages); }, "https://app.example/signup"},
      {[&] { return open_agent_chat_ui(app, "agent_1.x-y", pages); }, "https://app.example/chat?agent=agent_1.x-y"},
      {[&] { return open_agent_chat_ui(app, std::string(129, 'a'), pages); }, "https://app.example/chat"},
      {[&] { return open_agent_chat_ui(app, std::string(128, 'a'), pages); },
       "https://app.example/chat?agent=" + std::string(128, 'a')},
      {[&] { return open_agent_chat_ui(app, "two words", pages); }, "https://app.example/chat"},
      {[&] { return open_agent_chat_ui(app, "", pages); }, "https://app.example/chat"},
      {[&] { return open_hire_agent_ui(app, "host_", pages); },
       "https://app.example/agents?hire=1&placement=host&host_id=host_"},
      {[&] { return open_hire_agent_ui(app, "box_1", pages); }, "https://app.example/agents?hire=1&placement=host"},
      {[&] { return open_hire_agent_ui(app, "host_a.b", pages); }, "https://app.example/agents?hire=1&placement=host"},
      {[&] { return open_hire_agent_ui(app, id200, pages); },
       "https://app.example/agents?hire=1&placement=host&host_id=" + id200},
      {[&] { return open_host_settings_ui(app, id200, pages); }, "https://app.example/hosts"},
      {[&] { return open_host_settings_ui(app, "host_7", pages); }, "https://app.example/hosts?host=host_7"},
      {[&] { return open_host_settings_ui(app, std::nullopt, pages); }, "https://app.example/hosts"},
      {[&] { return open_agent_settings_ui(app, "team/lead", pages); },
       "https://app.example/agents/team%2Flead?profile=apps"},
      {[&] { return open_voice_settings(app, pages); }, "https://app.example/settings?section=voice"},
      {[&] { return open_connected_applications_ui(app, pages); },
       "https://app.example/settings?section=apps#connected-applications"},
      {[&] { return open_download_page(app, pages); }, "https://example.com/download"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.open()) << c.url;
    EXPECT_EQ(last(), c.url);
  }
}

TEST_F(OpenerTest, SchemesAndFailures) {
  EXPECT_TRUE(open_url(app, "vnc://:secret@127.0.0.1:5901"));
  EXPECT_TRUE(open_url(app, "http://127.0.0.1:6080/vnc.html"));
  for (std::string bad : {"file:///etc/passwd", "http://app.example", "javascript:alert(1)"}) {
    auto refused = open_url(app, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Not allowed to open url " + bad);
  }
  EXPECT_EQ(open_url(app, "ftp://user:secret@example.com/x").error(), "Not allowed to open url ftp://example.com/x");
  EXPECT_EQ(open_url(app, "--help").error(), "Not allowed to open url");
  EXPECT_EQ(open_url(app, "").error(), "Not allowed to open url");
  EXPECT_EQ(app.opened().size(), 2u);
  app.open_error = "no browser";
  EXPECT_EQ(open_coordinator_ui(app, pages).error(), "no browser");

  EXPECT_EQ(agent_settings_url("mailto:someone", "a").error(), "Invalid console URL");
  EXPECT_FALSE(agent_settings_url("not a url", "a"));
  EXPECT_EQ(agent_settings_url("https://app.example/base?old=1", "a b").value(),
            "https://app.example/base/agents/a%20b?profile=apps");
}

TEST_F(OpenerTest, CommandsThatDoNotApplyHere) {
  for (std::string pane : {"filevault", "login_items", "local_network", "accessibility", "screen_recording"}) {
    EXPECT_EQ(open_privacy_settings(pane).error(), "System Settings exists only on macOS");
  }
  EXPECT_EQ(open_privacy_settings("bluetooth").error(), "unknown settings pane bluetooth");
  shown_language_.show("de");
  EXPECT_NE(open_privacy_settings("accessibility").error(), "System Settings exists only on macOS");

  auto bitlocker = open_bitlocker_settings();
  ASSERT_FALSE(bitlocker);
  EXPECT_EQ(bitlocker.error(), "open BitLocker settings: The system cannot find the file specified. (os error 2)");

  shown_language_.show("en");
  auto preflight = linux_host_preflight("dedicated");
  EXPECT_FALSE(preflight.supported);
  EXPECT_EQ(preflight.platform, "windows");
  EXPECT_EQ(preflight.arch, "x86_64");
  EXPECT_EQ(preflight.profile, "dedicated");
  EXPECT_EQ(preflight.blockers, std::vector<std::string>{"Linux Host preflight requires Linux"});
  EXPECT_TRUE(preflight.checks.empty() && preflight.warnings.empty() && preflight.agent_computer_blockers.empty());
  EXPECT_EQ(linux_host_preflight("shared").profile, "personal");
}

TEST(ReleaseRequest, States) {
  using Kind = ReleaseRequestOutcome::Kind;
  EXPECT_EQ(release_request_status({Kind::answer, "approved", "done", ""}).value(), "released");
  EXPECT_EQ(release_request_status({Kind::answer, "approved", std::nullopt, ""}).value(), "asked");
  EXPECT_EQ(release_request_status({Kind::answer, "approved", "pending", ""}).value(), "asked");
  EXPECT_EQ(release_request_status({Kind::answer, "declined", std::nullopt, ""}).value(), "declined");
  EXPECT_EQ(release_request_status({Kind::answer, "pending", std::nullopt, ""}).value(), "asked");
  EXPECT_EQ(release_request_status({Kind::no_host_key, {}, {}, ""}).value(), "no_key");
  EXPECT_EQ(release_request_status({Kind::unsupported, {}, {}, ""}).value(), "unsupported");
  EXPECT_EQ(release_request_status({Kind::error, {}, {}, "boom"}).error(), "boom");
  EXPECT_EQ(local_network_permission_json(foundation::LocalNetworkPermission::not_applicable), "\"not_applicable\"");
  EXPECT_EQ(local_network_permission_json(foundation::LocalNetworkPermission::allowed), "\"allowed\"");
}

}  // namespace
}  // namespace quelby::common
