// The launcher every test runs under: once the test has ended, however it ended, nothing it started
// is left running, its runner sees the test's own end at once, and the launcher ends as the test did.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/marked_processes.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/signalled_process.hpp"
#include "testing/stop_passing_tracer.hpp"
#include "testing/tmp_entries.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path launcher = QUELBY_TEST_LAUNCHER_PATH;
const fs::path leaves_a_child = QUELBY_LEAVES_A_CHILD_PATH;

// The name /proc gives what quelby-leaves-a-child left (a fork of it: its name cut to 15 bytes).
constexpr std::string_view leftover_program = "quelby-leaves-a";

// The launcher running a program that leaves a process holding its output, and that process's pid
// as the program said it (held, so that a failed case does not leave it either).
struct Launched {
  platform::Process launcher;
  pid_t left = 0;
  std::unique_ptr<KillsAtExit> held;
};

Launched launch(const std::vector<std::string>& how, const std::vector<std::string>& before = {},
                platform::EnvironmentList environment = {}) {
  platform::ProcessOptions options;
  options.program = launcher;
  options.args = before;
  options.args.push_back(leaves_a_child.string());
  options.args.insert(options.args.end(), how.begin(), how.end());
  options.env_set = std::move(environment);
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::pipe();
  auto started = platform::start_process(options);
  EXPECT_TRUE(started) << started.error().text();
  Launched launched{std::move(*started), 0, nullptr};
  std::string line;
  for (char c = 0; ::read(launched.launcher.stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  EXPECT_TRUE(line.starts_with("left ")) << "the program said: " << line;
  if (line.starts_with("left ")) launched.left = static_cast<pid_t>(std::atoi(line.c_str() + 5));
  // Held at the read: the leftover is the program's grandchild, whose number is no child's of this
  // process to keep.
  if (launched.left > 0) launched.held = std::make_unique<KillsAtExit>(KillsAtExit::told(launched.left, leftover_program));
  return launched;
}

// The launcher's output read to its end: the end comes only once nothing holds it any more. What
// the launcher said on its standard error, read to its end after it.
std::string expect_output_ends(Launched& launched) {
  auto rest = launched.launcher.read_stdout_to_end(1 << 16, eventually_deadline());
  EXPECT_TRUE(rest) << rest.error().text();
  EXPECT_TRUE(rest && rest->finished()) << "the process the test left still holds the launcher's output";
  auto said = platform::read_to_end_bounded(launched.launcher.stderr_pipe(), 1 << 16, eventually_deadline());
  EXPECT_TRUE(said && said->finished());
  return said ? said->text : std::string();
}

// What the launcher exits with when a test that passed left processes running.
constexpr int left_processes_running = 70;

struct EndCase {
  std::string name;
  std::vector<std::string> how;
  platform::ExitStatus status;
  // Whether the launcher says it ended what the test left.
  bool ended_some;
};

void PrintTo(const EndCase& end, std::ostream* out) { *out << end.name; }

class LauncherEndTest : public ::testing::TestWithParam<EndCase> {};

// A leftover that never ends by itself: the launcher's grace for it is kept short, as its end is
// the launcher's whatever the grace.
TEST_P(LauncherEndTest, NothingTheTestStartedOutlivesItAndItsEndIsTheLaunchers) {
  const bool ends_by_itself = GetParam().how.front() == "ending";
  Launched launched = launch(GetParam().how, ends_by_itself ? std::vector<std::string>{} : std::vector<std::string>{"--grace-ms=100"});
  ASSERT_GT(launched.left, 0);
  const std::string said = expect_output_ends(launched);
  const auto status = ended_within(launched.launcher, "the launcher");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, GetParam().status.code) << said;
  EXPECT_EQ(status->signal, GetParam().status.signal) << said;
  EXPECT_EQ(said.find("process(es) the test left running") != std::string::npos, GetParam().ended_some) << said;
  EXPECT_TRUE(eventually([&] { return !launched.held || !launched.held->runs(); })) << "pid " << launched.left << " still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LauncherEndTest,
    ::testing::Values(EndCase{"Exit", {"child", "exit", "3"}, {3, std::nullopt}, true},
                      // A test that passed but left what it started running fails.
                      EndCase{"ExitZero", {"child", "exit", "0"}, {left_processes_running, std::nullopt}, true},
                      EndCase{"Abort", {"child", "abort"}, {std::nullopt, SIGABRT}, true},
                      EndCase{"KilledOutright", {"child", "kill-self"}, {std::nullopt, SIGKILL}, true},
                      EndCase{"OrphanLeftBehind", {"orphan", "exit", "0"}, {left_processes_running, std::nullopt}, true},
                      EndCase{"OrphanAndAbort", {"orphan", "abort"}, {std::nullopt, SIGABRT}, true},
                      // One that was ending by itself as the test ended is no leftover.
                      EndCase{"EndingByItself", {"ending", "exit", "0"}, {0, std::nullopt}, false}),
    [](const auto& info) { return info.param.name; });

TEST(TestLauncher, ASignalToTheLauncherEndsTheTestAndWhatItLeft) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    Launched launched = launch({"orphan", "wait"});
    ASSERT_GT(launched.left, 0);
    ASSERT_TRUE(launched.launcher.kill(signal));
    expect_output_ends(launched);
    const auto status = ended_within(launched.launcher, "the launcher once signalled");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, std::optional<int>(signal)) << "exit code " << status->exit_code();
    EXPECT_TRUE(eventually([&] { return !launched.held || !launched.held->runs(); })) << "pid " << launched.left << " still runs";
  }
}

