// A lock made again in place (a placement new over a mutex, as a forked child's handler does) is
// made through platform::make_lock_again_in_place, which tells the thread sanitizer the old lock is
// gone: a placement new of its own left the sanitizer taking the old lock for held by the child's
// thread, so every lock the child took after it read as a lock-order inversion. This test reads
// every C++ source of the tree and fails on a placement new of a lock anywhere else.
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
    {{"platform/lock_made_again.hpp", "new (lock) Lock;"}, "the one place a lock is made again, the sanitizer told first"},
};

// The code of a line, texts and comments left out, that makes a lock in place: a placement new of a
// mutex, a shared or recursive one, or of a lock type the line names as such.
bool makes_a_lock_in_place(const std::string& line) {
  if (line.find("new") == std::string::npos) return false;
  static const std::regex in_place(R"(\bnew\s*\([^()]*(\([^()]*\))?[^()]*\)\s*(std::)?\w*(mutex|Lock)\b)");
  return std::regex_search(quelby::testing::code_outside_texts(line), in_place);
}

TEST(LocksMadeAgain, TheReadingFindsEveryPlacementNewOfALock) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  new (made_lock) std::shared_mutex;", true},
      {"                       new (&own_children().mutex) std::recursive_mutex;", true},
      {"  new (&state->mutex) std::mutex;", true},
      {"  new (lock) Lock;", true},
      {"  auto* made = new OwnChildren;", false},
      {"  made_lock = new std::shared_mutex;", false},
      {"  make_lock_again_in_place(made_lock, HeldAtTheFork::shared);", false},
      {"  // new (made_lock) std::shared_mutex;", false},
      {"  const char* said = \"new (x) std::mutex\";", false},
  };
  for (const auto& [line, flagged] : cases) EXPECT_EQ(makes_a_lock_in_place(line), flagged) << line;
}

TEST(LocksMadeAgain, EveryLockMadeAgainInPlaceTellsTheSanitizer) {
  const auto wanted = quelby::testing::cpp_sources_but("testing/locks_made_again_guard_test.cpp");  // its own cases
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), wanted, allowed, quelby::testing::lines_taken_by(makes_a_lock_in_place), 100,
      "make a lock again in place with platform::make_lock_again_in_place (platform/lock_made_again.hpp), which "
      "tells the thread sanitizer the old lock is gone");
}

// Telling the sanitizer of the old lock takes the sanitizer's own locks, which another thread may
// have held at the fork: done in a child forked beside other threads it spun there for good. The
// helper tells it only after a fork that was looked at (watch_forks_for_locks_made_again), so every
// source that makes a lock again has its forks watched before it registers its fork handlers, and
// no other place calls the sanitizer's lock annotations.
const quelby::testing::AllowedPlaces annotating = {
    {{"platform/lock_made_again.hpp", ""}, "the helper, which annotates only after a fork made beside no other thread"},
    {{"platform/timed_lock.hpp", "__tsan_mutex_"},
     "lock_by, a timed take on a thread of the process as it runs, never in a fork handler"},
};

std::vector<std::size_t> unwatched_or_annotating(const fs::path& relative, const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  bool watched = false;
  std::size_t first_remake = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (code.find("__tsan_mutex_") != std::string::npos) found.push_back(n + 1);
    if (code.find("watch_forks_for_locks_made_again()") != std::string::npos) watched = true;
    if (first_remake == 0 && code.find("make_lock_again_in_place(") != std::string::npos) first_remake = n + 1;
  }
  if (first_remake != 0 && !watched && relative != "platform/lock_made_again.hpp") found.push_back(first_remake);
  return found;
}

TEST(LocksMadeAgain, EverySourceThatMakesALockAgainHasItsForksWatched) {
  const auto wanted = quelby::testing::cpp_sources_but("testing/locks_made_again_guard_test.cpp");  // its own cases
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), wanted, annotating, unwatched_or_annotating, 100,
      "a source that makes a lock again in place calls platform::watch_forks_for_locks_made_again() before it "
      "registers its fork handlers, and only platform/lock_made_again.hpp calls the sanitizer's lock annotations");
}

}  // namespace
