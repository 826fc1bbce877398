#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "host/service/removal_leftovers.hpp"
#include "host/service/service_for_tests.hpp"
#include "host/uninstall/windows_uninstall.hpp"
#include "platform/service_manager.hpp"
#include "testing/checked_signals.hpp"
#include "testing/fake_windows_tools.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/torn_files.hpp"
#include "testing/test_fork.hpp"

namespace quelby::uninstall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using service::test::InstalledHostTest;
using service::test::read_text;
using service::test::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* usage_line = "usage: --factory-uninstall [--app-pid <pid>] [--delete-unsaved]";

TEST(RemovalArguments, ParsesOrRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::optional<RemovalArguments> parsed;
  };
  const Case cases[] = {
      {{}, RemovalArguments{}},
      {{"--app-pid", "+42"}, RemovalArguments{42, false}},
      {{"--delete-unsaved", "--app-pid", "4294967295"}, RemovalArguments{4294967295u, true}},
      {{"--app-pid", "0"}, std::nullopt},
      {{"--app-pid", "4294967296"}, std::nullopt},
      {{"--app-pid", "-1"}, std::nullopt},
      {{"--app-pid"}, std::nullopt},
      {{"--app-pid", "1", "--app-pid", "2"}, std::nullopt},
      {{"--delete-unsaved", "--delete-unsaved"}, std::nullopt},
      {{"--purge"}, std::nullopt},
      {{std::string("--app-pid"), std::string("4\xff")}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_removal_arguments(c.args);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << ::testing::PrintToString(c.args);
    if (parsed) {
      EXPECT_EQ(parsed->app_pid, c.parsed->app_pid);
      EXPECT_EQ(parsed->delete_unsaved, c.parsed->delete_unsaved);
    }
  }
}

TEST(EnrolmentTest, ReadsHostIdThenApiKey) {
  const std::pair<std::string, bool> cases[] = {
      {"not json", true},
      {"[]", true},
      {"{}", false},
      {R"({"host_id":"h"})", true},
      {R"({"host_id":"   ","api_key":null})", false},
      {R"({"host_id":7})", true},
      {R"({"host_id":null,"api_key":"k"})", true},
      {R"({"host_id":"","api_key":" "})", false},
  };
  for (const auto& [text, enrolled] : cases) EXPECT_EQ(daemon_config_enrolled(text), enrolled) << text;
}

TEST(RemovalScript, SectionsInOrder) {
  const std::string script = factory_removal_script_text();
  const std::vector<std::string> marks = {"$ErrorActionPreference = 'Stop'", "Quelby Vizavuru Dizo S-",
                                          "removed the Agent computer", "QuelbyAgent-1", "kept the guest network",
                                          "removed the installer record"};
  std::size_t at = 0;
  for (const auto& mark : marks) {
    auto found = script.find(mark, at);
    ASSERT_NE(found, std::string::npos) << mark;
    at = found;
  }
}

class ElevatedRemovalTest : public InstalledHostTest {
 protected:
  void SetUp() override {
    InstalledHostTest::SetUp();
    records_ = root() / "records";
    testing::install_fake_windows_tools(paths_.windows_dir, paths_.install_dir, records_);
  }
  std::vector<std::string> lines(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      // "YYYY-MM-DDTHH:MM:SSZ text"
      out.push_back(line.size() > 21 && line[20] == ' ' ? line.substr(21) : line);
    }
    return out;
  }
  // The uninstaller's launch runs detached and outlives the program (it waits for the desktop
  // application first); true once the uninstaller stand-in was called, after which nothing of the
  // run writes any more.
  // `calls` counts every launch of this test's records: a later launch is waited for by its own
  // call, never taken as done by an earlier one's.
  bool wait_for_uninstaller_call(std::size_t calls = 1, std::chrono::seconds limit = 60s) {
    if (quelby::testing::eventually([&] { return uninstaller_calls() >= calls; }, limit, 50ms)) return true;
    ADD_FAILURE() << "no uninstaller call (" << calls << " expected) within " << limit.count()
                  << " s; records: " << describe_records();
    return false;
  }
  std::size_t uninstaller_calls() {
    if (!fs::exists(records_ / "tool-calls")) return 0;
    const std::string calls = read_text(records_ / "tool-calls");
    std::size_t count = 0;
    for (auto at = calls.find("uninstall.exe /S\n"); at != std::string::npos; at = calls.find("uninstall.exe /S\n", at + 1)) {
      ++count;
    }
    return count;
  }
  // Whether the uninstaller's launch found the application `app` running and waits for it (another
  // detached script that waits, the folder cleanup, is not the launch).
  bool uninstaller_launch_waits_for(pid_t app) {
    std::error_code ec;
    for (fs::directory_iterator it(records_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".waiting") continue;
      const fs::path env = fs::path(it->path()).replace_extension(".env");
      const std::string text = fs::exists(env) ? read_text(env) : std::string();
      if (text.find("QUELBY_UNINSTALLER=") != std::string::npos &&
          text.find("QUELBY_APP_PID=" + std::to_string(app) + "\n") != std::string::npos)
        return true;
    }
    return false;
  }
  // What the stand-in tools recorded, to tell why an expected call is missing.
  std::string describe_records() {
    std::string out;
    std::error_code ec;
    for (fs::directory_iterator it(records_, ec), end; !ec && it != end; it.increment(ec)) {
      out += "\n  " + it->path().filename().string();
      const auto name = it->path().filename().string();
      if (name == "tool-calls" || name.ends_with(".env")) out += ": " + read_text(it->path());
      if (name.ends_with(".script")) {
        const auto text = read_text(it->path());
        out += text.find("QUELBY_UNINSTALLER") != std::string::npos ? " (uninstaller launch)" : " (other)";
      }
    }
    return out;
  }
  fs::path records_;
};

