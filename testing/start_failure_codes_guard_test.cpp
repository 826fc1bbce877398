// A guard over the tree: a function that starts a program and keeps only the code of a failed start
// (a service's start, a task's last result) tells the owner that code's meaning alone. A start that
// failed for something other than the program (a job's keeper that could not read its own start in
// /proc, whose missing file once came back as "file not found") is then told as a missing program,
// and the owner looks for one that is there. A new such function fails this test until it is listed
// with what its code tells, or keeps the failure's message too.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstddef>
#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Whether a result `auto <name> = ...start_process(` has its code read (`<name>.error().code` or
// `<name>->error().code`).
bool keeps_only_a_start_failures_code(const std::string& code) {
  for (std::size_t at = code.find("start_process("); at != std::string::npos; at = code.find("start_process(", at + 1)) {
    const std::size_t line = code.rfind('\n', at) == std::string::npos ? 0 : code.rfind('\n', at) + 1;
    const std::string before = code.substr(line, at - line);
    const std::size_t named = before.find("auto ");
    const std::size_t equals = before.find(" = ");
    if (named == std::string::npos || equals == std::string::npos || equals < named) continue;
    const std::string name = before.substr(named + 5, equals - named - 5);
    if (holds(code, name + ".error().code") || holds(code, name + "->error().code")) return true;
  }
  return false;
}

TEST(StartFailureCodes, EveryStartWhoseFailureIsKeptAsACodeAloneIsListedWithWhatTheCodeTells) {
  // "<file>:<function>" → what the code kept tells of a start that failed.
  const std::map<std::string, std::string> known = {
      {"platform/scheduled_tasks.cpp:run_task_host",
       "the task's last result is the start's code: a missing program's code only where the program is missing; a "
       "job that could not hold its keeper gives \"not supported\""},
      {"platform/service_manager.cpp:ServiceHost::launch",
       "the service's start answers the start's code: a missing program's code only where the program is missing; "
       "a job that could not hold its keeper gives \"not supported\""},
  };
  const auto found = quelby::testing::shipped_functions_and_members_that(fs::path(QUELBY_TREE),
                                                                         keeps_only_a_start_failures_code);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, known,
      " keeps only the code of a failed start: list it with what that code tells the owner (see launch in "
      "platform/process.cpp for the codes a start gives)",
      " is listed but keeps no start's code alone"));
}

TEST(StartFailureCodes, TheReadingTakesAStartWhoseCodeIsKeptAndLeavesOthers) {
  EXPECT_TRUE(keeps_only_a_start_failures_code("  auto s = start_process(o);\n  if (!s) return s.error().code;\n"));
  EXPECT_FALSE(keeps_only_a_start_failures_code("  auto s = start_process(o);\n  if (!s) return fail(s.error().text());\n"));
  EXPECT_FALSE(keeps_only_a_start_failures_code("  auto s = start_process(o);\n  if (!t) return t.error().code;\n"));
}

}  // namespace QUELBY_FILE_SCOPE
