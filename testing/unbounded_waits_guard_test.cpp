// Three waits that real time does not bound, read from the tree's sources:
// - in test code (tests, their helpers and stand-ins), a wait on a condition variable, a semaphore
//   or a barrier with no time-out: when what it waits for never comes (a thread that failed before
//   its word, a peer that ended), the test program hangs there until its time limit ends it without a
//   word of what it waited for, and a whole run of the program stops there. A test waits within
//   the suite's long bound (testing::wait_within, testing/bounded_wait.hpp), which fails saying
//   what it waited for; a helper's thread that waits for work until its owner's stop is listed.
// - in test code, a get() or wait() of a future, a latch or a started process (a platform::Process,
//   a HeldChild) with no bound: the same hang, where the text of the call alone cannot tell a
//   future's wait from a process's, so the file's declarations say what each name is. A test waits
//   within the long bound (value_within, future_ready_within, latch_open_within, ended_within), a
//   wait_for of its own, or, for a process, after its kill; one left so is listed with what ends it.
//   A thread's join is not read: what its thread waits on is not in the line.
// - in the Cell's shipped code, a wait that looks at the live supervisor (another process) between
//   sleeps on the clock its caller hands it: a test's virtual clock runs such a wait out in quick
//   looks while a loaded machine still starts or stops that process. A wait for its stop sleeps on
//   the real clock (wait_for_supervisor_stop); one whose virtual run-out the tests rely on is listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether a line's code waits on a condition (by the lock it is handed), a semaphore or a barrier
// with no time-out.
bool waits_without_a_time_out(const std::string& line) {
  static const std::regex unbounded(
      R"((\.|->)wait\(\s*\w*(lock|lk|guard)\w*\s*[,)]|(^|[^\w])sem_wait\s*\(|\.arrive_and_wait\s*\()");
  return std::regex_search(quelby::testing::code_outside_texts(line), unbounded);
}

// The lines (from 1) of such waits.
const auto waits_without_a_bound = quelby::testing::lines_taken_by(waits_without_a_time_out);

// What a name in a file's code stands for, as its declarations say: a future (or a latch) or a
// started process. Text alone cannot tell a future's wait from a process's; a declaration can.
enum class Awaited { future, process };

struct AwaitedName {
  std::string name;
  Awaited kind;
};

// The names a line declares (or makes anew) as a future, a latch or a started process.
std::vector<AwaitedName> names_declared(const std::string& code) {
  struct Declaration {
    std::regex form;  // its first group is the name
    Awaited kind;
  };
  static const std::vector<Declaration> declarations = {
      {std::regex(R"(std::(?:shared_)?future<.*>\s+(\w+)\s*(?:;|=|\{|\())"), Awaited::future},
      {std::regex(R"(std::latch\s+(\w+))"), Awaited::future},
      {std::regex(R"(\b(?:auto|auto&|const auto)\s+(\w+)\s*=\s*(?:std::async\b|.*\bget_future\(\)|.*\bspawn\w*\())"),
       Awaited::future},
      {std::regex(R"((?:^|[^\w.>])(\w+)\s*=\s*std::async\b)"), Awaited::future},
      {std::regex(R"(\b(?:HeldChild|Process)>*\s+(\w+)\s*(?:;|=|\{|\(|$))"), Awaited::process},
      {std::regex(R"(\b(?:auto|const auto)\s+(\w+)\s*=\s*(?:platform::)?start_\w+\()"), Awaited::process},
  };
  std::vector<AwaitedName> found;
  // Only a line with one of these words may declare one (the forms are slow to try on every line).
  bool may_declare = false;
  for (const char* word : {"future", "latch", "async", "spawn", "HeldChild", "Process", "start_"})
    may_declare = may_declare || code.find(word) != std::string::npos;
  if (!may_declare) return found;
  for (const auto& [form, kind] : declarations)
    for (std::sregex_iterator at(code.begin(), code.end(), form), end; at != end; ++at)
      found.push_back({(*at)[1].str(), kind});
  return found;
}

