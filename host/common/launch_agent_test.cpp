#include "host/common/launch_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <functional>

#include "host/common/command_runner.hpp"
#include "host/common/home_fixture_for_tests.hpp"
#include "host/common/service_launcher.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/scoped_umask.hpp"
#include "testing/write_grants.hpp"

namespace quelby::common {
namespace {
namespace fs = std::filesystem;

TEST(ReleaseFolderName, KeepsSafeCharacters) {
  EXPECT_EQ(release_folder_name(" / :: /", 1700000000123), "unknown-1700000000123");
  std::string hex60(60, 'a');
  EXPECT_EQ(release_folder_name(hex60, 5), std::string(48, 'a') + "-5");
  EXPECT_EQ(release_folder_name(std::string(20, ' ') + hex60, 5), std::string(48, 'a') + "-5");
  EXPECT_EQ(release_folder_name("v1.2-rc_3/main head", 7), "v1.2-rc_3mainhead-7");
}

TEST(LaunchdErrorLines, LastMatchingLinesInOrder) {
  std::string log;
  for (int i = 1; i <= 5; ++i) log += "job.x <Error>: failure " + std::to_string(i) + "\n";
  log += "job.y <Error>: other job\njob.x: fine\njob.x exited due to SIGKILL\n";
  auto lines = launchd_error_lines(log, "job.x", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "job.x <Error>: failure 5");
  EXPECT_EQ(lines[1], "job.x exited due to SIGKILL");
  EXPECT_EQ(matching_error_lines(log, "job.x").size(), 6u);
}

TEST(RenderPlist, FillsPlaceholdersAndEscapesValues) {
  const std::string tmpl =
      "<dict>\n  <key>StandardErrorPath</key>\n  <string>__HOME__/Library/Logs/k2k-host-daemon.launchd.error.log</string>\n"
      "  <key>ProgramArguments</key>\n  <array>\n    <string>__PYTHON__</string>\n    <string>__REPO_ROOT__/main.py</string>\n"
      "  </array>\n</dict>\n";
  fs::path home = "/Users/o";
  std::string plain = render_daemon_launchd_plist(tmpl, "/py/bin/python3", "/repo", home, home / "Library/Logs", std::nullopt);
  EXPECT_EQ(plain,
            "<dict>\n  <key>StandardErrorPath</key>\n  <string>/Users/o/Library/Logs/k2k-host-daemon.launchd.error.log</string>\n"
            "  <key>ProgramArguments</key>\n  <array>\n    <string>/py/bin/python3</string>\n    <string>/repo/main.py</string>\n"
            "  </array>\n</dict>\n");

  std::string moved = render_daemon_launchd_plist(tmpl, "/py", "/r&d", home, "/Users/o/.k2k/logs", fs::path("/L<1>"));
  EXPECT_NE(moved.find("<string>/Users/o/.k2k/logs/k2k-host-daemon.launchd.error.log</string>"), std::string::npos);
  EXPECT_NE(moved.find("  <key>EnvironmentVariables</key>\n  <dict>\n    <key>K2K_HOST_LOG_PATH</key>\n"
                       "    <string>/Users/o/.k2k/logs/k2k-host-daemon.log</string>\n  </dict>\n\n"
                       "  <key>AssociatedBundleIdentifiers</key>"),
            std::string::npos)
      << moved;
  EXPECT_NE(moved.find("<string>/L&lt;1&gt;</string>\n    <string>/py</string>"), std::string::npos) << moved;
  EXPECT_NE(moved.find("<string>/r&amp;d/main.py</string>"), std::string::npos);

  const std::string with_env = "  <key>EnvironmentVariables</key>\n  <dict>\n\n    <key>A</key>\n  </dict>\n";
  std::string merged = render_daemon_launchd_plist(with_env, "/py", "/r", home, "/logs", std::nullopt);
  EXPECT_EQ(merged,
            "  <key>EnvironmentVariables</key>\n  <dict>\n    <key>K2K_HOST_LOG_PATH</key>\n"
            "    <string>/logs/k2k-host-daemon.log</string>\n    <key>A</key>\n  </dict>\n");
}

// A value that holds a placeholder's spelling (a release folder named after an odd revision, say)
// is put in as it is: nothing inserted is substituted again.
TEST(RenderPlist, InsertedValuesAreNeverSubstitutedAgain) {
  const std::string tmpl =
      "<key>StandardErrorPath</key><string>__HOME__/Library/Logs/e.log</string>"
      "  <key>ProgramArguments</key>\n  <array>\n    <string>__PYTHON__</string>\n"
      "    <string>__REPO_ROOT__/main.py</string>\n  </array>\n";
  const fs::path home = "/Users/__PYTHON__";
  const fs::path repo = "/releases/__REPO_ROOT__-__HOME__.tmp";
  const fs::path python = "/py/__HOME__/bin/python3";
  std::string plist = render_daemon_launchd_plist(tmpl, python, repo, home, home / "Library/Logs", std::nullopt);
  EXPECT_EQ(plist,
            "<key>StandardErrorPath</key><string>/Users/__PYTHON__/Library/Logs/e.log</string>"
            "  <key>ProgramArguments</key>\n  <array>\n    <string>/py/__HOME__/bin/python3</string>\n"
            "    <string>/releases/__REPO_ROOT__-__HOME__.tmp/main.py</string>\n  </array>\n");

  std::string moved =
      render_daemon_launchd_plist(tmpl, python, repo, home, "/logs/__HOME__", fs::path("/launch/__PYTHON__"));
  EXPECT_NE(moved.find("<string>/logs/__HOME__/e.log</string>"), std::string::npos) << moved;
  EXPECT_NE(moved.find("<string>/logs/__HOME__/k2k-host-daemon.log</string>"), std::string::npos) << moved;
  EXPECT_NE(moved.find("<string>/launch/__PYTHON__</string>\n    <string>/py/__HOME__/bin/python3</string>"),
            std::string::npos)
      << moved;
  EXPECT_EQ(moved.find('\x01'), std::string::npos);
}

class LaunchAgentFilesTest : public test::HomeFolderTest {
 protected:
  void SetUp() override {
    HomeFolderTest::SetUp();
  }
};

TEST_F(LaunchAgentFilesTest, WritableFolders) {
  fs::path folder = root() / "logs";
  fs::create_directories(folder);
  // No log files yet: only the probe is created and removed.
  ASSERT_TRUE(check_dir_writable(folder, daemon_log_names()));
  EXPECT_TRUE(fs::is_empty(folder));
  // A link planted at the probe name is removed, never written through.
  fs::path target = root() / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folder / write_probe_name);
  ASSERT_TRUE(check_dir_writable(folder, daemon_log_names()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / write_probe_name)));
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  // A log file that cannot be opened for appending fails the check (as an unprivileged user).
  if (::geteuid() != 0) {
    std::ofstream(folder / daemon_log) << "x";
    ::chmod((folder / daemon_log).c_str(), 0444);
    EXPECT_FALSE(check_dir_writable(folder, daemon_log_names()));
  }
}

