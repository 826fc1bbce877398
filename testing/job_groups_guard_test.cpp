// A job's control group is removed when the job ends only if nothing runs in it by then; one that
// still held processes stays, and thousands of such groups slowed every later job's opening, since
// each opening reads past them. The sweep at each opening removes the empty ones whose holder is
// gone, and this process's own ones that no job of it holds: it must know which those are. So every
// function of the shipped sources that makes a folder for a job's group, or changes the group a job
// names, tells the sweep's record (hold_job_cgroup, let_go_of_job_cgroup), or is listed here with why
// it need not; a new one fails this guard until it does.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> needs_no_record = {
    {"platform/process.cpp:open_group",
     "names a group only where the job named none, and takes it from make_job_cgroup, which holds it"},
};

// Whether the code makes a job group's folder. Every such code names the prefix: a function
// without it is passed over before the expression, which over every function of the tree took
// most of the guard's limit under the sanitizers.
bool makes_a_jobs_group(const std::string& code) {
  static const std::regex makes(R"re(\b(own_)?job_cgroup_prefix\b[\s\S]*\b(create_folder_with_mode|mkdir|mkdirat)\s*\()re");
  return code.find("job_cgroup_prefix") != std::string::npos && std::regex_search(code, makes);
}

// Whether the code makes a job group's folder or changes which group a job names (every change
// names "tracking_->cgroup").
bool changes_a_jobs_group(const std::string& code) {
  static const std::regex names(
      R"re(\btracking_->cgroup\s*(=[^=]|\.\s*(clear|swap|assign)\s*\()|\bstd::(swap|exchange)\s*\(\s*[\w.]*tracking_->cgroup\b)re");
  return (code.find("tracking_->cgroup") != std::string::npos && std::regex_search(code, names)) ||
         makes_a_jobs_group(code);
}

bool tells_the_record(const std::string& code) {
  return code.find("hold_job_cgroup(") != std::string::npos || code.find("let_go_of_job_cgroup(") != std::string::npos;
}

TEST(JobGroups, TheReadingTakesTheWaysAJobsGroupIsMadeOrChanged) {
  // An end that let a busy group's name go unrecorded, as the job's close once did.
  EXPECT_TRUE(changes_a_jobs_group(
      "if (!tracking_->cgroup.empty() && ::rmdir(tracking_->cgroup.c_str()) == 0) tracking_->cgroup.clear();"));
  EXPECT_TRUE(changes_a_jobs_group("job.tracking_->cgroup = std::move(made);"));
  EXPECT_TRUE(changes_a_jobs_group(
      "const std::string stem = *parent + \"/\" + std::string(job_cgroup_prefix);\n"
      "if (create_folder_with_mode(folder, 0755)) return {};"));
  EXPECT_FALSE(changes_a_jobs_group("cgroup = tracking_->cgroup;"));
  EXPECT_FALSE(changes_a_jobs_group("if (tracking_->cgroup == other) return;"));
  EXPECT_FALSE(tells_the_record("tracking_->cgroup.clear();"));
}

TEST(JobGroups, EveryMakingOrChangeOfAJobsGroupTellsTheSweepsRecord) {
  // One reading of the tree: the functions that change a group and do not tell the record.
  const auto untold = quelby::testing::shipped_functions_that(
      QUELBY_TREE, [](const std::string& code) { return changes_a_jobs_group(code) && !tells_the_record(code); });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      untold, needs_no_record,
      " makes a job's control group or changes the one a job names without telling the sweep's record "
      "(hold_job_cgroup before making it, let_go_of_job_cgroup once the job no longer names it): a group of "
      "this process's that the record does not know is either swept from under a job or left for ever",
      " is listed but no longer changes a job's group without telling the record"));
}

// A group's name is what another process's sweep removes by, once it judged the holder the name
// carries gone: named by the pid alone, a later process given that pid made a group of the very
// name, which such a sweep then removed from under its job. So every function that makes a job's
// group names it with the holder's start too.
TEST(JobGroups, EveryMakingOfAJobsGroupNamesItWithItsHoldersStart) {
  // One reading of the tree: the functions that make a group, and of those the ones without the start.
  const auto making = quelby::testing::flagged_functions(QUELBY_TREE, quelby::testing::shipped_folders,
                                                         quelby::testing::top_level_functions, makes_a_jobs_group,
                                                         {"start_ticks"});
  EXPECT_FALSE(making.found.empty()) << "no function makes a job's group any more: the guard reads the wrong thing";
  for (const auto& key : making.unchecked) {
    ADD_FAILURE() << key << " makes a job's group under a name without its holder's start (start_ticks)";
  }
}

}  // namespace