// What bounds a wait on `name`: a wait of its own with a time-out, a wait within the long bound
// (testing/bounded_wait.hpp), or, for a process, its kill.
std::regex bounded_wait_on(const std::string& name, Awaited kind) {
  return std::regex(R"(\b)" + name + R"((\[[^\]]*\])?\s*(\.|->)\s*(wait_for|wait_until)\(|_within\(\s*\*?)" + name +
                    R"(\b)" +
                    (kind == Awaited::process ? R"(|\b)" + name + R"(\s*(\.|->)\s*kill\(\s*(SIGKILL|9)?\s*\))" : ""));
}

// The lines (from 1) of waits on a future, a latch or a started process that no bound holds: a
// get() or wait() of a name the file declares as one, unless a bounded wait on it (wait_for,
// wait_until, a testing::*_within) came first since it was made, or, for a process, a kill that
// ends it; and a get() or wait() of a future made on the line itself (std::async(...).get()).
std::vector<std::size_t> awaited_without_a_bound(const fs::path&, const std::vector<std::string>& lines) {
  static const std::regex made_and_awaited(R"((std::async|\bspawn\w*|\bget_future)\s*\(.*\)\s*\.\s*(get|wait)\(\))");
  static const std::regex range_over(R"(for\s*\(\s*(auto|const auto)\s*&\s*(\w+)\s*:\s*(\w+)\s*\))");
  std::vector<std::string> code;
  for (const auto& line : lines) code.push_back(quelby::testing::code_outside_texts(line));
  // Each name's kind, and the lines where it was made (declared or assigned).
  std::map<std::string, Awaited> kinds;
  std::map<std::string, std::vector<std::size_t>> made;
  for (std::size_t at = 0; at < code.size(); ++at) {
    for (const auto& [name, kind] : names_declared(code[at])) {
      kinds.emplace(name, kind);
      made[name].push_back(at);
    }
    std::smatch range;
    if (std::regex_search(code[at], range, range_over) && kinds.contains(range[3].str())) {
      kinds.emplace(range[2].str(), kinds.at(range[3].str()));
      made[range[2].str()].push_back(at);
    }
  }
  std::map<std::string, std::regex> bounds;
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < code.size(); ++at) {
    if (code[at].find("get()") == std::string::npos && code[at].find("wait()") == std::string::npos) continue;
    if (std::regex_search(code[at], made_and_awaited)) {
      found.push_back(at + 1);
      continue;
    }
    static const std::regex awaited(R"(\b(\w+)(\[[^\]]*\])?\s*(\.|->)\s*(get|wait)\(\))");
    bool flagged = false;
    for (std::sregex_iterator use(code[at].begin(), code[at].end(), awaited), end; use != end && !flagged; ++use) {
      const std::string name = (*use)[1].str();
      const auto kind = kinds.find(name);
      if (kind == kinds.end()) continue;
      if (kind->second == Awaited::process && (*use)[4].str() == "get") continue;
      std::size_t since = 0;
      for (const std::size_t line : made[name])
        if (line <= at) since = line;
      auto known = bounds.find(name);
      if (known == bounds.end())
        known = bounds.emplace(name, bounded_wait_on(name, kind->second)).first;
      const std::regex& bounded = known->second;
      bool bound = false;
      for (std::size_t line = since; line <= at && !bound; ++line) bound = std::regex_search(code[line], bounded);
      if (!bound) flagged = true;
    }
    if (flagged) found.push_back(at + 1);
  }
  return found;
}