// The launcher counts only as a file of that name in the owner's data folder: a folder or a link
// of that name, or nothing there, is no launcher.
TEST_F(LaunchAgentFilesTest, ServiceLauncherIsAFileInTheOwnersDataFolder) {
  const fs::path data = home_ / ".k2k";
  const fs::path launcher = data / "quelby-service-launcher";
  std::ofstream(root() / "real-launcher") << "#!/bin/sh\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool found;
  };
  const std::vector<Case> cases{
      {"nothing there", [] {}, false},
      {"an empty data folder", [&] { fs::create_directories(data); }, false},
      {"a file", [&] { fs::create_directories(data); std::ofstream(launcher) << "#!/bin/sh\n"; }, true},
      {"a folder", [&] { fs::create_directories(launcher); }, false},
      {"a link to a file", [&] { fs::create_directories(data); fs::create_symlink(root() / "real-launcher", launcher); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    c.make();
    EXPECT_EQ(service_launcher_path(), c.found ? std::optional<fs::path>(launcher) : std::nullopt);
  }
}

TEST_F(LaunchAgentFilesTest, LogFolderChoice) {
  fs::path source = root() / "daemon-src";
  fs::create_directories(source / agent_package_folder);
  // The library folder cannot be made (a file stands where it would go).
  fs::create_directories(home_ / "Library");
  std::ofstream(home_ / "Library" / "Logs") << "not a folder";
  auto failed = prepare_daemon_log_dir(home_, source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().report.code, "log_path_unwritable");
  EXPECT_EQ(failed.error().report.path, source);
  EXPECT_TRUE(failed.error().message.starts_with(
      "the host service could not be started [daemon_start:log_path_unwritable] (its startup logs have nowhere to go: "))
      << failed.error().message;
  EXPECT_NE(failed.error().message.find("this Host service release cannot keep its logs anywhere else)"),
            std::string::npos);

  std::ofstream(source / agent_package_folder / "host_native_agent.py") << "LOGS = str(host / \"logs\")\n";
  auto moved = prepare_daemon_log_dir(home_, source);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, home_ / ".k2k" / "logs");
  EXPECT_EQ(fs::status(*moved).permissions() & fs::perms::all, fs::perms::owner_all);

  // A link where the host's log folder belongs is refused, and its target keeps its mode.
  fs::remove_all(*moved);
  fs::path elsewhere = root() / "shared-logs";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  fs::create_directory_symlink(elsewhere, *moved);
  EXPECT_FALSE(prepare_daemon_log_dir(home_, source));
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms::all);
  fs::remove(*moved);
  ASSERT_TRUE(prepare_daemon_log_dir(home_, source));

  // The daemon's property list names its error log folder.
  fs::create_directories(daemon_plist_path_in(home_).parent_path());
  std::ofstream(daemon_plist_path_in(home_))
      << "<key>StandardErrorPath</key>\n   <string>/var/log/quelby/err.log</string>";
  EXPECT_EQ(daemon_log_paths(home_), fs::path("/var/log/quelby"));
  // A relative error path is ignored; the library folder is unusable here, so the host folder wins.
  std::ofstream(daemon_plist_path_in(home_)) << "<key>StandardErrorPath</key><string>relative/err.log</string>";
  EXPECT_EQ(daemon_log_paths(home_), home_ / ".k2k" / "logs");
  fs::remove(home_ / "Library" / "Logs");
  fs::create_directories(home_ / "Library" / "Logs");
  EXPECT_EQ(daemon_log_paths(home_), user_logs_dir(home_));
}

