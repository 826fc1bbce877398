// The private-network daemon's tests wait on a program that runs its engine, its tools and its
// controller calls on its own time, each with bounds of its own: on a loaded machine a wait whose
// deadline a test works out itself, a bound written into a wait or a fixed pause turns the machine's
// pace into a failure, and a wait that runs out says nothing of where the daemon stood. So every
// wait of these tests goes through testing::eventually (its condition asked up to the suite's long
// bound, longer under the sanitizers) or a process wait of that bound, and the helpers that wait on
// a run tell what its processes are doing when the wait runs out
// (testing::what_the_process_tree_is_doing). This test reads the daemon's tests and fails on a wait
// of another kind.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/own_waits.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool is_daemon_test(const fs::path& relative) {
  const std::string path = relative.generic_string();
  return path.starts_with("sorvaned/") && path.ends_with("_test.cpp");
}

const std::string& pause_for = quelby::testing::pause_for_word();

// The numbers (from 1) of the lines whose code works out a deadline, pauses, or writes a bound
// into a process wait.
std::vector<std::size_t> waits_of_their_own(const std::vector<std::string>& lines) {
  return quelby::testing::waits_of_their_own(lines, true);
}

TEST(SorvanedWaits, TheReadingFindsAWaitOfItsOwn) {
  EXPECT_EQ(waits_of_their_own({"  auto deadline = std::chrono::steady_clock::now() + limit;"}), std::vector<std::size_t>{1});
  EXPECT_EQ(waits_of_their_own({"x", "  std::this_thread::" + pause_for + "16s);"}), std::vector<std::size_t>{2});
  EXPECT_EQ(waits_of_their_own({"  auto ended = run.wait_for(60s);"}), std::vector<std::size_t>{1});
  EXPECT_EQ(waits_of_their_own({"  ::sleep(1);"}), std::vector<std::size_t>{1});
  EXPECT_TRUE(waits_of_their_own({"  auto ended = run.wait_for(quelby::testing::eventually_limit);",
                                  "  // a comment may say " + pause_for + "1s) freely",
                                  "  ASSERT_TRUE(testing::eventually([&] { return done(); }));"})
                  .empty());
}

TEST(SorvanedWaits, EveryWaitOfTheDaemonsTestsGoesThroughTheSuitesWait) {
  // Nothing is allowed: a new entry says why its own deadline decides nothing on a loaded machine.
  const quelby::testing::AllowedPlaces allowed = {};
  const auto reading = quelby::testing::read_sources(
      QUELBY_TREE, is_daemon_test, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return waits_of_their_own(lines); },
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 8u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty())
      << "wait for the condition through testing::eventually, or for a process up to testing::eventually_limit, "
         "and say what the run is doing when it runs out; these wait by a deadline, a bound or a pause of their "
         "own:\n"
      << listing.str();
}

}  // namespace