// Waits that their owner's stop ends, each with what ends it.
const quelby::testing::AllowedPlaces unbounded_allowed = {
    {{"testing/test_fork_test.cpp", "changed_.wait(lock, [this] { return stop_; });"},
     "the sample thread that waits until it is let go, as a listener waits: its object's end() sets stop_ and "
     "joins it"},
    {{"testing/room_server/loopback_room_server.cpp", "changed.wait(lock, [&] { return !held || stopping; });"},
     "a room server's connection held for the test: the server's stop (its destructor) sets stopping"},
    {{"testing/room_server/loopback_room_server.cpp", "changed.wait(lock, [&] { return stopping || (ws && ws == greeted); });"},
     "a room server's thread waiting for its next greeting: the server's stop (its destructor) sets stopping"},
    {{"testing/pipe_daemon.cpp", "connection_waiting_.wait(lock, [this] { return stopping_ || pausing_ || !waiting_.empty(); });"},
     "the pipe daemon's acceptor waiting for work: its stop (the daemon's destructor) sets stopping_"},
    {{"testing/pipe_daemon.cpp", "changed_.wait(lock, [this] { return stopping_ || pausing_; });"},
     "the pipe daemon's serving thread waiting for its pause or stop, which the daemon's destructor sets"},
    {{"consent-prompt/consent_program_test.cpp", "asked_changed.wait(lock, [&] { return asks >= n || stop; });"},
     "the bystander thread waiting for its next question: the test's end_holds sets stop and joins it"},
    {{"host/packs/voice_installer_test.cpp", "changed_.wait(lock, [&] { return released_; });"},
     "the held archive server's answer held for the test: the server's destructor sets released_ before its join"},
    {{"host/diagnostics/held_search_threads_test.cpp", "changed_.wait(lock, [&] { return let_go_; });"},
     "a held build of the search: the holder's destructor sets let_go_ before the search is joined"},
    {{"platform/test_service/test_service_main.cpp", "wake.wait(lock, [&] { return stop; });"},
     "the test service runs until its stop is asked for, as a service does: the control's stop sets stop, and the "
     "tests that start it end it"},
    {{"publisher/test_client/exit_probe.cpp", "late.changed.wait(lock, [&] { return late.exiting; });"},
     "the probe's late thread waits for the program's exit, whose handler sets exiting: that wait is what it probes"},
    {{"publisher/test_client/exit_probe.cpp", "late.changed.wait(lock, [&] { return late.used_once; });"},
     "the probe waits for its thread's first use of the library, which sets used_once whether the use worked or not"},
    {{"consent-prompt/held_input_attack_test.cpp", "together.arrive_and_wait();"},
     "the two askers' lockstep: each runs the same rounds and arrives at every one, and neither leaves early"},
    {{"publisher/agent_feedback_test.cpp", "together.arrive_and_wait();"},
     "the two publishers' start of one round: each of the round's two threads arrives once, first thing"},
};

TEST(UnboundedWaits, TheReadingFindsAWaitThatNoTimeOutBounds) {
  quelby::testing::expect_samples_read(
      [](const std::vector<std::string>& lines) { return waits_without_a_bound({}, lines); },
      {
          {"a condition's wait with its predicate and without",
           "  changed.wait(lock, [&] { return ready; });\n  cv.wait(lk);\n  state->cv.wait(guard, done);\n", {1, 2, 3}},
          {"a semaphore and a barrier", "  ::sem_wait(&items);\n  together.arrive_and_wait();\n", {1, 2}},
          {"bounded waits",
           "  changed.wait_"
           "for(lock, limit, [&] { return ready; });\n"
           "  ASSERT_TRUE(quelby::testing::wait_within(changed, lock, [&] { return ready; }, \"the reply\"));\n"
           "  sem_timedwait(&items, &at);\n",
           {}},
          {"a child's or a future's wait, and words", "  child.wait(deadline);\n  // cv.wait(lock) would hang\n", {}},
      });
}

TEST(UnboundedWaits, NoTestWaitsOnAConditionThatNoTimeOutBounds) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), unbounded_allowed, waits_without_a_bound,
      "a wait in test code that no time-out bounds hangs the program when what it waits for never comes, and its "
      "time limit ends it without a word of what it waited for: wait within the long bound "
      "(quelby::testing::wait_within or future_ready_within, testing/bounded_wait.hpp), which fails saying what it "
      "waited for, or list a helper's wait for work here with what ends it");
}