// The error path is read back as the property list means it: escaped characters unescaped, and a
// value that is no proper XML text not taken at all.
TEST_F(LaunchAgentFilesTest, DaemonLogPathsUnescapeTheStoredPath) {
  fs::create_directories(daemon_plist_path_in(home_).parent_path());
  const fs::path tom = root() / "Tom & Jerry <logs>";
  const std::string rendered = render_daemon_launchd_plist(
      "<key>StandardErrorPath</key>\n  <string>__HOME__/Library/Logs/k2k-host-daemon.launchd.error.log</string>",
      "/py", "/repo", home_, tom, std::nullopt);
  std::ofstream(daemon_plist_path_in(home_)) << rendered;
  EXPECT_EQ(daemon_log_paths(home_), tom);
  std::ofstream(daemon_plist_path_in(home_)) << "<key>StandardErrorPath</key><string>/a&#x20;b/&#233;/e.log</string>";
  EXPECT_EQ(daemon_log_paths(home_), fs::path("/a b/\xc3\xa9"));
  for (const char* bad : {"/a&b/e.log", "/a&unknown;/e.log", "/a&#0;/e.log", "/a&#x110000;/e.log"}) {
    SCOPED_TRACE(bad);
    std::ofstream(daemon_plist_path_in(home_)) << "<key>StandardErrorPath</key><string>" << bad << "</string>";
    EXPECT_NE(daemon_log_paths(home_).string().substr(0, 2), "/a");
  }
}

