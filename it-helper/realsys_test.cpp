#include "it-helper/realsys.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <fstream>
#include <thread>

#include "it-helper/schedule.hpp"
#include "it-helper/state.hpp"
#include "it-helper/helper_for_tests.hpp"
#include "it-helper/trust.hpp"
#include "platform/accounts.hpp"
#include "platform/process.hpp"
#include "testing/account_of_this_run.hpp"
#include "testing/checked_signals.hpp"
#include "testing/child_program.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/misbehaving_tool.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/ready_within.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/special_files.hpp"

namespace quelby::it_helper {
namespace {

namespace fs = std::filesystem;
using quelby::testing::ChildCommands;

TEST(PathText, InsideTheStateFolderComponentByComponent) {
  const std::string dir = "C:\\ProgramData\\Quelby\\Host\\it-helper";
  EXPECT_TRUE(path_inside(dir, dir));
  EXPECT_TRUE(path_inside(dir + "\\restart-itfix_1", dir));
  EXPECT_TRUE(path_inside(dir + "\\sub\\x", dir));
  EXPECT_FALSE(path_inside(dir + "-other\\x", dir));
  EXPECT_FALSE(path_inside("C:\\ProgramData\\Quelby\\Host", dir));
  EXPECT_TRUE(path_directly_in(dir + "\\x", dir));
  EXPECT_FALSE(path_directly_in(dir + "\\sub\\x", dir));
  EXPECT_FALSE(path_directly_in(dir, dir));
  EXPECT_TRUE(path_inside("/var/lib/Quelby/x", "/var/lib/Quelby"));
  EXPECT_FALSE(path_inside("var/lib/Quelby/x", "/var/lib/Quelby"));
}

TEST(CommandLine, WindowsQuotingRules) {
  EXPECT_EQ(build_command_line("C:\\Windows\\System32\\netsh.exe", {"advfirewall", "set"}),
            "\"C:\\Windows\\System32\\netsh.exe\" advfirewall set");
  EXPECT_EQ(build_command_line("p", {""}), "\"p\" \"\"");
  EXPECT_EQ(build_command_line("p", {"a b"}), "\"p\" \"a b\"");
  EXPECT_EQ(build_command_line("p", {"a b\\"}), "\"p\" \"a b\\\\\"");
  EXPECT_EQ(build_command_line("p", {"a\\b"}), "\"p\" a\\b");
  EXPECT_EQ(build_command_line("p", {"say \"hi\""}), "\"p\" \"say \\\"hi\\\"\"");
  EXPECT_EQ(build_command_line("p", {"x\\\"y"}), "\"p\" x\\\\\\\"y");
  EXPECT_EQ(build_command_line("p", {"tab\there"}), "\"p\" \"tab\there\"");
}

TEST(Environment, NamesWithoutCaseFirstSpellingLastValueSorted) {
  EnvPairs merged = merge_environment({{"windir", "a"}, {"Path", "1"}, {"PATH", "2"}, {"Alpha", "x"}});
  EnvPairs expected = {{"Alpha", "x"}, {"Path", "2"}, {"windir", "a"}};
  EXPECT_EQ(merged, expected);
}

// A child run that ends is waited for as long as the suite's long bound; one that is to reach its
// limit is given its own.
ProcessOutput run_child(const ChildCommands& commands, std::chrono::milliseconds timeout = quelby::testing::eventually_limit,
                        EnvPairs env = {{"ONLY", "this"}}) {
  return run_process_real(quelby::testing::test_child_path().string(), commands.args(), env, timeout);
}

TEST(ProcessRunner, OutputExitAndEnvironment) {
  // 400,000 lines take seconds under the sanitizers, more on a loaded machine: a flood's bound.
  ProcessOutput big = run_child(ChildCommands().print_lines(400000).exit(0), std::chrono::seconds(120));
  EXPECT_TRUE(big.exited);
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.stdout_text.size(), max_stream_bytes);
  EXPECT_TRUE(big.stdout_text.starts_with("line 1\nline 2\n"));

  ProcessOutput env = run_child(ChildCommands().print_env("ONLY").print_env_count().print_env("Path").print_stdin_target().to_stderr("err").exit(7),
                                quelby::testing::eventually_limit, {{"ONLY", "this"}, {"Path", "a"}, {"PATH", "b"}});
  // The platform adds a PATH of trusted folders to whatever environment a program is given.
  EXPECT_EQ(env.stdout_text, "this\n3\nb\n/dev/null\n");
  EXPECT_EQ(env.stderr_text, "err\n");
  EXPECT_TRUE(env.exited);
  EXPECT_EQ(env.exit_code, 7);

