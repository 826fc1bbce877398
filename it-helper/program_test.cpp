// The built quelby-it-helper in a temporary machine root, with stand-in Windows tools that log
// their arguments and environment.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "it-helper/state.hpp"
#include "it-helper/helper_for_tests.hpp"
#include "platform/boot_identity.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/quiet_writes.hpp"

namespace quelby::it_helper {
namespace {

namespace fs = std::filesystem;

// What one finished helper run left behind. The code stays -1 until finish has seen the process
// end, so a run that outlasts the wait never looks like exit code 0.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Takes over the descriptor: it reads to the end of the stream and closes it, so a caller must not
// use or close it afterwards. An interrupted read is tried again; another error ends the loop like
// end of file and returns what came so far. End of file comes only once no process holds the
// writing end any more, so this blocks while the child still runs with its stream open.
std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A helper under way. The thread has to be joined before the object goes, because destroying a
// joinable std::thread terminates the whole test program; finish does the join, so each
// start_helper needs its finish.
struct Running {
  platform::Process process;
  std::thread writer;
};

// Starts the program with its three standard streams on pipes and returns without waiting, which
// lets a test do something else while the helper runs. The input is fed from a thread of its own:
// text longer than the pipe's buffer would otherwise block the caller here, before it could read
// any output.
Running start_helper(const std::vector<std::string>& args, std::string input, platform::EnvironmentList env = {}) {
  platform::ProcessOptions options;
  options.program = QUELBY_IT_HELPER_PROGRAM;
  options.args = args;
  options.env_set = std::move(env);
  options.stdin_target = platform::StdioTarget::pipe();
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::pipe();
  auto started = platform::start_process(options);
  EXPECT_TRUE(started.has_value());
  Running running{std::move(*started), {}};
  // Taken out of the process object so that the writer thread is the one to close it. That close
  // matters as much as the bytes: many tests send a request with no newline, and for those the
  // closed pipe is the only sign that the input is complete.
  int in = running.process.take_stdin_pipe();
  // A helper that answers without reading all its input fails the rest of the write (EPIPE).
  running.writer = std::thread([in, input = std::move(input)] {
    (void)quelby::testing::write_all_without_sigpipe(in, input);
    ::close(in);
  });
  return running;
}

// Collects what a run started by start_helper prints, then its exit code, and joins its writer.
// Both output streams are drained before the wait, since a child blocked on a full pipe would
// never exit.
Result finish(Running& running) {
  Result result;
  int err_fd = running.process.take_stderr_pipe();
  std::string err;
  // The two streams are read at the same time, this one on a thread. Read one after the other, a
  // helper that filled the second pipe would stall while the test still waited for the first to
  // end.
  std::thread err_reader([&] { err = read_all(err_fd); });
  result.out = read_all(running.process.take_stdout_pipe());
  err_reader.join();
  result.err = err;
  // The limit has to stay above the helper's own longest wait in these tests, the one of about 60
  // s for the journal lock.
  auto status = running.process.wait_for(std::chrono::seconds(120));
  if (status && *status) result.code = (*status)->exit_code();
  // Joined only after the process has ended: by then the reading end of its input is gone, so a
  // write still blocked on a full pipe fails and the thread can finish.
  running.writer.join();
  return result;
}

// One run from start to end. A test that has to act while the helper still runs calls start_helper
// and finish itself.
Result helper(const std::vector<std::string>& args, std::string input = "", platform::EnvironmentList env = {}) {
  Running running = start_helper(args, std::move(input), std::move(env));
  return finish(running);
}

const char* fake_tool = R"SH(#!/bin/sh
# Stand-in Windows tool: logs its name, arguments and environment, then answers as told.
PATH=/usr/bin:/bin
here="$SystemRoot/System32"
name=$(basename "$0")
{
  printf '%s' "$name"
  for a in "$@"; do printf ' [%s]' "$a"; done
  printf '\n'
  env | LC_ALL=C sort | sed 's/^/  env /'
} >> "$here/../calls.log"
answer="$name"
if [ "$name" = powershell.exe ]; then
  script=$(printf '%s' "$6" | base64 -d | iconv -f UTF-16LE -t UTF-8)
  printf '%s\n' "$script" | sed 's/^/  script /' >> "$here/../calls.log"
  case "$script" in
    *Microsoft.Update.Session*) answer=updates ;;
    *Get-BitLockerVolume*) answer=bitlocker ;;
  esac
fi
[ -f "$here/../answers/$answer.sleep" ] && sleep "$(cat "$here/../answers/$answer.sleep")"
[ -f "$here/../answers/$answer.out" ] && cat "$here/../answers/$answer.out"
code=0
[ -f "$here/../answers/$answer.code" ] && code=$(cat "$here/../answers/$answer.code")
exit "$code"
)SH";

