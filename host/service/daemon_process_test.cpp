// Release pointers, the daemon's environment and command line, the tool runner's texts, the owner
// record and the elevated relaunch.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/service/daemon_process.hpp"
#include "host/service/daemon_release.hpp"
#include "host/service/elevation.hpp"
#include "host/service/owner.hpp"
#include "host/service/service_for_tests.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/machine_root.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/misbehaving_tool.hpp"
#include "testing/other_account.hpp"
#include "testing/scoped_signal_handler.hpp"
#include "testing/torn_files.hpp"

namespace quelby::service::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ReleaseNames, ValidityTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(80, 'a'), true}, {std::string(81, 'a'), false}, {"", false},          {".hidden", false},
      {"rel7b-1700000000000", true}, {"a/b", false},              {"a\\b", false},      {"a b", false},
      {"caf\xC3\xA9", false},        {"v1.2_x-3", true}};
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_release_name(name), valid) << name;
}

class ReleasesTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    daemon_root_ = root() / "daemon";
    fs::create_directories(daemon_root_ / "releases");
  }
  void make_release(const std::string& name) { write_text(release_python_path(new_release_dir(daemon_root_, name)), ""); }
  fs::path daemon_root_;
};

TEST_F(ReleasesTest, PointersReadTrimmedAndRefuseBadNames) {
  write_text(daemon_root_ / "current", "rel-1\r\n\n");
  EXPECT_EQ(**read_release_pointer(daemon_root_, "current"), "rel-1");
  write_text(daemon_root_ / "current", "..\\");
  EXPECT_EQ(read_release_pointer(daemon_root_, "current").error(), "current names no valid release");
  EXPECT_FALSE(*read_release_pointer(daemon_root_, "previous"));
  auto refused = write_release_pointer(daemon_root_, "current", "a b");
  EXPECT_EQ(refused.error(), "invalid release name");
  EXPECT_EQ(read_text(daemon_root_ / "current"), "..\\");
  ASSERT_TRUE(write_release_pointer(daemon_root_, "current", std::string(80, 'z')));
  EXPECT_EQ(read_text(daemon_root_ / "current"), std::string(80, 'z') + "\n");
}

TEST_F(ReleasesTest, SwitchRollBackAndPrune) {
  make_release("A");
  make_release("B");
  make_release("C");
  EXPECT_FALSE(*switch_current_release(daemon_root_, "A"));
  ASSERT_TRUE(mark_release_answered(daemon_root_));
  EXPECT_EQ(**switch_current_release(daemon_root_, "B"), "A");
  EXPECT_EQ(**read_release_pointer(daemon_root_, "previous"), "A");
  // Switching to the current one leaves previous alone.
  EXPECT_EQ(**switch_current_release(daemon_root_, "B"), "B");
  EXPECT_EQ(**read_release_pointer(daemon_root_, "previous"), "A");
  EXPECT_TRUE(*roll_back_release(daemon_root_));
  EXPECT_EQ(**read_release_pointer(daemon_root_, "current"), "A");
  auto removed = prune_other_releases(daemon_root_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 2u);
  EXPECT_TRUE(fs::exists(new_release_dir(daemon_root_, "A")));
  EXPECT_FALSE(fs::exists(new_release_dir(daemon_root_, "B")));

  // Previous names a release without its interpreter: no roll-back.
  ASSERT_TRUE(write_release_pointer(daemon_root_, "previous", "gone"));
  EXPECT_FALSE(*roll_back_release(daemon_root_));
}

// A prune whose removal of a release fails (a file of it held open, or a failing disk) strands no
// half-removed release under its name: it goes aside whole, or stays whole under its name, and
// the next prune removes what is left.
TEST_F(ReleasesTest, APruneWhoseRemovalFailsStrandsNothing) {
  struct Case {
    const char* name;
    bool held_open;
    std::vector<std::string> left;  // the folder's entries after the failed prune
    std::vector<std::string> told;  // what the failed prune says it removed
  };
  const Case cases[] = {
      {"a failing disk", false, {"A.removing", "B", "C"}, {"A"}},
      {"a file held open", true, {"A", "B", "C"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(daemon_root_);
    for (const char* name : {"A", "B", "C"}) make_release(name);
    ASSERT_TRUE(switch_current_release(daemon_root_, "B"));
    ASSERT_TRUE(mark_release_answered(daemon_root_));
    ASSERT_TRUE(switch_current_release(daemon_root_, "C"));
    ASSERT_TRUE(mark_release_answered(daemon_root_));
    std::expected<std::vector<std::string>, std::string> removed;
    {
      // A failing disk fails the deletion of what went aside; a file held open keeps the release
      // from going aside at all.
      const std::string text = new_release_dir(daemon_root_, "A").string() + (c.held_open ? "" : ".removing/");
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = text, .error = EIO, .sticky = true, .removals = true, .held_open = c.held_open});
      removed = prune_other_releases(daemon_root_);
      EXPECT_GE(quelby::testing::file_faults_fired(), 1);
    }
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, c.told);
    auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(daemon_root_ / "releases")) names.push_back(entry.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    EXPECT_EQ(entries(), c.left);
    EXPECT_TRUE(fs::exists(release_python_path(new_release_dir(daemon_root_, "B"))));
    ASSERT_TRUE(prune_other_releases(daemon_root_));
    EXPECT_EQ(entries(), (std::vector<std::string>{"B", "C"}));
  }
}