  ProcessOutput bytes = run_child(ChildCommands().print_bytes("41ff42c3"));
  EXPECT_EQ(bytes.stdout_text, "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");

  ProcessOutput args = run_process_real("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "", "a b", "c\\"}, {},
                                         quelby::testing::eventually_limit);
  EXPECT_EQ(args.stdout_text, "[][a b][c\\]");

  ProcessOutput missing = run_process_real("/nonexistent/netsh.exe", {}, {}, quelby::testing::eventually_limit);
  EXPECT_TRUE(missing.not_started);
  EXPECT_FALSE(missing.exited);
  EXPECT_FALSE(missing.timed_out);
  EXPECT_TRUE(missing.stdout_text.empty());
}

// A tool that kills its keeper (a process of its job may) and then ends: how it ended cannot be
// learnt. It neither exited nor timed out, and the answer carries the wait's words.
TEST(ProcessRunner, AToolWhoseEndCouldNotBeLearntSaysWhy) {
  const std::string loses_its_keeper = std::string(quelby::testing::script_losing_its_keeper) + "echo said\nexit 3\n";
  ProcessOutput out = run_process_real("/bin/sh", {"-c", loses_its_keeper}, {}, quelby::testing::eventually_limit);
  EXPECT_FALSE(out.exited);
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.not_started);
  EXPECT_FALSE(out.succeeded());
  EXPECT_NE(out.end_unknown.find("could not be learnt: "), std::string::npos) << out.end_unknown;
  EXPECT_EQ(out.stdout_text, "said\n");
}

TEST(ProcessRunner, TimeOutEndsTheWholeProcessGroup) {
  // The child and its grandchild hang for ever: the run's answer is its limit's.
  const std::uint64_t before = quelby::testing::boot_ticks_now();
  ProcessOutput out = run_child(ChildCommands().spawn_grandchild_and_hang(), std::chrono::seconds(1));
  const std::uint64_t after = quelby::testing::boot_ticks_now();
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.exited);
  ASSERT_TRUE(out.stdout_text.starts_with("grandchild ")) << out.stdout_text;
  // Its number is read once the run's end may have ended it, and others reap it: only a process
  // that started during the run, with the grandchild's command line, is it.
  const auto grandchild = quelby::testing::SeenProcess::started_within(
      static_cast<pid_t>(std::stol(out.stdout_text.substr(11))), before, after, "spawn-grandchild-and-hang");
  EXPECT_TRUE(quelby::testing::eventually([&] { return !grandchild.runs(); })) << "the grandchild " << grandchild.pid
                                                                              << " runs on";
}

class ProcessRunnerFolder : public testing::MachineRootTest {};