// A program is taken only from a place that nobody but the account or root could have put it: it
// and every folder above it are theirs and writable by nobody else.
TEST_F(LaunchAgentFilesTest, ToolsInPlacesAnotherAccountControlsAreNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  const uid_t other = 65534;
  const fs::path bin = home_ / ".local" / "bin";
  const fs::path lume = bin / "lume";
  fs::create_directories(bin);
  std::ofstream(lume) << "#!/bin/sh\n";
  ::chmod(lume.c_str(), 0755);
  ASSERT_EQ(find_lume_binary(), lume);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
  };
  const std::vector<Case> cases{
      {"the program is another account's", [&] { ASSERT_EQ(::chown(lume.c_str(), other, other), 0); },
       [&] { ASSERT_EQ(::chown(lume.c_str(), 0, 0), 0); }},
      {"the program is writable by others", [&] { ::chmod(lume.c_str(), 0757); }, [&] { ::chmod(lume.c_str(), 0755); }},
      {"the program is writable by another account's group",
       [&] {
         ASSERT_EQ(::chown(lume.c_str(), 0, other), 0);
         ::chmod(lume.c_str(), 0775);
       },
       [&] {
         ASSERT_EQ(::chown(lume.c_str(), 0, 0), 0);
         ::chmod(lume.c_str(), 0755);
       }},
      {"its folder is another account's", [&] { ASSERT_EQ(::chown(bin.c_str(), other, other), 0); },
       [&] { ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0); }},
      {"a folder above is writable by all", [&] { ::chmod((home_ / ".local").c_str(), 0777); },
       [&] { ::chmod((home_ / ".local").c_str(), 0755); }},
      {"a folder above is sticky but another account's",
       [&] {
         ASSERT_EQ(::chown((home_ / ".local").c_str(), other, other), 0);
         ::chmod((home_ / ".local").c_str(), 01777);
       },
       [&] {
         ASSERT_EQ(::chown((home_ / ".local").c_str(), 0, 0), 0);
         ::chmod((home_ / ".local").c_str(), 0755);
       }},
      {"a link to another account's program",
       [&] {
         std::ofstream(root() / "theirs") << "#!/bin/sh\n";
         ASSERT_EQ(::chown((root() / "theirs").c_str(), other, other), 0);
         fs::rename(lume, root() / "mine");
         fs::create_symlink(root() / "theirs", lume);
       },
       [&] {
         fs::remove(lume);
         fs::rename(root() / "mine", lume);
       }},
      // The link is run by its name, so whoever may change the folder that holds it may point it
      // elsewhere after the check.
      {"a link to a program of root's in a folder that is another account's",
       [&] {
         fs::rename(lume, root() / "mine");
         fs::create_symlink(root() / "mine", lume);
         ASSERT_EQ(::chown(bin.c_str(), other, other), 0);
       },
       [&] {
         ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
         fs::remove(lume);
         fs::rename(root() / "mine", lume);
       }},
      // In a sticky folder only the owner of a name may change it, and the link is theirs.
      {"a link of another account's in a sticky folder of root's",
       [&] {
         fs::rename(lume, root() / "mine");
         fs::create_directories(root() / "sticky");
         ::chmod((root() / "sticky").c_str(), 01777);
         fs::create_symlink(root() / "mine", root() / "sticky" / "theirs-link");
         ASSERT_EQ(::lchown((root() / "sticky" / "theirs-link").c_str(), other, other), 0);
         fs::create_symlink(root() / "sticky" / "theirs-link", lume);
       },
       [&] {
         fs::remove(lume);
         fs::remove_all(root() / "sticky");
         fs::rename(root() / "mine", lume);
       }},
      {"a link whose way back up passes through another account's folder",
       [&] {
         fs::rename(lume, root() / "mine");
         fs::create_directories(root() / "theirs-folder");
         ASSERT_EQ(::chown((root() / "theirs-folder").c_str(), other, other), 0);
         fs::create_symlink(root() / "theirs-folder" / ".." / "mine", lume);
       },
       [&] {
         fs::remove(lume);
         fs::remove(root() / "theirs-folder");
         fs::rename(root() / "mine", lume);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_NE(find_lume_binary(), std::optional<fs::path>(lume));
    c.undo();
    EXPECT_EQ(find_lume_binary(), lume);
  }
}