// A walk over a prune's removals, each failed once (EIO) and the prune killed at each: the releases
// the pointers name stay whole, no other stands half removed under its name, and the next prune
// leaves only those the pointers name.
TEST_F(ReleasesTest, EachRemovalOfAPruneFailedOrKilledStrandsNothing) {
  auto arrange = [&] {
    fs::remove_all(daemon_root_);
    for (const char* name : {"A", "B", "C", "D"}) {
      make_release(name);
      write_text(new_release_dir(daemon_root_, name) / "lib" / "site.py", name);
    }
    ASSERT_TRUE(switch_current_release(daemon_root_, "C"));
    ASSERT_TRUE(mark_release_answered(daemon_root_));
    ASSERT_TRUE(switch_current_release(daemon_root_, "D"));
    ASSERT_TRUE(mark_release_answered(daemon_root_));
  };
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(daemon_root_ / "releases")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string text = (daemon_root_ / "releases").string();
  arrange();
  const auto removals = quelby::testing::count_file_removals(text, [&] { ASSERT_TRUE(prune_other_releases(daemon_root_)); });
  ASSERT_GE(removals.size(), 6u);
  for (const auto& [nth, kill, what] : quelby::testing::each_removal_failed_or_killed(removals)) {
    SCOPED_TRACE(what);
    arrange();
    if (kill) {
      EXPECT_TRUE(quelby::testing::run_killed_at_removal(nth, text, [&] { quelby::testing::tell_run_through(prune_other_releases(daemon_root_)); }));
    } else {
      quelby::testing::FileFaultScope fault({.nth = nth, .text = text, .error = EIO, .removals = true});
      ASSERT_TRUE(prune_other_releases(daemon_root_));
    }
    for (const std::string& name : entries()) {
      if (name.ends_with(".removing")) continue;
      EXPECT_EQ(read_text(new_release_dir(daemon_root_, name) / "lib" / "site.py"), name);
      EXPECT_TRUE(fs::exists(release_python_path(new_release_dir(daemon_root_, name)))) << name;
    }
    ASSERT_TRUE(prune_other_releases(daemon_root_));
    EXPECT_EQ(entries(), (std::vector<std::string>{"C", "D"}));
  }
}

// An upgrade killed at any rename of its switch, then run again with a newer release: `previous`
// names the last release that answered, it survives the prune, and no temporary is left.
TEST_F(ReleasesTest, AnUpgradeKilledAtItsSwitchKeepsTheLastReleaseThatAnswered) {
  // Three renames switch; the fourth round is killed after the switch, before the daemon answered.
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE("killed at rename " + std::to_string(nth));
    fs::remove_all(daemon_root_);
    for (const char* name : {"A", "B", "C"}) make_release(name);
    ASSERT_TRUE(switch_current_release(daemon_root_, "A"));
    ASSERT_TRUE(mark_release_answered(daemon_root_));
    ASSERT_TRUE(quelby::testing::run_killed_at_rename(nth, "", [&] {
      const auto switched = switch_current_release(daemon_root_, "B");
      // Past the switch's renames the round is cut short once the switch answered, as a crash
      // before the daemon answered would be; an earlier round that runs through never hit its rename.
      if (nth == 4 && switched) ::kill(::getpid(), SIGKILL);
      quelby::testing::tell_run_through(switched);
    }));

    ASSERT_TRUE(switch_current_release(daemon_root_, "C"));
    EXPECT_EQ(**read_release_pointer(daemon_root_, "previous"), "A");
    ASSERT_TRUE(mark_release_answered(daemon_root_));
    ASSERT_TRUE(prune_other_releases(daemon_root_));
    EXPECT_TRUE(fs::exists(release_python_path(new_release_dir(daemon_root_, "A"))));
    EXPECT_FALSE(fs::exists(new_release_dir(daemon_root_, "B")));
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(daemon_root_)) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_THAT(entries, ElementsAre("current", "previous", "releases"));
  }
}

TEST_F(ReleasesTest, NothingIsPrunedWhileCurrentCannotBeRead) {
  make_release("A");
  make_release("B");
  write_text(daemon_root_ / "current", "not valid!");
  ASSERT_TRUE(write_release_pointer(daemon_root_, "previous", "A"));
  EXPECT_TRUE(prune_other_releases(daemon_root_)->empty());
  EXPECT_TRUE(fs::exists(new_release_dir(daemon_root_, "B")));
  fs::remove_all(daemon_root_ / "releases");
  write_text(daemon_root_ / "current", "A\n");
  EXPECT_TRUE(prune_other_releases(daemon_root_)->empty());
}

// The release to roll back to is unknown while previous cannot be read, so every release stays.
TEST_F(ReleasesTest, NothingIsPrunedWhilePreviousCannotBeRead) {
  make_release("A");
  make_release("B");
  ASSERT_TRUE(write_release_pointer(daemon_root_, "current", "B"));
  write_text(daemon_root_ / "previous", "not valid!");
  EXPECT_TRUE(prune_other_releases(daemon_root_)->empty());
  EXPECT_TRUE(fs::exists(new_release_dir(daemon_root_, "A")));
}

