// A thread that copies a pipe into a log holds what a program wrote last until it has copied it: a
// panic or a termination signal that ends the process first loses those lines, the last words of a
// failure among them. Every function of the shipped sources that reads a descriptor and writes what
// it read into a log is listed here with how the end of the process takes what its pipe still holds
// (foundation::finish_output_at_end asks the pumps, then drains standard error's pipe). A new copy
// fails this guard until it is listed, and a listed one that no longer copies fails it too.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> copies = {
    {"host/foundation/app_log.cpp:copy_waiting_block",
     "the application log's copy of standard error's pipe: one block in the copy's turn, which the end takes "
     "within its bound (drain_captured_output_within) to copy what the pipe still holds"},
    {"platform/bounded_log.cpp:pump_into_bounded_log",
     "the programs' log pumps (the host service's daemon, the Cell's runtime, a task's action): listed while "
     "they run, asked by the end (finish_log_pumps_within) to take what their pipe holds, and waited for within "
     "its bound"},
};

bool copies_a_descriptor_into_a_log(const std::string& code) {
  if (code.find("::read(") == std::string::npos) return false;
  // The writers that take bytes as they come (a formatted line names what happened, never copies).
  for (const char* writes : {"append_to_app_log(", "append_locked(", "append_here(", "BoundedLog"})
    if (code.find(writes) != std::string::npos) return true;
  return false;
}

TEST(OutputPumps, EveryCopyOfAPipeIntoALogIsTakenWholeAtTheEndOfTheProcess) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, copies_a_descriptor_into_a_log), copies,
      " reads a descriptor into a log and is not yet listed with how the end of the process (a panic, a "
      "termination signal) takes what its pipe still holds: copy through pump_into_bounded_log, which the end "
      "asks, or take the end's turn as the application log's copy does",
      " is listed but no longer copies a descriptor into a log"));
}

// What a copy takes from a pipe is another program's bytes: a line end and a time stamp in them
// forged a line that read as the log's own, and ESC, C1 or a direction mark acted on the terminal
// that showed the log. So every copy escapes each line as it goes (platform::LinesEscaped, held
// as `escaping` and fed by its take), keeping the program's line ends.
TEST(OutputPumps, EveryCopyOfAPipeIntoALogEscapesEachLine) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(
          QUELBY_TREE, [](const std::string& code) {
            return copies_a_descriptor_into_a_log(code) && code.find("escaping.take(") == std::string::npos;
          }),
      std::map<std::string, std::string>{},
      " copies a descriptor into a log as its bytes stand: take each read through a platform::LinesEscaped "
      "(escaping.take), so that no line of the program's forges one of the log's or acts on a terminal",
      " (none is listed)"));
}

}  // namespace