// The launcher's one child, which runs the test below it, as /proc lists the launcher's children.
pid_t keeper_of(const platform::Process& launcher) {
  const std::string shown = std::to_string(platform::shown_id_of_own(launcher.pid(), platform::proc_table_view()));
  std::ifstream children("/proc/" + shown + "/task/" + shown + "/children");
  pid_t keeper = 0;
  return children >> keeper ? keeper : 0;
}

// A launcher killed outright by itself (by a person, the machine short of memory, a runner that
// ends only its own child) ends what the test started all the same: the test, and what the test
// left below it, its own child or an orphan it adopted. So does the launcher whose child that runs
// the test (its keeper) was killed alone, by the test itself, say.
TEST(TestLauncher, ALauncherOrItsKeeperKilledAloneLeavesNothingOfTheTestRunning) {
  for (const bool keeper : {false, true}) {
    for (const std::string how : {"child", "orphan"}) {
      SCOPED_TRACE(std::string(keeper ? "the keeper" : "the launcher") + " killed, the test left its " + how);
      Launched launched = launch({how, "wait"});
      ASSERT_GT(launched.left, 0);
      if (keeper) {
        // Found while the launcher, which has not reaped it, runs: the one that runs the launcher's words.
        KillsAtExit held = KillsAtExit::found(keeper_of(launched.launcher), launcher.filename().string().substr(0, 15),
                                              leaves_a_child.string());
        ASSERT_TRUE(held.holds()) << "the launcher's keeper was not found";
        ASSERT_TRUE(held.kill_now());
      } else {
        ASSERT_TRUE(launched.launcher.kill(SIGKILL));
      }
      const std::string said = expect_output_ends(launched);
      // The keeper ends the test, which still ran, with what it left: it says so, not that the test left them.
      if (!keeper) {
        EXPECT_NE(said.find("process(es) of the test whose launcher was killed, itself among them"), std::string::npos) << said;
        EXPECT_EQ(said.find("the test left running"), std::string::npos) << said;
      }
      const auto status = launched.launcher.wait();
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(status->signal, std::optional<int>(SIGKILL));
      EXPECT_TRUE(eventually([&] { return !launched.held || !launched.held->runs(); })) << "pid " << launched.left << " still runs";
    }
  }
}

