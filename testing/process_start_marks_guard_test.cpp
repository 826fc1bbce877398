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

namespace {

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
  const auto [unlisted, listed_unused, read] = quelby::testing::compare_listed_files(
      QUELBY_TREE, {"host", "platform", "it-helper", "sorvaned", "publisher", "panestream-helper", "consent-prompt"},
      creation_time_readers,
      [](const std::string& code) { return code.find("process_creation_filetime(") != std::string::npos; });
  EXPECT_GE(read, 50u) << "the guard found too few sources to be reading the tree";
  EXPECT_TRUE(unlisted.empty()) << "a place that takes a process's creation time, which a step of the wall clock "
                                   "moves, not yet listed (compare the start in ticks instead): "
                                << ::testing::PrintToString(unlisted);
  EXPECT_TRUE(listed_unused.empty()) << "listed but no longer taking the creation time: "
                                     << ::testing::PrintToString(listed_unused);
}

}  // namespace
