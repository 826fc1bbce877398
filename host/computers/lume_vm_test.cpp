#include "host/computers/lume_vm.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "host/computers/linux_image_fixture_for_tests.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/misbehaving_tool.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::computers::test {
namespace {

constexpr std::uint64_t gib = 1ull << 30;
constexpr auto top = std::numeric_limits<std::uint64_t>::max();

TEST(DiskSpace, DfOutputParsing) {
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  struct Case {
    std::string output;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {header + "/dev/disk3s1 100 50 2048 50% /\n", 2048ull * 1024},
      {header + "/dev/disk3s1\t100  50   +7 50% /\r\n", 7ull * 1024},
      {header, 0},
      {"", 0},
      {header + "/dev/disk3s1 100 50\n", 0},
      {header + "/dev/disk3s1 100 50 -5 1% /\n", 0},
      {header + "/dev/disk3s1 100 50 12x 1% /\n", 0},
      {header + "/dev/disk3s1 100 50 99999999999999999999999 1% /\n", 0},
      {header + "/dev/disk3s1 100 50 18014398509481984 1% /\n", top},  // 2^54 blocks saturate
  };
  for (const auto& c : cases) EXPECT_EQ(parse_df_available(c.output), c.bytes) << c.output;
}

TEST(DiskSpace, RequiredSpaceSaturates) {
  EXPECT_EQ(refresh_space_required(4 * gib, 1 * gib), 21 * gib);
  EXPECT_EQ(refresh_space_required(4 * gib, 4 * gib), 18 * gib);
  EXPECT_EQ(refresh_space_required(4 * gib, 9 * gib), 18 * gib);
  EXPECT_EQ(refresh_space_required(top - 5, 0), top);
  EXPECT_EQ(refresh_space_required(top / 2, top / 2), top);
}

class LumeVm : public LinuxImageTest {};

TEST_F(LumeVm, SpaceCheckReportsCeilingsAndArmsTheFreedTest) {
  // 20.2 GiB free, 21 GiB needed: both figures rounded up.
  const std::uint64_t free_kib = (20 * gib + gib / 5) / 1024;
  write_text(tools / "df.out", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 1 1 " +
                                   std::to_string(free_kib) + " 1% /\n");
  auto checked = check_refresh_space(home, 4 * gib, 1 * gib);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "Updating the Linux image needs about 21 GB free on this Mac (21 GB free now). Free up space and the update "
            "will run again.");
  EXPECT_EQ(tool_log("df"), std::vector<std::string>{"-Pk " + home.string()});

  // Not blocked yet: nothing is freed.
  EXPECT_FALSE(disk_space_freed());
  set_linux_image_stage("disk_space");
  set_refresh_error(checked.error());
  EXPECT_FALSE(disk_space_freed());
  write_text(tools / "df.out", "h\n/dev/x 1 1 " + std::to_string(21 * gib / 1024) + " 1% /\n");
  EXPECT_TRUE(disk_space_freed());

  // A passing check clears the folder.
  EXPECT_TRUE(check_refresh_space(home, 4 * gib, 4 * gib));
  EXPECT_FALSE(disk_space_freed());

  // An unreadable df counts as no space at all.
  fs::remove(tools / "df.out");
  EXPECT_EQ(check_refresh_space(home, 1, 1).error(),
            "Updating the Linux image needs about 11 GB free on this Mac (0 GB free now). Free up space and the update "
            "will run again.");
}

TEST_F(LumeVm, InspectTakesTheFirstElement) {
  const fs::path lume = tools / "lume";
  write_text(tools / "lume.state", R"([{"status":"running"},{"status":"x"}])");
  EXPECT_EQ(inspect_lume_vm(lume, "vm1").value(), (nlohmann::json{{"status", "running"}}));
  write_text(tools / "lume.state", "[]");
  EXPECT_EQ(inspect_lume_vm(lume, "vm1").value(), nlohmann::json::array());
  write_text(tools / "lume.state", "not json");
  EXPECT_TRUE(inspect_lume_vm(lume, "vm1").error().starts_with("parse installed Linux image state: "));
  write_text(tools / "lume.get.fail", "");
  EXPECT_EQ(inspect_lume_vm(lume, "vm1").error(), "Lume could not inspect the installed Linux image");
  EXPECT_EQ(tool_log("lume").front(), "get vm1 --format json");
}