// A test that failed leaving a crowd of processes: the launcher ends them all, its output closes
// within the bound any wait is given, however many there are, and what it says of them is short.
TEST(TestLauncher, ACrowdTheTestLeftIsEndedWithinTheBoundOfAWait) {
  Launched launched = launch({"many", "exit", "1"});
  const std::string said = expect_output_ends(launched);
  if (launched.left == 0) GTEST_SKIP() << "the machine gives no room for a few thousand processes more";
  const auto status = launched.launcher.wait();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->code, std::optional<int>(1));
  EXPECT_NE(said.find("ended 4000 process(es) the test left running"), std::string::npos) << said.substr(0, 200);
  // Named up to a few, the rest counted: the crowd does not fill the runner's log.
  EXPECT_NE(said.find(" and 3968 more\n"), std::string::npos) << said.substr(0, 200);
  EXPECT_TRUE(eventually([&] { return !launched.held || !launched.held->runs(); })) << "pid " << launched.left << " still runs";
}

TEST(TestLauncher, TheTestGetsTheLaunchersArgumentsEnvironmentAndDescriptors) {
  // Whatever this process was given as its own descriptors (a runner's, or none but the three), the
  // one handed on is the pipe's, under the number it has here.
  int extra[2];
  ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
  const std::string handed = std::to_string(extra[1]);
  platform::ProcessOptions options;
  options.program = launcher;
  options.args = {"sh", "-c",
                  "printf '%s|%s|%s' \"$1\" \"$QUELBY_LAUNCHED\" \"$0\"; printf 'on %s' \"$2\" > /dev/fd/" + handed,
                  "zero", "one two", handed};
  options.env_set = {{"QUELBY_LAUNCHED", "yes"}};
  options.stdout_target = platform::StdioTarget::pipe();
  options.inherited_fds = {extra[1]};
  auto started = platform::start_process(options);
  ASSERT_TRUE(started) << started.error().text();
  ::close(extra[1]);
  auto out = started->read_stdout_to_end(1 << 16, eventually_deadline());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->text, "one two|yes|zero");
  auto three = platform::read_to_end_bounded(extra[0], 1 << 16, eventually_deadline());
  ::close(extra[0]);
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->text, "on " + handed);
  const auto status = ended_within(*started, "the launcher");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, std::optional<int>(0));
}

// What CTest printed, run verbose over `folder` with `testfile` as its list of tests, read up to its
// end or to the bound of a wait past `limit` (seconds, its test's limit), when it is killed; and
// whether it ended by then. Nothing said when it could not be started or read.
struct CTestRun {
  std::string said;
  bool ended = false;
};
std::optional<CTestRun> run_ctest(const fs::path& folder, const std::string& testfile, int limit) {
  const auto file = folder / "CTestTestfile.cmake";
  EXPECT_TRUE(platform::write_file_atomic(file, testfile)) << file;
  platform::ProcessOptions options;
  options.program = QUELBY_CTEST_COMMAND;
  options.args = {"--test-dir", folder.string(), "-V"};
  options.stdout_target = platform::StdioTarget::pipe();
  auto ctest = platform::start_process(options);
  EXPECT_TRUE(ctest) << ctest.error().text();
  if (!ctest) return std::nullopt;
  auto out = ctest->read_stdout_to_end(1 << 20, eventually_deadline(std::chrono::seconds(limit) + eventually_limit));
  EXPECT_TRUE(out) << out.error().text();
  const bool ended = out && out->finished();
  if (!ended) (void)ctest->kill(SIGKILL);
  EXPECT_TRUE(ctest->wait());
  if (!out) return std::nullopt;
  return CTestRun{out->text, ended};
}

