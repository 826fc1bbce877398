// A timed mutex is taken by a deadline only through platform::lock_by (platform/timed_lock.hpp),
// which tells the thread sanitizer of the take: the C++ library takes it through
// pthread_mutex_clocklock, which GCC 12's sanitizer does not intercept, so the log pumps' end read
// the list of running pumps as a race with the pump that wrote it last and its unlock as one of an
// unlocked mutex. This test reads every C++ source of the tree and fails on a timed take anywhere
// else (a try_lock_until or try_lock_for of a mutex, shared or not).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/timed_lock.hpp", "const bool taken = lock.try_lock_until(deadline);"},
     "the one timed take, told to the sanitizer around it"},
    {{"platform/timed_lock.hpp", "return lock.try_lock_until(deadline);"}, "the same take where no sanitizer runs"},
};

// The code of a line, texts and comments left out, that takes a lock by a deadline or a length.
bool takes_a_lock_timed(const std::string& line) {
  if (line.find("try_lock_") == std::string::npos) return false;
  static const std::regex timed(R"(\btry_lock(_shared)?_(until|for)\s*\()");
  return std::regex_search(quelby::testing::code_outside_texts(line), timed);
}

TEST(TimedLocks, TheReadingFindsEveryTimedTakeOfALock) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"    if (!running.mutex.try_lock_until(deadline)) return false;", true},
      {"  if (!mutex_.try_lock_until(platform::deadline_after(limit))) return false;", true},
      {"  std::unique_lock held(mu, std::defer_lock); held.try_lock_for(limit);", true},
      {"  if (rw.try_lock_shared_until(deadline)) read();", true},
      {"  if (!platform::lock_by(mutex_, platform::deadline_after(limit))) return false;", false},
      {"  if (mutex_.try_lock()) go();", false},
      {"  // mutex_.try_lock_until(deadline);", false},
      {"  const char* said = \"try_lock_for(limit)\";", false},
  };
  for (const auto& [line, flagged] : cases) EXPECT_EQ(takes_a_lock_timed(line), flagged) << line;
}

TEST(TimedLocks, EveryTimedTakeOfALockTellsTheSanitizer) {
  const auto wanted = quelby::testing::cpp_sources_but("testing/timed_locks_guard_test.cpp");  // its own cases
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), wanted, allowed, quelby::testing::lines_taken_by(takes_a_lock_timed), 100,
      "take a timed mutex by a deadline with platform::lock_by (platform/timed_lock.hpp), which tells the thread "
      "sanitizer of the take the C++ library makes where it cannot see");
}

}  // namespace
