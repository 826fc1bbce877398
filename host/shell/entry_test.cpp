// The entry as a caller meets it: the built program, its standard error and its exit code.
#include "host/shell/entry.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/foundation/signals.hpp"
#include "testing/private_display.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "quelby/build_settings.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::shell {
namespace {

namespace fs = std::filesystem;

class EntryProgramTest : public quelby::testing::MachineRootTest {
 protected:
  struct Ran {
    int code = -1;
    std::string err;
  };

  platform::OsResult<platform::Process> launch(std::vector<std::string> args, const fs::path& err,
                                               platform::EnvironmentList env = {},
                                               std::vector<std::string> env_remove = {}) {
    platform::ProcessOptions options;
    options.program = QUELBY_HOST_PROGRAM;
    options.argv0 = "Quelby Host";
    options.args = std::move(args);
    options.env_set = std::move(env);
    options.env_remove = std::move(env_remove);
    options.stderr_target = platform::StdioTarget::file(err);
    return platform::start_process(options);
  }

  Ran run(std::vector<std::string> args, platform::EnvironmentList env = {}, std::vector<std::string> env_remove = {}) {
    fs::path err = root() / ("stderr-" + std::to_string(++runs_));
    auto child = launch(std::move(args), err, std::move(env), std::move(env_remove));
    EXPECT_TRUE(child);
    if (!child) return {};
    auto status = child->wait();
    EXPECT_TRUE(status);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {status ? status->exit_code() : -1, text.str()};
  }

  int runs_ = 0;
};

TEST_F(EntryProgramTest, ModeWordsWithoutTheirArgumentPrintUsageAndExit64) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--set-owner"}, "--set-owner requires the owner's SID\n"},
      {{"--set-owner", std::string("S-1-\xff")}, "--set-owner requires the owner's SID\n"},
      {{"--cell-supervisor"}, "--cell-supervisor requires an absolute config path\n"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(args[0]);
    auto ran = run(args);
    EXPECT_EQ(ran.code, 64);
    EXPECT_EQ(ran.err, line);
  }
}

TEST_F(EntryProgramTest, PrivilegedModesNeedAnAdministrator) {
  // The factory uninstall prints its own refusal on standard output (its test is with its mode).
  for (std::string mode : {"--install-service", "--uninstall-service", "--clear-private-network"}) {
    auto ran = run({mode, "--bogus"}, {{"QUELBY_ACCOUNT_UID", "1000"}, {"QUELBY_SERVICE_UID", "0"}});
    EXPECT_EQ(ran.code, 5) << mode;
    EXPECT_TRUE(ran.err.ends_with(
        "Z this needs an administrator (the Quelby Host installer runs it elevated)\n"))
        << ran.err;
  }
  // The owner's SID is checked before the rights.
  EXPECT_EQ(run({"--set-owner"}, {{"QUELBY_ACCOUNT_UID", "1000"}}).code, 64);
}