// Waits on a future, a latch or a process that stay without a bound, each with what ends it.
const quelby::testing::AllowedPlaces awaited_allowed = {
    {{"platform/process_test.cpp", ""},
     "the program of the started process itself, whose wait() is the call under test (a job's program reaped "
     "through its keeper, a killed job's members, a forked child's own jobs): each child it waits for is a short "
     "script, one its job's end killed, or one of a forked child, which answers for it in its exit code"},
    {{"publisher/room_client_test.cpp", "release.wait();"},
     "a room callback held for the test until the flood it checks is in, which may take the flood's own bound "
     "(beyond the long one) on a loaded machine: the test lets it go, and LetGoAtEnd on every other path"},
    {{"publisher/direct_hub_test.cpp", "released_.wait();"},
     "a peer held for the test: release_held() lets it go, at the test's point or in TearDown"},
    {{"publisher/direct_hub_test.cpp", "released.wait();"},
     "streams named hold stay open until the test lets them go; a test that returned early ends the promise, "
     "which readies the future"},
    {{"host/common/command_runner_test.cpp", "as_account.wait()"},
     "waited for on a future the test waits for within 60 s, whose run-out kills the escaped program that holds "
     "the child"},
};

TEST(UnboundedWaits, TheReadingFindsAWaitOnAFutureALatchOrAProcessThatNoBoundHolds) {
  quelby::testing::expect_samples_read(
      [](const std::vector<std::string>& lines) { return awaited_without_a_bound({}, lines); },
      {
          {"a future's and a latch's waits",
           "  auto answer = std::async(std::launch::async, [] { return 1; });\n"
           "  std::latch started(1);\n"
           "  EXPECT_EQ(answer.get(), 1);\n"
           "  started.wait();\n",
           {3, 4}},
          {"a wait on a future made on the line", "  EXPECT_EQ(pool.spawn([] { return 3; }).get(), 3);\n", {1}},
          {"futures in a vector and a member",
           "  std::vector<std::future<int>> results;\n"
           "  for (auto& result : results) sum += result.get();\n"
           "  std::shared_future<void> released_ = release_.get_future().share();\n"
           "  if (hold_) released_.wait();\n",
           {2, 4}},
          {"a process's wait, and one after its kill",
           "  auto child = platform::start_process(options);\n"
           "  ASSERT_TRUE(child->wait());\n"
           "  auto other = start_process(options);\n"
           "  (void)other->kill();\n"
           "  (void)other->wait();\n"
           "  quelby::testing::HeldChild held([] { return 0; });\n"
           "  EXPECT_EQ(held.wait(), 0);\n",
           {2, 7}},
          {"bounded waits",
           "  auto answer = std::async(std::launch::async, [] { return 1; });\n"
           "  ASSERT_EQ(answer.wait_"
           "for(60s), std::future_status::ready);\n"
           "  EXPECT_EQ(answer.get(), 1);\n"
           "  auto task = pool.spawn([] { return 2; });\n"
           "  EXPECT_EQ(quelby::testing::value_within(task, \"the task\"), 2);\n"
           "  std::latch started(1);\n"
           "  ASSERT_TRUE(quelby::testing::latch_open_within(started, \"the start\"));\n"
           "  started.wait();\n"
           "  auto child = start_process(options);\n"
           "  auto status = quelby::testing::ended_within(*child, \"the child\");\n",
           {}},
          {"a wait made anew is read anew",
           "  auto answer = std::async(std::launch::async, [] { return 1; });\n"
           "  ASSERT_TRUE(quelby::testing::future_ready_within(answer, \"the answer\"));\n"
           "  answer = std::async(std::launch::async, [] { return 2; });\n"
           "  EXPECT_EQ(answer.get(), 2);\n",
           {4}},
          {"other names' waits and words",
           "  EXPECT_TRUE(hold.wait());\n  auto p = owned.get();\n  // answer.get() would hang\n", {}},
      });
}

