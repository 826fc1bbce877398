#include "host/computers/lume_install.hpp"

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "host/common/launch_agent.hpp"
#include "host/common/recording_app.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::computers {
namespace {

namespace fs = std::filesystem;

class LumeInstallTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    home = root() / "home-lume";
    fs::create_directories(home);
    home_env.emplace("USERPROFILE", home.string());
    app.resources = root() / "resources";
    write(app.resources.value() / "daemon-src" / "pyproject.toml", "");
    write(app.resources.value() / "quelby-lume" / "lume.tar.gz", "archive");
  }
  void TearDown() override {
    home_env.reset();
    MachineRootTest::TearDown();
  }
  void write(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  }
  fs::path engine() const { return home / ".local" / "bin" / "lume"; }
  void fake_engine(const std::string& version, int code = 0) {
    write(engine(), "#!/bin/sh\necho 'lume " + version + "'\nexit " + std::to_string(code) + "\n", true);
  }
  // The installer prints lines, records its environment, drops an engine printing `version` and
  // exits with `code`.
  void installer(const std::string& version, int code, const std::string& extra = "") {
    std::string engine_text = "#!/bin/sh\\necho lume " + version + "\\n";
    write(app.resources.value() / "daemon-src" / "scripts" / "install-lume-macos.sh",
          "echo 'fetching engine'\n" + extra + "env > \"" + (root() / "installer-env").string() +
              "\"\n"
              "mkdir -p \"" + engine().parent_path().string() + "\"\n"
              "printf '" + engine_text + "' > \"" + engine().string() + "\"\n"
              "chmod +x \"" + engine().string() + "\"\n"
              "exit " + std::to_string(code) + "\n");
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& event : app.events())
      if (event.name == "setup://log") out.push_back(nlohmann::json::parse(event.payload)["line"]);
    return out;
  }
  bool ran_installer() const { return fs::exists(root() / "installer-env"); }

  fs::path home;
  std::optional<quelby::testing::ScopedEnv> home_env;
  common::test::RecordingApp app;
};

TEST_F(LumeInstallTest, ApprovedEngineIsFoundAndNothingRuns) {
  fake_engine("v0.7.0-quelby.1");
  installer("0.7.0-quelby.1", 0);
  auto answer = install_lume(app);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::json("already installed: " + engine().string() + " (0.7.0-quelby.1)").dump());
  EXPECT_FALSE(ran_installer());
}

TEST_F(LumeInstallTest, WrongVersionIsReplacedAndTheInstallerOutputIsStreamed) {
  installer("0.7.0-quelby.1", 0);
  for (auto [version, code] : {std::pair{"0.7.0-quelby.10", 0}, {"0.7.0-quelby.1-beta", 0}, {"0.7.0-quelby.1", 1}}) {
    fake_engine(version, code);
    fs::remove(root() / "installer-env");
    auto answer = install_lume(app);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nlohmann::json(engine().string() + " (0.7.0-quelby.1)").dump()) << version;
    EXPECT_TRUE(ran_installer()) << version;
  }
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Updating the engine for Agents\u2019 own computers to approved version 0.7.0-quelby.1\u2026");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fetching engine"), lines.end());

  // The environment holds the archive and no launcher.
  std::ifstream env(root() / "installer-env");
  std::string text((std::istreambuf_iterator<char>(env)), {});
  EXPECT_NE(text.find("LUME_ARCHIVE=" + (app.resources.value() / "quelby-lume" / "lume.tar.gz").string()),
            std::string::npos);
  EXPECT_EQ(text.find("K2K_SERVICE_LAUNCHER"), std::string::npos);
  EXPECT_EQ(text.find("K2K_SERVICE_BUNDLE_ID"), std::string::npos);
}

TEST_F(LumeInstallTest, FreshInstallAndFailingInstallers) {
  write(home / "Library" / "LaunchAgents" / (std::string(common::lume_launchd_label) + ".plist"), "quelby-service-launcher");
  installer("0.7.0-quelby.1", 2, "echo 'No space left on device'\n");
  auto failed = install_lume(app);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("virtual-machine runtime install failed")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("[host_error:disk_full]")) << failed.error();
  EXPECT_EQ(log_lines().front(), "Downloading the engine for Agents\u2019 own computers (0.7.0-quelby.1)\u2026");

  fs::remove(engine());
  installer("0.7.0-quelby.2", 0);
  EXPECT_EQ(install_lume(app).error(), "The virtual-machine runtime did not install the approved version 0.7.0-quelby.1.");
}

TEST_F(LumeInstallTest, UntrustedOrMissingSources) {
  // A linked sources folder is not trusted.
  fs::rename(app.resources.value() / "daemon-src", root() / "elsewhere");
  fs::create_symlink(root() / "elsewhere", app.resources.value() / "daemon-src");
  EXPECT_EQ(install_lume(app).error(),
            "The bundled host service is unavailable; the virtual-machine runtime cannot be installed.");
  fs::remove(app.resources.value() / "daemon-src");
  fs::create_directories(app.resources.value() / "daemon-src");
  // Nor is one that others may change.
  fs::permissions(app.resources.value() / "daemon-src", fs::perms::all);
  EXPECT_EQ(install_lume(app).error(),
            "The bundled host service is unavailable; the virtual-machine runtime cannot be installed.");
  fs::permissions(app.resources.value() / "daemon-src", fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec);
  EXPECT_EQ(install_lume(app).error(), "The verified virtual-machine runtime installer is missing from this build.");
  installer("0.7.0-quelby.1", 0);
  fs::remove(app.resources.value() / "quelby-lume" / "lume.tar.gz");
  EXPECT_EQ(install_lume(app).error(), "The virtual-machine runtime is missing from this build of Quelby Host.");
  EXPECT_FALSE(ran_installer());
}

TEST_F(LumeInstallTest, TwoCallsAtOnceInstallOnce) {
  installer("0.7.0-quelby.1", 0, "sleep 0.3\n");
  auto first = std::async(std::launch::async, [this] { return install_lume(app); });
  auto second = std::async(std::launch::async, [this] { return install_lume(app); });
  ASSERT_TRUE(quelby::testing::future_ready_within(first, "the first install to end"));
  ASSERT_TRUE(quelby::testing::future_ready_within(second, "the second install to end"));
  auto a = first.get();
  auto b = second.get();

  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  int already = (a->find("already installed") != std::string::npos) + (b->find("already installed") != std::string::npos);
  EXPECT_EQ(already, 1);
}

}  // namespace
}  // namespace quelby::computers
