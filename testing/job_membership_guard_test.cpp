// A job's members are the processes descended from it, which no process can make itself. A process
// group is not: any process of the session may join one (setpgid), and would then be counted, sent
// the job's signals or ended with it. Every shipped source that reads or signals a process group is
// listed here with what it does; the guard fails on a new one, and on a listed one that no longer
// does. Membership itself is checked by the process tests
// (ProcessTest.AProcessThatJoinsTheJobsGroupIsNoMemberAndIsNeverSignalledAsOne). This test reads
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

const std::map<std::string, std::string> group_readers = {
    {"platform/process.cpp",
     "the job's idle leader, once the holder is gone, ends only the processes of its group that carry the job's "
     "mark (what a killed keeper left there); the reaping of adopted zombies leaves those of the holder's own group "
     "to the code that forked them; no member is found, and no signal sent, by the group"},
    {"platform/scheduled_tasks.cpp",
     "the end of a task instance from another process, by the group its host recorded: the host leads a session of "
     "its own, which only its descendants share, so no process but the instance's own can be in that group"},
    {"sorvaned/internal/dataplane.cpp",
     "asks whether the engine's job has started; the engine is signalled by its pid"},
};

// What reads a process group or signals one.
bool reads_a_process_group(const std::string& code) {
  for (const char* form : {"getpgid(", "getpgrp(", "kill(-", "killpg(", "pgrp", "->group ==", ".group ==", ".group()", "->group()"}) {
    if (code.find(form) != std::string::npos) return true;
  }
  return false;
}

TEST(JobMembership, EveryPlaceThatReadsOrSignalsAProcessGroupIsListed) {
  std::set<std::string> unlisted, listed_unused;
  for (const auto& [file, why] : group_readers) listed_unused.insert(file);
  std::size_t read = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, {"host", "platform", "it-helper", "sorvaned", "publisher", "panestream-helper", "consent-prompt"},
      [&](const std::string& relative, const fs::path& file) {
        ++read;
        std::ifstream in(file);
        bool found = false;
        for (std::string line; std::getline(in, line);) found = found || reads_a_process_group(code_of(line));
        if (!found) return;
        listed_unused.erase(relative);
        if (!group_readers.contains(relative)) unlisted.insert(relative);
      });
  EXPECT_GE(read, 50u) << "the guard found too few sources to be reading the tree";
  EXPECT_TRUE(unlisted.empty()) << "a place that reads or signals a process group, which any process of the session "
                                   "may join, not yet listed with why that counts no stranger as a job's: "
                                << ::testing::PrintToString(unlisted);
  EXPECT_TRUE(listed_unused.empty()) << "listed but no longer reading a process group: "
                                     << ::testing::PrintToString(listed_unused);
}

TEST(JobMembership, TheReadingFindsEveryFormOfAskingOrSignallingAGroup) {
  for (const char* code : {"if (::getpgid(pid) == group)", "::kill(-group, SIGKILL);", "killpg(group, 9);",
                           "long pgrp = 0;", "if (stat->group == leader)", "const pid_t g = ::getpgrp();",
                           "auto group = job.group();"}) {
    EXPECT_TRUE(reads_a_process_group(code)) << code;
  }
  for (const char* code : {"job.members()", "::kill(pid, SIGTERM);", "setpgid(0, 0);", "job.open_group();"}) {
    EXPECT_FALSE(reads_a_process_group(code)) << code;
  }
}

}  // namespace