TEST_F(ReleasesTest, CurrentReleaseNeedsAnInterpreter) {
  EXPECT_EQ(current_release_python(daemon_root_).error().text, "no daemon release is installed");
  fs::create_directories(release_python_path(new_release_dir(daemon_root_, "X")));
  ASSERT_TRUE(write_release_pointer(daemon_root_, "current", "X"));
  EXPECT_EQ(current_release_python(daemon_root_).error().text, "daemon release X has no interpreter");
}

// An interpreter that could not be looked at (a folder the service may not search, a failing disk)
// is no "no interpreter": the start says the cause, and a roll-back says it rather than "nothing to
// go back to", which would keep the failing release on.
TEST_F(ReleasesTest, AnInterpreterThatCannotBeLookedAtIsAnErrorNotAnAbsence) {
  make_release("A");
  make_release("B");
  ASSERT_TRUE(write_release_pointer(daemon_root_, "current", "B"));
  ASSERT_TRUE(write_release_pointer(daemon_root_, "previous", "A"));
  const std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> looks = {
      {"B", [&]() -> std::optional<std::string> {
         auto found = current_release_python(daemon_root_);
         return found ? std::nullopt : std::optional(found.error().text);
       }},
      {"A", [&]() -> std::optional<std::string> {
         auto back = roll_back_release(daemon_root_);
         return back ? std::nullopt : std::optional(back.error());
       }},
  };
  for (const auto& [release, look] : looks) {
    std::optional<std::string> refused;
    {
      const fs::path python = release_python_path(new_release_dir(daemon_root_, release));
      quelby::testing::FileFaultScope denied(
          {.nth = 1, .text = python.string() + "$", .error = EIO, .sticky = true, .looks = true});
      refused = look();
    }
    ASSERT_TRUE(refused) << release;
    EXPECT_NE(refused->find(platform::os_error_from_errno(EIO).text()), std::string::npos) << *refused;
    EXPECT_EQ(**read_release_pointer(daemon_root_, "current"), "B") << release;
  }
}

TEST(CommandLine, QuotingTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "abc"},     {"", "\"\""},          {"a b", "\"a b\""},        {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a b\\", "\"a b\\\\\""}, {"a\rb", "a\rb"}, {"a\\b c", "\"a\\b c\""}, {"tab\there", "\"tab\there\""}};
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_arg(arg), quoted) << arg;
  EXPECT_EQ(build_command_line("/x/Quelby Host.exe", {"--host-service"}), "\"/x/Quelby Host.exe\" --host-service");
}

TEST(DaemonEnvironment, OnlyTheListedVariablesSortedAndDeduplicated) {
  HostPaths paths{"/pf/Quelby Host", "/pd/Quelby/Host", "/win"};
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ComSpec") return "cmd";
    if (name == "OS") return "";
    if (name == "HOME") return "/root";
    return std::nullopt;
  };
  auto env = host_daemon_env(paths, "Vudedo\\QuelbyHostDaemonStop-00", lookup);
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("ComSpec", "K2K_HOST_AGENT_AS_PERSON", "K2K_HOST_AGENT_SIGNED_OUT",
                                 "K2K_HOST_LOG_PATH", "K2K_HOST_STATE_DIR", "K2K_HOST_STOP_EVENT",
                                 "K2K_HOST_UPDATE_DRAIN_PATH", "K2K_HOST_UPDATE_INHIBIT_PATH",
                                 "K2K_HOST_UPDATE_STATUS_PATH", "PATH", "SystemRoot", "TEMP", "TMP", "USERPROFILE",
                                 "windir"));
  EnvironmentList dup{{"Path", "1"}, {"PATH", "2"}, {"TEMP", "3"}};
  dedup_env_names(dup);
  EXPECT_EQ(dup, (EnvironmentList{{"Path", "1"}, {"TEMP", "3"}}));
  EXPECT_EQ(environment_block({}), std::u16string(2, u'\0'));
}

TEST(ToolTexts, ExitStatusLastLineAndPowerShell) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(3221225477u), "exit code: 0xc0000005");
  EXPECT_EQ(last_output_line({0, "one\n", "two\n"}), "two");
  EXPECT_EQ(last_output_line({0, "one", "two\n"}), "onetwo");
  EXPECT_EQ(last_output_line({0, "seen\r\n  \n\t\n", ""}), "seen");
  EXPECT_EQ(last_output_line({0, " \n", ""}), "");
  // 300 characters at most, the cut's mark among them; a run the cut falls in is not kept in part.
  std::string words;
  for (int i = 0; i < 100; ++i) words += "xxxx ";
  EXPECT_EQ(last_output_line({0, words, ""}), words.substr(0, 299) + "\xE2\x80\xA6");
  EXPECT_EQ(last_output_line({0, std::string(500, 'x'), ""}), "\xE2\x80\xA6");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9\xC3\xA9\xC3\xA9 ";
  // Characters, not bytes: 74 words of three characters and a blank, three more, the mark.
  EXPECT_EQ(last_output_line({0, wide, ""}), wide.substr(0, 74 * 7 + 6) + "\xE2\x80\xA6");
  auto args = encode_powershell_command("abc");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[6], "YQBiAGMA");
  EXPECT_EQ(args[5], "-EncodedCommand");
}