// Gives each test a small Windows tree inside the temporary machine root. The tests steer the
// tools by writing files under answers and learn what the helper did from calls.log and the state
// folder, never from inside the helper's process.
class ProgramTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    // The base class goes first because the paths below are built on root().
    MachineRootTest::SetUp();
    windows = root() / "Windows";
    system32 = windows / "System32";
    // Made before the loop, since an ofstream does not create missing folders and powershell.exe
    // lies two levels below System32.
    fs::create_directories(system32 / "WindowsPowerShell" / "v1.0");
    fs::create_directories(windows / "answers");
    fs::create_directories(system32 / "spool" / "PRINTERS");
    for (const char* tool : {"netsh.exe", "ipconfig.exe", "net.exe", "query.exe", "msg.exe", "shutdown.exe",
                             "manage-bde.exe", "WindowsPowerShell/v1.0/powershell.exe"}) {
      fs::path path = system32 / tool;
      std::ofstream(path) << fake_tool;
      // This replaces the mode with 0744: the owner may run the tool, others may only read it.
      // Without the owner's execute bit the helper could not start it.
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
  }

  void answer(const std::string& name, const std::string& out, int code = 0, int sleep_seconds = 0) {
    std::ofstream(windows / "answers" / (name + ".out")) << out;
    std::ofstream(windows / "answers" / (name + ".code")) << code;
    if (sleep_seconds) std::ofstream(windows / "answers" / (name + ".sleep")) << sleep_seconds;
  }

  // Reads the whole log afresh on each call, so a string kept from before does not show later
  // calls. Before the first tool has run there is no file, and the result is empty.
  std::string calls() const {
    std::ifstream in(windows / "calls.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The path is worked out in the test's own process, so test and helper have to agree on the
  // machine root. A missing file reads as an empty string.
  std::string state_file(const std::string& name) const {
    std::ifstream in(it_helper_state_dir() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Signed requests need a trust first; this stores the one for host_0123456789abcdef. A failed
  // ASSERT leaves only this function, and the calling test goes on.
  void install() {
    Result r = helper({"install-trust"}, test::trust_document());
    ASSERT_EQ(r.code, 0) << r.err;
  }

  static int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

  static std::string line(const Json& request) { return write_json(request) + "\n"; }

  fs::path windows;
  fs::path system32;
};

TEST_F(ProgramTest, ModesAndExitCodes) {
  EXPECT_EQ(helper({"--version"}).out, "0.1.1\n");
  const std::string usage = "usage: quelby-it-helper [install-trust [--replace] | --version] (a request on stdin)\n";
  // The first list is spelled out as a vector because the element type is deduced from it; the
  // bare braces after it have no type of their own. The cases show that --replace counts only
  // after install-trust, that case matters and that nothing may follow.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version", "--replace"}, {"--replace"},
                                        {"install-trust", "--Replace"}, {"install-trust", "--replace", "x"}, {"help"}}) {
    Result r = helper(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  // Only the first line is the request, so "more text" is ignored. Before a trust is installed the
  // host id is null and a "trust" member says why; once there is one, that member is absent.
  Result status = helper({}, "{\"op\":\"status\"}\nmore text");
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, "{\"host_id\":null,\"trust\":\"trust_missing\",\"trusted_key_ids\":[],\"version\":\"0.1.1\"}\n");
  EXPECT_EQ(status.err, "");
  // An op the helper does not serve gets its own answer instead of a refusal, even with unknown
  // members and a CR before the newline. On the next line the name "op" appears twice and the
  // later value wins: "status" would have given the status object.
  EXPECT_EQ(helper({}, "{\"op\":\"network\",\"x\":[1]}\r\n").out, "{\"supported\":false}\n");
  EXPECT_EQ(helper({}, R"({"op":"status","op":"network"})").out, "{\"supported\":false}\n");
  const std::string invalid = "{\"code\":\"invalid_request\",\"detail\":\"\",\"request_id\":\"\",\"status\":\"refused\"}\n";
  // The last input marks the nesting limit: the object plus 127 arrays makes 128 levels and is
  // refused. The check after the loop uses 126 arrays, 127 levels in all, and is answered. In
  // request mode a refusal still exits 0, because the answer line carries the result.
  for (std::string input : {std::string(""), std::string("\n"), std::string("{\"op\":\"status\"} x\n"),
                            std::string("{\"op\":\"Status\"}"), std::string("{\"op\":1}"), std::string("[1,2]"),
                            std::string("{}"), "{\"op\":\"status\",\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"}) {
    Result r = helper({}, input);
    EXPECT_EQ(r.out, invalid) << input.substr(0, 40);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
  EXPECT_NE(helper({}, "{\"op\":\"status\",\"a\":" + std::string(126, '[') + std::string(126, ']') + "}").out.find("trust_missing"),
            std::string::npos);
}

TEST_F(ProgramTest, LineCapsAndPrivilege) {
  std::string exact = R"({"op":"network"})";
  // The request text is 16 characters, so 262128 spaces bring it to exactly 262144, the longest
  // line accepted. Spaces after the object are valid JSON, so length alone decides between this
  // input and the one with a single space more.
  exact += std::string(262144 - exact.size(), ' ');
  EXPECT_EQ(helper({}, exact).out, "{\"supported\":false}\n");
  EXPECT_EQ(helper({}, exact + " ").out,
            "{\"code\":\"request_too_large\",\"detail\":\"\",\"request_id\":\"\",\"status\":\"refused\"}\n");
  // Not the service account: answered at once, standing input never read (the writer below would
  // block forever otherwise, since nobody reads the pipe).
  Result r = helper({}, std::string(1 << 20, 'x'), {{"QUELBY_SERVICE_UID", "54321"}});
  EXPECT_EQ(r.out, "{\"code\":\"not_privileged\",\"detail\":\"\",\"request_id\":\"\",\"status\":\"refused\"}\n");
  EXPECT_EQ(r.code, 0);
  // Claiming to act as the service account through the environment changes nothing.
  Result claimed = helper({}, "{\"op\":\"status\"}\n", {{"QUELBY_SERVICE_UID", "54321"}, {"QUELBY_ACCOUNT_UID", "54321"}});
  EXPECT_NE(claimed.out.find("not_privileged"), std::string::npos);
  // The same lack of privilege is reported differently here: install-trust writes a message to
  // standard error and exits 1, while request mode prints a refusal and exits 0.
  Result trust = helper({"install-trust"}, test::trust_document(), {{"QUELBY_SERVICE_UID", "54321"}});
  EXPECT_EQ(trust.code, 1);
  EXPECT_EQ(trust.err, "quelby-it-helper: install-trust must run as root (LocalSystem on Windows)\n");
}

TEST_F(ProgramTest, InstallTrustThenStatus) {
  Result first = helper({"install-trust"}, test::trust_document());
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "{\"host_id\":\"host_0123456789abcdef\",\"ok\":true,\"trusted_key_ids\":[\"quelby-global-cell-v1\"]}\n");
  EXPECT_EQ(helper({}, "{\"op\":\"status\"}").out,
            "{\"host_id\":\"host_0123456789abcdef\",\"trusted_key_ids\":[\"quelby-global-cell-v1\"],\"version\":\"0.1.1\"}\n");
  // A different host id is not taken over silently. The message names the host already stored,
  // which shows that the first document is still in force; only --replace lets the second one in.
  Result other = helper({"install-trust"}, test::trust_document("host_00000000000000aa"));
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "quelby-it-helper: this computer is set up as host_0123456789abcdef; pass --replace to change it\n");
  EXPECT_EQ(helper({"install-trust", "--replace"}, test::trust_document("host_00000000000000aa")).code, 0);
  Result bad = helper({"install-trust"}, "{\"host_id\":\"host_x\",\"global_keys\":{}}");
  EXPECT_EQ(bad.err, "quelby-it-helper: trust_invalid_host_id\n");
}

TEST_F(ProgramTest, SignedRunsReachTheToolsJournalAndLog) {
  install();
  const std::string rid = "itfix_aaaaaaaaaaaaaaaaaaaaaaaa";
  Result fw = helper({}, line(test::build_request(test::default_parts(now(), rid, "firewall_on"))));
  EXPECT_EQ(fw.out, "{\"code\":\"firewall_on\",\"detail\":\"\",\"request_id\":\"" + rid + "\",\"status\":\"done\"}\n");
  EXPECT_EQ(fw.err, "");
  std::string log = calls();
  EXPECT_NE(log.find("netsh.exe [advfirewall] [set] [allprofiles] [state] [on]\n"), std::string::npos) << log;
  // The tool's environment is made up by the helper: SystemRoot must be the fixture's Windows
  // folder, and the profile is the system's own, not that of the account running the test.
  EXPECT_NE(log.find("  env SystemRoot=" + windows.string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("  env USERPROFILE=" + (system32 / "config" / "systemprofile").string() + "\n"), std::string::npos);
  EXPECT_EQ(log.find("QUELBY_MACHINE_ROOT"), std::string::npos);  // nothing of the helper's own environment
  EXPECT_NE(test::stored_journal().find("\"finished\":{\"" + rid + "\":{\"status\":\"done\",\"code\":\"firewall_on\""),
            std::string::npos);
  EXPECT_NE(state_file("it-helper.log").find(" " + rid + " firewall_on done firewall_on\n"), std::string::npos);

  // Exit code 1 now applies to each ipconfig call, /renew and /flushdns alike. Both must still
  // show in the log: a failed step does not keep the other from being tried, and the answer
  // reports the failure.
  answer("ipconfig.exe", "", 1);
  Result net = helper({}, line(test::build_request(test::default_parts(now(), "itfix_bbbbbbbbbbbbbbbbbbbbbbbb", "network_reset"))));
  EXPECT_EQ(net.out, "{\"code\":\"network_reset_failed\",\"detail\":\"\",\"request_id\":\"itfix_bbbbbbbbbbbbbbbbbbbbbbbb\",\"status\":\"failed\"}\n");
  EXPECT_NE(calls().find("ipconfig.exe [/renew]\n"), std::string::npos);
  EXPECT_NE(calls().find("ipconfig.exe [/flushdns]\n"), std::string::npos);

  // The number in the answer's detail is that of the files in the spool folder, so 1.SPL and 1.SHD
  // give 2.
  for (const char* job : {"1.SPL", "1.SHD"}) std::ofstream(system32 / "spool" / "PRINTERS" / job) << "job";
  Result pq = helper({}, line(test::build_request(test::default_parts(now(), "itfix_cccccccccccccccccccccccc", "print_queue"))));
  EXPECT_EQ(pq.out, "{\"code\":\"print_queue_restarted\",\"detail\":\"2 stuck jobs cleared.\",\"request_id\":\"itfix_cccccccccccccccccccccccc\",\"status\":\"done\"}\n");
  EXPECT_NE(calls().find("net.exe [stop] [spooler] [/y]\n"), std::string::npos);
  EXPECT_NE(calls().find("net.exe [start] [spooler]\n"), std::string::npos);

  // The script's result is the JSON line, and the progress text before it must not upset the
  // helper. Found 2 and installed 2 become "2 of 2", and reboot true turns the code into
  // restart_needed while the status is still done.
  answer("updates", "Searching...\n{\"found\":2,\"installed\":2,\"reboot\":true}\n");
  Result up = helper({}, line(test::build_request(test::default_parts(now(), "itfix_dddddddddddddddddddddddd", "os_updates", "ap-1"))));
  EXPECT_EQ(up.out, "{\"code\":\"restart_needed\",\"detail\":\"2 of 2 updates installed.\",\"request_id\":\"itfix_dddddddddddddddddddddddd\",\"status\":\"done\"}\n");
  log = calls();
  EXPECT_NE(log.find("powershell.exe [-NoProfile] [-NonInteractive] [-ExecutionPolicy] [Bypass] [-EncodedCommand] ["),
            std::string::npos);
  EXPECT_NE(log.find("  script $ErrorActionPreference = 'Stop'\n"), std::string::npos);
  EXPECT_NE(log.find("AcceptEula()"), std::string::npos);

  // The same approval on another request id.
  Result used = helper({}, line(test::build_request(test::default_parts(now(), "itfix_eeeeeeeeeeeeeeeeeeeeeeee", "os_updates", "ap-1"))));
  EXPECT_EQ(used.out, "{\"code\":\"approval_used\",\"detail\":\"\",\"request_id\":\"itfix_eeeeeeeeeeeeeeeeeeeeeeee\",\"status\":\"refused\"}\n");

  // Clean-up on a computer where nobody is signed in at the console.
  Result clean = helper({}, line(test::build_request(test::default_parts(now(), "itfix_ffffffffffffffffffffffff", "clean_up"))));
  // This test writes no seat file under run/systemd/seats, so there is no user for the clean-up to
  // act as.
  EXPECT_NE(clean.out.find("\"code\":\"nobody_signed_in\""), std::string::npos);
}

TEST_F(ProgramTest, CleanUpActsAsTheConsoleUser) {
  install();
  // The console user is "nobody"; its Temp holds one old file of its own and one of root's.
  ::chmod(root().c_str(), 0755);
  fs::create_directories(root() / "run" / "systemd" / "seats");
  std::ofstream(root() / "run" / "systemd" / "seats" / "seat0") << "ACTIVE_UID=65534\n";
  fs::path temp = root() / "Users" / "nobody" / "AppData" / "Local" / "Temp";
  fs::create_directories(temp);
  // Hands Temp, Local, AppData, nobody and Users to uid 65534, stopping below the root itself. The
  // loop ends because temp was built from root(), so going up by parents must meet it.
  for (fs::path p = temp; p != root(); p = p.parent_path()) ::chown(p.c_str(), 65534, 65534);
  std::ofstream(temp / "old.log") << std::string(2000, 'x');
  std::ofstream(temp / "roots.log") << "r";
  ::chown((temp / "old.log").c_str(), 65534, 65534);
  ::chown(temp.c_str(), 0, 0);
  ::chmod(temp.c_str(), 01777);
  // Both files get access and modification times 40 days back, after they were written, since
  // writing would make them new again. Being equally old, they differ for the clean-up only in
  // their owner.
  timespec old[2] = {{now() - 40 * 86400, 0}, {now() - 40 * 86400, 0}};
  ::utimensat(AT_FDCWD, (temp / "old.log").c_str(), old, 0);
  ::utimensat(AT_FDCWD, (temp / "roots.log").c_str(), old, 0);
  Result r = helper({}, line(test::build_request(test::default_parts(now(), "itfix_121212121212121212121212", "clean_up"))));
  // The count of 1 is the proof of whose rights were used: root could delete both files despite
  // the sticky bit and would report 2. The 2000 bytes removed come out as 0 MB.
  EXPECT_EQ(r.out, "{\"code\":\"cleaned\",\"detail\":\"Removed 1 files and 0 folders (0 MB).\",\"request_id\":\"itfix_121212121212121212121212\",\"status\":\"done\"}\n");
  EXPECT_FALSE(fs::exists(temp / "old.log"));
  EXPECT_TRUE(fs::exists(temp / "roots.log"));  // the sticky Temp keeps root's file from the user
}

TEST_F(ProgramTest, TwoProcessesOnOneRequestId) {
  install();
  // Three seconds of sleep keep the first run's tool busy long enough for the second helper to
  // start, meet the running mark in the journal and answer.
  answer("netsh.exe", "", 0, 3);
  const std::string request = line(test::build_request(test::default_parts(now(), "itfix_999999999999999999999999", "firewall_on")));
  Running first = start_helper({}, request);
  // The second copy comes while the first one's tool still runs.
  quelby::testing::eventually(
      [&] { return test::stored_journal().find("\"running\":{\"itfix_") != std::string::npos; });
  Result second = helper({}, request);
  Result done = finish(first);
  EXPECT_NE(second.out.find("\"code\":\"in_progress\""), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("\"status\":\"running\""), std::string::npos);
  EXPECT_NE(done.out.find("\"code\":\"firewall_on\""), std::string::npos) << done.out;
  std::string log = calls();
  std::size_t runs = 0;
  // The opening bracket is part of the search, so only the line that logs a call is counted. A
  // second run of the action would make it 2.
  for (std::size_t at = log.find("netsh.exe ["); at != std::string::npos; at = log.find("netsh.exe [", at + 1)) ++runs;
  EXPECT_EQ(runs, 1u);
}

TEST_F(ProgramTest, HeldJournalLock) {
  install();
  const std::string request = line(test::build_request(test::default_parts(now(), "itfix_777777777777777777777777", "firewall_on")));
  {
    auto held = platform::FileLock::acquire(it_helper_state_dir() / "journal.lock", platform::LockKind::exclusive);
    ASSERT_TRUE(held);
    Running waiting = start_helper({}, request);
    // Gives the helper time to reach the lock and wait there. After the unlock the request must
    // complete as usual, so a short hold costs only time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    held->unlock();
    Result r = finish(waiting);
    EXPECT_NE(r.out.find("\"code\":\"firewall_on\""), std::string::npos) << r.out;
  }
  // The block above has ended, so its lock object is gone before this one is taken. This one is
  // held until the test ends, and the helper has to give up by itself with a status that invites
  // another try. A new request id keeps the log check below apart from the run that succeeded.
  auto held = platform::FileLock::acquire(it_helper_state_dir() / "journal.lock", platform::LockKind::exclusive);
  ASSERT_TRUE(held);
  const std::string other = line(test::build_request(test::default_parts(now(), "itfix_777777777777777777777778", "firewall_on")));
  Result r = helper({}, other);  // one wait of about 60 s for the lock
  EXPECT_EQ(r.out, "{\"code\":\"journal_unavailable\",\"detail\":\"\",\"request_id\":\"itfix_777777777777777777777778\",\"status\":\"waiting\"}\n");
  EXPECT_EQ(state_file("it-helper.log").find("itfix_777777777777777777777778"), std::string::npos);
}

TEST_F(ProgramTest, FuzzSeedsReplay) {
  for (const auto& seed : fs::directory_iterator(QUELBY_IT_HELPER_SEEDS)) {
    if (!seed.is_regular_file()) continue;  // the seeds of the other targets have folders of their own
    platform::ProcessOptions options;
    options.program = QUELBY_IT_HELPER_FUZZ;
    options.args = {seed.path().string()};
    // Output goes to the null device because nobody reads it here; an undrained pipe could fill up
    // and make a seed look like a hang.
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    auto started = platform::start_process(options);
    ASSERT_TRUE(started);
    auto status = started->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status && *status) << seed.path();
    EXPECT_EQ((*status)->exit_code(), 0) << seed.path();
  }
}

// Every file step of a request's run, failed once or killed at, then the request delivered again
// (and, while a killed run's mark stands, once more after a restart): the action runs exactly once
// and every final answer is the first one.
TEST_F(ProgramTest, EveryFileStepFailedOrKilledRunsTheActionOnceWithItsFirstAnswer) {
  install();
  const fs::path state = it_helper_state_dir();
  const fs::path boot_file = root() / "boot_id";
  const std::string rid = "itfix_abababababababababababab";
  struct Action {
    const char* name;
    const char* tool_line;  // the line of the run that counts as the action
    std::string answer;
  } actions[] = {
      {"firewall_on", "netsh.exe [advfirewall]",
       R"({"code":"firewall_on","detail":"","request_id":")" + rid + R"(","status":"done"})"},
      {"print_queue", "net.exe [start] [spooler]",
       R"({"code":"print_queue_restarted","detail":"0 stuck jobs cleared.","request_id":")" + rid + R"(","status":"done"})"},
  };
  // Every path of the state folder, and the ones a full disk refuses: new files (temporaries), the
  // folder's flush, and appends. The answer slot's rewrite in place needs no new blocks.
  const std::string every = state.string() + "/|" + state.string() + "$";
  const std::string full = state.string() + "/.|" + state.string() + "$|" + state.string() + "/it-helper.log";
  // Makes the request new again for the next row. A journal left from the row before would answer
  // from its record and the tool would not run. The trust stays because requests need it, and the
  // boot id goes back to its first value because a row may have changed it.
  auto reset = [&] {
    for (const auto& e : fs::directory_iterator(state)) {
      std::string name = e.path().filename().string();
      if (name != "trust.json" && name != "journal.lock") fs::remove(e.path());
    }
    fs::remove(windows / "calls.log");
    std::ofstream(boot_file) << "0f3c9e4a-1b2d-4c5e-8f90-a1b2c3d4e5f6\n";
  };
  auto runs_of = [&](const char* line) {
    std::string log = calls();
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // Later deliveries use this too, not only the faulted one, so that each run of a row reads the
  // same boot id file.
  platform::EnvironmentList base = {{platform::boot_id_file_env, boot_file.string()}};
  for (const Action& action : actions) {
    SCOPED_TRACE(action.name);
    const std::string request = line(test::build_request(test::default_parts(now(), rid, action.name)));
    // A rehearsal with nth 0, which makes nothing fail and only logs the file steps matching the
    // text. It starts from the same reset as the rows, so step n here is step n there, and it also
    // checks that an undisturbed run gives the expected answer.
    auto count = [&](const std::string& text) {
      reset();
      const fs::path log = root() / "steps.log";
      fs::remove(log);
      auto env = base;
      for (auto& pair : testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, {.nth = 0, .text = text}, log.string())) {
        env.push_back(pair);
      }
      EXPECT_EQ(helper({}, request, env).out, action.answer + "\n");
      return testing::read_file_step_log(log.string());
    };
    const auto every_steps = count(every);
    const auto full_steps = count(full);
    std::size_t renames = 0;
    for (const auto& step : every_steps) renames += step.kind == testing::FileStepKind::rename;
    // Lower bounds that keep the walk from passing while empty: with no steps logged there would
    // be no rows, and nothing would be tested.
    ASSERT_GE(every_steps.size(), 10u);
    ASSERT_GE(renames, 3u);

    struct Row {
      std::string name;
      platform::EnvironmentList env;
      // Checked for having fired, as a round of the walk, when the rows go.
      std::shared_ptr<testing::ChildFileFault> fault;
      // The same for a kill: each kill row must have cut its helper short.
      std::shared_ptr<testing::ChildKillFault> kill;
    };
    testing::FileFaultWalk walk;
    std::vector<Row> rows;
    // Adds one row that fails step fault.nth. The shared pointer keeps the fault armed for as long
    // as the row lives, and the row's name says which step it was, for the failure message.
    auto faulted = [&](const testing::FileFault& fault, const std::vector<testing::FileStep>& steps) {
      auto armed = std::make_shared<testing::ChildFileFault>(fault, walk);
      auto env = base;
      for (auto& pair : testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, armed->fault()))
        env.push_back(pair);
      rows.push_back({testing::step_trace(fault, steps) + (fault.sticky ? " and on" : ""), env, armed, nullptr});
    };
    for (std::size_t n = 1; n <= every_steps.size(); ++n) {
      faulted({.nth = static_cast<int>(n), .text = every, .error = EIO}, every_steps);
    }
    // Sticky, because a full disk stays full: from step n on, each matching step fails with
    // ENOSPC, while the rows above fail a single step with EIO and let the rest succeed.
    for (std::size_t n = 1; n <= full_steps.size(); ++n) {
      faulted({.nth = static_cast<int>(n), .text = full, .error = ENOSPC, .sticky = true}, full_steps);
    }
    for (std::size_t n = 1; n <= renames; ++n) {
      auto env = base;
      for (auto& pair : testing::preload_environment(QUELBY_FILE_FAULTS_PRELOAD)) env.push_back(pair);
      // Every rename the helper makes is one in the state folder, by a name relative to it.
      auto kill = std::make_shared<testing::ChildKillFault>(static_cast<int>(n), "");
      for (auto& pair : kill->environment()) env.push_back(pair);
      rows.push_back({"killed at rename " + std::to_string(n), env, nullptr, kill});
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      reset();
      std::vector<std::string> answers = {helper({}, request, row.env).out};
      // Only done and failed settle a request. Waiting, running and refused, as well as the empty
      // output of a killed helper, mean that it has to be delivered again.
      auto is_final = [](const std::string& a) {
        return a.find("\"status\":\"done\"") != std::string::npos || a.find("\"status\":\"failed\"") != std::string::npos;
      };
      // Delivered again at least once, and on until a copy gets a final answer.
      for (int again = 0; again < 3 && (answers.size() < 2 || !is_final(answers.back())); ++again) {
        // Typical path of a killed run: the first answer is empty, the second says in_progress,
        // then the boot id changes and the third is final. The appended digit completes the last
        // group of the id to 12 characters and differs from round to round, so each write counts
        // as a new start.
        if (answers.back().find("\"in_progress\"") != std::string::npos) {
          // A killed run's mark: nothing answers for it until the computer restarts.
          std::ofstream(boot_file) << "2b7e1516-28ae-42d2-a6ab-f7158809cf4" << again << "\n";
        }
        answers.push_back(helper({}, request, base).out);
      }
      // Counted over all deliveries of the row. Zero would mean that a broken run was answered
      // without acting, two that a later delivery acted again.
      EXPECT_EQ(runs_of(action.tool_line), 1u) << calls();
      std::optional<std::string> first;
      for (const auto& a : answers) {
        if (!is_final(a)) continue;
        if (!first) first = a;
        EXPECT_EQ(a, *first);
      }
      ASSERT_TRUE(first) << answers.back();
      // Equality among the answers is not enough: even after a fault or a kill, the final one must
      // be what the undisturbed run gives.
      EXPECT_EQ(*first, action.answer + "\n");
      // A killed run's temporary goes with the next journal pass.
      EXPECT_TRUE(testing::temporaries_left(state.string()).empty());
    }
  }
}

