// A file that is appended to and read back as state (a journal) loses everything after a line the
// disk damaged when its reader takes the first line that does not read for the end of the file, and
// the next rewrite then drops the rest for good. Every function of the shipped sources that opens a
// file for appending is listed here with what the file is: a log, which nothing reads back as state,
// or a journal, with what its reader does with a whole line that does not read. A new one fails this
// guard until it is listed, and a listed one that no longer appends fails it too.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> appenders = {
    {"platform/registry.cpp:append_line",
     "the hive's journal: a whole line that does not read is skipped and noted, the lines after it still "
     "apply, and the fold that follows keeps the damaged journal beside the hive before replacing it"},
    {"platform/bounded_log.cpp:open_log_file", "a log, bounded while written; never read back as state"},
    {"host/foundation/app_log.cpp:open_app_log", "the application log; never read back as state"},
    {"it-helper/state.cpp:append_log_line", "the helper's log; never read back as state"},
    {"platform/scheduled_tasks.cpp:open_task_output", "a task's output log; never read back as state"},
    {"platform/process.cpp:open_stdio", "a child's output sent to a file its caller names (a log); never state"},
    {"host/common/launch_agent.cpp:check_dir_writable",
     "opens the agent's files only to learn they may be written, writing nothing, and a probe it removes"},
};

bool opens_for_appending(const std::string& code) { return code.find("O_APPEND") != std::string::npos; }

TEST(AppendedStores, EveryFileOpenedForAppendingIsALogOrAJournalThatSurvivesADamagedLine) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, opens_for_appending), appenders,
      " opens a file for appending and is not yet listed as a log, or as a journal with what its reader does "
      "with a whole line that does not read",
      " is listed but no longer appends"));
}

}  // namespace
