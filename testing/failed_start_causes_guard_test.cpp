// A task host that cannot start an instance tells its starter a code, and the starter shows it to
// the owner: a full disk or a name too long for the instance's record was once told as "Access is
// denied", because each failed step reported a fixed code instead of its own cause. So every report
// of a failed start passes the cause the failed step gave, or is listed here with why its fixed code
// is the cause; a new one fails this guard until it does.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> fixed_on_purpose = {
    {"platform/scheduled_tasks.cpp: report_failed_start(recorded[1], locks, win_error::access_denied);",
     "the action's output name is another file's second name or owned by another account: a refusal, not a failed "
     "step"},
};

// The report's code when it is written out as a fixed one (a win_error constant or a number).
bool reports_a_fixed_code(const std::string& code) {
  const std::size_t call = code.find("report_failed_start(");
  if (call == std::string::npos || code.find("void report_failed_start(") != std::string::npos) return false;
  const auto arguments = quelby::testing::call_arguments(code, call + std::string("report_failed_start").size());
  if (arguments.size() != 3) return false;
  std::string last = arguments.back();
  while (!last.empty() && last.front() == ' ') last.erase(0, 1);
  return last.starts_with("win_error::") || (!last.empty() && std::isdigit(static_cast<unsigned char>(last.front())));
}

std::string trimmed(std::string code) {
  while (!code.empty() && (code.front() == ' ' || code.front() == '\t')) code.erase(0, 1);
  while (!code.empty() && (code.back() == ' ' || code.back() == '\r')) code.pop_back();
  return code;
}

TEST(FailedStartCauses, TheReadingTakesAFixedCodeAndNotACause) {
  EXPECT_TRUE(reports_a_fixed_code("if (!output) report_failed_start(recorded[1], locks, win_error::access_denied);"));
  EXPECT_TRUE(reports_a_fixed_code("report_failed_start(fd, lock, 5);"));
  EXPECT_FALSE(reports_a_fixed_code("if (!output) report_failed_start(recorded[1], lock_fd, output.error().code);"));
  EXPECT_FALSE(reports_a_fixed_code("report_failed_start(recorded[1], lock_fd, last_os_error().code);"));
  EXPECT_FALSE(reports_a_fixed_code("[[noreturn]] void report_failed_start(int recorded, int lock_fd, StartReport code) {"));
}

TEST(FailedStartCauses, EveryFailedStartIsToldWithItsOwnCause) {
  std::set<std::string> found;
  std::map<std::string, std::size_t> times;
  std::size_t reports = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, {"platform", "host"}, [&](const std::string& relative, const std::filesystem::path& file) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
          const std::string code = quelby::testing::code_of(line);
          if (code.find("report_failed_start(") != std::string::npos) ++reports;
          if (!reports_a_fixed_code(code)) continue;
          // The same words again are another place: each is listed on its own.
          std::string key = relative + ": " + trimmed(code.substr(code.find("report_failed_start(")));
          if (const std::size_t seen = times[key]++; seen > 0) key += " (again, " + std::to_string(seen + 1) + ")";
          found.insert(key);
        }
      });
  EXPECT_GT(reports, 5u) << "the task host's failed starts are no longer read: the guard reads the wrong thing";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, fixed_on_purpose,
      " tells a failed start with a fixed code: the owner is shown that code, not why the step failed (a full disk, "
      "a name too long for its file)",
      " is listed but no longer tells a fixed code"));
}

}  // namespace