// A command that never ends, prints without end, or ends but leaves a child holding its output:
// the answer comes at the limit or at the command's end, the output kept is bounded, and nothing
// the command started runs on after the answer.
TEST_F(ProcessRunnerFolder, WhatACommandStartsEndsWithIt) {
  using quelby::testing::Misbehaviour;
  for (const Misbehaviour how : quelby::testing::every_misbehaviour) {
    SCOPED_TRACE(quelby::testing::misbehaviour_name(how));
    const auto tool = quelby::testing::write_misbehaving_tool(root(), how);
    auto call = quelby::testing::call_within(
        tool, [&] { return run_process_real(tool.program.string(), {}, {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(2)); });
    EXPECT_TRUE(call.returned_in_time) << "the run waited past its limit";
    EXPECT_TRUE(quelby::testing::leftover_ended(tool)) << "what the command started outlived its answer";
    const ProcessOutput& out = call.result;
    if (how == Misbehaviour::leaves_a_child_holding_its_output) {
      EXPECT_TRUE(out.exited);
      EXPECT_EQ(out.exit_code, 0);
      EXPECT_EQ(out.stdout_text, quelby::testing::misbehaving_tool_answer);
    } else {
      EXPECT_TRUE(out.timed_out);
      EXPECT_LE(out.stdout_text.size(), std::size_t{1} << 20);
    }
  }
}

void set_age(const fs::path& path, int64_t days_old, int64_t now) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(now - days_old * 86400);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string index_header(uint64_t version, uint64_t size, uint64_t ticks) {
  std::string out;
  for (uint64_t v : {version, size, ticks}) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

uint64_t ticks_for(int64_t unix_seconds) { return static_cast<uint64_t>(unix_seconds + 11644473600) * 10000000; }

class CleanUpTest : public testing::MachineRootTest {
 protected:
  static constexpr uid_t user_uid = 54321;

  void SetUp() override {
    MachineRootTest::SetUp();
    now = static_cast<int64_t>(::time(nullptr));
    ::chmod(root().c_str(), 0755);
    profile = root() / "Users" / "u54321";
    temp = profile / "AppData" / "Local" / "Temp";
    fs::create_directories(temp);
    for (fs::path p = temp; p != root(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  }

  void TearDown() override {
    if (mounted) ::umount2((temp / "mnt").c_str(), MNT_DETACH);
    MachineRootTest::TearDown();
  }

  void give_to_user(const fs::path& top) {
    ::lchown(top.c_str(), user_uid, user_uid);
    for (const auto& e : fs::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), user_uid, user_uid);
  }

  platform::ConsoleUser user() const { return {user_uid, user_uid, {user_uid}, profile}; }

  int64_t now = 0;
  fs::path profile;
  fs::path temp;
  bool mounted = false;
};

TEST_F(CleanUpTest, TempAndRecycleBinAsTheUser) {
  // Temp: old and new files, a folder with both, an old empty folder, a link out, a read-only file,
  // a 70-deep nest, and a mount of another file system.
  fs::path outside = root() / "outside";
  fs::create_directory(outside);
  put(outside / "precious", "keep");
  put(temp / "old.txt", std::string(100, 'o'));
  put(temp / "new.txt", "n");
  fs::create_directory(temp / "mixed");
  put(temp / "mixed" / "old", "1234567");
  put(temp / "mixed" / "new", "x");
  fs::create_directory(temp / "emptyold");
  fs::create_directory_symlink(outside, temp / "link");
  put(temp / "readonly.txt", "r");
  put(temp / "back\\slash", "s");
  fs::path nest = temp;
  std::vector<fs::path> nests;
  for (int i = 1; i <= 70; ++i) {
    nest /= "d" + std::to_string(i);
    nests.push_back(nest);
  }
  fs::create_directories(nest);
  put(nest / "bottom", "b");
  fs::create_directory(temp / "mnt");
  mounted = ::mount("tmpfs", (temp / "mnt").c_str(), "tmpfs", 0, "size=1m") == 0;
  if (mounted) put(temp / "mnt" / "on-other-fs", "m");

  // Recycle Bin of the user's SID.
  fs::path bin = root() / "$Recycle.Bin" / platform::sid_for_uid(user_uid);
  fs::create_directories(bin);
  ::chmod((root() / "$Recycle.Bin").c_str(), 0755);
  put(bin / "$Iaaa", index_header(2, 30, ticks_for(now - 31 * 86400)));
  fs::create_directories(bin / "$Raaa" / "sub");
  put(bin / "$Raaa" / "f1", std::string(10, 'a'));
  put(bin / "$Raaa" / "sub" / "f2", std::string(20, 'b'));
  put(bin / "$Ibbb", index_header(1, 1, ticks_for(now - 20 * 86400)));
  put(bin / "$Rbbb", "recent");
  put(bin / "$Iccc", index_header(2, 0, ticks_for(now - 40 * 86400)));
  put(bin / "$Iddd", index_header(3, 0, ticks_for(now - 40 * 86400)));
  put(bin / "$Ieee", index_header(2, 50, ticks_for(now - 31 * 86400)));
  put(bin / "$Reee", std::string(50, 'e'));
  put(bin / "$Ishort", "short");

  give_to_user(profile);
  give_to_user(root() / "$Recycle.Bin");
  ::chmod((temp / "readonly.txt").c_str(), 0444);
  for (const char* name : {"old.txt", "readonly.txt", "mixed/old", "emptyold", "back\\slash"}) {
    set_age(temp / name, 31, now);
  }
  set_age(temp / "new.txt", 29, now);
  set_age(temp / "mixed" / "new", 1, now);
  set_age(temp / "mixed", 31, now);
  for (auto it = nests.rbegin(); it != nests.rend(); ++it) set_age(*it, 40, now);
  set_age(nest / "bottom", 40, now);

  CleanupTally tally = clean_user_files_as(user(), root().string(), static_cast<uint64_t>(now));
  EXPECT_EQ(tally.user_outcome, 0);
  EXPECT_FALSE(tally.needs_permission);
  // Temp: old.txt and mixed/old, the empty folder; Recycle Bin: f1, f2, $Iaaa, $Iccc, $Reee, $Ieee,
  // and the folders sub and $Raaa.
  EXPECT_EQ(tally.files_removed, 8u);
  EXPECT_EQ(tally.folders_removed, 3u);
  EXPECT_EQ(tally.bytes_freed, 100u + 7u + 10u + 20u + 24u + 24u + 50u + 24u);
  EXPECT_EQ(tally.skipped, mounted ? 3u : 2u);  // the link, the folder at depth 64, the mount
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(temp / "new.txt"));
  EXPECT_TRUE(fs::exists(temp / "mixed" / "new"));
  EXPECT_FALSE(fs::exists(temp / "mixed" / "old"));
  EXPECT_FALSE(fs::exists(temp / "emptyold"));
  EXPECT_TRUE(fs::exists(temp / "readonly.txt"));
  EXPECT_TRUE(fs::exists(temp / "back\\slash"));
  EXPECT_TRUE(fs::is_symlink(temp / "link"));
  EXPECT_TRUE(fs::exists(nest / "bottom"));
  EXPECT_TRUE(fs::exists(nests[63]));
  if (mounted) {
    EXPECT_TRUE(fs::exists(temp / "mnt" / "on-other-fs"));
  }
  for (const char* gone : {"$Iaaa", "$Raaa", "$Iccc", "$Ieee", "$Reee"}) EXPECT_FALSE(fs::exists(bin / gone)) << gone;
  for (const char* kept : {"$Ibbb", "$Rbbb", "$Iddd", "$Ishort"}) EXPECT_TRUE(fs::exists(bin / kept)) << kept;
  EXPECT_TRUE(fs::exists(temp));
}

// The owner's files bound into the Temp folder or into an item of the Recycle Bin from the same disk
// (a bind mount: same device, so no device check tells it) are never walked into: the clean-up
// leaves the mount and what is in it, counts it skipped, and keeps the item's index.
TEST_F(CleanUpTest, WhatIsBoundInFromTheSameDiskIsNeverCleaned) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path owners = root() / "owners";
  fs::create_directories(owners / "album");
  put(owners / "album" / "old-photo", "photo");
  set_age(owners / "album" / "old-photo", 400, now);
  set_age(owners / "album", 400, now);
  fs::create_directory(temp / "bound");
  set_age(temp / "bound", 400, now);
  const fs::path bin = root() / "$Recycle.Bin" / platform::sid_for_uid(user_uid);
  fs::create_directories(bin / "$Rfff" / "inside");
  put(bin / "$Ifff", index_header(2, 5, ticks_for(now - 40 * 86400)));
  give_to_user(profile);
  give_to_user(root() / "$Recycle.Bin");
  give_to_user(owners);
  ::chmod((root() / "$Recycle.Bin").c_str(), 0755);
  const int code = testing::run_in_forked_child(testing::private_mount_namespace, [&] {
    if (::mount(owners.c_str(), (temp / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
    if (::mount(owners.c_str(), (bin / "$Rfff" / "inside").c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
    const CleanupTally tally = clean_user_files_as(user(), root().string(), static_cast<uint64_t>(now));
    if (tally.user_outcome != 0) return 4;
    if (tally.skipped < 2) return 5;  // both mounts, said
    if (!fs::exists(bin / "$Ifff")) return 6;  // an item that stays keeps its index
    return 0;
  });
  EXPECT_EQ(code, 0);
  std::ifstream photo(owners / "album" / "old-photo");
  std::string text;
  std::getline(photo, text);
  EXPECT_EQ(text, "photo");
}

TEST_F(CleanUpTest, TheUserCannotReachWhatIsNotTheirs) {
  put(temp / "roots.txt", "r");
  set_age(temp / "roots.txt", 31, now);
  ::chown(temp.c_str(), 0, 0);
  ::chmod(temp.c_str(), 0755);
  CleanupTally tally = clean_user_files_as(user(), root().string(), static_cast<uint64_t>(now));
  EXPECT_EQ(tally.user_outcome, 0);
  EXPECT_EQ(tally.files_removed, 0u);
  EXPECT_TRUE(fs::exists(temp / "roots.txt"));
}

// What the fork handlers below share: a worker of the clean-up, once forked, tells its id on
// `worker_told` and waits (with `leaves_its_report_open`, it first forks a child that keeps its
// report open and waits too); the clean-up's own side, still inside that fork, kills and reaps it
// (as a process that reaps its children elsewhere would: a SIGCHLD handler's wait, SIGCHLD ignored)
// and has `placer` put a newcomer at its id, whose id comes back as `newcomer`. Armed for one fork.
namespace reaped_elsewhere {
bool armed = false;
bool leaves_its_report_open = false;
int worker_told[2] = {-1, -1};
int to_placer = -1;
int from_placer = -1;
pid_t newcomer = 0;

void in_the_worker() {
  if (!armed) return;
  armed = false;
  if (leaves_its_report_open && quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code) == 0) {
    for (;;) ::pause();
  }
  const pid_t self = ::getpid();
  (void)!::write(worker_told[1], &self, sizeof self);
  for (;;) ::pause();
}

void in_the_helper() {
  if (!armed) return;
  armed = false;
  pid_t worker = 0;
  if (::read(worker_told[0], &worker, sizeof worker) != static_cast<ssize_t>(sizeof worker)) return;
  if (!quelby::testing::signal_own_child(worker, SIGKILL) || ::waitpid(worker, nullptr, 0) != worker) return;
  if (::write(to_placer, &worker, sizeof worker) != static_cast<ssize_t>(sizeof worker) ||
      ::read(from_placer, &newcomer, sizeof newcomer) != static_cast<ssize_t>(sizeof newcomer))
    newcomer = 0;
}

// A child that puts a newcomer at the id it is told (the namespace's next id set), answers that
// newcomer's id (-1 where none could be put there), and once told again ends it with SIGTERM and
// answers the signal it ended by: SIGKILL when something else killed it first.
pid_t start_placer(int asked, int answers) {
  const pid_t placer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (placer != 0) return placer;
  pid_t id = 0;
  if (::read(asked, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) ::_exit(0);
  pid_t placed = -1;
  if (quelby::testing::next_id_is(id)) placed = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (placed == 0) {
    for (;;) ::pause();
  }
  if (placed > 0 && placed != id) {
    (void)quelby::testing::signal_own_child(placed, SIGKILL);
    ::waitpid(placed, nullptr, 0);
    placed = -1;
  }
  (void)!::write(answers, &placed, sizeof placed);
  char end = 0;
  (void)!::read(asked, &end, 1);
  int status = 0;
  if (placed > 0 && (!quelby::testing::signal_own_child(placed, SIGTERM) || ::waitpid(placed, &status, 0) != placed))
    status = 0;
  const int by = placed > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  (void)!::write(answers, &by, sizeof by);
  ::_exit(0);
}
}  // namespace reaped_elsewhere

// How the worker's report ends, once it was reaped elsewhere, and whether this process may open pidfds.
struct ReapedElsewhere {
  const char* name;
  bool report_left_open;
  bool pidfds;
};

// As the first process of a PID namespace with a /proc of its own (where the next id can be set): a
// clean-up whose worker was reaped elsewhere, and whose id a newcomer took, before its own wait: its
// report closed with it (the wait then fails), or a child it left holds it open until the clean-up's
// limit. The clean-up answers failed; the newcomer, none of its own, must live. Before, the clean-up
// killed the worker by its id once the wait failed, and so the newcomer; and with the report held
// open it killed by that id at its limit. What befell the newcomer and what the clean-up answered;
// none where no such namespace (or no filter of system calls) can be had.
std::optional<std::string> a_clean_up_whose_worker_was_reaped_elsewhere(const ReapedElsewhere& row,
                                                                        const platform::ConsoleUser& user,
                                                                        const std::string& drive, uint64_t now) {
  namespace r = reaped_elsewhere;
  if (!quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
  if (!row.pidfds && !quelby::testing::refuse_pidfd_open_with_eperm()) return std::nullopt;
  int asked[2];
  int answers[2];
  if (::pipe2(r::worker_told, O_CLOEXEC) != 0 || ::pipe2(asked, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
    return "no pipe";
  const pid_t placer = r::start_placer(asked[0], answers[1]);
  if (placer < 0) return "no placer";
  r::to_placer = asked[1];
  r::from_placer = answers[0];
  r::leaves_its_report_open = row.report_left_open;
  if (::pthread_atfork(nullptr, r::in_the_helper, r::in_the_worker) != 0) return "no fork handlers";
  r::armed = true;
  // A limit of its own: with the report held open, the clean-up waits for it that long.
  const CleanupTally tally = clean_user_files_as(user, drive, now, std::chrono::milliseconds(500));
  r::armed = false;
  std::string said;
  if (r::newcomer <= 0) said = "no process could take the id";
  const char end = 'e';
  int by = 0;
  if (::write(asked[1], &end, 1) != 1 || ::read(answers[0], &by, sizeof by) != static_cast<ssize_t>(sizeof by)) by = 0;
  ::waitpid(placer, nullptr, 0);
  if (!said.empty()) return said;
  return std::string("newcomer: ") + (by == SIGTERM ? "lives" : by == SIGKILL ? "killed" : "unknown") +
         ", outcome: " + std::to_string(tally.user_outcome);
}

TEST_F(CleanUpTest, AWorkerReapedElsewhereIsNotKilledByItsIdWhichANewcomerTook) {
  const platform::ConsoleUser as = user();
  const std::string drive = root().string();
  const auto at = static_cast<uint64_t>(now);
  const ReapedElsewhere rows[] = {
      {"its report closed, with pidfds", false, true},
      {"its report closed, where no pidfd may be opened", false, false},
      {"its report held open to the limit, with pidfds", true, true},
      {"its report held open to the limit, where no pidfd may be opened", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    quelby::testing::NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; }, [&] {
      return a_clean_up_whose_worker_was_reaped_elsewhere(row, as, drive, at);
    });
    const std::string said = inside.line();
    if (said.empty() && inside.could_not()) {
      std::printf("skipped (%s): no PID namespace with a /proc of its own, or no filter of system calls, here\n", row.name);
      continue;
    }
    if (said == "no process could take the id") {
      std::printf("skipped (%s): %s\n", row.name, said.c_str());
      continue;
    }
    EXPECT_EQ(said, "newcomer: lives, outcome: 1");
  }
}

TEST(UserChild, KeepsOnlyItsReportDescriptor) {
  // A descriptor the helper holds must not reach the
  // child that runs as the signed-in user.
  int opened = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  // Above the report's own slot (3), wherever the test process happens to stand.
  int secret = ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
  ::close(opened);
  ASSERT_GE(secret, 10);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  for (int& end : report) {
    int high = ::fcntl(end, F_DUPFD_CLOEXEC, 20);
    ::close(end);
    end = high;
  }
  ASSERT_GE(report[0], 20);
  ASSERT_GE(report[1], 20);
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int kept = keep_only_descriptor(report[1]);
    if (kept != 3) ::_exit(10);
    if (::fcntl(secret, F_GETFD) >= 0 || ::fcntl(report[0], F_GETFD) >= 0) ::_exit(11);
    if (::fcntl(4, F_GETFD) >= 0) ::_exit(12);
    if (::write(kept, "k", 1) != 1) ::_exit(13);
    ::_exit(0);
  }
  ::close(report[1]);
  char byte = 0;
  EXPECT_EQ(::read(report[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'k');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(report[0]);
  ::close(secret);
}

// The profile's Temp holds no device, FIFO or socket away, however old: none is a file left behind,
// and whoever made it may be using it. Each is passed over and counted; an old file beside them goes.
TEST_F(CleanUpTest, ProfileTempHoldsOnlyPlainFilesAndFoldersAway) {
  put(temp / "old.txt", "o");
  std::vector<std::pair<fs::path, quelby::testing::NodeAt>> special;
  for (const std::string kind : quelby::testing::special_file_kinds) {
    const fs::path path = temp / ("old." + kind);
    if (quelby::testing::make_special_file(kind, path)) special.push_back({path, quelby::testing::node_at(path)});
  }
  if (special.empty()) GTEST_SKIP() << "this machine lets the test make no FIFO, socket or device node";
  give_to_user(profile);
  set_age(temp / "old.txt", 31, now);
  for (const auto& [path, before] : special) set_age(path, 31, now);
  const CleanupTally tally = clean_user_files_as(user(), root().string(), static_cast<uint64_t>(now));
  EXPECT_EQ(tally.user_outcome, 0);
  for (const auto& [path, before] : special) quelby::testing::expect_node_stays(path, before);
  EXPECT_EQ(tally.skipped, special.size());
  EXPECT_EQ(tally.files_removed, 1u);
  EXPECT_FALSE(fs::exists(temp / "old.txt"));
}

TEST_F(CleanUpTest, NobodySignedInOrImplausibleProfile) {
  RealSystem nobody(it_helper_state_dir().string(), [] { return std::nullopt; });
  EXPECT_EQ(nobody.clean_user_files(Platform::windows, std::nullopt).user_outcome, 2);
  platform::ConsoleUser odd = user();
  odd.profile = "relative/profile";
  EXPECT_EQ(clean_user_files_as(odd, root().string(), static_cast<uint64_t>(now)).user_outcome, 2);
}

TEST_F(CleanUpTest, PrintSpoolHoldsOnlyPlainFilesAway) {
  fs::path windows = root() / "Windows";
  fs::path spool = windows / "System32" / "spool" / "PRINTERS";
  fs::create_directories(spool);
  for (const char* job : {"00001.SPL", "00001.SHD", "00002.SPL"}) put(spool / job, "job");
  fs::create_directory(spool / "sub");
  // No job is a device, a FIFO or a socket: whoever made one may be using it, and it stays.
  std::vector<std::pair<fs::path, quelby::testing::NodeAt>> special;
  for (const std::string kind : quelby::testing::special_file_kinds) {
    const fs::path path = spool / ("00009." + kind);
    if (quelby::testing::make_special_file(kind, path)) special.push_back({path, quelby::testing::node_at(path)});
  }
  EXPECT_EQ(clear_print_spool_in(windows.string()), 3u);
  EXPECT_TRUE(fs::exists(spool / "sub"));
  for (const auto& [path, before] : special) quelby::testing::expect_node_stays(path, before);
  fs::remove_all(spool);
  fs::path elsewhere = root() / "elsewhere";
  fs::create_directory(elsewhere);
  put(elsewhere / "keep.SPL", "k");
  fs::create_directory_symlink(elsewhere, spool);
  EXPECT_FALSE(clear_print_spool_in(windows.string()).has_value());
  EXPECT_TRUE(fs::exists(elsewhere / "keep.SPL"));
}

class RealSystemTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(test::install_test_trust());
  }
};

// A state file is removed only through a folder found writable by root alone: one another account
// may write (left open, or its own) may hold what that account put at the name, and it stays.
TEST_F(RealSystemTest, AStateFileInAFolderAnotherAccountMayWriteStays) {
  const fs::path dir = it_helper_state_dir();
  RealSystem system(dir.string());
  ASSERT_TRUE(system.write_file((dir / "m").string(), "1"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(system.remove_file((dir / "m").string())) << "removed in a folder every account may write";
  EXPECT_TRUE(fs::exists(dir / "m"));
  ASSERT_EQ(::chmod(dir.c_str(), st.st_mode & 07777), 0);
  fs::create_directory(dir / "theirs");
  put(dir / "theirs" / "f", "f");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 54321, 54321), 0);
  EXPECT_FALSE(system.remove_file((dir / "theirs" / "f").string())) << "removed in a folder of another account's";
  EXPECT_TRUE(fs::exists(dir / "theirs" / "f"));
  EXPECT_TRUE(system.remove_file((dir / "m").string()));
  EXPECT_FALSE(fs::exists(dir / "m"));
}

// A path that cannot be looked at is not taken for absent: a mark hidden behind it stays a mark.
TEST_F(RealSystemTest, APathThatCannotBeLookedAtIsNotAbsent) {
  const fs::path dir = it_helper_state_dir();
  RealSystem system(dir.string());
  EXPECT_FALSE(system.path_exists((dir / "never-made").string()));
  EXPECT_FALSE(system.path_exists((dir / "never-made" / "below").string()));
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  EXPECT_TRUE(system.path_exists((dir / "loop-a").string()));
  EXPECT_TRUE(system.path_exists((dir / "loop-a" / "mark").string()));
}

TEST_F(RealSystemTest, StateFileOperationsStayInTheStateFolder) {
  const std::string dir = it_helper_state_dir().string();
  RealSystem system(dir);
  EXPECT_EQ(system.state_file_path("restart-itfix_1"), dir + "/restart-itfix_1");
  EXPECT_EQ(system.windows_folder(), (root() / "Windows").string());
  EXPECT_TRUE(system.write_file(dir + "/m", "123"));
  EXPECT_EQ(system.read_text_file(dir + "/m"), "123");
  EXPECT_FALSE(system.write_file((root() / "outside").string(), "x"));
  EXPECT_FALSE(fs::exists(root() / "outside"));
  EXPECT_TRUE(system.write_file(dir + "/big", std::string(1048576, 'a')));
  EXPECT_TRUE(system.read_text_file(dir + "/big").has_value());
  EXPECT_TRUE(system.write_file(dir + "/big", std::string(1048577, 'a')));
  EXPECT_FALSE(system.read_text_file(dir + "/big").has_value());
  EXPECT_TRUE(system.write_file(dir + "/bad", "\xFF"));
  EXPECT_FALSE(system.read_text_file(dir + "/bad").has_value());
  fs::create_symlink(dir + "/m", dir + "/link");
  EXPECT_FALSE(system.read_text_file(dir + "/link").has_value());
  ASSERT_EQ(::chown((dir + "/m").c_str(), 54321, 0), 0);
  EXPECT_FALSE(system.read_text_file(dir + "/m").has_value());
  EXPECT_FALSE(system.remove_file((root() / "Windows").string()));
  EXPECT_FALSE(system.remove_file(dir + "/missing"));
  EXPECT_TRUE(system.remove_file(dir + "/m"));
  fs::create_directory(dir + "/sub");
  EXPECT_FALSE(system.rename_file(dir + "/big", dir + "/sub/big"));
  EXPECT_TRUE(system.write_file(dir + "/target", "t"));
  EXPECT_TRUE(system.rename_file(dir + "/big", dir + "/target"));
  EXPECT_FALSE(fs::exists(dir + "/big"));
  EXPECT_TRUE(system.list_folder((root() / "none").string()).empty());
  fs::create_directories(root() / "two");
  put(root() / "two" / "a", "");
  put(root() / "two" / "b", "");
  auto names = system.list_folder((root() / "two").string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(system.console_user_id().has_value());
  auto boot = system.boot_time();
  ASSERT_TRUE(boot);
  EXPECT_LE(*boot, system.now());
}

}  // namespace
}  // namespace quelby::it_helper

namespace quelby::it_helper {
namespace {

// The console user stops the clean-up child (SIGSTOP, as the owner of that process may): the
// helper waits only until its deadline, ends the child and answers failed. The user is an account
// no other test and no other run of this one uses at the same time (a copy of the suite in another
// checkout would otherwise stop this run's child, or leave its own processes to be counted here),
// since its stopper signals every process of that account.
TEST_F(CleanUpTest, TheConsoleUserCannotHoldTheCleanUpChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  const auto account = quelby::testing::AccountOfThisRun::claim(61100, 400);
  if (!account) GTEST_SKIP() << "every account from 61100 to 61499 is held by another run or in use";
  const uid_t owner = account->uid();
  for (int i = 0; i < 20; ++i) {
    put(temp / ("aged-" + std::to_string(i)), "x");
    set_age(temp / ("aged-" + std::to_string(i)), 31, now);
  }
  // The child's first removal never returns, so the child is still at its work when the stopper
  // acts and at the deadline, however fast a machine would have let it finish (it then answered
  // done before anything stopped it). Matched by the name alone: the child, no longer dumpable,
  // cannot read which folder its descriptor is open on. It may not fire: on a loaded machine the
  // stopper can stop the child before its first removal, which holds it just the same.
  quelby::testing::FileFaultScope held({.nth = 1, .text = "aged-", .removals = true, .hold = true, .may_not_fire = true});
  for (fs::path p = temp; p != root(); p = p.parent_path()) ::chown(p.c_str(), owner, owner);
  give_to_user(temp);
  for (const auto& e : fs::recursive_directory_iterator(temp)) ::lchown(e.path().c_str(), owner, owner);
  int stop_pipe[2], ready_pipe[2];
  ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready_pipe, O_CLOEXEC), 0);
  pid_t stopper = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(stopper, 0);
  if (stopper == 0) {
    ::close(stop_pipe[1]);
    ::close(ready_pipe[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(90);
    // Told once it acts as the account: the clean-up starts only then, so that its child is stopped
    // however soon a loaded machine would have let it finish.
    if (::write(ready_pipe[1], "r", 1) != 1) ::_exit(91);
    ::close(ready_pipe[1]);
    // Every process of this account but the stopper itself is stopped, again and again.
    for (long i = 0; i < 50000000; ++i) {
      ::kill(-1, SIGSTOP);
      pollfd p{stop_pipe[0], POLLIN, 0};
      if (i % 64 == 0 && ::poll(&p, 1, 0) != 0) break;
    }
    ::_exit(0);
  }
  ::close(stop_pipe[0]);
  ::close(ready_pipe[1]);
  char ready = 0;
  const bool stopping = quelby::testing::ready_within(ready_pipe[0]) && ::read(ready_pipe[0], &ready, 1) == 1;
  ::close(ready_pipe[0]);
  if (!stopping) {
    quelby::testing::signal_own_child(stopper, SIGKILL);
    ::waitpid(stopper, nullptr, 0);
    FAIL() << "the stopper never began";
  }
  platform::ConsoleUser as_owner{owner, owner, {owner}, profile};
  std::promise<CleanupTally> done;
  auto result = done.get_future();
  std::thread worker([&] {
    done.set_value(clean_user_files_as(as_owner, root().string(), static_cast<uint64_t>(now), std::chrono::seconds(2)));
  });
  bool returned = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::close(stop_pipe[1]);
  // Ended outright, not left to see its pipe at its next look.
  quelby::testing::signal_own_child(stopper, SIGKILL);
  int status = 0;
  ::waitpid(stopper, &status, 0);
  auto processes_of_owner = [&] {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      struct stat st{};
      if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) &&
          ::stat(entry.path().c_str(), &st) == 0 && st.st_uid == owner) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return pids;
  };
  if (!returned) {
    // Without a deadline the helper would wait for ever: end the stopped child so the test ends.
    for (pid_t pid : processes_of_owner())
      (void)quelby::testing::signal_if_still(
          pid, [&](const platform::HeldProcess& held) { return held.runs_as(owner); }, SIGKILL);
  }
  worker.join();
  ASSERT_TRUE(returned) << "the helper waited for the stopped child without end";
  CleanupTally tally = result.get();
  EXPECT_EQ(tally.user_outcome, 1);
  // The child is gone: nothing of the account is left running.
  EXPECT_TRUE(processes_of_owner().empty());
  // It was held at its first removal: every aged file is still there.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(temp / ("aged-" + std::to_string(i)))) << i;
}

}  // namespace
}  // namespace quelby::it_helper