// What CTest does at a test's time limit: it kills the launcher's tree, which holds every process
// the test started, an orphan whose parent ended included.
TEST(TestLauncher, ATestKilledAtItsTimeLimitLeavesNothingRunning) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("launcher-limit-" + std::to_string(::getpid()));
  note_tmp_entry(folder);
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The limit only has to come after the program said what it left; a loaded machine is given a
  // longer one when it did not.
  for (int limit = 5; limit <= 80; limit *= 2) {
    // The folder's name after the program's words marks the leftover as this test's own.
    const auto out = run_ctest(folder,
                               "add_test(hung \"" + launcher.string() + "\" \"" + leaves_a_child.string() + "\" orphan wait \"" +
                                   folder.string() + "\")\nset_tests_properties(hung PROPERTIES TIMEOUT " + std::to_string(limit) + ")\n",
                               limit);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->ended) << "CTest did not end: " << out->said;
    const auto said = out->said.find(": left ");
    if (said == std::string::npos) continue;
    const pid_t left = static_cast<pid_t>(std::atoi(out->said.c_str() + said + 7));
    // Read once CTest has ended, when the leftover should be gone and its pid may be any other
    // program's by now (ids come round within seconds on a busy machine): only a process that is
    // still the left one's program with this test's folder in its words is held and ended, or
    // counted as the leftover running. Held by its number alone, the kill at the end of this scope
    // would end whatever took the number.
    KillsAtExit held = KillsAtExit::found(left, leftover_program, folder.string());
    EXPECT_NE(out->said.find("Timeout"), std::string::npos) << out->said;
    EXPECT_TRUE(eventually([&] { return !held.runs(); })) << "pid " << left << " still runs";
    fs::remove_all(folder);
    return;
  }
  fs::remove_all(folder);
  FAIL() << "the program never said what it left before its time limit";
}

// The last processor this process may run on, where a test's tree is pinned beside a load; nothing
// when it cannot be told.
std::optional<int> last_own_processor() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return std::nullopt;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &own)) return cpu;
  return std::nullopt;
}

// Whether a thread of this process may raise its priority (as a launcher ending a test does where
// its account may): asked of a thread of its own, so that this one's stays as it was.
bool may_raise_priority() {
  bool may = false;
  std::thread asking([&] { may = ::setpriority(PRIO_PROCESS, 0, -1) == 0; });
  asking.join();
  return may;
}

