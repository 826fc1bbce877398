// What a removal leaves on the machine (a folder it could neither delete nor move aside, a task, a
// rule, a service) is part of its answer: an uninstallation that said "the updater folder wasn't
// removed" in its log alone answered done, and the run folders with their runner copies stayed. This
// guard reads the product's sources and fails on a line that hands a "wasn't removed" to a log call
// itself; such a leftover goes into the removal's outcome (and from there to the log), as the
// uninstallation's keep_left does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool logs_a_leftover_alone(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  if (code.find("wasn't removed") == std::string::npos) return false;
  const std::string bare = quelby::testing::code_outside_texts(line);
  for (const char* call : {"service_log(", "log_line(", "windows_log_line(", "std::fprintf(", "std::fputs("})
    if (bare.find(call) != std::string::npos) return true;
  return false;
}

TEST(LoggedLeftovers, TheFormsAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"  if (auto left = remove_folder(dir)) common::service_log(log, \"the updater folder wasn't removed: \" + *left);",
       true},
      {"    windows_log_line(log, \"the boot task wasn't removed: \" + cause);", true},
      {"  keep_left(delete_update_task(*paths), \"the update task wasn't removed: \");", false},
      {"  failure = \"the firewall rule \" + std::string(rule) + \" wasn't removed: \" + failure;", false},
      {"  common::service_log(log, \"removed \" + folder.string());", false},
      {"  common::service_log(log, said);  // the folder wasn't removed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logs_a_leftover_alone(c.line), c.flagged) << c.line;
}

TEST(LoggedLeftovers, NoLeftoverOfARemovalIsSaidInTheLogAlone) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, {},
      quelby::testing::lines_taken_by(logs_a_leftover_alone), 100,
      "keep what the removal leaves in its outcome (the uninstallation's keep_left), never in the log alone: a "
      "removal that logs a leftover and answers done is told as done");
}

}  // namespace QUELBY_FILE_SCOPE