// A program named without a folder is looked up on the search path, and the same rule holds there:
// one another account owns, or in a folder another account may write to, is passed over.
TEST_F(LaunchAgentFilesTest, ProgramsFoundByNameAreTheAccountsOrRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  const uid_t other = 65534;
  const fs::path theirs = root() / "theirs-bin";
  const fs::path mine = root() / "my-bin";
  for (const fs::path& folder : {theirs, mine}) {
    fs::create_directories(folder);
    std::ofstream(folder / "quelby-probe-tool") << "#!/bin/sh\n";
    ::chmod((folder / "quelby-probe-tool").c_str(), 0755);
  }
  ASSERT_EQ(::chown((theirs / "quelby-probe-tool").c_str(), other, other), 0);
  quelby::testing::ScopedEnv path("PATH", theirs.string() + ":" + mine.string());
  EXPECT_EQ(resolve_program("quelby-probe-tool").value(), mine / "quelby-probe-tool");
  ASSERT_EQ(::chown((theirs / "quelby-probe-tool").c_str(), 0, 0), 0);
  ::chmod(theirs.c_str(), 0777);
  EXPECT_EQ(resolve_program("quelby-probe-tool").value(), mine / "quelby-probe-tool");
  ::chmod(theirs.c_str(), 0755);
  EXPECT_EQ(resolve_program("quelby-probe-tool").value(), theirs / "quelby-probe-tool");
  // A link in a folder another account owns is run by its name, which that account may point
  // elsewhere after the check, even when it points at a program of root's now.
  fs::remove(theirs / "quelby-probe-tool");
  fs::create_symlink(mine / "quelby-probe-tool", theirs / "quelby-probe-tool");
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  EXPECT_EQ(resolve_program("quelby-probe-tool").value(), mine / "quelby-probe-tool");
}