TEST_F(ElevatedRemovalTest, RefusalsComeFirst) {
  auto no_admin = run_mode({"--factory-uninstall", "--bogus"}, {{"QUELBY_ACCOUNT_UID", "1000"}});
  EXPECT_EQ(no_admin.exit_code, 5);
  EXPECT_EQ(lines(no_admin.standard_output),
            std::vector<std::string>{"this needs an administrator (the Quelby Host installer runs it elevated)"});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--app-pid", "0"}, {"--app-pid"}, {"--delete-unsaved", "--delete-unsaved"}, {"--bogus"}}) {
    std::vector<std::string> full{"--factory-uninstall"};
    full.insert(full.end(), args.begin(), args.end());
    auto ran = run_mode(full);
    EXPECT_EQ(ran.exit_code, 64);
    EXPECT_EQ(lines(ran.standard_output), std::vector<std::string>{usage_line});
  }
  EXPECT_FALSE(fs::exists(records_ / "ps-0.script"));
}

TEST_F(ElevatedRemovalTest, StillEnrolledRefusesWithThree) {
  fs::create_directories(paths_.state_dir);
  write_text(paths_.state_dir / "host_daemon.json", R"({"host_id":"h1","api_key":"k"})");
  auto ran = run_mode({"--factory-uninstall", "--app-pid", "1"});
  EXPECT_EQ(ran.exit_code, 3) << ran.standard_output;
  EXPECT_THAT(ran.standard_output,
              HasSubstr("failed: this computer is still registered with Quelby and its Agents weren't saved (service "
                        "NotInstalled); nothing was removed"));
  EXPECT_TRUE(fs::exists(paths_.state_dir / "host_daemon.json"));
  EXPECT_THAT(read_text(paths_.state_dir / "logs" / "factory-uninstall.log"), HasSubstr("still registered"));

  // With the owner's consent and the service gone, the removal goes on.
  auto consented = run_mode({"--factory-uninstall", "--delete-unsaved"});
  EXPECT_EQ(consented.exit_code, 0) << consented.standard_output;
}