TEST_F(LumeVm, StoppedReadsProcessAndState) {
  const fs::path lume = tools / "lume";
  struct Case {
    const char* pgrep;
    const char* state;
    std::optional<bool> stopped;
  };
  for (auto c : std::vector<Case>{{"0", R"({"status":"stopped"})", false},
                                  {"1", R"({"status":"stopped"})", true},
                                  {"1", R"({"status":"running"})", false},
                                  {"1", R"([])", false},
                                  {"2", R"({"status":"stopped"})", std::nullopt}}) {
    write_text(tools / "pgrep.code", c.pgrep);
    write_text(tools / "lume.state", c.state);
    auto stopped = lume_vm_stopped(lume, "vm1");
    if (c.stopped) {
      EXPECT_EQ(stopped.value(), *c.stopped) << c.pgrep << c.state;
    } else {
      EXPECT_EQ(stopped.error(),
                "Could not confirm that Ubuntu setup's temporary computer has stopped; its files were kept safe");
    }
  }
  EXPECT_EQ(tool_log("pgrep").back(), "-u " + std::to_string(::geteuid()) + " -U " + std::to_string(::getuid()) + " -f (^|/)lume run vm1( |$)");
}

TEST_F(LumeVm, StopAsksLumeThenSignalsAndWaits) {
  const fs::path lume = tools / "lume";
  write_text(tools / "lume.state", R"([{"status":"running"}])");
  ASSERT_TRUE(stop_lume_vm(lume, "vm1"));
  EXPECT_EQ(tool_log("lume"), (std::vector<std::string>{"get vm1 --format json", "stop vm1", "get vm1 --format json"}));
  EXPECT_TRUE(clock.sleeps().empty());

  // Lume cannot stop it and no process matched: refused without waiting.
  write_text(tools / "lume.state", R"([{"status":"running"}])");
  write_text(tools / "lume.stop.fail", "");
  write_text(tools / "pkill.code", "1");
  EXPECT_EQ(stop_lume_vm(lume, "vm1").error(),
            "Ubuntu setup could not stop the temporary computer it uses. Its files were kept safe; retry setup to "
            "finish.");
  EXPECT_EQ(tool_log("pkill").back(), "-TERM -u " + std::to_string(::geteuid()) + " -U " + std::to_string(::getuid()) + " -f (^|/)lume run vm1( |$)");

  // The signal went out but the VM never stops: the wait ends after a minute.
  write_text(tools / "pkill.code", "0");
  EXPECT_EQ(stop_lume_vm(lume, "vm1").error(),
            "Ubuntu setup did not reach a stopped state. Its files were kept safe; retry setup to finish.");
  EXPECT_EQ(clock.sleeps().size(), 60u);
}

