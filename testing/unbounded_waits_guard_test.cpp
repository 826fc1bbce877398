// Two waits that real time does not bound, read from the tree's sources:
// - in test code (tests, their helpers and stand-ins), a wait on a condition variable, a semaphore
//   or a barrier with no time-out: when what it waits for never comes (a thread that failed before
//   its word, a peer that ended), the test program hangs there until its time limit ends it without a
//   word of what it waited for, and a whole run of the program stops there. A test waits within
//   the suite's long bound (testing::wait_within, testing/bounded_wait.hpp), which fails saying
//   what it waited for; a helper's thread that waits for work until its owner's stop is listed.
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

// The lines (from 1) of waits on a condition (by the lock it is handed), a semaphore or a barrier
// that no time-out bounds.
std::vector<std::size_t> waits_without_a_bound(const fs::path&, const std::vector<std::string>& lines) {
  static const std::regex unbounded(
      R"((\.|->)wait\(\s*\w*(lock|lk|guard)\w*\s*[,)]|(^|[^\w])sem_wait\s*\(|\.arrive_and_wait\s*\()");
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at)
    if (std::regex_search(quelby::testing::code_outside_texts(lines[at]), unbounded)) found.push_back(at + 1);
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

// Whether a function's code sleeps on a clock it was handed between looks at the live supervisor.
bool looks_at_the_supervisor_on_a_handed_clock(const std::string& code) {
  static const std::regex handed_sleep(R"(\bclock_?(\.|->)sleep_for(_or_readable)?\()");
  static const std::regex live_look(
      R"(\b(live_supervisor_status|supervisor_pipe_present|account_supervisor_pipe_serving|account_supervisor_pipe_present)\()");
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
