/*
 * Checks the engine installation, the refusals and the choice of controls source, with small shell
 * scripts playing the engine and the installer. The fixture turns the outside steps into lambdas
 * over its root folder, so a test steers the installation by writing or removing files there.
 * install_lume_engine really runs those scripts, and the tests then compare the result text and
 * the events the recording app has kept. The expected messages are English, which SetUp selects
 * first.
 */
#include "host/common/company_setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "host/common/recording_app.hpp"
#include "host/foundation/messages.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/shown_language.hpp"

namespace quelby::common {
namespace {
namespace fs = std::filesystem;

// Any number of leading "v"s is dropped, but a longer suffix, other letter case or a prefix glued
// on with a colon makes the token another one.
TEST(LumeVersion, ApprovedTokens) {
  struct Case {
    std::string text;
    bool approved;
  };
  const std::vector<Case> cases{
      {"", false},
      {"0.7.0", false},
      {"lume v0.7.0-quelby.1\n", true},
      {"vv0.7.0-quelby.1", true},
      {"0.7.0-quelby.1", true},
      {"0.7.0-quelby.12", false},
      {"0.7.0-QUELBY.1", false},
      {"version:0.7.0-quelby.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_approved_lume_version(c.text), c.approved) << c.text;
}

class CompanySetupTest : public testing::MachineRootTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    MachineRootTest::SetUp();
    shown_language_.show("en");
    // The flag belongs to the whole process and some tests leave it set, so it is cleared before
    // each test of this fixture.
    app_removing().store(false);
    app_.resources = root() / "resources";
    fs::create_directories(*app_.resources);
    engine_ = root() / "bin" / "lume";
    fs::create_directories(engine_.parent_path());
    // With no launcher reported, each installation that is not refused outright reaches the
    // delivery step, which counts its calls.
    deps_.service_launcher_path = [] { return std::optional<fs::path>(); };
    deps_.deliver_sidecars = [this] {
      ++deliveries_;
      return std::expected<std::string, std::string>("delivered");
    };
    // Existence is tested at each call, so an engine the installer script writes halfway through
    // is found by the second lookup.
    deps_.find_lume_binary = [this] { return fs::exists(engine_) ? std::optional(engine_) : std::nullopt; };
    // The path is given although no file stands there at first; the installation takes that as a
    // list that does not name the launcher.
    deps_.lume_plist_path = [this] { return std::optional(root() / "lume.plist"); };
    deps_.agent_source_root = [this] { return std::optional(root() / "agent"); };
  }
  // The file must be executable, because the installation starts the engine by its path and not as
  // an argument to a shell.
  void engine(const std::string& body) {
    std::ofstream(engine_) << "#!/bin/sh\n" << body << "\n";
    ::chmod(engine_.c_str(), 0755);
  }
  // An installer script that puts an engine answering with `version` in place.
  void installer(const std::string& version, int exit_code = 0) {
    fs::create_directories(root() / "agent" / "scripts");
    // The doubled backslashes leave "\n" for the shell's printf to expand. For version 0.7.0 the
    // script writes a two-line engine: "#!/bin/sh" and echo "lume 0.7.0". The exit comes last, so
    // a script told to fail has still written its engine.
    std::ofstream(root() / "agent" / "scripts" / "install-lume-macos.sh")
        << "echo \"installing from $LUME_ARCHIVE\"\n"
        << "printf '#!/bin/sh\\necho \"lume " << version << "\"\\n' > '" << engine_.string() << "'\n"
        << "chmod 755 '" << engine_.string() << "'\n"
        << "exit " << exit_code << "\n";
    fs::create_directories(*app_.resources / "quelby-lume");
    // The content does not matter, as the script merely echoes the archive's path.
    std::ofstream(*app_.resources / "quelby-lume" / "lume.tar.gz") << "archive";
  }

  test::RecordingApp app_;
  EngineStepDeps deps_;
  fs::path engine_;
  int deliveries_ = 0;
};

TEST_F(CompanySetupTest, RefusedOnThisSystem) {
  EXPECT_EQ(setup_company_computer(app_, std::nullopt).error(), "Company computer setup is not yet available on Windows");
  EXPECT_EQ(setup_company_computer(app_, true).error(), "Company computer setup is not yet available on Windows");
  // With the flag set, the removal answer takes the place of the platform's refusal.
  app_removing().store(true);
  EXPECT_EQ(setup_company_computer(app_, false).error(),
            "Quelby Host is being removed from this Mac. [host_error:removing]");
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(CompanySetupTest, ArchiveMustBeARegularFile) {
  EXPECT_FALSE(lume_archive_resource_path(app_));
  // A folder at the archive's name exists without being a regular file, which tells the check from
  // a mere test of existence.
  fs::create_directories(*app_.resources / "quelby-lume" / "lume.tar.gz");
  EXPECT_FALSE(lume_archive_resource_path(app_));
}

TEST_F(CompanySetupTest, ApprovedEngineIsKept) {
  // No installer or archive is set up here, so an attempt to install would end in an error.
  engine("echo 'lume v0.7.0-quelby.1'");
  auto result = install_lume_engine(app_, deps_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "already installed: " + engine_.string() + " (0.7.0-quelby.1)");
  // Delivery comes before the version check, so it happens even when the engine is kept.
  EXPECT_EQ(deliveries_, 1);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(CompanySetupTest, ReinstallsWhenTheEngineFailsOrUsesTheLauncher) {
  // The right version with a failing exit status must not count as installed.
  engine("echo 'lume v0.7.0-quelby.1'; exit 1");
  installer("0.7.0-quelby.1");
  auto result = install_lume_engine(app_, deps_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, engine_.string() + " (0.7.0-quelby.1)");
  auto events = app_.events();
  ASSERT_GE(events.size(), 2u);
  // The first event says "Updating" because an engine was found; the second is the script's own
  // output and shows that LUME_ARCHIVE reached it.
  EXPECT_EQ(nlohmann::json::parse(events[0].payload)["line"],
            "Updating the engine for Agents\u2019 own computers to approved version 0.7.0-quelby.1\u2026");
  EXPECT_EQ(nlohmann::json::parse(events[1].payload)["line"],
            "installing from " + (*app_.resources / "quelby-lume" / "lume.tar.gz").string());

  // The engine is approved by now, so the launcher's name in the list is the sole reason for this
  // second installation. The first one left events 0 and 1, hence index 2 below.
  std::ofstream(root() / "lume.plist") << "<string>/x/quelby-service-launcher</string>";
  ASSERT_TRUE(install_lume_engine(app_, deps_));
  EXPECT_EQ(nlohmann::json::parse(app_.events()[2].payload)["line"],
            "Downloading the engine for Agents\u2019 own computers (0.7.0-quelby.1)\u2026");
}

TEST_F(CompanySetupTest, InstallFailures) {
  // The failures are met in the order of the checks in install_lume_engine: each stage supplies
  // what the one before lacked.
  deps_.agent_source_root = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(install_lume_engine(app_, deps_).error(),
            "The bundled host service is unavailable; the virtual-machine runtime cannot be installed.");
  deps_.agent_source_root = [this] { return std::optional(root() / "agent"); };
  EXPECT_EQ(install_lume_engine(app_, deps_).error(),
            "The verified virtual-machine runtime installer is missing from this build.");
  installer("0.7.0", 0);
  // installer() writes both script and archive, so the archive is taken away again to leave it as
  // the one missing piece.
  fs::remove(*app_.resources / "quelby-lume" / "lume.tar.gz");
  EXPECT_EQ(install_lume_engine(app_, deps_).error(),
            "The virtual-machine runtime is missing from this build of Quelby Host.");
  // The script succeeds but its engine answers 0.7.0, which the version check after the
  // installation catches.
  installer("0.7.0", 0);
  EXPECT_EQ(install_lume_engine(app_, deps_).error(),
            "The virtual-machine runtime did not install the approved version 0.7.0-quelby.1.");
  fs::remove(engine_);
  // The script would leave an approved engine, yet its exit status of 3 ends the installation
  // first, with the script's output in the error.
  installer("0.7.0-quelby.1", 3);
  auto failed = install_lume_engine(app_, deps_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("virtual-machine runtime install failed: installing from ")) << failed.error();
  app_removing().store(true);
  EXPECT_EQ(install_lume_engine(app_, deps_).error(), "Quelby Host is being removed from this Mac. [host_error:removing]");
}

TEST_F(CompanySetupTest, LaunchAgentFlowAnswersTheServiceText) {
  // An approved engine lets the engine step return early, so this test needs no installer.
  engine("echo 'lume 0.7.0-quelby.1'");
  CompanySetupDeps deps{deps_,
                        [](AppHandle&) { return std::expected<std::string, std::string>("service answering"); },
                        [] { return std::expected<void, std::string>(); }};
  EXPECT_EQ(setup_company_computer_launch_agent(app_, deps).value(), "\"service answering\"");
  // A service failure passes through unchanged, without the JSON quoting a successful answer gets.
  deps.ensure_host_service = [](AppHandle&) { return std::expected<std::string, std::string>(std::unexpected("down")); };
  EXPECT_EQ(setup_company_computer_launch_agent(app_, deps).error(), "down");
}

TEST(HostControlsSource, DaemonAnswerOnThisSystem) {
  records::HostControls from_daemon;
  records::HostControls stored;
  // One field is flipped so that the two records differ whatever the default is, and a comparison
  // shows which source answered.
  stored.remote_view_enabled = !from_daemon.remote_view_enabled;
  ControlsRequest failing = [] { return std::expected<records::HostControls, std::string>(std::unexpected("daemon down")); };
  StoredControls local = [stored] { return std::expected<records::HostControls, std::string>(stored); };
  EXPECT_EQ(current_host_controls(failing, local).error(), "daemon down");
  EXPECT_EQ(current_host_controls_with_fallback(failing, local).value(), stored);
  ControlsRequest ok = [from_daemon] { return std::expected<records::HostControls, std::string>(from_daemon); };
  // The second argument is left out, so this also covers the null default of `stored`.
  EXPECT_EQ(current_host_controls(ok).value(), from_daemon);
}

}  // namespace
}  // namespace quelby::common