TEST_F(ElevatedRemovalTest, FullRunRemovesAndHandsOverToTheUninstaller) {
  fs::create_directories(paths_.state_dir / "logs");
  write_text(records_ / "ps-output", "removed the task Quelby Vizavuru Dizo S-1-5-21-1\r\n\nHyper-V is not installed\n");
  // The desktop application stand-in: another program, so the uninstaller does not wait for it.
  platform::ProcessOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto app = platform::start_process(sleeper);
  ASSERT_TRUE(app);
  auto ran = run_mode({"--factory-uninstall", "--app-pid", std::to_string(app->pid())});
  ASSERT_EQ(ran.exit_code, 0) << ran.standard_output;
  auto out = lines(ran.standard_output);
  auto index = [&](const std::string& line) {
    return std::find(out.begin(), out.end(), line) - out.begin();
  };
  const std::vector<std::string> in_order = {
      "step: Stopping Quelby Host's service",
      "step: Removing the Vizavuru Dizo tasks, the Agent computers, the host-native Agent's account and their network",
      "  removed the task Quelby Vizavuru Dizo S-1-5-21-1",
      "  Hyper-V is not installed",
      "step: Removing the services and Quelby Host's data",
      "step: Removing the Quelby Host app once it closes",
      "removed"};
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    ASSERT_LT(index(in_order[i]), static_cast<long>(out.size())) << in_order[i] << "\n" << ran.standard_output;
    if (i > 0) {
      EXPECT_LT(index(in_order[i - 1]), index(in_order[i]));
    }
  }
  EXPECT_EQ(out.back(), "removed");
  EXPECT_TRUE(read_text(records_ / "ps-0.script").starts_with("$ErrorActionPreference = 'Stop'"));
  EXPECT_EQ(read_text(records_ / "ps-0.script"), factory_removal_script_text());
  EXPECT_FALSE(fs::exists(paths_.state_dir));
  // The uninstaller runs with "/S" alone, without waiting for a process that is not this program.
  ASSERT_TRUE(wait_for_uninstaller_call());
  EXPECT_THAT(read_text(records_ / "tool-calls"), HasSubstr("uninstall.exe /S\n"));
  auto still = app->try_wait();
  EXPECT_TRUE(still && !*still);
  app->kill();
  (void)app->wait();
}

// A process that runs the installed program and stays: held by the test at its first instruction.
pid_t start_held(const fs::path& program) {
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execl(program.c_str(), program.c_str(), "--cell-supervisor", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(ElevatedRemovalTest, TheUninstallerWaitsForTheDesktopApplication) {
  pid_t app = start_held(exe_);
  ASSERT_GT(app, 0);
  auto ran = run_mode({"--factory-uninstall", "--app-pid", std::to_string(app)});
  ASSERT_EQ(ran.exit_code, 0) << ran.standard_output;
  // Only once the launch has found the application running and waits for it does a missing call
  // say anything: before that, a slow launch would pass for a patient one.
  ASSERT_TRUE(quelby::testing::eventually([&] { return uninstaller_launch_waits_for(app); }, 60s, 50ms))
      << "the uninstaller's launch never waited for the application; records: " << describe_records();
  EXPECT_EQ(uninstaller_calls(), 0u) << describe_records();
  quelby::testing::signal_own_child(app, SIGKILL);
  int status = 0;
  ::waitpid(app, &status, 0);
  EXPECT_TRUE(wait_for_uninstaller_call());
}

// The QUELBY_ variables the uninstaller's launch was started with, once it was started: the stand-in
// writes them before it waits for the application. Empty when no launch came within the limit.
std::string uninstaller_launch_environment(const fs::path& records) {
  std::string found;
  const auto launched = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().ends_with(".env")) continue;
      const std::string text = read_text(it->path());
      if (text.find("QUELBY_UNINSTALLER=") == std::string::npos || !text.ends_with("\n")) continue;
      found = text;
      return true;
    }
    return false;
  };
  if (!quelby::testing::eventually(launched, 60s, 50ms)) return {};
  return found;
}