// An installer tool that never ends, prints without end or leaves a child holding its output holds
// the install neither past the tool's limit nor past its end, and nothing it started outlives it.
TEST_F(ReleasesTest, AToolRunIsBoundedAndEndsWhatTheToolStarted) {
  using quelby::testing::Misbehaviour;
  for (const Misbehaviour how : quelby::testing::every_misbehaviour) {
    SCOPED_TRACE(quelby::testing::misbehaviour_name(how));
    const auto tool = quelby::testing::write_misbehaving_tool(root(), how);
    auto call = quelby::testing::call_within(tool, [&] {
      return run_captured_tool(tool.program, {}, {{"PATH", "/usr/bin:/bin"}}, root(), std::chrono::seconds(2));
    });
    EXPECT_TRUE(call.returned_in_time) << "the run waited past its limit";
    EXPECT_TRUE(quelby::testing::leftover_ended(tool)) << "what the tool started outlived the run";
    if (how == Misbehaviour::leaves_a_child_holding_its_output) {
      ASSERT_TRUE(call.result) << call.result.error().text();
      EXPECT_EQ(call.result->exit_status, 0u);
      EXPECT_EQ(call.result->standard_output, quelby::testing::misbehaving_tool_answer);
    } else if (call.returned_in_time) {
      ASSERT_FALSE(call.result);
      EXPECT_EQ(call.result.error().code, platform::win_error::timeout);
    }
  }
}

TEST(OwnerRecord, ShapeTable) {
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"S-1-5-18", true},
                                                                   {"S-1-5-21-1-2-3-1001", true},
                                                                   {"S-1-5", false},
                                                                   {"s-1-5-18", false},
                                                                   {"S-1-5-", false},
                                                                   {"S-1-5-x1", false},
                                                                   {"S-01", false}}) {
    EXPECT_EQ(looks_like_sid(text), ok) << text;
  }
}

class OwnerFileTest : public quelby::testing::MachineRootTest {};

TEST_F(OwnerFileTest, KeepsOtherKeysAndLeavesBrokenFilesAlone) {
  auto path = root() / "host_daemon.json";
  write_text(path, R"({"zeta":1,"alpha":"caf\u00e9","desktop_owner_sid":"S-1-5-21-9"})");
  EXPECT_EQ(*record_desktop_owner(path, "S-1-5-21-1", false), OwnerRecord::kept);
  EXPECT_EQ(*record_desktop_owner(path, "S-1-5-21-1", true), OwnerRecord::written);
  EXPECT_EQ(read_text(path),
            "{\n  \"alpha\": \"caf\xC3\xA9\",\n  \"desktop_owner_sid\": \"S-1-5-21-1\",\n  \"zeta\": 1\n}\n");
  for (const std::string broken : {"[1]", "not json", "", "\xEF\xBB\xBF{}"}) {
    write_text(path, broken);
    auto refused = record_desktop_owner(path, "S-1-5-21-1", true);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("is not a JSON object; left as it is"));
    EXPECT_EQ(read_text(path), broken);
  }
}

// An owner recorded in a form no build writes (not a string) is no "no owner": the file is kept
// beside itself as "<name>.torn", byte for byte, before the new owner is written over it, with the
// other keys kept; one that cannot be kept aside is refused and left as it is.
TEST_F(OwnerFileTest, AnOwnerOfAnotherFormIsKeptAsideBeforeTheNewOneIsWritten) {
  const auto path = root() / "host_daemon.json";
  const auto copy = path.parent_path() / "host_daemon.json.torn";
  for (const std::string recorded : {"7", "null", "true", R"(["S-1-5-21-9"])", R"({"sid":"S-1-5-21-9"})"}) {
    for (const bool may_replace : {false, true}) {
      SCOPED_TRACE(recorded + (may_replace ? ", replacing" : ", at an install"));
      const std::string earlier = R"({"zeta":1,"desktop_owner_sid":)" + recorded + "}";
      std::filesystem::remove(copy);
      write_text(path, earlier);
      {
        quelby::testing::FileFaultScope failing({.nth = 1, .text = "host_daemon.json.torn", .error = EIO, .sticky = true});
        auto refused = record_desktop_owner(path, "S-1-5-21-1", may_replace);
        EXPECT_GE(quelby::testing::file_faults_fired(), 1);
        ASSERT_FALSE(refused) << "the owner was written though the earlier file could not be kept";
        EXPECT_THAT(refused.error(), HasSubstr(path.string()));
      }
      EXPECT_EQ(read_text(path), earlier);
      {
        // The new file cannot take the name: the earlier one goes back to it.
        quelby::testing::FileFaultScope failing(
            {.nth = 1, .text = ".tmp", .error = EIO, .kind = quelby::testing::FileStepKind::rename});
        ASSERT_FALSE(record_desktop_owner(path, "S-1-5-21-1", may_replace));
      }
      EXPECT_EQ(read_text(path), earlier) << "a failed record left the earlier file away from its name";
      auto written = record_desktop_owner(path, "S-1-5-21-1", may_replace);
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(*written, OwnerRecord::written);
      EXPECT_EQ(read_text(copy), earlier) << "the earlier owner's file was written over";
      EXPECT_EQ(read_text(path), "{\n  \"desktop_owner_sid\": \"S-1-5-21-1\",\n  \"zeta\": 1\n}\n");
    }
  }
}