TEST_F(EntryProgramTest, TheUpdateRunnerRefusesWhatIsNotARun) {
  fs::path log = root() / "ProgramData" / "Quelby" / "Host" / "logs" / "host-update.log";
  fs::create_directories(log.parent_path());
  auto ran = run({"--apply-update", "S-1-5-21-1"});
  EXPECT_EQ(ran.code, 2);
  EXPECT_TRUE(ran.err.empty()) << ran.err;
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Z update S-1-5-21-1: not a run\n"), std::string::npos) << text;
  // A huge argument is quoted cut, as every error quotes outside text.
  fs::remove(log);
  EXPECT_EQ(run({"--apply-update", std::string(131000, 'r')}).code, 2);
  std::ifstream again(log);
  std::string cut((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_NE(cut.find("Z update " + std::string(128, 'r') + "\u2026: not a run\n"), std::string::npos) << cut.size();
  EXPECT_LT(cut.size(), 1024u);
}

TEST_F(EntryProgramTest, TheCellSupervisorRefusesAConfigurationOutsideTheCellsRoot) {
  auto ran = run({"--cell-supervisor", "S-1-5-21-1"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "Vizavuru Dizo supervisor failed: the service supplied an unexpected Vizavuru Dizo config path\n");
  // A wrong start is no failure of the supervisor's: no fatal signal is recorded for it.
  auto home = foundation::data_home_dir();
  ASSERT_TRUE(home);
  const fs::path signals = foundation::signals_file_path(*home, foundation::SignalComponent::cell_supervisor);
  std::ifstream in(signals);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("fatal"), std::string::npos) << text;
}

// Without a display the desktop mode says so in one line and ends; it leaves no panic record.
TEST_F(EntryProgramTest, TheDesktopModeWithoutADisplayEndsWithAnErrorLine) {
  // The X11 backend alone, so that a Wayland session the machine may have is not found either.
  auto ran = run({"--background"}, {{"GDK_BACKEND", "x11"}}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find(std::string(build::product_name) + " cannot start its window: cannot open the display"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find("panic"), std::string::npos) << ran.err;
  auto home = foundation::data_home_dir();
  ASSERT_TRUE(home);
  EXPECT_FALSE(fs::exists(foundation::panic_file_path(*home, foundation::SignalComponent::host_app)));
}

// The window program's single instance holds in a data folder deeper than a socket address can
// name (an ordinary account's demo machine root is one), and a single-instance check that fails
// is one clear line and exit code 1, never a panic.
TEST_F(EntryProgramTest, TheDesktopModesStartUpChecksNeverPanic) {
  const fs::path deep = root() / std::string(120, 'm');
  const fs::path blocked = root() / "blocked";
  // A file where the single instance's folder goes: the check cannot make it.
  const fs::path in_the_way = [&] {
    quelby::testing::ScopedEnv moved(platform::machine_root_env, blocked.string());
    return platform::known_folder_location(platform::KnownFolder::LocalAppData) / std::string(build::app_identifier);
  }();
  fs::create_directories(in_the_way.parent_path());
  std::ofstream(in_the_way) << "x";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {deep, std::string(build::product_name) + " cannot start its window: cannot open the display"},
      {blocked, std::string(build::product_name) + " cannot start: single-instance check failed: cannot create "},
  };
  for (const auto& [machine, line] : cases) {
    SCOPED_TRACE(machine.string());
    auto ran = run({"--background"}, {{"GDK_BACKEND", "x11"}, {platform::machine_root_env, machine.string()}},
                   {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(ran.code, 1) << ran.err;
    EXPECT_NE(ran.err.find(line), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("panic"), std::string::npos) << ran.err;
  }
}

TEST_F(EntryProgramTest, UnknownFirstArgumentStartsTheDesktopApplication) {
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start()) << "Xvfb did not start";
  fs::path tray = platform::known_folder_location(platform::KnownFolder::LocalAppData) /
                  std::string(build::app_identifier) / "tray";
  for (std::string first : {"--help", "--SET-OWNER", "--set-owner=S-1-5-18"}) {
    SCOPED_TRACE(first);
    fs::remove_all(tray);
    auto app = launch({first, "--background"}, root() / "app-stderr");
    ASSERT_TRUE(app);
    // The tray's image appears once the setup hook has built it.
    EXPECT_TRUE(quelby::testing::eventually([&] { return fs::exists(tray / "tray-main-0.png"); }));
    EXPECT_EQ(app->try_wait().value_or(std::nullopt), std::nullopt);
    // A further start is handed to the running application and ends at once.
    EXPECT_EQ(run({"--background"}).code, 0);
    ASSERT_TRUE(app->kill(SIGTERM));
    ASSERT_TRUE(app->wait());
  }
}

TEST(EntryDispatch, OnlyTheFirstArgumentDecides) {
  std::vector<std::string> seen;
  EntryModes modes;
  modes.run_gui = [&](std::vector<std::string> args) { seen.push_back("gui " + args.back()); };
  modes.uninstall_host_service = [&](bool purge) {
    seen.push_back(purge ? "uninstall purge" : "uninstall");
    return 0;
  };
  modes.run_update = [&](const std::string& name) {
    seen.push_back("update [" + name + "]");
    return 2;
  };
  modes.set_host_owner = [&](const std::string& sid) {
    seen.push_back("owner [" + sid + "]");
    return 0;
  };
  EXPECT_EQ(run_main({"p", "--uninstall-service", "x", "--purge"}, modes), 0);
  EXPECT_EQ(run_main({"p", "--uninstall-service", "--PURGE"}, modes), 0);
  EXPECT_EQ(run_main({"p", "--purge", "--uninstall-service"}, modes), 0);
  EXPECT_EQ(run_main({"p", "--apply-update"}, modes), 2);
  EXPECT_EQ(run_main({"p", "--set-owner", ""}, modes), 0);
  EXPECT_EQ(run_main({"p"}, modes), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"uninstall purge", "uninstall", "gui --uninstall-service",
                                            "update []", "owner []", "gui p"}));
}

TEST(EntryDispatch, SupervisorPanicHookComesBeforeTheUsageCheck) {
  EXPECT_TRUE(default_entry_modes().install_cell_supervisor_panic_hook);
  std::vector<std::string> seen;
  EntryModes modes;
  modes.install_cell_supervisor_panic_hook = [&] { seen.push_back("hook"); };
  modes.run_cell_supervisor = [&](const std::string& path) -> std::expected<void, std::string> {
    seen.push_back("run " + path);
    if (path == "relative.json") return std::unexpected("not an absolute path");
    return {};
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_main({"p", "--cell-supervisor"}, modes), 64);
  EXPECT_EQ(run_main({"p", "--cell-supervisor", "relative.json"}, modes), 1);
  EXPECT_EQ(run_main({"p", "--cell-supervisor", "/etc/cell.json", "more"}, modes), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "--cell-supervisor requires an absolute config path\n"
            "Vizavuru Dizo supervisor failed: not an absolute path\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"hook", "hook", "run relative.json", "hook",
                                            "run /etc/cell.json"}));
}

}  // namespace
}  // namespace quelby::shell