// Threads of this process that spin on one processor at plain priority until the scope ends: the
// work of a loaded machine, met there by whatever else is pinned to it.
class SpinningOn {
 public:
  SpinningOn(int cpu, int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        (void)::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~SpinningOn() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  SpinningOn(const SpinningOn&) = delete;
  SpinningOn& operator=(const SpinningOn&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A test that runs past its time limit with a crowd of processes, one of them forking on: the
// launcher, told the limit as the suite's commands tell it, ends the test and every process of its
// tree itself, before CTest's limit, and says which test ran out and how many processes it ended.
// CTest's own end of such a tree lists all of /proc again for each process (a few thousand took
// minutes), so what is checked is that CTest never came to it: no "Timeout", the launcher's 124,
// and nothing of the tree left once CTest has ended.
TEST(TestLauncher, ATestThatRunsOutOfTimeWithACrowdIsEndedWholeByTheLauncherBeforeItsRunner) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("launcher-storm-" + std::to_string(::getpid()));
  note_tmp_entry(folder);
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed(&folder, [](const fs::path* made) { fs::remove_all(*made); });
  // Every process of the test's tree carries it in its environment.
  const std::string mark = "QUELBY_LAUNCHER_STORM=" + std::to_string(::getpid());
  const auto left_of_the_tree = [&] { return processes_carrying(mark).size(); };
  // The test's whole tree runs on one processor, where, once the crowd is made, busy threads of this
  // process at plain priority meet it: the share of a processor a launcher of plain priority had
  // beside a whole suite under the sanitizers, where it did not end its tree before CTest's limit
  // (beside sixteen, a launcher that ended at plain priority was ended by CTest in each run tried).
  // Where the launcher may not raise its priority, nor may it end a crowd beside such a load: the
  // tree then runs as the machine gives. The test runs with no other test beside it (testing/
  // CMakeLists.txt's alone_tests): this load is the one it meets, and its crowd and busy threads
  // take nothing from a test beside it (in a CI run beside the whole suite under the sanitizers its
  // launcher was ended by CTest, and a test of the publisher's beside it failed at the same time).
  const std::optional<int> cpu = may_raise_priority() ? last_own_processor() : std::nullopt;
  constexpr int spinning_threads = 16;
  // The crowd, the forker, the program, its keeper and its launcher.
  constexpr std::size_t made = 2004;
  // The limit has to come after the program made its crowd; a loaded machine is given a longer one
  // when it did not. It starts at the shortest limit the launcher keeps its whole room back before
  // (a fifth of it, up to 10 s), which every test of the suite is given (none has less than a
  // minute): of a 10 s limit it keeps back 3 s, and beside a whole suite on the machine and the load
  // below, the keeper's end of the crowd outlasted its share of that, the launcher's the rest, and
  // CTest ended the tree. What is checked is the end of a test that ran out of time as the suite's
  // tests run out of it, not how fast this machine ends a crowd in a room no test has.
  for (int limit = 50; limit <= 100; limit *= 2) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " s" + (cpu ? " on processor " + std::to_string(*cpu) + " beside a load" : ""));
    const std::string pinned = cpu ? "taskset -c " + std::to_string(*cpu) + " " : "";
    std::atomic<bool> ctest_ended{false};
    std::thread loading([&] {
      if (!cpu) return;
      const bool crowd_made = eventually([&] { return ctest_ended.load() || left_of_the_tree() >= made; },
                                         std::chrono::seconds(limit) + eventually_limit);
      if (!crowd_made || ctest_ended.load()) return;
      SpinningOn load(*cpu, spinning_threads);
      (void)eventually([&] { return ctest_ended.load(); }, std::chrono::seconds(limit) + eventually_limit);
    });
    const auto run = run_ctest(folder,
                               "add_test(storm " + pinned + "\"" + launcher.string() + "\" \"" + leaves_a_child.string() +
                                   "\" storm wait)\nset_tests_properties(storm PROPERTIES TIMEOUT " + std::to_string(limit) +
                                   " ENVIRONMENT \"" + mark + ";QUELBY_TEST_TIME_LIMIT=" + std::to_string(limit) + "\")\n",
                               limit);
    ctest_ended = true;
    loading.join();
    const std::size_t left = left_of_the_tree();
    // What a failed run left is not left to later tests.
    (void)eventually([&] { return kill_processes_carrying(mark) == 0 && left_of_the_tree() == 0; });
    ASSERT_TRUE(run);
    const std::string& said_all = run->said;
    ASSERT_TRUE(run->ended) << "CTest did not end within the bound of a wait past the test's limit: " << said_all.substr(0, 2000);
    const auto said = said_all.find(": left ");
    // Ended before its crowd was all there (the program says what it left once it has made it).
    if (said == std::string::npos) continue;
    if (std::atoi(said_all.c_str() + said + 7) == 0) {
      GTEST_SKIP() << "the machine gives no room for a few thousand processes more";
    }
    EXPECT_EQ(left, 0u) << "processes of the test's tree still ran once CTest had ended";
    EXPECT_EQ(said_all.find("Timeout"), std::string::npos) << "CTest ended the test, not the launcher:\n" << said_all.substr(0, 4000);
    EXPECT_NE(said_all.find("storm wait ran out of its time limit (" + std::to_string(limit) + " s)"), std::string::npos)
        << said_all.substr(0, 4000);
    // The crowd, the forker and the program itself; the forker's children that ended are no count.
    // On a machine slow enough that the keeper was still at it when the launcher came to end the
    // keeper's tree, the launcher's count holds what the keeper had ended before it (once it said
    // only the keeper, the one process it had left to end). No second test makes such a crowd: two
    // at once in the suite left this one's launcher no room to end its own in time.
    static const std::regex ended("launcher ended it with ([0-9]+) process\\(es\\) in all");
    int counted = 0;
    for (std::sregex_iterator it(said_all.begin(), said_all.end(), ended), end; it != end; ++it) counted += std::stoi((*it)[1].str());
    EXPECT_GE(counted, 2002) << said_all.substr(0, 4000);
    EXPECT_NE(said_all.find("***Failed"), std::string::npos) << said_all.substr(0, 4000);
    return;
  }
  FAIL() << "the program never made its crowd before its time limit";
}