// A copy of the application whose program file an installer replaced while it ran runs on from the
// file that stood at the installed place, and /proc shows that place with " (deleted)" after it. The
// uninstaller waits for it as for any copy started from there; a replaced program of another name
// in the same folder is no copy of the application.
TEST_F(ElevatedRemovalTest, TheUninstallerWaitsForAnApplicationWhoseProgramWasReplaced) {
  struct Case {
    std::string name;
    bool waited;
  };
  for (const Case& c : {Case{"Quelby Host.exe", true}, Case{"helper.exe", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path started_from = paths_.install_dir / c.name;
    const fs::path aside = paths_.install_dir / (c.name + ".next");
    // A tiny program stands at the place when the copy starts; the host's program is put back over it.
    fs::rename(exe_, aside);
    fs::copy_file("/bin/true", started_from);
    pid_t app = start_held(started_from);
    ASSERT_GT(app, 0);
    fs::rename(aside, exe_);
    if (started_from != exe_) fs::remove(started_from);
    std::error_code ec;
    ASSERT_TRUE(fs::read_symlink(quelby::testing::proc_folder_of_own(app) + "/exe", ec).string().ends_with(" (deleted)"));

    auto ran = run_mode({"--factory-uninstall", "--app-pid", std::to_string(app)});
    ASSERT_EQ(ran.exit_code, 0) << ran.standard_output;
    const std::string launch = uninstaller_launch_environment(records_);
    EXPECT_THAT(launch, HasSubstr("QUELBY_UNINSTALLER="));
    if (c.waited) {
      EXPECT_THAT(launch, HasSubstr("QUELBY_APP_PID=" + std::to_string(app) + "\n"));
    } else {
      EXPECT_THAT(launch, Not(HasSubstr("QUELBY_APP_PID")));
    }
    quelby::testing::signal_own_child(app, SIGKILL);
    int status = 0;
    ::waitpid(app, &status, 0);
    EXPECT_TRUE(wait_for_uninstaller_call());
    // The next case starts from fresh records.
    fs::remove_all(records_);
    testing::install_fake_windows_tools(paths_.windows_dir, paths_.install_dir, records_);
  }
}

TEST_F(ElevatedRemovalTest, FailuresNameTheirStep) {
  fs::create_directories(paths_.state_dir / "logs");
  write_text(records_ / "ps-output", "removing\nboom at the end\n");
  write_text(records_ / "ps-exit", "2");
  auto script_failed = run_mode({"--factory-uninstall"});
  EXPECT_EQ(script_failed.exit_code, 1);
  EXPECT_THAT(script_failed.standard_output, HasSubstr("failed: PowerShell stopped (exit code: 2): boom at the end"));
  EXPECT_THAT(read_text(paths_.state_dir / "logs" / "factory-uninstall.log"), HasSubstr("failed: PowerShell stopped"));

  // Rerun after the failure: everything is removed; without the uninstaller the last step fails.
  fs::remove(records_ / "ps-exit");
  fs::remove(paths_.install_dir / "uninstall.exe");
  auto no_uninstaller = run_mode({"--factory-uninstall"});
  EXPECT_EQ(no_uninstaller.exit_code, 1);
  EXPECT_THAT(no_uninstaller.standard_output,
              HasSubstr("failed: " + (paths_.install_dir / "uninstall.exe").string() + " is missing"));
  EXPECT_FALSE(fs::exists(paths_.state_dir));
}

// A step that stops the services' removal after something was already left (the firewall rules a
// refusing netsh kept, then the program's folder held open) is handed over with the rest: the list
// the application shows says the removal stopped there and why, and the log names the cause, so
// the owner is never shown the rules alone as all that is left.
TEST_F(ElevatedRemovalTest, AStepThatStopsTheRemovalAfterSomethingWasLeftIsHandedOverWithIt) {
  const fs::path netsh = paths_.windows_dir / "System32" / "netsh.exe";
  ASSERT_TRUE(fs::exists(netsh));
  fs::remove(netsh);
  write_text(netsh, "#!/bin/sh\necho 'The requested operation requires elevation.'\nexit 1\n", true);
  fs::create_directories(paths_.install_dir / "daemon");
  write_text(paths_.install_dir / "daemon" / "host-daemon.exe", "x");
  // The program's folder held open: it can be neither deleted nor moved aside.
  const quelby::testing::ChildFileFault held({.nth = 1,
                                              .text = (paths_.install_dir / "daemon").string() + "$",
                                              .error = EIO,
                                              .sticky = true,
                                              .removals = true,
                                              .held_open = true});
  auto ran = run_mode({"--factory-uninstall"},
                      quelby::testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, held.fault(), ""));
  EXPECT_EQ(ran.exit_code, removal_exit_left) << ran.standard_output;
  EXPECT_THAT(ran.standard_output, HasSubstr("Input/output error")) << "the cause that stopped the removal is logged";
  const service::Leftovers shown = service::read_removal_leftovers(paths_.install_dir);
  ASSERT_FALSE(shown.empty()) << ran.standard_output;
  EXPECT_THAT(shown.back().text, HasSubstr("the removal stopped at a step that failed"));
  EXPECT_THAT(shown.back().text, HasSubstr("Input/output error"));
  EXPECT_TRUE(fs::exists(paths_.install_dir / "daemon"));
}

TEST_F(ElevatedRemovalTest, AnInterruptedRunEndsRemovedWhenRunAgain) {
  // Script 0 is the removal script (step 2), script 1 the guest network inside the services' removal
  // (step 3).
  for (int at : {0, 1}) {
    SCOPED_TRACE(at);
    fs::remove_all(records_);
    testing::install_fake_windows_tools(paths_.windows_dir, paths_.install_dir, records_);
    fs::create_directories(paths_.state_dir / "logs");
    write_text(paths_.state_dir / "tmp" / "work", "x");
    write_text(records_ / ("kill-parent-at-" + std::to_string(at)), "");
    auto killed = run_mode({"--factory-uninstall"});
    EXPECT_NE(killed.exit_code, 0);
    EXPECT_THAT(killed.standard_output, Not(HasSubstr("removed\n")));
    fs::remove(records_ / ("kill-parent-at-" + std::to_string(at)));
    auto again = run_mode({"--factory-uninstall"});
    EXPECT_EQ(again.exit_code, 0) << again.standard_output;
    EXPECT_EQ(lines(again.standard_output).back(), "removed");
    EXPECT_FALSE(fs::exists(paths_.state_dir));
    EXPECT_TRUE(fs::exists(exe_));
    // The next round starts from fresh records, so this one's detached uninstaller launch must be done.
    EXPECT_TRUE(wait_for_uninstaller_call());
  }
}

// Whatever stands at the configuration's name and is no regular file (a FIFO nobody writes, a
// folder) fails the run at once with nothing removed, as an unreadable file does; with a real file
// in its place the next run goes on. (A link there is set aside, with the other entries that
// securing the folder does not trust, before anything reads it.)
TEST_F(ElevatedRemovalTest, AConfigurationThatIsNoRegularFileFailsTheRun) {
  const fs::path config = paths_.state_dir / "host_daemon.json";
  for (const std::string kind : {"fifo", "folder"}) {
    SCOPED_TRACE(kind);
    fs::create_directories(paths_.state_dir);
    fs::remove_all(config);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    } else {
      fs::create_directories(config);
    }
    auto ran = run_mode({"--factory-uninstall"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_THAT(ran.standard_output, HasSubstr("failed: read " + config.string() + ": "));
    EXPECT_THAT(read_text(paths_.state_dir / "logs" / "factory-uninstall.log"), HasSubstr("failed: read "));
    EXPECT_FALSE(fs::exists(records_ / "ps-0.script")) << "nothing was removed";
    EXPECT_TRUE(fs::exists(paths_.state_dir));
  }
  fs::remove_all(config);
  write_text(config, "{}");
  auto again = run_mode({"--factory-uninstall"});
  EXPECT_EQ(again.exit_code, 0) << again.standard_output;
  EXPECT_FALSE(fs::exists(paths_.state_dir));
  EXPECT_TRUE(wait_for_uninstaller_call());
}

// A configuration that does not read as one (cut short, garbage, emptied, another build's shape)
// may be a registration's: it counts as one, so nothing is removed and it stays byte for byte,
// unless the owner asked for the unsaved to go with the service down.
TEST_F(ElevatedRemovalTest, ATornConfigurationCountsAsRegisteredAndNothingIsRemoved) {
  const fs::path config = paths_.state_dir / "host_daemon.json";
  fs::create_directories(paths_.state_dir);
  for (const auto& row : quelby::testing::torn_files(R"({"host_id":"h1","api_key":"k"})", R"([["host_id","h1"]])")) {
    SCOPED_TRACE(row.what);
    write_text(config, row.bytes);
    auto ran = run_mode({"--factory-uninstall"});
    EXPECT_NE(ran.exit_code, 0) << ran.standard_output;
    EXPECT_THAT(ran.standard_output, HasSubstr("failed: "));
    EXPECT_EQ(read_text(config), row.bytes);
    EXPECT_FALSE(fs::exists(records_ / "ps-0.script")) << "nothing was removed";
  }
}

// The removal on a disk that fails at each of its file steps in turn (the state folders' securing,
// the log, the service manager's records of the stop and the removal): a full disk (and from then
// on) at every step, an I/O error at every fourth. Each run either finishes or fails with the
// disk's own cause, a failure before anything is removed keeps the configuration byte for byte, no
// temporary is left, and the next run with the disk back removes everything and hands over to the
// uninstaller.
TEST_F(ElevatedRemovalTest, ARemovalOnAFailingDiskFinishesAtTheNextRunFromEveryStep) {
  const fs::path config = paths_.state_dir / "host_daemon.json";
  auto service_present = [] {
    auto manager = platform::ServiceManager::connect();
    return manager && manager->open_service(service::host_service_name, platform::service_access::query_status);
  };
  // Each round records into a folder of its own: a tool the last round started may still be
  // finishing its record while this one begins, and its folder is never removed under it.
  int round = 0;
  auto start = [&] {
    // The run makes the system's temporary folder for the uninstaller it hands over to: each round
    // starts without it, as the counted one did, or the walk's last step (making it) fails nothing.
    fs::remove_all(paths_.windows_dir / "Temp");
    records_ = root() / ("records-" + std::to_string(++round));
    testing::install_fake_windows_tools(paths_.windows_dir, paths_.install_dir, records_);
    auto installed = run_mode({"--install-service"});
    ASSERT_EQ(installed.exit_code, 0) << installed.standard_output;
    ASSERT_TRUE(service_present());
  };
  auto preloaded = [](const quelby::testing::FileFault& fault, const std::string& step_log) {
    return quelby::testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault, step_log);
  };
  // Every path of the machine root: the tools the run starts are not armed, so their records are
  // no steps of its own.
  const std::string text = root().string();
  start();
  const fs::path step_log = root().parent_path() / (root().filename().string() + "-removal-steps.log");
  fs::remove(step_log);
  auto counted = run_mode({"--factory-uninstall"}, preloaded({.nth = 0, .text = text}, step_log.string()));
  ASSERT_EQ(counted.exit_code, 0) << counted.standard_output;
  ASSERT_TRUE(wait_for_uninstaller_call());
  const auto steps = quelby::testing::read_file_step_log(step_log.string());
  fs::remove(step_log);
  ASSERT_GE(steps.size(), 4u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));

  quelby::testing::FileFaultWalk walk;
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    const quelby::testing::ChildFileFault armed(quelby::testing::filling_disk_fault(static_cast<int>(n), text), walk);
    const auto& fault = armed.fault();
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    const bool io_error = fault.error == EIO;
    start();
    const std::string before = fs::exists(config) ? read_text(config) : "";
    auto failed = run_mode({"--factory-uninstall"}, preloaded(fault, ""));
    // Each round's records are fresh; each finished run hands over once.
    std::size_t launches = 0;
    if (failed.exit_code == 0) {
      EXPECT_EQ(lines(failed.standard_output).back(), "removed");
      EXPECT_FALSE(fs::exists(paths_.state_dir));
      EXPECT_TRUE(wait_for_uninstaller_call(++launches));
    } else {
      EXPECT_EQ(failed.exit_code, 1);
      EXPECT_THAT(failed.standard_output, HasSubstr("failed: "));
      EXPECT_THAT(failed.standard_output,
                  HasSubstr(io_error ? "Input/output error" : "There is not enough space on the disk."));
      if (failed.standard_output.find("step: Removing the services") == std::string::npos) {
        EXPECT_EQ(fs::exists(config) ? read_text(config) : "", before);
      }
    }
    // The stopped service's host writes its last status after the run has ended; that write in
    // flight is not left behind.
    EXPECT_EQ(quelby::testing::temporaries_left_settled(root().string(), 60s), std::vector<std::string>{})
        << failed.standard_output;

    auto again = run_mode({"--factory-uninstall"});
    ASSERT_EQ(again.exit_code, 0) << again.standard_output;
    EXPECT_EQ(lines(again.standard_output).back(), "removed");
    EXPECT_FALSE(fs::exists(paths_.state_dir));
    EXPECT_FALSE(fs::exists(paths_.install_dir / "daemon"));
    EXPECT_FALSE(service_present());
    EXPECT_TRUE(fs::exists(exe_));
    // The next round starts from fresh records and fresh tools, so this run's own detached
    // uninstaller launch must be done.
    EXPECT_TRUE(wait_for_uninstaller_call(++launches));
  }
}

TEST_F(ElevatedRemovalTest, AnotherCopyRemovesNothing) {
  const fs::path copy = root() / "elsewhere" / "Quelby Host.exe";
  service::test::place_program(QUELBY_HOST_PROGRAM, copy);
  fs::create_directories(paths_.state_dir);
  auto ran = run(copy, {"--factory-uninstall"});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_THAT(ran.standard_output, HasSubstr("failed: Quelby Host must be installed in "));
  EXPECT_TRUE(fs::exists(paths_.state_dir));
  EXPECT_FALSE(fs::exists(records_ / "ps-0.script"));
}

}  // namespace
}  // namespace quelby::uninstall