// Keeping an owner of another form aside never takes the settings off their name: a kill at any
// rename of the record, or a failing second rename, leaves the earlier file at its own name (the
// next run reads the same settings) and the new owner recorded once run again.
TEST_F(OwnerFileTest, AnOwnerKeptAsideLeavesTheSettingsAtTheirNameWhateverStepIsCut) {
  const auto path = root() / "host_daemon.json";
  const auto copy = path.parent_path() / "host_daemon.json.torn";
  const std::string earlier = R"({"api_key":"k","desktop_owner_sid":7})";
  quelby::testing::KillWalk walk;
  for (int nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE("killed at rename " + std::to_string(nth));
    std::filesystem::remove(copy);
    write_text(path, earlier);
    const bool killed = quelby::testing::run_killed_at_rename(
        nth, "host_daemon.json", [&] { quelby::testing::tell_run_through(record_desktop_owner(path, "S-1-5-21-1", true)); }, walk);
    ASSERT_TRUE(std::filesystem::exists(path)) << "a kill took the settings off their name";
    if (killed) {
      EXPECT_EQ(read_text(path), earlier);
    }
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
      if (entry.path().filename().string().ends_with(".tmp")) std::filesystem::remove(entry.path());
    auto written = record_desktop_owner(path, "S-1-5-21-1", true);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_text(copy), earlier);
  }
  // A full or failing disk at each step of the aside and of the rename after it (the second name,
  // its rename to the kept copy, the new file's rename): refused, the settings as they were, nothing
  // left beside them.
  for (const auto& [nth, error] : std::vector<std::pair<int, int>>{{1, ENOSPC}, {2, EIO}, {3, EIO}}) {
    SCOPED_TRACE("failing from rename step " + std::to_string(nth));
    std::filesystem::remove(copy);
    write_text(path, earlier);
    {
      quelby::testing::FileFaultScope failing({.nth = nth, .text = "host_daemon.json", .error = error, .sticky = true,
                                               .kind = quelby::testing::FileStepKind::rename});
      auto refused = record_desktop_owner(path, "S-1-5-21-1", true);
      EXPECT_GE(quelby::testing::file_faults_fired(), 1);
      ASSERT_FALSE(refused);
    }
    EXPECT_EQ(read_text(path), earlier) << "a failed record left the settings away from their name";
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// The settings saved by another writer while an owner of another form is replaced, before its
// copy is kept or between the copy and the replacement, are the fresh state: never replaced by the
// settings made from the torn file, but read again and the owner recorded in them. Every copy kept
// holds the torn file's bytes.
TEST_F(OwnerFileTest, SettingsSavedWhileATornOwnerIsReplacedAreReadAgainNotWrittenOver) {
  const auto path = root() / "host_daemon.json";
  const std::string earlier = R"({"api_key":"old","desktop_owner_sid":7})";
  const std::string fresh = R"({"api_key":"fresh","desktop_owner_sid":"S-1-5-21-9"})";
  struct Window {
    std::string what;
    quelby::testing::FileFault at;
  };
  auto save_fresh = [&] { EXPECT_TRUE(platform::write_file_atomic(path, fresh)); };
  const std::vector<Window> windows{
      {"before the copy is kept",
       {.nth = 1, .text = "host_daemon.json.torn", .at_step = save_fresh, .kind = quelby::testing::FileStepKind::rename}},
      {"between the copy and the replacement",
       {.nth = 2, .text = "host_daemon.json$", .at_step = save_fresh, .kind = quelby::testing::FileStepKind::rename}},
  };
  for (const auto& window : windows) {
    SCOPED_TRACE(window.what);
    for (const auto& entry : std::filesystem::directory_iterator(root()))
      if (entry.path().filename().string().starts_with("host_daemon.json")) std::filesystem::remove(entry.path());
    write_text(path, earlier);
    std::expected<OwnerRecord, std::string> recorded;
    {
      quelby::testing::FileFaultScope saved_meanwhile(window.at);
      recorded = record_desktop_owner(path, "S-1-5-21-1", true);
    }
    EXPECT_TRUE(recorded) << recorded.error();
    if (recorded) {
      EXPECT_EQ(*recorded, OwnerRecord::written);
    }
    EXPECT_EQ(read_text(path), "{\n  \"api_key\": \"fresh\",\n  \"desktop_owner_sid\": \"S-1-5-21-1\"\n}\n")
        << "the settings saved meanwhile were written over";
    for (const auto& entry : std::filesystem::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("host_daemon.json.torn")) {
        EXPECT_EQ(read_text(entry.path()), earlier) << name;
      }
      EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
  }
}

// Settings another writer saved between their read and the owner's record (over a good file that
// was read, or where none was) are the fresh state: never replaced by the settings made from what was
// read, but read again and the owner recorded in them.
TEST_F(OwnerFileTest, SettingsSavedBetweenTheirReadAndTheRecordAreReadAgainNotWrittenOver) {
  const auto path = root() / "host_daemon.json";
  const std::string fresh = R"({"api_key":"fresh","desktop_owner_sid":"S-1-5-21-9"})";
  const std::vector<std::pair<std::string, std::optional<std::string>>> reads{
      {"a good file read", R"({"api_key":"old","desktop_owner_sid":"S-1-5-21-8"})"},
      {"no file read", std::nullopt},
  };
  auto save_fresh = [&] { EXPECT_TRUE(platform::write_file_atomic(path, fresh)); };
  for (const auto& [what, earlier] : reads) {
    SCOPED_TRACE(what);
    for (const auto& entry : std::filesystem::directory_iterator(root()))
      if (entry.path().filename().string().find("host_daemon.json") != std::string::npos)
        std::filesystem::remove(entry.path());
    if (earlier) write_text(path, *earlier);
    std::expected<OwnerRecord, std::string> recorded;
    {
      // At the first file the record creates (its new settings' temporary).
      quelby::testing::FileFaultScope saved_meanwhile(
          {.nth = 1, .text = "host_daemon.json", .at_step = save_fresh, .kind = quelby::testing::FileStepKind::open});
      recorded = record_desktop_owner(path, "S-1-5-21-1", true);
    }
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(*recorded, OwnerRecord::written);
    EXPECT_EQ(read_text(path), "{\n  \"api_key\": \"fresh\",\n  \"desktop_owner_sid\": \"S-1-5-21-1\"\n}\n")
        << "the settings saved meanwhile were written over";
    EXPECT_EQ(quelby::testing::temporaries_left(root().string()), std::vector<std::string>{});
  }
}

// A record of the owner whose settings' name the disk holds open (EBUSY on every try, which answers
// as settings saved since do) is answered with that cause, never as another writer's save, and
// leaves the settings as they were, whether they are replaced or first kept aside; settings another
// process saves between the record's read and its write are still read again and kept.
TEST_F(OwnerFileTest, ARecordWhoseSettingsTheDiskHoldsOpenIsAnsweredWithItsOwnCause) {
  const auto path = root() / "host_daemon.json";
  for (const std::string earlier : {R"({"api_key":"old","desktop_owner_sid":"S-1-5-21-8"})",
                                    R"({"api_key":"old","desktop_owner_sid":7})"}) {
    SCOPED_TRACE(earlier);
    write_text(path, earlier);
    {
      quelby::testing::FileFaultScope held({.nth = 1, .text = "/host_daemon.json$", .error = EBUSY, .sticky = true,
                                            .removals = true, .held_open = true});
      auto refused = record_desktop_owner(path, "S-1-5-21-1", true);
      ASSERT_FALSE(refused) << "a record the disk refused was answered made";
      EXPECT_THAT(refused.error(), HasSubstr(platform::system_message(platform::win_error::sharing_violation)));
      EXPECT_EQ(refused.error().find("another writer"), std::string::npos)
          << "a name the disk holds open said as another writer's save: " << refused.error();
    }
    EXPECT_EQ(read_text(path), earlier);
  }
  write_text(path, R"({"api_key":"old","desktop_owner_sid":"S-1-5-21-8"})");
  bool saved = false;
  std::expected<OwnerRecord, std::string> recorded;
  {
    // Another process saves them at the first file the record creates (its new settings' temporary).
    quelby::testing::FileFaultScope saved_meanwhile(
        {.nth = 1, .text = "host_daemon.json", .at_step = [&] {
           saved = quelby::testing::run_in_forked_child([] { return true; }, [&] {
             return platform::write_file_atomic(path, R"({"api_key":"fresh","desktop_owner_sid":"S-1-5-21-9"})") ? 0 : 1;
           }) == 0;
         }, .kind = quelby::testing::FileStepKind::open});
    recorded = record_desktop_owner(path, "S-1-5-21-1", true);
  }
  ASSERT_TRUE(saved) << "the other process could not save the settings";
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(read_text(path), "{\n  \"api_key\": \"fresh\",\n  \"desktop_owner_sid\": \"S-1-5-21-1\"\n}\n")
      << "the settings saved meanwhile were written over";
}

// A name already at the kept copy's place is never followed: a link there is replaced, not what it
// names; a pipe is replaced without a wait on it; a folder refuses the aside, the settings left as
// they were.
TEST_F(OwnerFileTest, ANameAlreadyWhereTheCopyGoesIsNeverFollowed) {
  const auto path = root() / "host_daemon.json";
  const auto copy = path.parent_path() / "host_daemon.json.torn";
  const auto next = path.parent_path() / "host_daemon.json.torn.2";
  const auto named = root() / "named-by-the-link";
  const std::string earlier = R"({"desktop_owner_sid":[1]})";
  struct Row {
    std::string what;
    std::function<void()> plant;
    std::function<bool()> still_there;
  };
  // Whatever holds the copy's name is neither followed nor replaced: the copy takes the next number.
  const std::vector<Row> rows{
      {"a link", [&] { std::filesystem::create_symlink(named, copy); }, [&] { return std::filesystem::is_symlink(copy); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); },
       [&] { return std::filesystem::is_fifo(std::filesystem::symlink_status(copy)); }},
      {"a folder", [&] { std::filesystem::create_directories(copy / "inside"); },
       [&] { return std::filesystem::exists(copy / "inside"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(copy);
    std::filesystem::remove(next);
    write_text(named, "not to be touched");
    write_text(path, earlier);
    row.plant();
    auto recorded = record_desktop_owner(path, "S-1-5-21-1", true);
    EXPECT_EQ(read_text(named), "not to be touched");
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(read_text(next), earlier);
    EXPECT_TRUE(row.still_there());
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  std::filesystem::remove_all(copy);
}

// The service's settings file holds more than the owner: one that reads but is cut short, garbage,
// emptied or of another shape is refused whole by an install (which keeps an owner) and by
// --set-owner (which replaces it) alike, and stays byte for byte for a person to look at.
TEST_F(OwnerFileTest, ATornSettingsFileIsLeftAsItIsByEveryRecordOfTheOwner) {
  auto path = root() / "host_daemon.json";
  const std::string whole = "{\n  \"alpha\": 1,\n  \"desktop_owner_sid\": \"S-1-5-21-9\"\n}\n";
  for (const auto& torn : quelby::testing::torn_files(whole, R"([{"desktop_owner_sid":"S-1-5-21-9"}])")) {
    for (const bool may_replace : {false, true}) {
      SCOPED_TRACE(std::string(torn.what) + (may_replace ? ", replacing" : ", keeping"));
      write_text(path, torn.bytes);
      auto refused = record_desktop_owner(path, "S-1-5-21-1", may_replace);
      ASSERT_FALSE(refused) << "a torn settings file was taken for none";
      EXPECT_EQ(refused.error(), path.string() + " is not a JSON object; left as it is");
      EXPECT_EQ(read_text(path), torn.bytes);
      EXPECT_EQ(quelby::testing::temporaries_left(root().string()), std::vector<std::string>{});
    }
  }
}

// Root reads and rewrites the recorded owner. Whatever another account left at the file's name in a
// folder it could write (a file of its own naming another owner, a link to a file of root's that
// names one, a FIFO nobody writes, a second name of a file of root's it may write) is refused and
// left as it stands, at once; the service's own file is then read as before.
TEST_F(OwnerFileTest, WhatAnotherAccountLeftAtTheOwnersFileIsNeverTakenForIt) {
  namespace qt = quelby::testing;
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  const fs::path folder = root() / "state";
  fs::create_directories(folder);
  const fs::path path = folder / "host_daemon.json";
  const std::string planted_owner = R"({"desktop_owner_sid":"S-1-5-21-666"})";
  const fs::path roots = root() / "roots.json";
  const fs::path linkable = root() / "linkable.json";
  write_text(roots, planted_owner);
  write_text(linkable, planted_owner);
  ::chmod(linkable.c_str(), 0666);
  for (const auto kind : qt::every_planted) {
    SCOPED_TRACE(qt::planted_name(kind));
    fs::remove(path);
    const std::string what = kind == qt::Planted::file ? planted_owner
                             : kind == qt::Planted::hard_link ? linkable.string()
                                                              : roots.string();
    ASSERT_TRUE(qt::plant_as_account(qt::other_account_uid, kind, path, what));
    auto refused = record_desktop_owner(path, "S-1-5-21-1", false);
    ASSERT_FALSE(refused) << "taken for the service's own file";
    EXPECT_THAT(refused.error(), HasSubstr("is not a file of the service's own; left as it is"));
    EXPECT_EQ(read_text(roots), planted_owner);
    EXPECT_EQ(read_text(linkable), planted_owner);
  }
  fs::remove(path);
  write_text(path, R"({"desktop_owner_sid":"S-1-5-21-9"})");
  EXPECT_EQ(*record_desktop_owner(path, "S-1-5-21-1", false), OwnerRecord::kept);
}

// A record of the owner killed at any step that changes the settings' folder (a file made, a move,
// a second name, a removal), in its own write of the new settings as much as in their move in place,
// leaves nothing hidden beside them once a later run records an owner again: every name a killed
// writer made is one that run sweeps, or keeps as a copy the owner sees.
TEST_F(OwnerFileTest, ARecordKilledAtAnyStepLeavesNothingHiddenOnceRecordedAgain) {
  const auto path = root() / "settings" / "host_daemon.json";
  for (const std::string recorded : {R"("S-1-5-21-9")", "7"}) {
    quelby::testing::KillWalk walk;
    for (const bool removals : {false, true}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(recorded + ", killed at " + (removals ? "removal " : "change ") + std::to_string(nth));
        std::filesystem::remove_all(path.parent_path());
        std::filesystem::create_directories(path.parent_path());
        write_text(path, R"({"api_key":"k","desktop_owner_sid":)" + recorded + "}");
        const std::string text = path.parent_path().string() + "/";
        quelby::testing::RunThroughNote note;
        const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
        ASSERT_GE(child, 0);
        if (child == 0) {
          note.take_in_child();
          if (removals) {
            quelby::testing::arm_kill_at_removal(nth, text);
          } else {
            quelby::testing::arm_file_fault({.nth = nth, .text = text, .at_step = [] { ::kill(::getpid(), SIGKILL); }});
          }
          quelby::testing::tell_run_through(record_desktop_owner(path, "S-1-5-21-1", true));
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        walk.count_round(killed, killed ? std::string() : "; its last unkilled round's work telling: " + note.said());
        auto again = record_desktop_owner(path, "S-1-5-21-2", true);
        ASSERT_TRUE(again) << again.error();
        EXPECT_THAT(read_text(path), HasSubstr("S-1-5-21-2"));
        for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
          EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left hidden: " << entry.path();
        }
        if (!killed) break;
      }
    }
  }
}

// Recording the owner on a disk that fails at any of its file steps is answered with the disk's
// cause; the file holds the earlier owner or the new one whole, and no temporary is left.
TEST_F(OwnerFileTest, ARecordThatFailsAtAnyStepIsAnsweredAndLeavesNoTemporary) {
  auto path = root() / "host_daemon.json";
  write_text(path, R"({"desktop_owner_sid":"S-1-5-21-9"})");
  ASSERT_TRUE(record_desktop_owner(path, "S-1-5-21-9", true));
  const auto steps =
      quelby::testing::count_file_steps("host_daemon.json", [&] { ASSERT_TRUE(record_desktop_owner(path, "S-1-5-21-1", true)); });
  ASSERT_GE(steps.size(), 4u);
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), "host_daemon.json")) {
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    write_text(path, R"({"desktop_owner_sid":"S-1-5-21-9"})");
    std::expected<OwnerRecord, std::string> recorded;
    {
      quelby::testing::FileFaultScope scope(fault);
      recorded = record_desktop_owner(path, "S-1-5-21-1", true);
    }
    ASSERT_FALSE(recorded);
    EXPECT_THAT(recorded.error(), HasSubstr(platform::os_error_from_errno(fault.error).text()));
    const std::string now = read_text(path);
    EXPECT_TRUE(now.find("S-1-5-21-9") != std::string::npos || now.find("S-1-5-21-1") != std::string::npos) << now;
    EXPECT_EQ(quelby::testing::temporaries_left(root().string()), std::vector<std::string>{});
  }
}

