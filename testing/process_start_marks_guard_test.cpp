// A process is told from a later one that got its id by when it started. The creation time is
// reckoned from the computer's start as the wall clock tells it now, so a step of the clock moves it:
// a mark compared by it reads a live process as gone, or a dead one's stand-in as alive. Marks are
// compared by the start in clock ticks after the computer's start (platform::process_start_ticks);
// every shipped source that still takes the creation time is listed here with why. This test reads
// the sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::code_of;

const std::map<std::string, std::string> creation_time_readers = {
    {"platform/process_facts.cpp", "the creation time itself, for what shows it"},
    {"platform/writer_mark.cpp", "written beside the ticks for earlier versions; compared only in a mark without ticks"},
    {"platform/power_requests.cpp",
     "written beside the ticks for earlier versions; compared only in a record without ticks"},
    {"host/cell/supervisor_install.cpp", "an installation marker an earlier version stamped with it is still told"},
    {"panestream-helper/enumerate.cpp", "the creation time shown in the window list, never compared"},
};

TEST(ProcessStartMarks, EveryPlaceThatTakesTheCreationTimeIsListed) {
  const auto [found, read] = quelby::testing::shipped_files_that(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [](const std::string& code) { return code.find("process_creation_filetime(") != std::string::npos; });
  EXPECT_GE(read, 50u) << "the guard found too few sources to be reading the tree";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, creation_time_readers,
      " takes a process's creation time, which a step of the wall clock moves, and is not yet listed (compare the "
      "start in ticks instead)",
      " is listed but no longer takes the creation time"));
}

// Whether a function weighs a process's start in ticks against a time read from the wall clock (a
// file's last change, the clock itself, the computer's start as it tells it): the two are apart by
// any step of the wall clock since, so a live process's temporary may read as older than the
// process, and a dead one's as newer than the process that took its id.
bool weighs_ticks_against_the_wall_clock(const std::string& code) {
  if (code.find("process_start_ticks(") == std::string::npos && code.find("start_ticks_as_shown(") == std::string::npos)
    return false;
  for (const char* wall : {"CLOCK_REALTIME", "st_mtim", "st_ctim", "system_clock", "last_write_time",
                           "boot_time_seconds(", "time(nullptr)", "gettimeofday("})
    if (code.find(wall) != std::string::npos) return true;
  return false;
}

// Each "<file>:<function>" that does, with why it may.
const std::map<std::string, std::string> ticks_against_the_wall_clock = {
    {"platform/process_facts.cpp:process_creation_filetime",
     "the creation time itself, which the list above keeps from every comparison"},
};

TEST(ProcessStartMarks, TheReadingFindsAStartInTicksWeighedAgainstTheWallClock) {
  // The sweep of temporaries as it judged a reused process id by a temporary's age.
  EXPECT_TRUE(weighs_ticks_against_the_wall_clock(
      "  const auto start_ticks = process_start_ticks(writer);\n"
      "  ::clock_gettime(CLOCK_REALTIME, &wall);\n  return process_age >= seconds_of(wall) - seconds_of(changed);\n"));
  EXPECT_TRUE(weighs_ticks_against_the_wall_clock(
      "  if (::lstat(path, &st) == 0 && *process_start_ticks(pid) > ticks_of(st.st_mtim)) remove(path);\n"));
  // Ticks against ticks, and the wall clock alone.
  EXPECT_FALSE(weighs_ticks_against_the_wall_clock(
      "  const auto now_there = process_start_ticks(writer);\n  return !now_there || *now_there == *start_ticks;\n"));
  EXPECT_FALSE(weighs_ticks_against_the_wall_clock("  ::clock_gettime(CLOCK_REALTIME, &wall);\n"));
}

TEST(ProcessStartMarks, NoStartInTicksIsWeighedAgainstTheWallClockUnlisted) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, weighs_ticks_against_the_wall_clock),
      ticks_against_the_wall_clock,
      " weighs a process's start in ticks against a time of the wall clock, which a step of the clock moves: compare "
      "starts in ticks with starts in ticks (a temporary names its writer with platform::temporary_writer_tag), or "
      "list it with why",
      " is listed but is no such place now"));
}

}  // namespace