// The folders the host makes for its logs are its own alone whatever the umask.
TEST_F(LaunchAgentFilesTest, LogFoldersHaveAFixedMode) {
  const quelby::testing::ScopedUmask open_umask(0);
  fs::path source = root() / "daemon-src";
  fs::create_directories(source / agent_package_folder);
  auto made = prepare_daemon_log_dir(home_, source);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, user_logs_dir(home_));
  for (const fs::path& folder : {home_ / "Library", home_ / "Library" / "Logs"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

TEST_F(LaunchAgentFilesTest, ToolsPathsAndTails) {
  EXPECT_EQ(daemon_launchd_plist_path().value(), daemon_plist_path_in(home_));
  EXPECT_FALSE(data_home_exists());
  fs::create_directories(home_ / ".k2k");
  EXPECT_TRUE(data_home_exists());
  EXPECT_FALSE(find_lume_binary() && find_lume_binary()->string().starts_with(home_.string()));
  fs::create_directories(home_ / ".local" / "bin");
  std::ofstream(home_ / ".local" / "bin" / "lume") << "";
  EXPECT_EQ(find_lume_binary(), home_ / ".local" / "bin" / "lume");

  fs::path log = root() / "tail.log";
  std::ofstream(log) << "0123456789";
  EXPECT_EQ(read_file_tail(log, 0, 4).value(), "6789");
  EXPECT_EQ(read_file_tail(log, 8, 4).value(), "89");
  EXPECT_EQ(read_file_tail(log, 20, 4).value(), "6789");
  EXPECT_EQ(read_file_tail(log, 0, 100).value(), "0123456789");
  EXPECT_EQ(read_file_tail_text(root() / "missing", 0, 4), "");

  fs::path file = root() / "file";
  std::ofstream(file) << "";
  EXPECT_FALSE(check_install_dirs(file, file, root()));
  EXPECT_FALSE(check_install_dirs(std::nullopt, file, root()));
  EXPECT_TRUE(check_install_dirs(root(), file, root()));
  EXPECT_TRUE(check_install_dirs(std::nullopt, root() / "missing", root()));
  EXPECT_TRUE(check_install_dirs(std::nullopt, file, file));
}

// A log's tail read for its owner goes into a report as that account's text: a log a group or another
// account may write (its group bits, a named entry of its list) is refused as not the owner's, one
// the owner alone (or the Administrators group, or an entry the list's mask holds back) may write
// is read.
TEST_F(LaunchAgentFilesTest, ATailReadForItsOwnerIsNeverOfAFileAGroupOrANamedEntryMayWrite) {
  const fs::path log = root() / "owner.log";
  std::ofstream(log) << "the owner's line\n";
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  ASSERT_EQ(read_file_tail_os(log, 0, 100, ::geteuid()).value(), "the owner's line\n");
  for (const auto& grant : quelby::testing::write_grants()) {
    SCOPED_TRACE(grant.name);
    if (!quelby::testing::give_write_grant(log, grant)) {
      std::cout << "[  SKIPPED ] " << grant.name << ": access lists or another group are not to be had here\n";
      continue;
    }
    auto tail = read_file_tail_os(log, 0, 100, ::geteuid());
    if (grant.trusted) {
      ASSERT_TRUE(tail) << tail.error().text();
      EXPECT_EQ(*tail, "the owner's line\n");
    } else {
      ASSERT_FALSE(tail) << "read as the owner's";
      EXPECT_EQ(tail.error().code, platform::win_error::access_denied);
    }
  }
}

TEST_F(LaunchAgentFilesTest, AgentSourceRoot) {
  fs::path resources = root() / "resources";
  fs::create_directories(resources / "daemon-src");
  fs::path exe = root() / "checkout" / "build" / "bin" / "host";
  fs::create_directories(exe.parent_path());
  fs::create_directories(root() / "checkout" / agent_repository_folder);
  std::ofstream(root() / "checkout" / agent_repository_folder / "pyproject.toml") << "";
  EXPECT_FALSE(find_agent_source_root(resources, exe, false));
  EXPECT_EQ(find_agent_source_root(resources, exe, true), root() / "checkout" / agent_repository_folder);
  std::ofstream(resources / "daemon-src" / "pyproject.toml") << "";
  EXPECT_EQ(find_agent_source_root(resources, exe, false), resources / "daemon-src");
}

TEST(Launchctl, NoLaunchctlHereGivesNoState) {
  LaunchctlPrint print = launchctl_print("gui/0/none");
  EXPECT_FALSE(print.state);
  if (!resolve_program("launchctl")) {
    EXPECT_EQ(print.answer, LaunchctlPrint::Answer::no_answer);
    EXPECT_EQ(print.text, launchctl_no_answer);
  }
  EXPECT_FALSE(probe_launchd_job("gui/0/none", "/x.plist", std::chrono::seconds(3)).background_permission);
}

// Only a failure code of launchctl's own says the job is not there; a print that could not be
// started, was ended by a signal or never ended says nothing of it.
TEST_F(LaunchAgentFilesTest, APrintTellsAPrintedJobFromOneNotThereAndFromNoAnswer) {
  using Answer = LaunchctlPrint::Answer;
  const fs::path launchctl = root() / "launchctl";
  struct Case {
    const char* what;
    std::string body;
    std::chrono::milliseconds limit;
    Answer answer;
    std::optional<std::uint64_t> pid;
    std::string text;
  };
  const std::vector<Case> cases{
      {"printed", "[ \"$1 $2\" = 'print gui/501/job' ] || exit 9\nprintf 'job = {\\n\\tpid = 42\\n}\\n'",
       launchctl_print_limit, Answer::printed, 42, "job = {\n\tpid = 42\n}\n"},
      {"not there", "echo ' Could not find service ' >&2\nexit 113", launchctl_print_limit, Answer::not_there,
       std::nullopt, "Could not find service"},
      {"ended by a signal", "echo 'half a print' >&2\nkill -KILL $$", launchctl_print_limit, Answer::no_answer,
       std::nullopt, "half a print"},
      // What must not come: a slow machine makes it pass, never fail.
      {"never ends", "exec sleep 600", std::chrono::milliseconds(200), Answer::no_answer, std::nullopt,
       std::string(launchctl_no_answer)},
  };
  for (const auto& c : cases) {
    std::ofstream(launchctl) << "#!/bin/sh\n" << c.body << "\n";
    fs::permissions(launchctl, fs::perms::owner_all);
    const LaunchctlPrint print = launchctl_print("gui/501/job", c.limit, launchctl.native());
    EXPECT_EQ(print.answer, c.answer) << c.what;
    EXPECT_EQ(print.state.has_value(), c.answer == Answer::printed) << c.what;
    if (print.state) {
      EXPECT_EQ(print.state->pid, c.pid) << c.what;
    }
    EXPECT_EQ(print.text, c.text) << c.what;
  }
  const LaunchctlPrint absent = launchctl_print("gui/501/job", launchctl_print_limit, (root() / "absent").native());
  EXPECT_EQ(absent.answer, Answer::no_answer);
  EXPECT_EQ(absent.text, launchctl_no_answer);
}

}  // namespace
}  // namespace quelby::common