TEST(UnboundedWaits, NoTestAwaitsAFutureALatchOrAProcessThatNoBoundHolds) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), awaited_allowed, awaited_without_a_bound,
      "a test that waits on a future, a latch or a started process with no bound hangs its program when what it "
      "waits for never comes, and the program's time limit ends it without a word of what it waited for: wait "
      "within the long bound (quelby::testing::value_within, future_ready_within, latch_open_within or ended_within, "
      "testing/bounded_wait.hpp), which fails saying what it waited for, or list the wait here with what ends it");
}

// Whether a function's code sleeps on a clock it was handed between looks at the live supervisor.
bool looks_at_the_supervisor_on_a_handed_clock(const std::string& code) {
  static const std::regex handed_sleep(R"(\bclock_?(\.|->)sleep_for(_or_readable)?\()");
  static const std::regex live_look(
      R"(\b(live_supervisor_status|supervisor_pipe_present|account_supervisor_pipe_serving|account_supervisor_pipe_present)\()");
  // Both hold their words: a function without them is passed over before the expressions, which
  // over every function of the tree took most of the guard's limit under the sanitizers.
  if (code.find("sleep_for") == std::string::npos || code.find("supervisor_") == std::string::npos) return false;
  return std::regex_search(code, handed_sleep) && std::regex_search(code, live_look);
}

// The Cell's waits on a handed clock that look at the live supervisor, with why virtual time may
// run them.
const std::map<std::string, std::string> handed_clock_waits = {
    {"host/cell/supervisor_install.cpp:wait_for_supervisor",
     "the wait for a supervisor to converge: the tests that expect it to run out take a virtual clock on purpose "
     "(FewLooksClock: each look still asks the live supervisor, the timeout comes after five real answers); a test "
     "that needs a real start to be seen takes the real clock"},
    {"host/cell/supervisor_client.cpp:change_supervisor_mode",
     "the wait for a mode change the live supervisor makes: the one test on a virtual clock expects it to run out "
     "(a stand-in that never answers fresh, looked at 300 times), the others run on the real clock"},
};

TEST(VirtualClockWaits, TheReadingFindsAWaitOnTheLiveSupervisorOnAHandedClock) {
  EXPECT_TRUE(looks_at_the_supervisor_on_a_handed_clock(
      "  while (supervisor_pipe_present(*pipe) && clock.now_steady() < deadline) clock.sleep_for(kStopWaitPoll);\n"));
  EXPECT_TRUE(looks_at_the_supervisor_on_a_handed_clock(
      "  for (int i = 0; i < 100 && account_supervisor_pipe_serving() != gone; ++i) clock.sleep_"
      "for(pause);\n"));
  EXPECT_FALSE(looks_at_the_supervisor_on_a_handed_clock(
      "  (void)wait_for_supervisor_stop([&] { return !supervisor_pipe_present(*pipe); }, limit, pause, what);\n"));
  EXPECT_FALSE(looks_at_the_supervisor_on_a_handed_clock("  clock.sleep_for(election_retry_pause);\n"));
}

TEST(VirtualClockWaits, EveryWaitOnTheLiveSupervisorOnAHandedClockIsListed) {
  const auto found = quelby::testing::shipped_functions_and_members_that(fs::path(QUELBY_TREE),
                                                                         looks_at_the_supervisor_on_a_handed_clock);
  std::set<std::string> listed;
  for (const auto& [function, why] : handed_clock_waits) listed.insert(function);
  for (const auto& function : found)
    EXPECT_TRUE(listed.contains(function))
        << function << " looks at the live supervisor between sleeps on the clock it is handed: a test's virtual "
                       "clock runs that wait out in quick looks while a loaded machine still starts or stops the "
                       "process; wait for its stop through wait_for_supervisor_stop (real time), or list it here "
                       "with why virtual time may run it";
  for (const auto& function : listed)
    EXPECT_TRUE(found.contains(function)) << function << " (listed) no longer waits so: take it off the list";
}

}  // namespace QUELBY_FILE_SCOPE