// A keeper that cannot end the test at its time (stopped, here) leaves it to the launcher, which
// holds the keeper's tree: the test and what it left are ended before the runner's limit all the
// same, and the launcher says its keeper did not.
TEST(TestLauncher, AKeeperThatDoesNotEndATestOutOfTimeLeavesTheEndToTheLauncher) {
  for (int limit = 10; limit <= 80; limit *= 2) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " s");
    Launched launched = launch({"child", "wait"}, {}, {{"QUELBY_TEST_TIME_LIMIT", std::to_string(limit)}});
    ASSERT_GT(launched.left, 0);
    // The launcher's child, held while the launcher, which has not reaped it, runs.
    const SignalledProcess keeper = SignalledProcess::child_of(keeper_of(launched.launcher), launched.launcher.pid());
    ASSERT_TRUE(keeper.holds()) << "the launcher's keeper was not found";
    ASSERT_TRUE(keeper.signal(SIGSTOP));
    const std::string said = expect_output_ends(launched);
    // Where the launcher did not end it, the keeper goes on to its own end of the test.
    (void)keeper.signal(SIGCONT);
    const auto status = launched.launcher.wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->code, std::optional<int>(124)) << said;
    EXPECT_TRUE(eventually([&] { return !launched.held->runs(); })) << "pid " << launched.left << " still runs";
    // The keeper came to its time before it was stopped: a loaded machine is given a longer limit.
    if (said.find("and its keeper had not ended it") == std::string::npos && said.find("ran out of its time limit") != std::string::npos)
      continue;
    EXPECT_NE(said.find("ran out of its time limit (" + std::to_string(limit) + " s) and its keeper had not ended it"), std::string::npos)
        << said;
    EXPECT_NE(said.find("the launcher ended it with 3 process(es) in all"), std::string::npos) << said;
    return;
  }
  FAIL() << "the keeper came to the test's time before it could be stopped at every limit tried";
}

// A tree one of whose processes keeps sending another SIGCONT: the one woken, a forker that forks
// from the moment it sees its tree being stopped, is stopped again before the kill, so it forks
// next to nothing more; killed while it ran, it forks on to its bound (an "f" on the output for each
// child) until the kill reaches it.
TEST(TestLauncher, AProcessThatAnotherOfItsTreeKeepsWakingIsStoppedAgainBeforeTheKill) {
  constexpr std::size_t forks_at_most = 300;
  // The waker's wake lands between the forker's stop and its own only as the machine schedules them:
  // a few rounds, each of which must hold.
  constexpr int rounds = 3;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Launched launched = launch({"waking", "exit", "1"});
    ASSERT_GT(launched.left, 0);
    auto rest = launched.launcher.read_stdout_to_end(1 << 16, eventually_deadline());
    ASSERT_TRUE(rest) << rest.error().text();
    ASSERT_TRUE(rest->finished()) << "a process the test left still holds the launcher's output";
    auto said = platform::read_to_end_bounded(launched.launcher.stderr_pipe(), 1 << 16, eventually_deadline());
    ASSERT_TRUE(said && said->finished());
    const auto status = launched.launcher.wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->code, std::optional<int>(1)) << said->text;
    const auto forked = static_cast<std::size_t>(std::count(rest->text.begin(), rest->text.end(), 'f'));
    EXPECT_LT(forked, forks_at_most) << "the forker, woken by the SIGCONT another of its tree kept sending, forked on until the kill "
                                        "reached it:\n"
                                     << said->text.substr(0, 2000);
    EXPECT_NE(said->text.find("process(es) the test left running"), std::string::npos) << said->text.substr(0, 2000);
    EXPECT_TRUE(eventually([&] { return !launched.held->runs(); })) << "pid " << launched.left << " still runs";
  }
}