class DetachedScriptTest : public quelby::testing::MachineRootTest {};

TEST_F(DetachedScriptTest, RunsPowerShellWithExactlyTheGivenEnvironment) {
  const auto windows = root() / "Windows";
  const auto record = root() / "script-run";
  write_text(windows_tool_path(windows),
             "#!/bin/sh\necho \"$# $6 $QUELBY_REMOVE ${HOME:-nohome}\" > '" + record.string() + "'\n", true);
  auto env = run_powershell_command(windows, root() / "tmp", {{"QUELBY_REMOVE", "a|b"}});
  ASSERT_EQ(env.size(), 6u);
  EXPECT_EQ(env[2].second, (windows / "System32").string() + ";" + windows.string() + ";" +
                               (windows / "System32" / "WindowsPowerShell" / "v1.0").string());
  auto process = app_exit_wait_command(windows, env, detached_script_flags);
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->wait_for(std::chrono::seconds(60)).value_or(std::nullopt));
  EXPECT_EQ(read_text(record), "7 -EncodedCommand a|b nohome\n");
  EXPECT_THAT(app_exit_wait_script_text(), HasSubstr("-split '\\|'"));
  EXPECT_THAT(uninstaller_launch_script_text(), HasSubstr("-ArgumentList '/S'"));
}