// A process whose command line reads "…/lume run <vm>", started as `uid`; it waits on a pipe the
// test holds and ends when the test kills it.
class NamedProcess {
 public:
  // `effective` stands in for a set-user-id program the account runs (su waiting for a password,
  // say): the process is the account's, only its effective user is another.
  NamedProcess(uid_t uid, const std::string& vm, std::optional<uid_t> effective = std::nullopt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Every name is made before the fork: the child makes system calls alone until it execs, so it
    // may be forked beside the test's threads.
    const std::string name = "/opt/fake/lume";
    const std::string named = name + " run " + vm;
    const uid_t as = effective.value_or(uid);
    const bool other_account = uid != ::geteuid();
    pid_ = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      if (other_account &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, as, as) != 0))
        ::_exit(90);
      if (effective) {
        // A shell gives up an effective user that is not its real one; cat keeps it and waits on
        // its input as well, under a first argument that carries the whole name.
        ::execl("/bin/cat", named.c_str(), static_cast<char*>(nullptr));
      }
      ::execl("/bin/sh", "sh", "-c", "read line", name.c_str(), "run", vm.c_str(), static_cast<char*>(nullptr));
      ::_exit(91);
    }
    ::close(fds[0]);
    hold_ = fds[1];
  }
  ~NamedProcess() {
    if (pid_ > 0) {
      quelby::testing::signal_own_child(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (hold_ >= 0) ::close(hold_);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  // Waits until the process runs the program under its name.
  bool started() const {
    return pid_ > 0 && quelby::testing::eventually([&] {
             std::ifstream in(quelby::testing::proc_folder_of_own(pid_) + "/cmdline");
             std::stringstream text;
             text << in.rdbuf();
             return text.str().find("/opt/fake/lume") != std::string::npos;
           });
  }
  bool alive() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

// The real pgrep and pkill: another account's process named like the template's VM neither keeps
// it counting as running nor is signalled; the host's own such process still counts.
TEST_F(LumeVm, AnotherAccountsProcessOfTheSameNameIsNeitherCountedNorSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  script("pgrep", "exec /usr/bin/pgrep \"$@\"\n");
  script("pkill", "exec /usr/bin/pkill \"$@\"\n");
  const fs::path lume = tools / "lume";
  // A name of this test program's own: tests beside it run fake VMs under the template's name.
  const std::string vm = "lume-vm-test-" + std::to_string(::getpid());
  NamedProcess theirs(65534, vm);
  ASSERT_TRUE(theirs.started());
  write_text(tools / "lume.state", R"([{"status":"stopped"}])");
  EXPECT_EQ(lume_vm_stopped(lume, vm), true);

  // Lume cannot stop a VM it reports running: the signal goes to no process of another account.
  write_text(tools / "lume.state", R"([{"status":"running"}])");
  write_text(tools / "lume.stop.fail", "");
  EXPECT_FALSE(stop_lume_vm(lume, vm));
  EXPECT_TRUE(theirs.alive());

  write_text(tools / "lume.state", R"([{"status":"stopped"}])");
  NamedProcess mine(::geteuid(), vm);
  ASSERT_TRUE(mine.started());
  EXPECT_EQ(lume_vm_stopped(lume, vm), false);
}

// A set-user-id program of root's that another account runs under the template VM's name (su,
// waiting for a password, with its first argument chosen so) runs with the host's effective user
// when the host is root; it is still that account's process, neither counted nor signalled.
TEST_F(LumeVm, AnotherAccountsSetUserIdProcessOfTheSameNameIsNeitherCountedNorSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  script("pgrep", "exec /usr/bin/pgrep \"$@\"\n");
  script("pkill", "exec /usr/bin/pkill \"$@\"\n");
  const fs::path lume = tools / "lume";
  const std::string vm = "k2k-template-ubuntu-2604-arm64";
  NamedProcess theirs(65534, vm, ::geteuid());
  ASSERT_TRUE(theirs.started());
  write_text(tools / "lume.state", R"([{"status":"stopped"}])");
  EXPECT_EQ(lume_vm_stopped(lume, vm), true);

  write_text(tools / "lume.state", R"([{"status":"running"}])");
  write_text(tools / "lume.stop.fail", "");
  EXPECT_FALSE(stop_lume_vm(lume, vm));
  EXPECT_TRUE(theirs.alive());
}

// A guest-machine tool that never ends, prints without end or leaves a child holding its output:
// the host's question ends at its limit, its cap or the tool's end, and nothing the tool started
// outlives the question (what a quiet run's tool leaves after its end is its own, a VM say).
TEST_F(LumeVm, AToolsRunIsBoundedAndEndsWhatTheToolStarted) {
  using quelby::testing::Misbehaviour;
  for (const Misbehaviour how : quelby::testing::every_misbehaviour) {
    SCOPED_TRACE(quelby::testing::misbehaviour_name(how));
    const auto tool = quelby::testing::write_misbehaving_tool(root(), how);
    auto captured = quelby::testing::call_within(tool, [&] { return run_tool(tool.program.string(), {}, std::chrono::seconds(2)); });
    EXPECT_TRUE(captured.returned_in_time);
    if (how == Misbehaviour::leaves_a_child_holding_its_output) {
      ASSERT_TRUE(captured.result) << captured.result.error();
      EXPECT_EQ(captured.result->out, quelby::testing::misbehaving_tool_answer);
    } else {
      EXPECT_TRUE(quelby::testing::leftover_ended(tool));
      ASSERT_FALSE(captured.result);
      // An endless printer is read past its cap (kept no further) until its limit ends it.
      EXPECT_EQ(captured.result.error(), "the program did not end within its time limit");
    }
    if (how == Misbehaviour::prints_without_end) continue;
    const auto quiet_tool = quelby::testing::write_misbehaving_tool(root(), how, "quiet-tool");
    auto quiet = quelby::testing::call_within(
        quiet_tool, [&] { return run_tool_quietly(quiet_tool.program.string(), {}, true, std::chrono::seconds(2)); });
    EXPECT_TRUE(quiet.returned_in_time);
    if (how == Misbehaviour::never_ends) {
      EXPECT_TRUE(quelby::testing::leftover_ended(quiet_tool));
      ASSERT_FALSE(quiet.result);
      EXPECT_EQ(quiet.result.error(), "the program did not end within its time limit");
    } else {
      EXPECT_TRUE(quiet.result && quiet.result->success());
    }
  }
}

TEST_F(LumeVm, StopTemplateNeedsTheTool) {
  lume_installed = false;
  EXPECT_EQ(stop_template_vm("k2k-template-ubuntu-2604-arm64").error(), "the approved Lume runtime is not installed");
}

}  // namespace
}  // namespace quelby::computers::test