// A process of the tree that a tracer outside it traces ends as a zombie only that tracer can let
// go of: its parent cannot reap it. The launcher names it with its tracer and ends as the test did,
// at once, rather than waiting for a reap that comes only when the tracer lets go.
TEST(TestLauncher, AMemberATracerOutsideTheTreeHoldsOnceEndedIsNamedAndNotWaitedFor) {
  Launched launched = launch({"child", "wait"});
  ASSERT_GT(launched.left, 0);
  const pid_t left_here = launched.left;
  const pid_t tracer = tracer_of(left_here, TracerDoes::hold_its_end);
  ASSERT_GE(tracer, 0) << "the tracer could not start";
  if (tracer == 0) GTEST_SKIP() << "this machine refuses to let a test trace a process it did not start (yama's ptrace_scope, say)";
  // Ended once the launcher's output was read (or the read gave up), and by the end of the test
  // whatever was checked: then the zombie it held is reaped by whoever has it.
  std::unique_ptr<const pid_t, void (*)(const pid_t*)> tracing(&tracer, [](const pid_t* own) {
    signal_own_child(*own, SIGKILL);
    (void)::waitpid(*own, nullptr, 0);
  });
  const pid_t tracer_shown = platform::shown_id_of_own(tracer, platform::proc_table_view());
  ASSERT_TRUE(launched.launcher.kill(SIGTERM));
  const std::string said = expect_output_ends(launched);
  tracing.reset();
  const auto status = launched.launcher.wait();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->signal, std::optional<int>(SIGTERM)) << "exit code " << status->exit_code() << ": " << said;
  EXPECT_NE(said.find("ended, but stay zombies that a tracer outside the tree holds"), std::string::npos) << said;
  EXPECT_NE(said.find(" held by "), std::string::npos) << said;
  EXPECT_NE(said.find("(" + std::to_string(tracer_shown) + ")"), std::string::npos) << "the tracer is not named: " << said;
  EXPECT_EQ(said.find("ran out of its time limit"), std::string::npos) << said;
}

// A test that passes close to its time limit leaves its leftovers only what is left of it: the
// launcher says how long they were given, not the grace a test passing early gives.
TEST(TestLauncher, ATestPassingCloseToItsLimitSaysHowLongItsLeftoversWereGiven) {
  const int grace_ms = 600'000;
  for (int limit = 2; limit <= 64; limit *= 2) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " s");
    Launched launched = launch({"orphan", "exit", "0"}, {"--grace-ms=" + std::to_string(grace_ms)},
                               {{"QUELBY_TEST_TIME_LIMIT", std::to_string(limit)}});
    ASSERT_GT(launched.left, 0);
    const std::string said = expect_output_ends(launched);
    const auto status = launched.launcher.wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(eventually([&] { return !launched.held->runs(); })) << "pid " << launched.left << " still runs";
    // The launcher came to the test's time before the test had passed: a loaded machine is given a
    // longer limit.
    if (status->code == std::optional<int>(124)) continue;
    EXPECT_EQ(status->code, std::optional<int>(left_processes_running)) << said;
    static const std::regex given("left 1 process\\(es\\) running ([0-9]+) ms after its end");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(said, found, given)) << said;
    EXPECT_LE(std::stoll(found[1].str()), limit * 1000LL) << "more than the test's whole limit named: " << said;
    EXPECT_NE(said.find("(what was left of its time limit, short of the " + std::to_string(grace_ms) + " ms"), std::string::npos)
        << said;
    return;
  }
  FAIL() << "the launcher came to the test's time before it passed at every limit tried";
}