class ElevationTest : public quelby::testing::MachineRootTest {};

TEST_F(ElevationTest, DeclinedCompletedAndExited) {
  EXPECT_EQ(factory_uninstall_parameters(4321, false), "--factory-uninstall --app-pid 4321");
  EXPECT_EQ(factory_uninstall_parameters(4321, true), "--factory-uninstall --app-pid 4321 --delete-unsaved");
  auto ok = run_elevated_and_wait("/bin/sh", "-c \"exit 0\"", "log");
  EXPECT_EQ(ok.kind, ElevatedRunResult::Kind::completed);
  auto exited = run_elevated_and_wait("/bin/sh", "-c \"exit 5\"", "the.log");
  EXPECT_EQ(exited.kind, ElevatedRunResult::Kind::exited);
  EXPECT_EQ(exited.exit_code, 5u);
  EXPECT_EQ(exited.log_path, "the.log");
  write_text(platform::stand_in_state_dir() / "elevation-prompt", "decline\n");
  EXPECT_EQ(run_elevated_and_wait("/bin/sh", "-c \"exit 0\"", "log").kind, ElevatedRunResult::Kind::declined);
  fs::remove(platform::stand_in_state_dir() / "elevation-prompt");
  EXPECT_EQ(run_elevated_and_wait(root() / "missing", "", "log").kind, ElevatedRunResult::Kind::launch_failed);
}

// An elevated run whose end could not be learnt (here the kernel reaps it before the wait can, as
// it does while this process ignores its children's ends) is not known to have done its work: it is
// told as an end not known, with the wait's own words, never as completed (a program that exits 0
// and a failing one alike).
TEST_F(ElevationTest, ARunWhoseEndCouldNotBeLearntIsNeverCompleted) {
  quelby::testing::ScopedSignalHandler reaped_unseen(SIGCHLD, SIG_IGN);
  ASSERT_TRUE(reaped_unseen.installed());
  for (const char* parameters : {"-c \"exit 0\"", "-c \"exit 5\""}) {
    const auto run = run_elevated_and_wait("/bin/sh", parameters, "the.log");
    EXPECT_EQ(run.kind, ElevatedRunResult::Kind::end_unknown) << parameters;
    EXPECT_FALSE(run.text.empty()) << parameters;
    EXPECT_EQ(run.log_path, "the.log");
    EXPECT_EQ(elevated_end_details(run), run.text + "; the.log");
  }
}

}  // namespace
}  // namespace quelby::service::test