// The trust replaced by another host's and put back, each replacement cut short at one of its
// file steps (failed once, or killed at a rename) and run again as its message asks, with requests
// of both hosts answered between: no request runs twice, no approval is spent twice, and a record
// older than one already shown is refused.
TEST_F(ProgramTest, ATrustReplacedAndPutBackCutShortAtAnyStepNeverActsTwice) {
  const fs::path state = it_helper_state_dir();
  const std::string host_a = test::host_id;
  const std::string host_b = "host_00000000000000bb";
  // Builds a signed line for either host. The host id stands both in the request's payload and in
  // the record's, and the two must name the same host. The record's payload is copied, changed and
  // set back before build_request turns the parts into the line.
  auto request = [&](const std::string& host, const std::string& rid, const std::string& action,
                     const std::string& approval, int64_t revision = 6, bool fix_helper = true) {
    auto p = test::default_parts(now(), rid, action, approval);
    p.payload.set("host_id", Json::string(host));
    Json care = *p.record.find("payload");
    care.set("host_id", Json::string(host));
    care.set("revision", Json::integer(revision));
    care.set("fix_helper", Json::boolean(fix_helper));
    p.record.set("payload", care);
    return line(test::build_request(p));
  };
  // Falls back to "?" with the raw output when there is no code to read, so a killed or silent
  // helper fails the comparison and the message shows what it printed.
  auto code_of = [](const Result& r) {
    auto value = parse_json(r.out, 8);
    const Json* code = value ? value->find("code") : nullptr;
    return code != nullptr && code->is_string() ? code->as_string() : "?" + r.out + r.err;
  };
  auto runs_of = [&](const char* text) {
    std::string log = calls();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string a1 = "itfix_a00000000000000000000001", a2 = "itfix_a00000000000000000000002",
                    a3 = "itfix_a00000000000000000000003", a4 = "itfix_a00000000000000000000004",
                    a5 = "itfix_a00000000000000000000005", b1 = "itfix_b00000000000000000000001",
                    b2 = "itfix_b00000000000000000000002", b3 = "itfix_b00000000000000000000003";
  bool killing = false;  // the rows that kill the replacement at a rename
  // Replaces the trust under the given fault, then once more without it. The first result is
  // checked only in the kill rows, since a single failed file step need not make the replacement
  // fail. An empty list stands for a plain replacement, from which no kill is expected.
  auto replace_to = [&](const std::string& host, const platform::EnvironmentList& env) {
    Result cut = helper({"install-trust", "--replace"}, test::trust_document(host), env);
    if (killing && !env.empty()) {
      EXPECT_NE(cut.code, 0) << "the replacement was not killed";
    }
    // Run again until it succeeds, as a failed replacement asks.
    Result again = helper({"install-trust", "--replace"}, test::trust_document(host));
    ASSERT_EQ(again.code, 0) << again.err;
  };
  auto scenario = [&](const platform::EnvironmentList& env) {
    fs::remove_all(state);
    fs::remove(windows / "calls.log");
    install();
    EXPECT_EQ(code_of(helper({}, request(host_a, a1, "firewall_on", ""))), "firewall_on");
    EXPECT_EQ(code_of(helper({}, request(host_a, a2, "network_reset", "ap-77"))), "network_reset");
    EXPECT_EQ(code_of(helper({}, request(host_a, a3, "print_queue", "ap-77"))), "approval_used");
    // The same revision 6 as before, but with fix_helper off: the request is refused, and its
    // firewall call must not show in the counts at the end.
    EXPECT_EQ(code_of(helper({}, request(host_a, a4, "firewall_on", "", 6, false))), "fix_helper_off");
    // The other host's requests meet the replacement cut short, then the finished one.
    Result cut = helper({"install-trust", "--replace"}, test::trust_document(host_b), env);
    if (killing) {
      EXPECT_NE(cut.code, 0) << "the replacement was not killed";
    }
    // The answers are not checked here because they depend on where the replacement was cut: the
    // helper may already trust the second host or still the first. If a request ran now, the
    // rounds below must get its stored answer; if it was refused, it runs there for the first
    // time.
    helper({}, request(host_b, b1, "firewall_on", ""));
    helper({}, request(host_b, b2, "network_reset", "ap-88"));
    replace_to(host_b, {});
    // The first round meets the finished replacement; then the same host is installed again under
    // the fault, and the second round must find that nothing was forgotten.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(code_of(helper({}, request(host_b, b1, "firewall_on", ""))), "firewall_on");
      EXPECT_EQ(code_of(helper({}, request(host_b, b2, "network_reset", "ap-88"))), "network_reset");
      EXPECT_EQ(code_of(helper({}, request(host_b, b3, "print_queue", "ap-88"))), "approval_used");
      if (round == 0) replace_to(host_b, env);
    }
    // Back to the first host, cut short the same way.
    replace_to(host_a, env);
    EXPECT_EQ(code_of(helper({}, request(host_a, a1, "firewall_on", ""))), "firewall_on");
    EXPECT_EQ(code_of(helper({}, request(host_a, a2, "network_reset", "ap-77"))), "network_reset");
    EXPECT_EQ(code_of(helper({}, request(host_a, a3, "print_queue", "ap-77"))), "approval_used");
    // A new request id with revision 5, after 6 was shown before the trust went to the other host
    // and back. The refusal proves that the highest revision seen for a host outlives both
    // replacements.
    EXPECT_EQ(code_of(helper({}, request(host_a, a5, "firewall_on", "", 5))), "record_superseded");
    // Two means one run for each host, a1 and b1, however often they were delivered. The same
    // holds for a2 and b2 below. The print queue stays at 0 because both of its requests came with
    // an approval already spent.
    EXPECT_EQ(runs_of("netsh.exe [advfirewall]"), 2u) << calls();
    EXPECT_EQ(runs_of("ipconfig.exe [/renew]"), 2u) << calls();
    EXPECT_EQ(runs_of("net.exe [start]"), 0u) << calls();
  };

  // The steps of a replacement, counted in one that follows requests of the host before.
  fs::remove_all(state);
  install();
  // Leaves a journal behind for the replacement to deal with; on an empty state folder it could
  // take fewer file steps, and the walk would miss some.
  helper({}, request(host_a, a1, "firewall_on", ""));
  const fs::path log = root() / "steps.log";
  const std::string every = state.string() + "/|" + state.string() + "$";
  auto env = testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, {.nth = 0, .text = every}, log.string());
  ASSERT_EQ(helper({"install-trust", "--replace"}, test::trust_document(host_b), {env.begin(), env.end()}).code, 0);
  const auto steps = testing::read_file_step_log(log.string());
  std::size_t renames = 0;
  for (const auto& step : steps) renames += step.kind == testing::FileStepKind::rename;
  ASSERT_GE(steps.size(), 5u);
  ASSERT_GE(renames, 1u);

  {
    SCOPED_TRACE("no fault");
    // Run first without a fault, so that a mistake in the scenario itself shows up here and not as
    // a failure of some step.
    scenario({});
  }
  testing::FileFaultWalk walk;
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    // Lives until the end of this round because the walk learns from it whether the fault fired.
    // The environment made from it goes to three replacements within the scenario.
    const testing::ChildFileFault fault({.nth = static_cast<int>(n), .text = every, .error = EIO}, walk);
    SCOPED_TRACE(testing::step_trace(fault.fault(), steps));
    auto pairs = testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault.fault());
    scenario({pairs.begin(), pairs.end()});
  }
  // The lambdas hold this flag by reference, so from here on they also demand that a replacement
  // run under a fault ends with a code other than 0.
  killing = true;
  for (std::size_t n = 1; n <= renames; ++n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n));
    const testing::ChildKillFault kill(static_cast<int>(n), "");
    platform::EnvironmentList env;
    for (auto& pair : testing::preload_environment(QUELBY_FILE_FAULTS_PRELOAD)) env.push_back(pair);
    for (auto& pair : kill.environment()) env.push_back(pair);
    scenario(env);
  }
}

}  // namespace
}  // namespace quelby::it_helper