// A limit the launcher cannot read is refused before the test starts, not taken for none; nor is one
// shorter than the launcher's millisecond, which it would take for no time at all and end every test
// at once, out of time.
TEST(TestLauncher, ATimeLimitThatIsNoNumberOfSecondsIsRefused) {
  for (const std::string given : {"soon", "-5", "0", "12s", "0.0004", "nan"}) {
    SCOPED_TRACE(given);
    platform::ProcessOptions options;
    options.program = launcher;
    options.args = {"sh", "-c", "echo ran"};
    options.env_set = {{"QUELBY_TEST_TIME_LIMIT", given}};
    options.stdout_target = platform::StdioTarget::pipe();
    options.stderr_target = platform::StdioTarget::pipe();
    auto started = platform::start_process(options);
    ASSERT_TRUE(started) << started.error().text();
    auto out = started->read_stdout_to_end(1 << 16, eventually_deadline());
    auto said = platform::read_to_end_bounded(started->stderr_pipe(), 1 << 16, eventually_deadline());
    const auto status = ended_within(*started, "the launcher refusing its time limit");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, std::optional<int>(2));
    EXPECT_EQ(out ? out->text : "?", "");
    EXPECT_NE(said ? said->text.find("QUELBY_TEST_TIME_LIMIT is no number of seconds: " + given) : std::string::npos, std::string::npos);
  }
}

// A test run in a PID namespace of its own whose /proc was not mounted anew (a container started
// without one): getpid() names another process in /proc there, whose children are not the test's.
// The launcher still ends what the test left, and that alone.
TEST(TestLauncher, UnderAnOuterProcItEndsWhatTheTestLeftAndNothingElse) {
  const fs::path report = fs::path(::testing::TempDir()) / ("launcher-outer-proc-" + std::to_string(::getpid()));
  note_tmp_entry(report);
  const auto ran = run_in_a_pid_namespace_over_the_outer_proc([&]() -> std::string {
    platform::ProcessOptions options;
    options.program = launcher;
    // The test passes with its orphan left: a short grace, so the launcher ends it within the read's
    // bound rather than after the suite's wait bound, which is the read's own.
    options.args = {"--grace-ms=100", leaves_a_child.string(), "orphan", "exit", "0"};
    options.stdout_target = platform::StdioTarget::pipe();
    options.stderr_target = platform::StdioTarget::file(report);
    auto started = platform::start_process(options);
    if (!started) return "the launcher could not start: " + started.error().text();
    std::string line;
    for (char c = 0; ::read(started->stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
    const pid_t left = line.starts_with("left ") ? static_cast<pid_t>(std::atoi(line.c_str() + 5)) : 0;
    if (left <= 0) return "the program said: " + line;
    const KillsAtExit held = KillsAtExit::told(left, leftover_program);
    auto rest = started->read_stdout_to_end(1 << 16, eventually_deadline());
    (void)ended_within(*started, "the launcher under the outer /proc");
    const bool ended = rest && rest->finished() && eventually([&] { return !held.runs(); });
    return std::string(ended ? "ended" : "still runs") + "\n" + platform::read_file_capped(report, 1 << 20).value_or("");
  });
  fs::remove(report);
  if (!ran) GTEST_SKIP() << "no PID namespace can be made here: " << ran.error();
  const auto line_end = ran->said.find('\n');
  EXPECT_EQ(ran->said.substr(0, line_end), "ended") << "what the test left was not ended: " << ran->said;
  EXPECT_NE(ran->said.find("ended 1 process(es) the test left running"), std::string::npos)
      << "the launcher took other processes for the test's: " << ran->said;
}

}  // namespace
}  // namespace quelby::testing
